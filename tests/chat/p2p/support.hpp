#pragma once

// Endpoints on loopback for the tests of the QUIC layer.

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "chat/p2p/endpoint.hpp"
#include "tests/support/sanitizers.hpp"
#include "util/crypto.hpp"

namespace vorn::chat::p2p::testing {

inline constexpr std::string_view ALPN = "vorn/test/1";

inline util::ByteArray<32> seed_of(std::uint8_t n) {
  util::ByteArray<32> seed{};
  seed.fill(n);
  return seed;
}

// Limits short enough for tests that wait for them to run out.
inline Limits short_limits() {
  Limits limits;
  limits.handshake = std::chrono::milliseconds(3000);
  limits.per_direct_address = std::chrono::milliseconds(1500);
  limits.idle = std::chrono::milliseconds(1500);
  limits.linger = std::chrono::milliseconds(2000);
  return limits;
}

inline Options loopback(Limits limits = {}) {
  Options options;
  options.bind = {SocketAddr::v4({127, 0, 0, 1}, 0)};
  options.limits = limits;
  return options;
}

inline Endpoint bind_endpoint(std::uint8_t n, Options options = loopback(),
                              std::vector<std::string> alpns = {std::string(ALPN)}) {
  auto ep = Endpoint::bind(seed_of(n), std::move(alpns), std::move(options));
  if (!ep) ADD_FAILURE() << ep.error().text;
  return std::move(*ep);
}

// A deadline that only bounds a test that went wrong. Under the sanitizers
// a lossy transfer on a loaded machine can take longer than 20 s.
#ifdef VORN_ASAN
inline Deadline soon() { return deadline_in(std::chrono::seconds(60)); }
#else
inline Deadline soon() { return deadline_in(std::chrono::seconds(20)); }
#endif

// Waits, bounded, until the endpoint holds no connections.
inline bool drains(const Endpoint& ep) {
  for (int i = 0; i < 400; ++i) {
    const auto counts = ep.counts();
    if (counts.connections == 0 && counts.handshakes == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

inline util::Bytes pattern(std::size_t n, std::uint8_t salt) {
  util::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + salt) & 0xff);
  return out;
}

}  // namespace vorn::chat::p2p::testing
