#include "util/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vorn::util;
using namespace std::string_literals;

// UTF-8 encoding of one code point (test helper, no validation).
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

const std::vector<char32_t> WHITE_SPACE = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001,
    0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029,
    0x202F, 0x205F, 0x3000};

// Look-alikes and neighbours of white space that are not in the set.
const std::vector<char32_t> NOT_WHITE_SPACE = {
    0x0000, 0x0008, 0x000E, 0x001F, 0x0021, 0x0084, 0x0086, 0x009F, 0x00A1, 0x180E, 0x1FFF,
    0x200B, 0x200C, 0x200D, 0x2027, 0x202A, 0x2060, 0x3001, 0xFEFF, 0x10FFFF};

TEST(WhiteSpace, ExactlyTheUnicodeSet) {
  std::size_t count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) count += is_white_space(c) ? 1 : 0;
  EXPECT_EQ(count, WHITE_SPACE.size());
  for (char32_t c : WHITE_SPACE) EXPECT_TRUE(is_white_space(c)) << "U+" << std::hex << static_cast<std::uint32_t>(c);
  for (char32_t c : NOT_WHITE_SPACE) EXPECT_FALSE(is_white_space(c)) << "U+" << std::hex << static_cast<std::uint32_t>(c);
}

TEST(Trim, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
  for (char32_t c : WHITE_SPACE) {
    const std::string ws = utf8(c);
    const std::string text = ws + ws + "a" + ws + "b" + ws;
    EXPECT_EQ(trim(text), "a" + ws + "b") << "U+" << std::hex << static_cast<std::uint32_t>(c);
    EXPECT_EQ(trim_start(text), "a" + ws + "b" + ws) << "U+" << std::hex << static_cast<std::uint32_t>(c);
    EXPECT_EQ(trim_end(text), ws + ws + "a" + ws + "b") << "U+" << std::hex << static_cast<std::uint32_t>(c);
    EXPECT_TRUE(is_blank(ws + ws)) << "U+" << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(Trim, KeepsCharactersOutsideTheSet) {
  for (char32_t c : NOT_WHITE_SPACE) {
    const std::string text = utf8(c) + "a" + utf8(c);
    EXPECT_EQ(trim(text), text) << "U+" << std::hex << static_cast<std::uint32_t>(c);
    EXPECT_FALSE(is_blank(utf8(c))) << "U+" << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(Trim, Cases) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"  name  ", "name"},
      {"\u3000名前\u3000", "名前"},
      {"\u00A0\u2003x y\u2029", "x y"},
      // Stray bytes are kept, and stop the trimming where they stand.
      {" \xFF ", "\xFF"},
      {"\x80 a \xC3", "\x80 a \xC3"},
      // A lone continuation byte of a white space character is not white space.
      {"a\x80", "a\x80"},
      {"\xA0" "a", "\xA0" "a"},
      // Overlong encodings of a space are not white space.
      {"\xC0\xA0" "a\xC0\xA0", "\xC0\xA0" "a\xC0\xA0"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.input), c.expected) << c.input;
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank(" . "));
}

TEST(Utf8, Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {"\0"s, true},
      {"\xC3\xA9", true},              // U+00E9
      {"\xDF\xBF", true},              // U+07FF
      {"\xE0\xA0\x80", true},          // U+0800
      {"\xED\x9F\xBF", true},          // U+D7FF, below the surrogates
      {"\xEE\x80\x80", true},          // U+E000, above the surrogates
      {"\xEF\xBF\xBF", true},          // U+FFFF
      {"\xF0\x90\x80\x80", true},      // U+10000
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xC0\x80", false},             // overlong U+0000
      {"\xC1\xBF", false},             // overlong U+007F
      {"\xE0\x80\x80", false},         // overlong U+0000
      {"\xE0\x9F\xBF", false},         // overlong U+07FF
      {"\xF0\x80\x80\x80", false},     // overlong U+0000
      {"\xF0\x8F\xBF\xBF", false},     // overlong U+FFFF
      {"\xED\xA0\x80", false},         // U+D800
      {"\xED\xBF\xBF", false},         // U+DFFF
      {"\xED\xA0\xBD\xED\xB8\x80", false},  // surrogate pair (CESU-8)
      {"\xF4\x90\x80\x80", false},     // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\xF8\x88\x80\x80\x80", false},
      {"\xFE", false},
      {"\xFF", false},
      {"\x80", false},                 // lone continuation
      {"\xBF", false},
      {"\xC3", false},                 // truncated two-byte
      {"\xE2\x82", false},             // truncated three-byte
      {"\xF0\x9F\x98", false},         // truncated four-byte
      {"\xC3\x41", false},             // continuation replaced by ASCII
      {"a\xE2\x82\xACz", true},        // U+20AC inside ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, TruncateAtCharacterBoundary) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀 (1+2+3+4 bytes)
  struct Case {
    std::size_t max;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6},
      {7, 6}, {8, 6}, {9, 6}, {10, 10}, {11, 10}, {1000, 10},
  };
  for (const auto& c : cases) {
    const auto cut = truncate_utf8(text, c.max);
    EXPECT_EQ(cut.size(), c.expected) << "max " << c.max;
    EXPECT_TRUE(is_valid_utf8(cut));
  }
  // Stray bytes count as one byte each and may be cut after.
  EXPECT_EQ(truncate_utf8("ab\x80\x80\x80\x80", 4), "ab\x80\x80");
  EXPECT_EQ(truncate_utf8("\xFF\xFF\xFF", 2), "\xFF\xFF");
  // A truncated sequence at the end is not a character that the cut must avoid.
  EXPECT_EQ(truncate_utf8("ab\xE2\x82x", 4), "ab\xE2\x82");
}

TEST(Shorten, CutsLongTextsAtACharacterAndMarksTheCut) {
  const std::string euro = "\xE2\x82\xAC";
  std::string euros;
  for (int i = 0; i < 201; ++i) euros += euro;
  const struct {
    std::string text;
    std::string shortened;
  } cases[] = {
      {"", ""},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + "\u2026"},
      {std::string(10 << 20, 'a'), std::string(200, 'a') + "\u2026"},
      {euros, euros.substr(0, 200 * euro.size()) + "\u2026"},  // characters are counted, not bytes
      {std::string(201, '\xFF'), std::string(200, '\xFF') + "\u2026"},  // a stray byte counts as one
  };
  for (const auto& c : cases) EXPECT_EQ(shorten(c.text), c.shortened) << c.text.size();
  EXPECT_EQ(shorten("abcdef", 3), "abc\u2026");
}

TEST(Utf8, ToUtf16CodeUnits) {
  EXPECT_EQ(to_utf16(""), u"");
  EXPECT_EQ(to_utf16("a\xC3\xA9\xE2\x82\xAC\xEF\xAC\xB3"), u"a\u00E9\u20AC\uFB33");
  EXPECT_EQ(to_utf16("\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"), std::u16string({0xD83D, 0xDE00, 0xDBFF, 0xDFFF}));
  // Stray bytes, a surrogate spelt in UTF-8 and a cut sequence: one U+FFFD per byte.
  EXPECT_EQ(to_utf16("a\xFF\xED\xA0" "b\xE2\x82"), u"a\uFFFD\uFFFD\uFFFDb\uFFFD\uFFFD");
}

TEST(ControlChars, C0DelAndC1) {
  EXPECT_FALSE(has_control_chars(""));
  EXPECT_FALSE(has_control_chars("plain text, é € 😀 \u00A0 \u00A0"));
  for (char32_t c = 0; c <= 0x1F; ++c) EXPECT_TRUE(has_control_chars("a" + utf8(c) + "b")) << "U+" << std::hex << static_cast<std::uint32_t>(c);
  for (char32_t c = 0x7F; c <= 0x9F; ++c) EXPECT_TRUE(has_control_chars("a" + utf8(c) + "b")) << "U+" << std::hex << static_cast<std::uint32_t>(c);
  EXPECT_FALSE(has_control_chars(utf8(0xA0)));
  EXPECT_FALSE(has_control_chars(utf8(0x2028)));
}

TEST(ControlChars, ReplacedOneForOne) {
  const std::string r = "\uFFFD";
  EXPECT_EQ(replace_control_chars(""), "");
  EXPECT_EQ(replace_control_chars("plain é € \u00A0"), "plain é € \u00A0");
  EXPECT_EQ(replace_control_chars("a\nb\r\tc"), "a" + r + "b" + r + r + "c");
  EXPECT_EQ(replace_control_chars("x\x7F" + utf8(0x85) + utf8(0x9F) + "y"), "x" + r + r + r + "y");
  EXPECT_EQ(replace_control_chars("nul\0end"s), "nul" + r + "end");
  for (char32_t c = 0; c <= 0x9F; c = c == 0x1F ? 0x7F : c + 1) {
    EXPECT_FALSE(has_control_chars(replace_control_chars("a" + utf8(c) + "b")));
  }
  // A stray C2 at the end stays as it was.
  EXPECT_EQ(replace_control_chars("a\xC2"), "a\xC2");
}

TEST(SplitWhiteSpace, WordsBetweenRuns) {
  struct Case {
    std::string input;
    std::vector<std::string_view> expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\n ", {}},
      {"one", {"one"}},
      {"  one two\t\tthree \n", {"one", "two", "three"}},
      {"a\u3000b\u00A0c\u2028d\u0085e", {"a", "b", "c", "d", "e"}},
      {"zero\u200Bwidth", {"zero\u200Bwidth"}},
      {"\xFF x\x80", {"\xFF", "x\x80"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_white_space(c.input), c.expected) << c.input;
}

}  // namespace
