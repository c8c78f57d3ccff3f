#include "core/notepad/name.hpp"

#include <cstdint>
#include <string>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "util/text.hpp"

namespace vorn::core::notepad {

namespace {

bool has_format_chars(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  while (at < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    if (c >= 0 && u_charType(c) == U_FORMAT_CHAR) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string_view> name_fault(std::string_view name) {
  if (util::has_control_chars(name)) return NO_CONTROL_CHARACTERS;
  if (has_format_chars(name)) return NO_FORMAT_CHARACTERS;
  if (name.size() > MAX_NAME_BYTES) return NAME_TOO_LONG;
  return std::nullopt;
}

tl::expected<std::string_view, NotepadError> clean_name(std::string_view text) {
  const std::string_view name = util::trim(text);
  if (name.empty()) return tl::unexpected(NotepadError::invalid(std::string(ENTER_A_BITNAME)));
  if (const auto fault = name_fault(name)) return tl::unexpected(NotepadError::invalid(std::string(*fault)));
  return name;
}

std::optional<std::string_view> clean_stored_name(std::string_view text) {
  const std::string_view name = util::trim(text);
  if (name.empty() || util::has_control_chars(name)) return std::nullopt;
  return name;
}

}  // namespace vorn::core::notepad
