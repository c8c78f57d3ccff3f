#include "core/notepad/name.hpp"

#include <string>

#include "util/text.hpp"

namespace vorn::core::notepad {

tl::expected<std::string_view, NotepadError> clean_name(std::string_view text) {
  const std::string_view name = util::trim(text);
  if (name.empty()) return tl::unexpected(NotepadError::invalid(std::string(ENTER_A_BITNAME)));
  if (util::has_control_chars(name)) {
    return tl::unexpected(NotepadError::invalid(std::string(NO_CONTROL_CHARACTERS)));
  }
  return name;
}

}  // namespace vorn::core::notepad
