/*
 * Checks how a profile document becomes canonical bytes, and what depends on those bytes: the
 * commitment, the size and depth limits, the publish message and the payment entries. Texts enter
 * through document(), and canonical() also serializes them; values that no text can give, such as
 * NaN or 100000 nested objects, are built in memory. Expected results come from fixed tables and
 * from two outside programs, node and b3sum, which have to be on PATH. Those two tests exchange
 * files in a TempDir, and each file must be closed before the program that reads it starts.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/profile/document.hpp"
#include "util/blake3.hpp"
#include "util/codecs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn::core::profile;
using vorn::util::json::Json;

// A text that does not parse is recorded as a failure without ending the test, because the fatal
// gtest macros cannot be used in a function that returns a value. The caller goes on with an empty
// object, so one bad text may bring further failed comparisons after it.
Json document(std::string_view text) {
  auto parsed = vorn::util::json::parse_strict(text, DOCUMENT_PARSE_OPTIONS);
  if (!parsed) ADD_FAILURE() << text << ": " << parsed.error().display();
  return parsed ? std::move(*parsed) : Json::object();
}

std::string canonical(std::string_view text) { return canonical_bytes(document(text)); }

// Reinterprets the 64 bits without converting them, so a table can name one exact double, such as
// negative zero at 0x8000000000000000, whatever the rounding of decimal literals.
double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string, so it
// shows up as a failed comparison in the caller.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A folder of the test's own, removed afterwards.
class TempDir {
 public:
  // mkdtemp overwrites the trailing XXXXXX in place, so it needs a writable buffer that ends in
  // exactly those six characters; hence the local string and data() instead of a literal.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vorn-profile-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  // The overload with an error code reports filesystem errors there instead of throwing, which
  // matters because an exception leaving a destructor ends the program. A failed removal leaves
  // the folder behind and does not fail the test.
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---- numbers ---------------------------------------------------------------

TEST(EcmascriptNumber, TheStandardsSamples) {
  // The RFC's table of IEEE-754 values and their canonical texts.
  const std::vector<std::pair<std::uint64_t, std::string>> samples = {
      {0x0000000000000000, "0"},
      {0x8000000000000000, "0"},
      {0x0000000000000001, "5e-324"},
      {0x8000000000000001, "-5e-324"},
      {0x7fefffffffffffff, "1.7976931348623157e+308"},
      {0xffefffffffffffff, "-1.7976931348623157e+308"},
      {0x4340000000000000, "9007199254740992"},
      {0xc340000000000000, "-9007199254740992"},
      {0x4430000000000000, "295147905179352830000"},
      {0x44b52d02c7e14af5, "9.999999999999997e+22"},
      {0x44b52d02c7e14af6, "1e+23"},
      {0x44b52d02c7e14af7, "1.0000000000000001e+23"},
      {0x444b1ae4d6e2ef4e, "999999999999999700000"},
      {0x444b1ae4d6e2ef4f, "999999999999999900000"},
      {0x444b1ae4d6e2ef50, "1e+21"},
      {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
      {0x3eb0c6f7a0b5ed8d, "0.000001"},
      {0x41b3de4355555553, "333333333.3333332"},
      {0x41b3de4355555554, "333333333.33333325"},
      {0x41b3de4355555555, "333333333.3333333"},
      {0x41b3de4355555556, "333333333.3333334"},
      {0x41b3de4355555557, "333333333.33333343"},
      {0xbecbf647612f3696, "-0.0000033333333333333333"},
      {0x43143ff3c1cb0959, "1424953923781206.2"},
  };
  for (const auto& [bits, text] : samples) EXPECT_EQ(ecmascript_number(from_bits(bits)), text) << std::hex << bits;
}

// Values from 1e-6 up to just below 1e21 are written without an exponent, those outside with one:
// 1e20 is spelled out while 1e21 is not, and 0.000001 is followed downwards by 1e-7. The last case
// is the double 18446744073709551616, whose shortest digits 18446744073709552 are padded with
// three zeros.
TEST(EcmascriptNumber, EdgesOfTheNotations) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1"},        {-5.0, "-5"},       {0.5, "0.5"},         {1e20, "100000000000000000000"},
      {1e21, "1e+21"},   {1.5e21, "1.5e+21"}, {1e-6, "0.000001"},  {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},    {1.5e-7, "1.5e-7"},  {-1e-7, "-1e-7"},    {123e-20, "1.23e-18"},
      {0.1, "0.1"},      {-0.0, "0"},         {5e-324, "5e-324"},  {1.7976931348623157e308, "1.7976931348623157e+308"},
      {18446744073709551615.0, "18446744073709552000"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(ecmascript_number(value), text) << text;
}

// Random finite doubles, written as node's own Number-to-String writes them.
TEST(EcmascriptNumber, MatchesEcmascriptOnRandomDoubles) {
  // The fixed seed gives the same values on each run with the same standard library, so a mismatch
  // can be reproduced.
  std::mt19937_64 random(20261215);
  std::vector<double> values;
  // Random bit patterns (mostly very large and very small magnitudes) ...
  while (values.size() < 100000) {
    // Patterns whose exponent bits are all set are NaN or infinity. They are skipped and drawn
    // again, so the loop ends with exactly 100000 finite values.
    const double v = from_bits(random());
    if (std::isfinite(v)) values.push_back(v);
  }
  // ... random digits across the fixed-notation range and a little past it ...
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  // Both ends are inclusive. With a mantissa from 1 to 10 the values run from 1e-9 to just under
  // 1e24, which crosses both changes of notation, at 1e-6 and at 1e21.
  std::uniform_int_distribution<int> exponent(-9, 23);
  for (int k = 0; k < 50000; ++k) values.push_back(mantissa(random) * std::pow(10.0, exponent(random)));
  // ... and integers of every size up to 64 bits, as documents hold them.
  for (int k = 0; k < 50000; ++k) values.push_back(static_cast<double>(random() >> (random() % 64)));

  TempDir dir;
  {
    // The surrounding block closes this stream before node is started; otherwise node could read a
    // file whose last lines are still in the buffer.
    std::ofstream bits(dir.path() / "bits.txt");
    // Sixteen hex digits carry a double exactly. A decimal text would bring in the very conversion
    // that is being tested.
    for (const double v : values) bits << fmt::format("{:016x}\n", std::bit_cast<std::uint64_t>(v));
  }
  // The temporary stream is closed at the end of this statement, so the script is complete before
  // it runs. DataView reads and writes big-endian unless told otherwise, so setting the integer
  // and getting the float keeps the bits. The filter drops the empty piece after the last newline.
  std::ofstream(dir.path() / "number.js") << R"(
const fs = require('fs');
const [input, output] = process.argv.slice(2);
const view = new DataView(new ArrayBuffer(8));
const texts = fs.readFileSync(input, 'utf8').split('\n').filter(Boolean).map((hex) => {
  view.setBigUint64(0, BigInt('0x' + hex));
  return String(view.getFloat64(0));
});
fs.writeFileSync(output, texts.join('\n') + '\n');
)";
  // The script takes its first argument as input and its second as output, so the order of the two
  // text files matters.
  const std::string command = fmt::format("node '{}' '{}' '{}'", (dir.path() / "number.js").string(),
                                          (dir.path() / "bits.txt").string(), (dir.path() / "texts.txt").string());
  ASSERT_EQ(std::system(command.c_str()), 0) << "node must be on PATH (scripts/setup installs it)";

  // Texts are matched to values by position: line n of node's output belongs to values[n], so
  // neither side may drop or reorder an entry.
  std::istringstream expected(read_file(dir.path() / "texts.txt"));
  std::size_t compared = 0, wrong = 0;
  for (const double v : values) {
    std::string text;
    ASSERT_TRUE(std::getline(expected, text)) << "node gave " << compared << " texts";
    ++compared;
    // Each mismatch is counted, but just the first ten are printed, since a broken formatter could
    // otherwise print up to 200000 lines. The increment runs only when the texts differ, because
    // it stands after the &&.
    if (ecmascript_number(v) != text && ++wrong <= 10) {
      ADD_FAILURE() << fmt::format("{:016x}: ours {}, ECMAScript {}", std::bit_cast<std::uint64_t>(v),
                                   ecmascript_number(v), text);
    }
  }
  EXPECT_EQ(compared, values.size());
  EXPECT_EQ(wrong, 0u);
}

// ---- canonical bytes ---------------------------------------------------------

TEST(CanonicalBytes, TheStandardsExample) {
  EXPECT_EQ(canonical(R"({
      "numbers": [333333333.33333329, 1E30, 4.50, 2e-3, 0.000000000000000000000000001],
      "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/",
      "literals": [null, true, false]
    })"),
            "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
            "\"string\":\"\u20ac$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");
}

// U+1F600 is stored in UTF-16 as D83D DE00, so it is compared by D83D and comes before U+FB33.
// Sorting the UTF-8 bytes would put it after, since F0 is greater than EF; an ordinary string
// comparison is therefore not enough for member names.
TEST(CanonicalBytes, SortsMembersByUtf16CodeUnits) {
  // The standard's sorting example.
  EXPECT_EQ(canonical(R"({
      "\u20ac": "Euro Sign",
      "\r": "Carriage Return",
      "\ufb33": "Hebrew Letter Dalet With Dagesh",
      "1": "One",
      "\ud83d\ude00": "Emoji: Grinning Face",
      "\u0080": "Control",
      "\u00f6": "Latin Small Letter O With Diaeresis"
    })"),
            "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\u0080\":\"Control\","
            "\"\u00f6\":\"Latin Small Letter O With Diaeresis\",\"\u20ac\":\"Euro Sign\","
            "\"\U0001F600\":\"Emoji: Grinning Face\",\"\ufb33\":\"Hebrew Letter Dalet With Dagesh\"}");
  // From U+E000 up, a character sorts after every one beyond U+FFFF, unlike
  // in byte order; below it the two orders agree.
  EXPECT_EQ(canonical(R"({"\ue000": 1, "\ud800\udc00": 2, "\uffff": 3, "\ud7ff": 4, "\udbff\udfff": 5})"),
            "{\"\ud7ff\":4,\"\U00010000\":2,\"\U0010FFFF\":5,\"\ue000\":1,\"\uffff\":3}");
  // Nested objects are sorted too; arrays keep their order.
  EXPECT_EQ(canonical(R"({"b": [{"z": 1, "y": 2}, 3], "a": {"\ufb33": 0, "\ud83d\ude00": 0}})"),
            "{\"a\":{\"\U0001F600\":0,\"\ufb33\":0},\"b\":[{\"y\":2,\"z\":1},3]}");
}

// Quote, backslash and the control characters below U+0020 are escaped, with the short form where
// JSON has one and lower-case hex otherwise. U+007F, the slash, U+2028 and accented letters stay
// as raw UTF-8.
TEST(CanonicalBytes, StringsTakeOnlyTheMinimalEscapes) {
  EXPECT_EQ(canonical(R"({"s": "\"\\\b\f\n\r\t\u0000\u001f\u007f/\u2028\u00e9"})"),
            "{\"s\":\"\\\"\\\\\\b\\f\\n\\r\\t\\u0000\\u001f\x7f/\u2028\u00e9\"}");
}

// Integers go through a double too. 9007199254740993 is 2^53 + 1, halfway between two doubles, and
// rounds to the even one, 9007199254740992. 36893488147419103232 is 2^65, exact as a double, yet
// written with its shortest digits and trailing zeros.
TEST(CanonicalBytes, NumbersAreWrittenAsTheirDoubles) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.0", "1"},
      {"1", "1"},
      {"1e21", "1e+21"},
      {"1E-7", "1e-7"},
      {"9007199254740993", "9007199254740992"},
      {"-9007199254740993", "-9007199254740992"},
      {"18446744073709551615", "18446744073709552000"},
      {"-0", "0"},
      {"-0.0", "0"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"36893488147419103232", "36893488147419103000"},
      {"-123456789012345678901234567890", "-1.2345678901234568e+29"},
  };
  for (const auto& [number, text] : cases) EXPECT_EQ(canonical("{\"n\":" + number + "}"), "{\"n\":" + text + "}");
  // Documents that differ only in integers with one nearest double are one document.
  EXPECT_EQ(commitment_of(document(R"({"n": 9007199254740993})")),
            commitment_of(document(R"({"n": 9007199254740992})")));
  EXPECT_EQ(commitment_of(document(R"({"n": 1.0})")), commitment_of(document(R"({"n": 1})")));
  // Beyond the double range a document's text is refused.
  const auto refused = vorn::util::json::parse_strict(R"({"n": 1e400})", DOCUMENT_PARSE_OPTIONS);
  ASSERT_FALSE(refused);
  // In {"n": 1e400} the number takes columns 7 to 11, so the position reported is that of its last
  // digit.
  EXPECT_EQ(refused.error().display(), "number out of range at line 1 column 11");
}

// The parser refuses numbers out of range, so NaN and infinity can be put in only by assigning
// them. They are written as null, which keeps the output valid JSON.
TEST(CanonicalBytes, ValuesOnlyMemoryCanHoldBecomeNull) {
  Json doc = Json::object();
  doc["nan"] = std::nan("");
  doc["inf"] = -INFINITY;
  EXPECT_EQ(canonical_bytes(doc), "{\"inf\":null,\"nan\":null}");
}

// The two texts differ in white space, in the order of members at two levels and in the spelling
// of numbers, 1.0 and 2e0 against 1 and 2. The comparison with a literal also catches a mistake
// that both would share.
TEST(CanonicalBytes, LayoutAndOrderOfTheTextDoNotMatter) {
  const Json compact = document(R"({"a":[1,2,{"c":"d","e":null}],"pay":{"bitcoin":"bc1q"},"z":true})");
  const Json indented = document(
      "{\n  \"z\" : true,\n\t\"pay\": { \"bitcoin\" : \"bc1q\" },\r\n  \"a\": [ 1.0, 2e0, {\"e\": null, \"c\": \"d\"} ]\n}\n");
  EXPECT_EQ(canonical_bytes(indented), canonical_bytes(compact));
  EXPECT_EQ(canonical_bytes(compact), R"({"a":[1,2,{"c":"d","e":null}],"pay":{"bitcoin":"bc1q"},"z":true})");
  EXPECT_EQ(commitment_of(indented), commitment_of(compact));
}

TEST(Commitment, IsBlake3OfTheCanonicalBytesAsB3sumComputesIt) {
  const Json doc = document(R"({"name": "alice", "pay": {"bitnames": "addr"}, "n": [1.5, 1e21, "\u20ac"]})");
  TempDir dir;
  const fs::path file = dir.path() / "canonical.json";
  // The file has to hold exactly the hashed bytes: binary mode, no newline at the end, and closed
  // by the end of the statement, before b3sum reads it.
  std::ofstream(file, std::ios::binary) << canonical_bytes(doc);
  const fs::path sum = dir.path() / "sum.txt";
  const std::string command = fmt::format("b3sum --no-names '{}' > '{}'", file.string(), sum.string());
  ASSERT_EQ(std::system(command.c_str()), 0);
  // With --no-names b3sum prints just the hex digest and a newline, which is why one is appended
  // here.
  EXPECT_EQ(read_file(sum), vorn::util::hex_encode(commitment_of(doc)) + "\n");
}

// ---- depth ---------------------------------------------------------------------

// {"a":{"a":…{}…}} with `depth` objects, built in memory.
Json nested_objects(std::size_t depth) {
  // The root is the first level, so the loop adds depth - 1 more; a depth of 3 gives
  // {"a":{"a":{}}}.
  Json root = Json::object();
  Json* inner = &root;
  // The assignment returns a reference to the stored object, which becomes the next one to fill.
  // The pointer stays valid because nothing is added to the objects further out afterwards.
  for (std::size_t k = 1; k < depth; ++k) inner = &((*inner)["a"] = Json::object());
  return root;
}

// A plain value counts 0 and an empty object 1. In the third case the deepest path is object,
// list, list, object, which makes 4; siblings do not add up.
TEST(NestingDepth, CountsOpenContainers) {
  EXPECT_EQ(nesting_depth(Json(1)), 0u);
  EXPECT_EQ(nesting_depth(document("{}")), 1u);
  EXPECT_EQ(nesting_depth(document(R"({"a": [], "b": [[{"c": 1}]], "d": {}})")), 4u);
  EXPECT_EQ(nesting_depth(nested_objects(62)), 62u);
}

// A walk that recursed once per level could run out of stack here. The value is built in memory
// because the parser stops at its own nesting limit long before this depth.
TEST(CanonicalBytes, AnyDepthWithoutExhaustingTheStack) {
  constexpr std::size_t DEPTH = 100000;
  const Json deep = nested_objects(DEPTH);
  const std::string bytes = canonical_bytes(deep);
  EXPECT_EQ(bytes.size(), (DEPTH - 1) * 6 + 2);  // {"a": and } on every level but the innermost {}
  EXPECT_EQ(bytes.substr(0, 12), "{\"a\":{\"a\":{\"");
  EXPECT_EQ(nesting_depth(deep), DEPTH);
  // The document breaks both limits, with 99999 * 6 + 2 = 599996 bytes and 100000 levels. The
  // message about bytes shows that size is judged before depth.
  const auto refused = validate(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), fmt::format("The profile is {} bytes; the limit is 65536.", bytes.size()));
}

// The request that carries a document to a hub: the document sits at the
// third level.
std::string publish_request(const Json& doc) {
  return R"({"jsonrpc":"2.0","id":1,"method":"vorn_publish","params":["alice",)" +
         vorn::util::json::dump_compact(doc) + R"(,"0x00"]})";
}

// Ties the depth limit to the parser's. The request object and its params list add two levels, so
// 62 become 64, which still parses, while 63 become 65 and are refused.
TEST(Validate, RefusesWhatNoHubRequestCanCarry) {
  const Json deepest = nested_objects(MAX_DOCUMENT_DEPTH);
  EXPECT_TRUE(validate(deepest));
  EXPECT_TRUE(vorn::util::json::parse_strict(publish_request(deepest), DOCUMENT_PARSE_OPTIONS));

  const Json deeper = nested_objects(MAX_DOCUMENT_DEPTH + 1);
  const auto refused = validate(deeper);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ProfileError::message("The profile is nested 63 levels deep; the limit is 62."));
  const auto request = vorn::util::json::parse_strict(publish_request(deeper), DOCUMENT_PARSE_OPTIONS);
  ASSERT_FALSE(request);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // leaves the position in the message open.
  EXPECT_EQ(request.error().display().rfind("recursion limit exceeded", 0), 0u);
}

// ---- validate ------------------------------------------------------------------

// {"a":"xxx…"} of exactly `size` canonical bytes, with `more` members after.
Json of_size(std::size_t size, const std::string& more = "") {
  // The frame {"a":""} takes 8 bytes, and `more` adds its own length plus a comma. For 65536 bytes
  // that leaves 65528 times x. The size must not be below the frame, as the unsigned subtraction
  // would wrap, and `more` must already be canonical and sort after "a" for the size to be exact.
  const std::size_t fixed = 8 + (more.empty() ? 0 : more.size() + 1);
  return document("{\"a\":\"" + std::string(size - fixed, 'x') + "\"" + (more.empty() ? "" : "," + more) + "}");
}

TEST(Validate, Rules) {
  const std::string pay_message = "`pay` must map payment types to addresses, e.g. {\"bitcoin\": \"bc1\u2026\"}.";
  // Counts bytes: the ellipsis takes three in UTF-8, so 68 characters make 70. This guards against
  // a source file read in another encoding.
  ASSERT_EQ(pay_message.size(), 70u);
  struct Case {
    std::string what;
    Json doc;
    std::string refusal;  // empty: passes
  };
  // The case "size before pay" breaks two rules and expects the message about size, which fixes
  // their order. Under `pay` any key goes and an empty address passes, but a single value that is
  // not text refuses the document. "Pay" is a different key and is ignored.
  const std::vector<Case> cases = {
      {"empty", document("{}"), ""},
      {"exactly the limit", of_size(65536), ""},
      {"one byte over", of_size(65537), "The profile is 65537 bytes; the limit is 65536."},
      {"size before pay", of_size(70000, "\"pay\":5"), "The profile is 70000 bytes; the limit is 65536."},
      {"no pay", document(R"({"name": "alice", "links": [1, 2]})"), ""},
      {"empty pay", document(R"({"pay": {}})"), ""},
      {"pay null", document(R"({"pay": null})"), pay_message},
      {"pay a list", document(R"({"pay": []})"), pay_message},
      {"pay a text", document(R"({"pay": "x"})"), pay_message},
      {"pay a number", document(R"({"pay": 1})"), pay_message},
      {"pay a boolean", document(R"({"pay": false})"), pay_message},
      {"address a number", document(R"({"pay": {"bitcoin": 5}})"), pay_message},
      {"address an object", document(R"({"pay": {"a": "x", "bitcoin": {}}})"), pay_message},
      {"empty address", document(R"({"pay": {"bitcoin": ""}})"), ""},
      {"any type", document(R"({"pay": {"": "x", "\u20ac": "y"}})"), ""},
      {"other keys unexamined", document(R"({"Pay": 5, "chat": null})"), ""},
      {"not an object", document("[]"), "A profile must be a JSON object."},
  };
  for (const Case& c : cases) {
    const auto checked = validate(c.doc);
    if (c.refusal.empty()) {
      // gtest evaluates the streamed part only when the check fails, so error() is not read from a
      // result that holds a success.
      EXPECT_TRUE(checked) << c.what << ": " << checked.error().display();
    } else {
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ(checked.error(), ProfileError::message(c.refusal)) << c.what;
    }
  }
}

// ---- publish message and payments -------------------------------------------------

TEST(PublishMessage, ThreeLinesWithTheNameAsGiven) {
  EXPECT_EQ(publish_message("alice", bitnames::Commitment{}),
            "vorn-resolver publish v1\nname: alice\ncommitment: " + std::string(64, '0'));
  bitnames::Commitment commitment{};
  // Gives the bytes f0 to ff twice, so that a wrong byte order, a lost byte or upper-case digits
  // would show in the message.
  for (std::size_t k = 0; k < commitment.size(); ++k) commitment[k] = static_cast<std::uint8_t>(0xF0 + k % 16);
  // The spaces around the name are kept, and no newline follows the last line.
  EXPECT_EQ(publish_message("  Alice Smith ", commitment),
            "vorn-resolver publish v1\nname:   Alice Smith \n"
            "commitment: f0f1f2f3f4f5f6f7f8f9fafbfcfdfefff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
}

// Entries that are not text are left out instead of refusing the whole, and an empty address is
// kept. Byte order puts Z (5a) before b (62) and the euro sign (e2) last. Where `pay` is missing
// or no object, the list is empty.
TEST(Payments, TextEntriesInByteOrder) {
  EXPECT_EQ(payments(document(R"({"pay": {"c": "y", "a": 1, "b": "x"}})")),
            (std::vector<Payment>{{"b", "x"}, {"c", "y"}}));
  EXPECT_EQ(payments(document(R"({"pay": {"\u20ac": "e", "Z": "z", "bitnames": "", "a": null}})")),
            (std::vector<Payment>{{"Z", "z"}, {"bitnames", ""}, {"\u20ac", "e"}}));
  EXPECT_TRUE(payments(document(R"({"pay": "x"})")).empty());
  EXPECT_TRUE(payments(document(R"({"pay": ["a", "b"]})")).empty());
  EXPECT_TRUE(payments(document(R"({"name": "alice"})")).empty());
  // Also where validate refuses.
  EXPECT_EQ(payments(of_size(70000, R"("pay":{"bitnames":"addr"})")), (std::vector<Payment>{{"bitnames", "addr"}}));
}

}  // namespace
