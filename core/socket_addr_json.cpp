/*
 * Reads IPv4 socket addresses from JSON strings, with a variant for members that may be absent or
 * null.
 */
#include "core/socket_addr_json.hpp"

#include <string>

namespace vorn::core {

using util::json::Json;
using util::json::JsonError;

tl::expected<bitnames::SocketAddrV4, JsonError> read_socket_addr_v4(const Json& value) {
  if (!value.is_string()) return tl::unexpected(util::json::invalid_type(value, "IPv4 socket address"));
  auto addr = bitnames::SocketAddrV4::parse(value.get_ref<const std::string&>());
  if (!addr) return tl::unexpected(JsonError{"invalid IPv4 socket address syntax"});
  return *addr;
}

tl::expected<std::optional<bitnames::SocketAddrV4>, JsonError> read_optional_socket_addr_v4(const Json* member) {
  if (member == nullptr || member->is_null()) return std::optional<bitnames::SocketAddrV4>();
  // Only a missing or null member counts as no address; a malformed one still fails, because map
  // passes the error through unchanged.
  return read_socket_addr_v4(*member).map([](bitnames::SocketAddrV4 addr) { return std::optional(addr); });
}

}  // namespace vorn::core
