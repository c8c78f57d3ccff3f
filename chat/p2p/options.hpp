#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "chat/p2p/address.hpp"
#include "util/bytes.hpp"

namespace vorn::chat::p2p {

// The bounds of an endpoint. Tests shorten them; nothing else should.
struct Limits {
  // A handshake, whole, and each direct address tried when dialling.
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
  // Past any of these a new connection is refused, not queued. The source
  // of an incoming connection is its IP address.
  std::size_t max_connections = 128;
  std::size_t max_connections_per_source = 16;
  std::size_t max_handshakes = 32;
};

enum class Direction { in, out };

// A function over each datagram the endpoint receives or sends (tests only:
// loss, duplicates, reordering). It answers with one delay per copy to
// deliver: {} drops the datagram, {0ms} passes it, {0ms, 0ms} duplicates it,
// {40ms} holds it back. It runs on the endpoint's network thread and must
// not call into the endpoint.
using PacketHook =
    std::function<std::vector<std::chrono::milliseconds>(Direction, const SocketAddr& peer, util::ByteView datagram)>;

struct Options {
  // One UDP socket per entry, at most one per address family. Port 0 takes
  // a free port.
  std::vector<SocketAddr> bind{SocketAddr::v4({0, 0, 0, 0}, 0), SocketAddr::v6({}, 0)};
  Limits limits;
  // The own relays, in order of preference: links to them are kept up and
  // registered, the first that is up is the home relay of the addressing,
  // and a bare id is looked up through them.
  std::vector<RelayUrl> relays;
  // Whether a relay named by someone else (one in an address dialled that
  // is not an own relay) may be reached at an address it resolved to.
  // Unset: every address may.
  std::function<bool(const SocketAddr&)> foreign_relay_allowed;
  // Inert unless set. Datagrams over a relay show a relay-path address as
  // their peer (see is_relay_path).
  PacketHook packet_hook;
  // Tests: a wildcard bind also lists loopback addresses in the addressing.
  bool addressing_includes_loopback = false;
  // Tests: dial without presenting the own certificate, or without offering
  // any application protocol.
  bool present_certificate = true;
  bool offer_alpn = true;
};

}  // namespace vorn::chat::p2p
