#include "core/notepad/name.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "util/text.hpp"

namespace vorn::core::notepad {

namespace {

constexpr UChar32 ZERO_WIDTH_JOINER = 0x200D;
constexpr UChar32 CANCEL_TAG = 0xE007F;
constexpr UChar32 NOT_UTF8 = -1;

// A code point of a text and where its bytes start; NOT_UTF8 for a byte
// sequence that is not UTF-8.
struct CodePoint {
  UChar32 c = 0;
  std::size_t at = 0;
  std::size_t size = 0;
};

std::vector<CodePoint> code_points(std::string_view text) {
  std::vector<CodePoint> out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  while (at < length) {
    const std::int32_t start = at;
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    out.push_back(CodePoint{c < 0 ? NOT_UTF8 : c, static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)});
  }
  return out;
}

bool is_emoji(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC); }
bool is_tag_spec(UChar32 c) { return c >= 0xE0020 && c <= 0xE007E; }
// What may stand between an emoji and the joiner after it.
bool is_emoji_mark(UChar32 c) { return c == 0xFE0E || c == 0xFE0F || (c >= 0x1F3FB && c <= 0x1F3FF); }

// Which code points are deceptive: format characters outside the emoji
// sequences that use them (see has_deceptive_chars).
std::vector<bool> deceptive(const std::vector<CodePoint>& cps) {
  const std::size_t n = cps.size();
  std::vector<bool> out(n, false);
  // The tags of a flag: an emoji, one or more tag characters and the cancel
  // tag. Each run is walked once, from its cancel tag back.
  std::vector<bool> flag_tag(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    if (cps[i].c != CANCEL_TAG) continue;
    std::size_t j = i;
    while (j > 0 && is_tag_spec(cps[j - 1].c)) --j;
    if (j == i || j == 0 || !is_emoji(cps[j - 1].c)) continue;
    for (std::size_t k = j; k <= i; ++k) flag_tag[k] = true;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const UChar32 c = cps[i].c;
    if (c < 0 || u_charType(c) != U_FORMAT_CHAR || flag_tag[i]) continue;
    if (c == ZERO_WIDTH_JOINER && i > 0 && i + 1 < n && is_emoji(cps[i + 1].c)) {
      std::size_t base = i - 1;
      while (base > 0 && (is_emoji_mark(cps[base].c) || flag_tag[base])) --base;
      if (is_emoji(cps[base].c)) continue;
    }
    out[i] = true;
  }
  return out;
}

}  // namespace

std::optional<std::string_view> name_fault(std::string_view name) {
  if (util::has_control_chars(name)) return NO_CONTROL_CHARACTERS;
  if (name.size() > MAX_NAME_BYTES) return NAME_TOO_LONG;
  return std::nullopt;
}

tl::expected<std::string_view, NotepadError> clean_name(std::string_view text) {
  const std::string_view name = util::trim(text);
  if (name.empty()) return tl::unexpected(NotepadError::invalid(std::string(ENTER_A_BITNAME)));
  if (const auto fault = name_fault(name)) return tl::unexpected(NotepadError::invalid(std::string(*fault)));
  return name;
}

tl::expected<std::string_view, NotepadError> clean_new_name(std::string_view text) {
  auto name = clean_name(text);
  if (name && has_deceptive_chars(*name)) {
    return tl::unexpected(NotepadError::invalid(std::string(NO_FORMAT_CHARACTERS)));
  }
  return name;
}

bool has_deceptive_chars(std::string_view text) {
  // Plain ASCII, as most names are, holds none.
  bool ascii = true;
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return false;
  for (const bool is : deceptive(code_points(text))) {
    if (is) return true;
  }
  return false;
}

std::string shown_name(std::string_view text) {
  const auto cps = code_points(text);
  const auto hidden = deceptive(cps);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const UChar32 c = cps[i].c;
    const bool escaped = c == NOT_UTF8 || hidden[i] || u_charType(c) == U_CONTROL_CHAR || c == 0x2028 || c == 0x2029;
    if (escaped) {
      out += fmt::format("<U+{:04X}>", static_cast<std::uint32_t>(c == NOT_UTF8 ? 0xFFFD : c));
    } else {
      out.append(text.substr(cps[i].at, cps[i].size));
    }
  }
  return out;
}

std::optional<std::string_view> clean_stored_name(std::string_view text) {
  const std::string_view name = util::trim(text);
  if (name.empty() || util::has_control_chars(name)) return std::nullopt;
  return name;
}

}  // namespace vorn::core::notepad
