#pragma once

// What a name registration publishes in the new name's record.

#include <optional>

#include <tl/expected.hpp>

#include "bitnames-rpc/name_data.hpp"
#include "util/json.hpp"

namespace vorn::core::identity {

struct Publish {
  // Ask the wallet for a fresh signing key and publish it.
  bool signing_key = false;
  // Ask the wallet for a fresh encryption key and publish it.
  bool encryption_key = false;
  // The IPv4 socket address to publish; none publishes no address.
  std::optional<bitnames::SocketAddrV4> socket_addr_v4;

  bool operator==(const Publish&) const = default;

  // {"signing_key", "encryption_key", "socket_addr_v4"}, the address written
  // as its text or null.
  util::json::OrderedJson to_json() const;

  // An object with the two booleans required and the address optional
  // (absent or null: none), other members ignored; or an array of two or
  // three elements in that order.
  static tl::expected<Publish, util::json::JsonError> from_json(const util::json::Json& value);
};

}  // namespace vorn::core::identity
