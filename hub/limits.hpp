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

// ---- The endpoint directory ---------------------------------------------------------

// How long a record is served after its at_ms.
inline constexpr std::uint64_t MAX_RECORD_AGE_MS = 86400000;
// The most addresses one record lists.
inline constexpr std::size_t MAX_RECORD_ADDRESSES = 16;
// The largest record, in bytes of its compact JSON, and of its texts.
inline constexpr std::size_t MAX_RECORD_BYTES = 4096;
inline constexpr std::size_t MAX_ADDRESS_BYTES = 128;
inline constexpr std::size_t MAX_RELAY_URL_BYTES = 512;
// The most records the directory holds: once it holds this many, a record of
// a new endpoint takes the place of an expired one, or else of the least
// recently renewed record of the most crowded source network (crowd_key).
inline constexpr std::size_t MAX_DIRECTORY_RECORDS = 100000;
// Expired records are swept from the folder this often, off the request path.
inline constexpr std::uint64_t DIRECTORY_SWEEP_INTERVAL_MS = 60000;
// Records of new endpoints one source address may bring: this many at once,
// then one more every NEW_ENDPOINT_REFILL_MS (about 120 an hour, some
// thousands a day: a household's devices, never the directory's room).
inline constexpr std::uint64_t NEW_ENDPOINT_BURST = 32;
inline constexpr std::uint64_t NEW_ENDPOINT_REFILL_MS = 30000;

}  // namespace vorn::hub
