#include <cstddef>
#include <variant>

#include "app/error_conversions.hpp"

namespace vorn::app {

namespace {

// The kind whose code the notepad names.
ErrorKind kind_named(std::string_view code) {
  for (std::size_t i = 0; i < ERROR_KIND_COUNT; ++i) {
    const auto kind = static_cast<ErrorKind>(i);
    if (kind_code(kind) == code) return kind;
  }
  // The notepad names only kinds of this list; a code it might add without
  // one is still a failure the user must see.
  return ErrorKind::internal;
}

}  // namespace

CommandError to_command_error(const core::notepad::NotepadError& error) {
  if (const auto* rpc = std::get_if<core::notepad::NotepadError::Rpc>(&error.value)) {
    return converted_as(rpc->error, error.display());
  }
  return CommandError(kind_named(core::notepad::command_kind(error).value_or("internal")), error.display());
}

}  // namespace vorn::app
