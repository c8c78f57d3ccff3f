#pragma once

// Every bound of a relay server, in one place. A source is a client's IPv4
// address, or the /64 of its IPv6 address. When a shared bound is reached
// the relay makes room from the network that holds the most (an IPv4 /24,
// an IPv6 /48: what one client of many addresses holds), its oldest or
// idlest link past its greeting's grace, rather than turn a newcomer away;
// a source's own bound is never stretched.
//
// The `vorn-relay` program sets any of them with `--limit NAME=VALUE`
// (times in milliseconds, sizes in bytes): tests scale them down, nothing
// else should need to.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn::chat::p2p::relay {

struct ServerLimits {
  // Registered links, in all. When full, a newcomer takes the idlest link
  // of the network that holds the most, if that network holds more than
  // its own.
  std::size_t max_links = 1024;
  // Registered links of one source: a client that mints keys (a key costs
  // nothing) takes no more places than these.
  std::size_t max_links_per_source = 32;
  // Of max_links, the last places go only to sources that hold no
  // registered link yet.
  std::size_t links_kept_for_newcomers = 64;

  // Links that have not yet answered the greeting, in all. When full, the
  // oldest such link of the network that holds the most goes, if that
  // network holds more of them than the newcomer's.
  std::size_t max_unregistered = 64;
  // Links of one source that have not yet answered the greeting; past them
  // the source's next link is closed at once.
  std::size_t max_unregistered_per_address = 8;
  // How long a link may take to answer the greeting.
  std::chrono::milliseconds registration{10'000};
  // A link that sends nothing (pings included) for this long is closed.
  std::chrono::milliseconds idle{90'000};

  // Bytes queued towards one link that does not read them fast enough;
  // datagrams past it are dropped (QUIC sends them again).
  std::size_t send_queue = 512 * 1024;
  // Bytes queued towards all links of one source; datagrams past it are
  // dropped.
  std::size_t send_queue_per_source = 2 * 1024 * 1024;
  // Bytes queued towards all links together; when a datagram would pass
  // it, the link with the longest queue (the slowest reader) is closed.
  std::size_t send_queue_total = 64 * 1024 * 1024;

  // The system's send buffer of each link (it keeps about twice this for
  // its own book-keeping): left to grow on its own it takes up to a few
  // MB towards a link that does not read.
  std::size_t socket_send_buffer = 256 * 1024;

  // Datagram bytes a link may send per second (a burst of one second).
  std::size_t rate = 2 * 1024 * 1024;

  // ---- Newcomers under churn ----
  // A link within this time of its greeting (a round trip, with room to
  // spare) is never the one closed to make room for another: a client
  // always has the time to answer.
  std::chrono::milliseconds greeting_grace{1000};
  // New links from one network (an IPv4 /24, an IPv6 /48, what one client
  // of many addresses holds): this many at once, then one more every
  // new_link_interval; a link past them is closed at once, before it takes
  // or makes room.
  std::size_t new_links_burst = 64;
  std::chrono::milliseconds new_link_interval{50};
};

// Sets the limit called `name` (a field name above) to `value`; false for
// an unknown name or a value out of range.
bool set_limit(ServerLimits& limits, std::string_view name, std::uint64_t value);

}  // namespace vorn::chat::p2p::relay
