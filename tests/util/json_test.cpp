/*
 * Pins down the JSON layer from text to typed values and back: strict parsing, decoding into C++
 * types, error wording and output. Refusals are compared as complete display strings, so message
 * text and the reported line and column are part of the contract. Refused texts come from
 * parameter tables that run through both the sorted and the ordered parser. Later tests parse or
 * build values, then pass them to decode, ObjectReader or the dump functions. The limits get the
 * closest attention: nesting depth, 64-bit integers, the double range, duplicate keys and
 * malformed UTF-8.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vorn::util::json;

// An accepted text comes back as a marker that matches no expected error, so the failing
// comparison itself says that the parser let it through.
std::string parse_error(std::string_view text) {
  auto parsed = parse_strict(text);
  if (parsed) return "(accepted)";
  return parsed.error().display();
}

// The text is a std::string rather than a C string because some cases contain NUL bytes.
struct BadText {
  std::string text;
  std::string error;
};

// Shown in test names: the text with unprintable bytes as \xNN.
void PrintTo(const BadText& bad, std::ostream* os) {
  // The bytes are taken as unsigned so that those from 0x80 up are not negative, which would break
  // both the range check and the index into hex: 0xff prints as \xff.
  for (unsigned char c : bad.text) {
    if (c >= 0x20 && c < 0x7F) {
      *os << c;
    } else {
      static constexpr char hex[] = "0123456789abcdef";
      *os << "\\x" << hex[c >> 4] << hex[c & 0xF];
    }
  }
}

class RefusedText : public ::testing::TestWithParam<BadText> {};

// Runs once for every BadText in the four tables below.
TEST_P(RefusedText, IsRefusedWithTheReadersWording) {
  EXPECT_EQ(parse_error(GetParam().text), GetParam().error) << GetParam().text;
  // The ordered flavour refuses the same way.
  auto ordered = parse_strict_ordered(GetParam().text);
  // Checked before error() is called, which is only valid on a failed result.
  ASSERT_FALSE(ordered);
  EXPECT_EQ(ordered.error().display(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, RefusedText,
    ::testing::Values(
        BadText{"", "EOF while parsing a value at line 1 column 0"},
        BadText{"  \n", "EOF while parsing a value at line 2 column 0"},
        BadText{"x", "expected value at line 1 column 1"},
        BadText{"[,1]", "expected value at line 1 column 2"},
        BadText{"{} x", "trailing characters at line 1 column 4"},
        BadText{"{}{}", "trailing characters at line 1 column 3"},
        BadText{"1 2", "trailing characters at line 1 column 3"},
        // A NUL byte ends nothing: after the value it is trailing like any
        // other, inside a string a control character.
        BadText{std::string("{\"a\":1}\0{\"a\":2}", 15), "trailing characters at line 1 column 8"},
        BadText{std::string("7\0", 2), "trailing characters at line 1 column 2"},
        BadText{std::string("[1,\0]", 5), "expected value at line 1 column 4"},
        BadText{std::string("\"a\0\"", 4),
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        BadText{"[1,]", "trailing comma at line 1 column 4"},
        BadText{"[\n1,\n]", "trailing comma at line 3 column 1"},
        BadText{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        BadText{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        BadText{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        BadText{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        BadText{"{1:2}", "key must be a string at line 1 column 2"},
        BadText{"[1,2", "EOF while parsing a list at line 1 column 4"},
        BadText{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        BadText{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        BadText{"\"abc", "EOF while parsing a string at line 1 column 4"},
        BadText{"tru", "EOF while parsing a value at line 1 column 3"},
        BadText{"trux", "expected ident at line 1 column 4"},
        BadText{"01", "invalid number at line 1 column 2"},
        BadText{"-", "EOF while parsing a value at line 1 column 1"},
        BadText{"-x", "invalid number at line 1 column 2"},
        BadText{"1.", "EOF while parsing a value at line 1 column 2"},
        BadText{"1.x", "invalid number at line 1 column 3"},
        BadText{"1e+", "EOF while parsing a value at line 1 column 3"},
        BadText{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        BadText{"\"\\x\"", "invalid escape at line 1 column 3"},
        BadText{"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        BadText{"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        BadText{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        BadText{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"}));

// A bad byte inside a string is reported at the closing quote, not where it stands: in "\xff" the
// byte is at column 2 and the error at column 3. Keys behave the same. Outside a string the byte
// is simply no start of a value and is reported in place.
INSTANTIATE_TEST_SUITE_P(
    InvalidUtf8, RefusedText,
    ::testing::Values(BadText{"\"\xff\"", "invalid unicode code point at line 1 column 3"},
                      BadText{"\"a\xc3\x28\"", "invalid unicode code point at line 1 column 5"},
                      BadText{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},  // surrogate
                      BadText{"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},      // overlong
                      BadText{"{\"k\xff\":1}", "invalid unicode code point at line 1 column 5"},
                      BadText{"[\xff]", "expected value at line 1 column 2"}));

// The first integer is 2^64, one past the unsigned range, and the third is one below the signed
// minimum. The column is that of the number's last character: five characters of {"n": and thirty
// digits give 35.
INSTANTIATE_TEST_SUITE_P(
    Numbers, RefusedText,
    ::testing::Values(BadText{"18446744073709551616", "number out of range at line 1 column 20"},
                      BadText{"[18446744073709551616]", "number out of range at line 1 column 21"},
                      BadText{"-9223372036854775809", "number out of range at line 1 column 20"},
                      BadText{"{\"n\":123456789012345678901234567890}", "number out of range at line 1 column 35"},
                      BadText{"1e400", "number out of range at line 1 column 5"},
                      BadText{"[-1e400]", "number out of range at line 1 column 7"}));

INSTANTIATE_TEST_SUITE_P(
    Duplicates, RefusedText,
    ::testing::Values(BadText{"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
                      BadText{"{\"o\":{\"b\":1,\"b\":2}}", "duplicate field `b` at line 1 column 15"},
                      BadText{"[{}, {\"x\":null,\n\"x\":null}]", "duplicate field `x` at line 2 column 3"},
                      // An escape spelling the same key is still the same key.
                      BadText{"{\"a\":1,\"\\u0061\":2}", "duplicate field `a` at line 1 column 15"}));

TEST(ParseStrict, SameKeyAtDifferentLevelsIsFine) {
  // Keys must be unique only within one object. Here "a" recurs in a nested object and in two
  // separate list elements.
  auto v = parse_strict(R"({"a":{"a":1},"b":[{"a":2},{"a":3}]})");
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ((*v)["b"][1]["a"], 3);
}

TEST(ParseStrict, DepthCapCountsEveryOpenContainer) {
  // Builds alternating lists and objects around a 0, with lists at even levels. For depth 3 the
  // text is [{"k":[0]}].
  const auto nested = [](std::size_t depth) {
    std::string text;
    for (std::size_t k = 0; k < depth; ++k) text += k % 2 ? "{\"k\":" : "[";
    text += "0";
    // The closers are written from the innermost level outward. The test reads k before
    // decrementing it, so the body sees depth - 1 down to 0 and the unsigned counter stops in
    // time.
    for (std::size_t k = depth; k-- > 0;) text += k % 2 ? "}" : "]";
    return text;
  };
  const auto ok = parse_strict(nested(64));
  EXPECT_TRUE(ok) << ok.error().display();
  const auto deep = parse_strict(nested(65));
  ASSERT_FALSE(deep);
  // A list and an object together open with 6 characters, so 64 levels take 32 * 6 = 192 and the
  // 65th bracket is at column 193.
  EXPECT_EQ(deep.error().display(), "recursion limit exceeded at line 1 column 193");

  // The cap is inclusive for a caller's value too: three levels pass a cap of 3 and four do not.
  EXPECT_TRUE(parse_strict(nested(3), ParseOptions{.max_depth = 3}));
  EXPECT_FALSE(parse_strict(nested(4), ParseOptions{.max_depth = 3}));
  // Far past the cap: refused without exhausting the stack.
  EXPECT_EQ(parse_error(std::string(100000, '[')), "recursion limit exceeded at line 1 column 65");
}

// With own_fields set, top-level members not on the list are dropped, and neither repeats of them,
// nor duplicate keys inside them, nor integers too wide for 64 bits cause a refusal. Their syntax
// and UTF-8 are still checked. Listed members keep the full rules, including the ban on duplicates
// at any level.
TEST(ParseStrict, OwnFieldsSkipOtherMembersHoweverOften) {
  static constexpr std::string_view FIELDS[] = {"a", "b"};
  const ParseOptions options{.own_fields = FIELDS};
  struct Case {
    std::string text;
    std::string read;  // the compact value read, or the error
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"x":2,"b":3})", R"({"a":1,"b":3})"},
      {R"({"x":1,"x":{"y":[1,{"z":1,"z":2}]},"a":1,"x":null})", R"({"a":1})"},
      {R"({"x":123456789012345678901234567890})", "{}"},
      {R"({"a":{"q":1,"q":2}})", "duplicate field `q` at line 1 column 15"},
      {R"({"a":1,"x":0,"a":1})", "duplicate field `a` at line 1 column 16"},
      {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
      {"{\"x\":\"\xff\"}", "(refused)"},
      // Only the top-level object is a record; nested ones are read whole.
      {R"([{"x":1,"a":2}])", R"([{"a":2,"x":1}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = parse_strict(c.text, options);
    // For this case just the refusal counts; no wording is fixed.
    if (c.read == "(refused)") {
      EXPECT_FALSE(v);
    } else {
      // The value or the error becomes one string, so both kinds of outcome share the read column.
      // Json writes its keys sorted, which is why the last case lists "a" before "x".
      EXPECT_EQ(v ? dump_compact(*v) : v.error().display(), c.read);
    }
  }
  // A skipped member's nesting still counts against the cap.
  const ParseOptions shallow{.max_depth = 2, .own_fields = FIELDS};
  // The object is level 1 and the list level 2, which just fits; the second list in the next text
  // would be level 3.
  EXPECT_TRUE(parse_strict(R"({"x":[1]})", shallow));
  EXPECT_FALSE(parse_strict(R"({"x":[[1]]})", shallow));
}

// Values from zero up are stored as unsigned and negative ones as signed, so the complete range of
// both 64-bit types survives.
TEST(ParseStrict, IntegersStayExact) {
  auto v = parse_strict("[18446744073709551615, -9223372036854775808, 9007199254740993, 0, -1]");
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_EQ((*v)[0].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  // is_number_integer is also true for unsigned values, so signed storage takes both checks to
  // prove.
  EXPECT_TRUE((*v)[1].is_number_integer() && !(*v)[1].is_number_unsigned());
  EXPECT_EQ((*v)[1].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  // This is 2^53 + 1: a detour through double would round it to an even neighbour.
  EXPECT_EQ((*v)[2].get<std::uint64_t>(), 9007199254740993u);  // not representable as a double
  EXPECT_TRUE((*v)[3].is_number_unsigned());
  EXPECT_EQ((*v)[4].get<std::int64_t>(), -1);
}

// The option changes only integers that do not fit 64 bits: they become the nearest double instead
// of an error. 18446744073709551615 still fits and stays unsigned.
TEST(ParseStrict, WideIntegersAsDoublesOnRequest) {
  const ParseOptions wide{.wide_integers_as_double = true};
  auto v = parse_strict("[36893488147419103232, -36893488147419103232, 18446744073709551615, 9007199254740993, 7]",
                        wide);
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_TRUE((*v)[0].is_number_float());
  EXPECT_EQ((*v)[0].get<double>(), 36893488147419103232.0);  // 2^65, the nearest double
  EXPECT_EQ((*v)[1].get<double>(), -36893488147419103232.0);
  // What fits 64 bits stays an exact integer.
  EXPECT_TRUE((*v)[2].is_number_unsigned());
  EXPECT_EQ((*v)[3].get<std::uint64_t>(), 9007199254740993u);
  EXPECT_TRUE((*v)[4].is_number_unsigned());
  EXPECT_TRUE(parse_strict_ordered("{\"n\":123456789012345678901234567890}", wide));

  // Beyond the double range is refused all the same, integer or not.
  const std::string huge = "1" + std::string(400, '0');
  // huge is 10^400 written out in digits, so it is an integer in form but beyond the largest
  // double.
  for (const std::string& text : {std::string("1e400"), huge, "[-" + huge + "]"}) {
    auto refused = parse_strict(text, wide);
    ASSERT_FALSE(refused) << text;
    // rfind with position 0 tests for a prefix; the column is left out because it differs between
    // the three texts.
    EXPECT_EQ(refused.error().display().rfind("number out of range at line 1 column ", 0), 0) << text;
  }
  // A syntax error after a wide integer is reported as itself.
  auto later = parse_strict("[18446744073709551616,]", wide);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().display(), "trailing comma at line 1 column 23");
  auto strict = parse_strict("[18446744073709551616,]");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().display(), "number out of range at line 1 column 21");
}

// A fraction or an exponent makes a number a float even when its value is whole, as in 1e2. So
// does -0, since an integer could not keep the sign. A value too small for a double becomes zero,
// whereas one too large is refused.
TEST(ParseStrict, FloatsAreFloats) {
  auto v = parse_strict("[1.5, 1e2, -0, 0.0, 1e-400, 2.5E+3]");
  ASSERT_TRUE(v) << v.error().display();
  for (const auto& x : *v) EXPECT_TRUE(x.is_number_float()) << x.dump();
  EXPECT_EQ((*v)[0].get<double>(), 1.5);
  EXPECT_EQ((*v)[1].get<double>(), 100.0);
  EXPECT_TRUE(std::signbit((*v)[2].get<double>()));
  EXPECT_EQ((*v)[4].get<double>(), 0.0);
  EXPECT_EQ((*v)[5].get<double>(), 2500.0);
}

TEST(ParseStrict, KeepsTextAndOrder) {
  auto v = parse_strict_ordered("\t{\"z\": \"\xc3\xa9\\n\\u00e9\\ud83d\\ude00\", \"a\": [true, false, null]}\r\n");
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(v->begin().key(), "z");
  EXPECT_EQ((*v)["z"].get<std::string>(), "\xc3\xa9\n\xc3\xa9\xf0\x9f\x98\x80");
  // Output keeps non-ASCII characters as they are and escapes the newline again, so the two
  // spellings of the letter can no longer be told apart.
  EXPECT_EQ(dump_compact(*v), "{\"z\":\"\xc3\xa9\\n\xc3\xa9\xf0\x9f\x98\x80\",\"a\":[true,false,null]}");
}

// Floats switch between plain and exponent form by size: 1e15 is written out with .0 and 1e16 is
// not, while 0.00001 stays plain and 0.000001 becomes 1e-6. The .0 keeps a whole float distinct
// from an integer in messages.
TEST(TypeDescription, NamesTheValueFound) {
  const struct {
    const char* json;
    const char* description;
  } cases[] = {
      {"\"a\"", "string \"a\""},
      {R"("q\"b\\\n\t\u0001")", R"(string "q\"b\\\n\t\u{1}")"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"10.0", "floating point `10.0`"},
      {"-0", "floating point `-0.0`"},
      {"1e20", "floating point `1e20`"},
      {"1e16", "floating point `1e16`"},
      {"1e15", "floating point `1000000000000000.0`"},
      {"0.0001", "floating point `0.0001`"},
      {"0.00001", "floating point `0.00001`"},
      {"0.000001", "floating point `1e-6`"},
      {"1.5e-7", "floating point `1.5e-7`"},
      {"123456789012345680000", "(out of range)"},
      {"true", "boolean `true`"},
      {"null", "null"},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    auto v = parse_strict(c.json);
    // One entry is wider than 64 bits and never parses under the default options, so its
    // description is a marker for that outcome.
    if (!v) {
      EXPECT_STREQ(c.description, "(out of range)") << c.json;
      continue;
    }
    EXPECT_EQ(type_description(*v), c.description) << c.json;
  }
}

// A small record that decode builds through its static from_json. It shows the usual shape of such
// a function: read each field, return the first error unchanged, and construct the value only when
// every field is present and valid.
struct Point {
  std::uint64_t x = 0;
  std::optional<std::string> label;

  static tl::expected<Point, JsonError> from_json(const Json& j) {
    // check() is not called here: on a value that is no object the first required() already
    // reports the record name, as the "[1]" case of the Decode test shows.
    ObjectReader r(j, "struct Point");
    auto x = r.required<std::uint64_t>("x");
    if (!x) return tl::unexpected(x.error());
    auto label = r.optional<std::string>("label");
    if (!label) return tl::unexpected(label.error());
    // The inner dereference of label still leaves an optional, empty when the member was absent or
    // null.
    return Point{*x, *label};
  }
};

template <class T>
std::string decode_error(std::string_view text) {
  auto v = parse_strict(text);
  // The prefix keeps a mistake in the test's own JSON from passing as a decoding error.
  if (!v) return "parse: " + v.error().display();
  auto r = decode<T>(*v);
  if (r) return "(accepted)";
  return r.error().display();
}

// The wording depends on the kind of mismatch. A value of another JSON type is an "invalid type",
// while an integer that the target cannot hold is an "invalid value": 256 for u8, or -1 for u64.
// 10.0 counts as a float and is refused for integers although it is whole.
TEST(Decode, RefusesWithSerdeWording) {
  EXPECT_EQ(decode_error<std::uint64_t>("\"a\""), "invalid type: string \"a\", expected u64");
  EXPECT_EQ(decode_error<std::uint64_t>("-1"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(decode_error<std::uint64_t>("10.0"), "invalid type: floating point `10.0`, expected u64");
  EXPECT_EQ(decode_error<std::uint64_t>("null"), "invalid type: null, expected u64");
  EXPECT_EQ(decode_error<std::uint16_t>("70000"), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(decode_error<std::uint8_t>("256"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(decode_error<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(decode_error<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(decode_error<std::int64_t>("true"), "invalid type: boolean `true`, expected i64");
  EXPECT_EQ(decode_error<bool>("1"), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(decode_error<std::string>("null"), "invalid type: null, expected a string");
  EXPECT_EQ(decode_error<double>("\"1\""), "invalid type: string \"1\", expected f64");
  EXPECT_EQ(decode_error<std::vector<std::string>>("{}"), "invalid type: map, expected a sequence");
  // The error of an element or field comes through as it is, without the index or name it was
  // found under.
  EXPECT_EQ(decode_error<std::vector<std::string>>("[\"a\", 1]"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(decode_error<Point>("[1]"), "invalid type: sequence, expected struct Point");
  EXPECT_EQ(decode_error<Point>("{}"), "missing field `x`");
  EXPECT_EQ(decode_error<Point>(R"({"x":1,"label":5})"), "invalid type: integer `5`, expected a string");
}

// The storage kind does not matter as long as the value fits: an unsigned 5 decodes as a signed
// integer and as a double. 65535 is the largest value a u16 takes.
TEST(Decode, AcceptsWhatFits) {
  EXPECT_EQ(*decode<std::uint16_t>(Json(65535u)), 65535);
  EXPECT_EQ(*decode<std::int64_t>(Json(5u)), 5);
  EXPECT_EQ(*decode<double>(Json(5u)), 5.0);
  EXPECT_EQ(*decode<std::optional<std::uint64_t>>(Json(nullptr)), std::nullopt);
  EXPECT_EQ(*decode<std::optional<std::uint64_t>>(Json(3u)), 3u);
  // Decoding to Json passes the value on, so null stays a null value and does not turn into an
  // absent one.
  EXPECT_EQ(*decode<Json>(Json(nullptr)), Json(nullptr));
  // The second element has a member that Point does not read, which is ignored.
  auto list = decode<std::vector<Point>>(*parse_strict(R"([{"x":1},{"x":2,"label":"b","extra":[]}])"));
  ASSERT_TRUE(list) << list.error().display();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].x, 2u);
  EXPECT_EQ((*list)[1].label, "b");
}

// The getters differ in what they forgive. required() needs the member and a fitting value,
// optional() turns both absent and null into an empty optional, and or_default() falls back only
// when the member is absent. A value of the wrong type is an error in all three.
TEST(ObjectReader, DistinguishesAbsentNullAndWrong) {
  const Json j = *parse_strict(R"({"name":"n","none":null,"port":70000,"flag":true})");
  ObjectReader r(j, "struct OwnHubSettings");
  ASSERT_TRUE(r.check());

  EXPECT_EQ(*r.required<std::string>("name"), "n");
  EXPECT_EQ(r.required<std::string>("absent").error().display(), "missing field `absent`");
  EXPECT_EQ(r.required<std::string>("none").error().display(), "invalid type: null, expected a string");
  // Asking for an optional type through required() means that the member has to be there but may
  // be null.
  EXPECT_EQ(*r.required<std::optional<std::string>>("none"), std::nullopt);

  EXPECT_EQ(*r.optional<std::string>("absent"), std::nullopt);
  EXPECT_EQ(*r.optional<std::string>("none"), std::nullopt);
  EXPECT_EQ(*r.optional<std::string>("name"), "n");
  EXPECT_EQ(r.optional<bool>("name").error().display(), "invalid type: string \"n\", expected a boolean");

  EXPECT_EQ(*r.or_default<std::uint16_t>("absent", 7777), 7777);
  // 70000 does not fit a u16. The default must not hide that, or a mistyped setting would be
  // silently replaced.
  EXPECT_EQ(r.or_default<std::uint16_t>("port", 7777).error().display(),
            "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(r.or_default<bool>("none", true).error().display(), "invalid type: null, expected a boolean");
  EXPECT_EQ(*r.or_default<bool>("flag", false), true);
}

// The getters make the same check themselves: or_default() returns the error rather than its
// default of 1, even for null, and find() returns a null pointer.
TEST(ObjectReader, NamesTheRecordWhenTheValueIsNoObject) {
  const Json values[] = {Json("x"), Json(5), Json(nullptr), Json::array()};
  const char* expected[] = {
      "invalid type: string \"x\", expected struct Settings",
      "invalid type: integer `5`, expected struct Settings",
      "invalid type: null, expected struct Settings",
      "invalid type: sequence, expected struct Settings",
  };
  for (std::size_t k = 0; k < std::size(values); ++k) {
    ObjectReader r(values[k], "struct Settings");
    EXPECT_EQ(r.check().error().display(), expected[k]);
    EXPECT_EQ(r.or_default<std::uint64_t>("a", 1).error().display(), expected[k]);
    EXPECT_EQ(r.find("a"), nullptr);
  }
}

TEST(ErrorTexts, VariantsLengthsAndValues) {
  enum class AuthKind { none, basic, bearer };
  const auto read = [](const Json& j) {
    return decode_variant<AuthKind>(j, {{"none", AuthKind::none}, {"basic", AuthKind::basic},
                                        {"bearer", AuthKind::bearer}});
  };
  EXPECT_EQ(*read(Json("basic")), AuthKind::basic);
  // Names are matched with their case, so Basic is unknown although basic exists.
  EXPECT_EQ(read(Json("Basic")).error().display(), "unknown variant `Basic`, expected one of `none`, `basic`, `bearer`");
  EXPECT_EQ(read(Json(5)).error().display(), "invalid type: integer `5`, expected variant identifier");
  EXPECT_EQ(read(Json(nullptr)).error().display(), "invalid type: null, expected variant identifier");

  // The list of expected names changes its form with its length: one name stands alone, two are
  // joined by "or", three or more follow "one of", and an empty list has a sentence of its own.
  EXPECT_EQ(unknown_variant("x", {"a"}).display(), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", {"a", "b"}).display(), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("x", std::vector<std::string_view>{}).display(),
            "unknown variant `x`, there are no variants");
  EXPECT_EQ(invalid_length(2, "struct FilledOutput with 3 elements").display(),
            "invalid length 2, expected struct FilledOutput with 3 elements");
  // Here the caller passes the found value already described, so the text goes in as given instead
  // of being derived from a Json value.
  EXPECT_EQ(invalid_value_described("string \"x\"", "a BitName hash").display(),
            "invalid value: string \"x\", expected a BitName hash");
  EXPECT_EQ(invalid_type(Json::object(), "a string").display(), "invalid type: map, expected a string");
  EXPECT_EQ(duplicate_field("k").display(), "duplicate field `k`");
}

// Members come out in insertion order, b before a. Pretty output indents by two spaces and adds no
// newline at the end, and empty containers stay on one line as [] and {} at every depth.
TEST(Dump, PrettyAndCompactLayout) {
  OrderedJson v = OrderedJson::object();
  v["b"] = 1;
  v["a"] = OrderedJson::array();
  v["c"] = OrderedJson::object();
  // Mixes characters that must be escaped with some that must not: the slash, byte 0x7f and the
  // two-byte letter are written unchanged.
  v["d"] = OrderedJson::array({1, "\xc3\xa9\n\x01\x1f\"\\/\x7f"});
  v["e"] = nullptr;
  v["f"] = true;
  v["g"] = 1.5;
  v["h"] = -3;
  v["i"] = OrderedJson::object({{"x", OrderedJson::array({OrderedJson::object()})}});
  EXPECT_EQ(dump_pretty(v),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": [],\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    1,\n"
            "    \"\xc3\xa9\\n\\u0001\\u001f\\\"\\\\/\x7f\"\n"
            "  ],\n"
            "  \"e\": null,\n"
            "  \"f\": true,\n"
            "  \"g\": 1.5,\n"
            "  \"h\": -3,\n"
            "  \"i\": {\n"
            "    \"x\": [\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(dump_compact(v),
            "{\"b\":1,\"a\":[],\"c\":{},\"d\":[1,\"\xc3\xa9\\n\\u0001\\u001f\\\"\\\\/\x7f\"],\"e\":null,"
            "\"f\":true,\"g\":1.5,\"h\":-3,\"i\":{\"x\":[{}]}}");
  EXPECT_EQ(dump_pretty(OrderedJson::object()), "{}");
  EXPECT_EQ(dump_compact(OrderedJson(1e20)), "1e20");
  // JSON has no notation for NaN, so it is written as null.
  EXPECT_EQ(dump_compact(OrderedJson(std::nan(""))), "null");
  // A byte that is not valid UTF-8 is replaced by U+FFFD, whose encoding is ef bf bd, which keeps
  // the output valid UTF-8.
  EXPECT_EQ(dump_compact(OrderedJson("\xff")), "\"\xef\xbf\xbd\"");
}

TEST(Dump, WritesAnyDepth) {
  // Built in memory, far deeper than any reader allows.
  constexpr std::size_t DEPTH = 100000;
  Json deep = Json::array();
  // inner points at the innermost container. Each container gets exactly one child and is not
  // changed afterwards, so the pointer is not invalidated by a reallocation.
  Json* inner = &deep;
  // Starts at 1 because deep is already the first level. Odd steps add an object and even ones a
  // list, so the last step, 99999, leaves an empty object innermost.
  for (std::size_t k = 1; k < DEPTH; ++k) {
    if (inner->is_array()) {
      inner->push_back(Json::object());
      inner = &inner->back();
    } else {
      inner = &((*inner)["k"] = Json::array());
    }
  }
  const std::string compact = dump_compact(deep);
  // Brackets, and "k": in every object but the innermost.
  EXPECT_EQ(compact.size(), DEPTH * 2 + (DEPTH / 2 - 1) * 4);
  EXPECT_EQ(compact.substr(0, 8), "[{\"k\":[{");
}

TEST(AppendQuoted, EscapesOnlyWhatJsonNeeds) {
  // The existing x must survive: the function adds to the string and does not replace it.
  std::string out = "x";
  append_quoted(out, "a\"\\\b\f\n\r\t\x01\x1f\x7f/\xc3\xa9\xf0\x9f\x98\x80\xff");
  EXPECT_EQ(out, "x\"a\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd\"");
}

TEST(Dump, ReadsBackEqual) {
  const std::string text =
      R"({"u":18446744073709551615,"i":-9223372036854775808,"f":0.1,"s":"\u0000\ud83d\ude00","l":[[],{}]})";
  auto v = parse_strict_ordered(text);
  ASSERT_TRUE(v) << v.error().display();
  auto again = parse_strict_ordered(dump_pretty(*v));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, *v);
  // Equality treats 1 and 1.0 as the same number, so comparing the texts as well catches an
  // integer that came back as a float.
  EXPECT_EQ(dump_compact(*again), dump_compact(*v));
}

}  // namespace
