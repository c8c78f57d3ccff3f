#pragma once

// Clients and small helpers for the tests of the node's methods.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <tl/expected.hpp>

#include "bitnames-rpc/client.hpp"

namespace vorn::testing {

// A well-formed 64-digit hex text (a hash, a txid, a key).
inline const std::string HEX64 = "0123456789abcdef00112233445566778899aabbccddeeff0f1e2d3c4b5a6978";

inline std::shared_ptr<bitnames::RpcClient> client_for(
    const std::string& url, std::chrono::milliseconds timeout = bitnames::DEFAULT_TIMEOUT) {
  auto config = bitnames::ClientConfig::create(url);
  EXPECT_TRUE(config) << url;
  config->timeout = timeout;
  auto client = bitnames::RpcClient::create(std::move(*config));
  EXPECT_TRUE(client);
  return *client;
}

// The error of a failed call, or nullopt when it succeeded.
template <class T>
std::optional<bitnames::Error> failure_of(const tl::expected<T, bitnames::Error>& outcome) {
  if (outcome) return std::nullopt;
  return outcome.error();
}

// The value of a call that must succeed (a test failure and T{} otherwise).
template <class T>
T value_of(tl::expected<T, bitnames::Error> outcome) {
  if (!outcome) {
    ADD_FAILURE() << outcome.error().display();
    return T{};
  }
  return std::move(*outcome);
}

template <class T>
std::string describe(const tl::expected<T, bitnames::Error>& outcome) {
  return outcome ? std::string("success") : outcome.error().display();
}

}  // namespace vorn::testing
