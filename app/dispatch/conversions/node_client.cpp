// The node client's errors as command errors (declared in error_conversions.hpp).

#include "app/dispatch/error_conversions.hpp"

#include <variant>

#include "util/overloaded.hpp"

namespace vorn::app {

using util::Overloaded;

namespace {

// JSON-RPC 2.0: "the method does not exist / is not available".
constexpr std::int64_t METHOD_NOT_FOUND = -32601;

}  // namespace

CommandError to_command_error(const bitnames::Error& error) {
  using E = bitnames::Error;
  const ErrorKind kind = std::visit(
      Overloaded{
          [](const E::InvalidEndpoint&) { return ErrorKind::config; },
          [](const E::Unreachable&) { return ErrorKind::unreachable; },
          [](const E::Timeout&) { return ErrorKind::unreachable; },
          [](const E::Unauthorized&) { return ErrorKind::unauthorized; },
          [](const E::Http&) { return ErrorKind::protocol; },
          [](const E::Rpc& rpc) {
            return rpc.code == METHOD_NOT_FOUND ? ErrorKind::unsupported : ErrorKind::rpc;
          },
          [](const E::Other&) { return ErrorKind::protocol; },
      },
      error.kind);
  return CommandError(kind, error.display());
}

}  // namespace vorn::app
