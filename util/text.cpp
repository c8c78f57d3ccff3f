#include "util/text.hpp"

#include <algorithm>
#include <cstdint>

namespace vorn::util {
namespace {

// One decoded character: its code point and the number of bytes it takes.
// `length` is 0 when the bytes at that position are not a valid sequence.
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;
};

bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

// Decodes the character at `pos` following the well-formed byte sequences of
// the Unicode standard (table 3-7), which rules out overlong forms, UTF-16
// surrogates and code points above U+10FFFF.
Decoded decode_at(std::string_view text, std::size_t pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const std::size_t left = text.size() - pos;
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};

  std::size_t length = 0;
  unsigned char low = 0x80;  // allowed range of the second byte
  unsigned char high = 0xBF;
  char32_t code_point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // surrogates U+D800-U+DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {};
  }
  if (left < length) return {};
  if (byte(1) < low || byte(1) > high) return {};
  code_point = (code_point << 6) | (byte(1) & 0x3F);
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_continuation(byte(i))) return {};
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  return {code_point, length};
}

// Length of the White_Space character at `pos`, or 0 when there is none.
std::size_t white_space_at(std::string_view text, std::size_t pos) noexcept {
  const Decoded d = decode_at(text, pos);
  return d.length != 0 && is_white_space(d.code_point) ? d.length : 0;
}

// Length of the White_Space character that ends at `end`, or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) noexcept {
  // A character is at most four bytes long: try each possible start.
  for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
    const std::size_t start = end - length;
    if (is_continuation(static_cast<unsigned char>(text[start]))) continue;
    const Decoded d = decode_at(text, start);
    return d.length == length && is_white_space(d.code_point) ? length : 0;
  }
  return 0;
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t n = white_space_at(text, pos);
    if (n == 0) break;
    pos += n;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t n = white_space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) noexcept { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) noexcept { return trim_start(text).empty(); }

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t n = decode_at(text, pos).length;
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  // Cut at `max_bytes` unless that falls inside a valid character, in which
  // case cut before that character's lead byte.
  for (std::size_t back = 1; back <= 3 && back <= max_bytes; ++back) {
    const std::size_t start = max_bytes - back;
    if (is_continuation(static_cast<unsigned char>(text[start]))) continue;
    const std::size_t n = decode_at(text, start).length;
    return text.substr(0, start + n > max_bytes ? start : max_bytes);
  }
  return text.substr(0, max_bytes);
}

std::string shorten(std::string_view text, std::size_t max_chars) {
  std::size_t at = 0;
  for (std::size_t chars = 0; at < text.size(); ++chars) {
    if (chars == max_chars) return std::string(text.substr(0, at)) + "\u2026";
    at += std::max<std::size_t>(decode_at(text, at).length, 1);
  }
  return std::string(text);
}

bool has_control_chars(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080-U+009F are encoded as C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string replace_control_chars(std::string_view text) {
  constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      out += REPLACEMENT;
      continue;
    }
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += REPLACEMENT;
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    if (d.length == 0) {
      out += u'\uFFFD';
      ++pos;
      continue;
    }
    if (d.code_point < 0x10000) {
      out += static_cast<char16_t>(d.code_point);
    } else {
      const char32_t v = d.code_point - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    }
    pos += d.length;
  }
  return out;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t n = white_space_at(text, pos);
    if (n == 0) {
      const std::size_t length = decode_at(text, pos).length;
      pos += length == 0 ? 1 : length;
      continue;
    }
    if (pos > word_start) words.push_back(text.substr(word_start, pos - word_start));
    pos += n;
    word_start = pos;
  }
  if (pos > word_start) words.push_back(text.substr(word_start, pos - word_start));
  return words;
}

}  // namespace vorn::util
