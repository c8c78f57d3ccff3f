// The profile errors as command errors (declared in error_conversions.hpp).

#include <variant>

#include "app/dispatch/error_conversions.hpp"

namespace vorn::app {

CommandError to_command_error(const core::profile::ProfileError& error) {
  if (const auto* rpc = std::get_if<core::profile::ProfileError::Rpc>(&error.value)) {
    return converted_as(rpc->error, error.display());
  }
  return CommandError(kind_of_code(core::profile::command_kind(error).value_or("internal")), error.display());
}

}  // namespace vorn::app
