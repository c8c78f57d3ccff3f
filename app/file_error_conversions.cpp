// The conversions of the password and file errors (declared in
// error_conversions.hpp).

#include <string_view>

#include "app/error_conversions.hpp"

namespace vorn::app {
namespace {

// The kinds whose codes the domain modules give.
ErrorKind kind_of_code(std::string_view code) {
  for (std::size_t i = 0; i < ERROR_KIND_COUNT; ++i) {
    const auto kind = static_cast<ErrorKind>(i);
    if (kind_code(kind) == code) return kind;
  }
  return ErrorKind::internal;  // a code no kind has: a fault of ours, not of the input
}

}  // namespace

CommandError to_command_error(const core::password::PasswordError& error) {
  return CommandError(kind_of_code(core::password::command_kind(error)), error.display());
}

CommandError to_command_error(const core::files::FileError& error) {
  return CommandError(kind_of_code(core::files::command_kind(error)), error.display());
}

}  // namespace vorn::app
