// The file operations' errors as command errors (declared in error_conversions.hpp).

#include <variant>

#include "app/dispatch/error_conversions.hpp"

namespace vorn::app {

CommandError to_command_error(const core::files::FileError& error) {
  if (const auto* notepad = std::get_if<core::files::FileError::Notepad>(&error.value)) {
    return converted_as(notepad->error, error.display());
  }
  return CommandError(kind_of_code(core::files::command_kind(error).value_or("internal")), error.display());
}

}  // namespace vorn::app
