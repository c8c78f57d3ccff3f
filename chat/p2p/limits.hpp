#pragma once

// Every bound of a QUIC endpoint (the chat endpoint's among them), in one
// place. The source of an incoming connection is its IP address. Tests
// shorten them; nothing else should.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vorn::chat::p2p {

struct Limits {
  // A handshake, whole, and each direct address tried when dialling. An
  // incoming handshake over a direct address is given up a second after
  // per_direct_address, since its dialler has given up on it by then: one
  // that never answers holds its place for no longer.
  std::chrono::milliseconds handshake{10'000};
  std::chrono::milliseconds per_direct_address{3'000};
  // Each relay tried when dialling, its link's set-up included.
  std::chrono::milliseconds per_relay{10'000};
  // Relay links: a ping this often, the link counted lost after three
  // pings without a word; a lost link is dialled again after a back-off
  // that doubles from the first to the longest.
  std::chrono::milliseconds relay_ping{30'000};
  std::chrono::milliseconds relay_backoff_first{500};
  std::chrono::milliseconds relay_backoff_longest{30'000};
  // A connection with no packets for this long is gone; the dialling side
  // sends keep-alives at a third of it.
  std::chrono::milliseconds idle{30'000};
  // How long a connection whose last handle was dropped waits for its sent
  // data to be acknowledged before it closes anyway.
  std::chrono::milliseconds linger{5'000};
  // Flow-control windows, fixed (no auto-tuning beyond them).
  std::uint64_t stream_window = 264 * 1024;
  std::uint64_t connection_window = 512 * 1024;
  // Bidirectional streams a peer may have open towards us at once; it may
  // open no unidirectional ones.
  std::uint64_t incoming_streams = 2;

  // Past any of these a new connection is refused, not queued: connections
  // in all, those of one source, and handshakes under way. When the
  // handshakes are full, an attempt whose address was proven (below) takes
  // the place of the oldest handshake of the source that holds the most,
  // if that source holds more than its own.
  std::size_t max_connections = 128;
  std::size_t max_connections_per_source = 16;
  std::size_t max_handshakes = 32;
  // Handshakes under way from which a new attempt over a direct address
  // must first prove that it can hear from there: it is answered with a
  // Retry, and only its next Initial, which carries the Retry's token,
  // takes a place. Forged sources and peers that drop every answer then
  // hold no more than these.
  std::size_t handshakes_before_retry = 16;
  // How long a Retry's token stays good.
  std::chrono::milliseconds retry_token{10'000};

  // A connection a peer opened must open a stream within this time of its
  // handshake, and its next one within this time of each reply, or the
  // receiving side closes it (its keep-alives would hold it open for ever).
  std::chrono::milliseconds stream_wait{5'000};
  // An incoming envelope (vorn/dm/1) must have arrived whole within this
  // time of its stream's opening; a connection whose envelope misses it is
  // closed.
  std::chrono::milliseconds envelope_read{30'000};
};

}  // namespace vorn::chat::p2p
