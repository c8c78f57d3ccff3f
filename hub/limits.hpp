#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vorn::hub {

// How far a signed request's or a published record's time may lie from the
// hub's clock, either way.
inline constexpr std::uint64_t CLOCK_WINDOW_MS = 600000;

// ---- Outbound places: checks that contact other servers ----------------------

// Name lookups for clients (GET /v1/names/...) that run at once, each from
// its node lookup to the end of its document fetch; past that a lookup is
// answered 503.
inline constexpr std::size_t MAX_OUTBOUND_LOOKUPS = 16;
// Channel declarations fetched at once for posts (vorn_channel_post), apart
// from the lookups' places, so that posters never hold those; past that a
// post is refused as busy. A post takes its place only once everything that
// needs no other server has passed.
inline constexpr std::size_t MAX_CHANNEL_CHECKS = 16;
// Of either kind's places, fetches from one host (a profile's socket
// address without its port) hold at most this many at once, so that one
// slow host leaves the rest to everyone else.
inline constexpr std::size_t MAX_OUTBOUND_PER_HOST = 4;
// How long one fetch of a document on another's behalf may take in all,
// every request of it (links and a request sent again included) together.
inline constexpr std::chrono::milliseconds OUTBOUND_FETCH_TOTAL{6000};

}  // namespace vorn::hub
