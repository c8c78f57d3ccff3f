#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::util {

// Texts here are UTF-8. Functions that look at characters decode strictly
// (no overlong forms, no surrogates, nothing above U+10FFFF); a byte that does
// not start a valid sequence is treated as a character of its own that is
// never white space, so malformed input is kept rather than dropped.

// The Unicode White_Space property: U+0009-U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c) noexcept;

// The text without White_Space characters at both ends, at the start, or at
// the end. The result is a view into the argument.
std::string_view trim(std::string_view text) noexcept;
std::string_view trim_start(std::string_view text) noexcept;
std::string_view trim_end(std::string_view text) noexcept;

// True when the text is empty or holds only White_Space characters.
bool is_blank(std::string_view text) noexcept;

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

// The longest prefix of at most `max_bytes` bytes that does not end inside a
// character. Stray bytes that belong to no valid character are cut like
// single-byte characters.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) noexcept;

// How much of an outside text (a path, a name, a value) an error message
// quotes: longer ones are cut.
inline constexpr std::size_t QUOTED_CHARS = 200;

// The text itself when it has at most `max_chars` characters, else its first
// `max_chars` characters followed by "…" (U+2026). Bytes that belong to no
// valid character count as one character each.
std::string shorten(std::string_view text, std::size_t max_chars = QUOTED_CHARS);

// True when the text holds a C0 or C1 control character or DEL
// (U+0000-U+001F, U+007F-U+009F).
bool has_control_chars(std::string_view text) noexcept;

// The text with each control character that has_control_chars finds replaced
// by U+FFFD, for outside text that goes into a log line: no value can end
// the line or forge the next one.
std::string replace_control_chars(std::string_view text);

// The text's UTF-16 code units; a byte that starts no valid sequence
// becomes U+FFFD.
std::u16string to_utf16(std::string_view text);

// The words of the text: the non-empty pieces between runs of White_Space.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace vorn::util
