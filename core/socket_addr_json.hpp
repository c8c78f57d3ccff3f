#pragma once

// IPv4 socket addresses inside stored records and command arguments: a JSON
// string "a.b.c.d:port".

#include <optional>

#include <tl/expected.hpp>

#include "bitnames-rpc/name_data.hpp"
#include "util/json.hpp"

namespace vorn::core {

// A string that does not parse fails with "invalid IPv4 socket address
// syntax", any other value with the type error.
tl::expected<bitnames::SocketAddrV4, util::json::JsonError> read_socket_addr_v4(const util::json::Json& value);

// An optional member (nullptr when absent): absent or null give none.
tl::expected<std::optional<bitnames::SocketAddrV4>, util::json::JsonError> read_optional_socket_addr_v4(
    const util::json::Json* member);

}  // namespace vorn::core
