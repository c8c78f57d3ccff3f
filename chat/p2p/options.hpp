#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "chat/p2p/address.hpp"
#include "chat/p2p/limits.hpp"
#include "util/bytes.hpp"

namespace vorn::chat::p2p {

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
