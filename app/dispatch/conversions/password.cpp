// Password messages' errors as command errors (declared in error_conversions.hpp).

#include "app/dispatch/error_conversions.hpp"

namespace vorn::app {

CommandError to_command_error(const core::password::PasswordError& error) {
  return CommandError(kind_of_code(core::password::command_kind(error)), error.display());
}

}  // namespace vorn::app
