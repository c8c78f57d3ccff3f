/*
 * Pins the JSON form of a chat envelope in both directions: the exact bytes written, the inputs
 * accepted and the error texts given for refused input. The writing test fixes key order and
 * escaping. The two reading tests are tables, each run by one loop that parses every row's text.
 * An accepted row must also write back in the one canonical form, so input that differs in key
 * order, white space or array form ends up as the same object text. Most rows build on one small
 * sample envelope.
 */
#include "core/chat/envelope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vorn::core::chat::Envelope;

// Holds only the three required fields. The attachment stays unset, so callers add one on their
// own copy when they need the four-key form.
Envelope plain() { return Envelope{.from = "alice", .armored = "-----BEGIN-----", .sent_at_ms = 17}; }

TEST(EnvelopeWriting, KeysInOrderAndAttachmentOnlyWhenPresent) {
  EXPECT_EQ(plain().to_json_text(), R"({"from":"alice","armored":"-----BEGIN-----","sent_at_ms":17})");

  Envelope with_file = plain();
  with_file.attachment = "QUJD";
  EXPECT_EQ(with_file.to_json_text(),
            R"({"from":"alice","armored":"-----BEGIN-----","sent_at_ms":17,"attachment":"QUJD"})");

  // Standard escapes; other characters, non-ASCII included, as their bytes.
  const Envelope odd{.from = "zoë", .armored = "a\"b\\c\nd\x01", .sent_at_ms = 18446744073709551615u};
  EXPECT_EQ(odd.to_json_text(),
            "{\"from\":\"zoë\",\"armored\":\"a\\\"b\\\\c\\nd\\u0001\",\"sent_at_ms\":18446744073709551615}");
}

TEST(EnvelopeReading, AcceptedForms) {
  // The rewritten text is a field of its own because reading accepts more forms than writing
  // produces: a null attachment, for instance, is read as absent and the key is then left out.
  struct Case {
    const char* what;
    std::string text;
    Envelope read;
    std::string written_again;
  };
  const std::string three = R"({"from":"alice","armored":"-----BEGIN-----","sent_at_ms":17})";
  Envelope with_file = plain();
  with_file.attachment = "QUJD";
  // Unknown keys are skipped whatever they hold and may repeat, unlike the known ones. Key names
  // are case-sensitive, so `From` with a number counts as unknown and doesn't clash with `from`.
  // In array form position decides the field, and the fourth element may be missing or null.
  const std::vector<Case> cases = {
      {"three keys, no attachment", three, plain(), three},
      {"attachment null", R"({"attachment":null,"sent_at_ms":17,"armored":"-----BEGIN-----","from":"alice"})",
       plain(), three},
      {"an extra key holding an object, more than once",
       R"({"from":"alice","x":{"y":[1,2]},"armored":"-----BEGIN-----","x":{},"sent_at_ms":17,"From":1})", plain(),
       three},
      {"sent_at_ms 0", R"({"from":"","armored":"","sent_at_ms":0})", Envelope{}, R"({"from":"","armored":"","sent_at_ms":0})"},
      {"sent_at_ms at the top", R"({"from":"a","armored":"b","sent_at_ms":18446744073709551615})",
       Envelope{.from = "a", .armored = "b", .sent_at_ms = 18446744073709551615u},
       R"({"from":"a","armored":"b","sent_at_ms":18446744073709551615})"},
      {"trailing spaces and a line feed", " \t" + three + "  \r\n", plain(), three},
      {"array of three", R"(["alice","-----BEGIN-----",17])", plain(), three},
      {"array of four", R"(["alice","-----BEGIN-----",17,"QUJD"])", with_file, with_file.to_json_text()},
      {"array of four ending in null", R"(["alice","-----BEGIN-----",17,null])", plain(), three},
      {"escapes decoded", R"({"from":"zo\u00eb","armored":"\"\n","sent_at_ms":1})",
       Envelope{.from = "zoë", .armored = "\"\n", .sent_at_ms = 1}, R"({"from":"zoë","armored":"\"\n","sent_at_ms":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = Envelope::from_json_text(c.text);
    // A failed ASSERT leaves the whole test, so the result is not dereferenced when it holds an
    // error; the trace names the row.
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, c.read);
    EXPECT_EQ(read->to_json_text(), c.written_again);
  }
}

TEST(EnvelopeReading, RefusedForms) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  // Errors tied to a place in the text carry line and column, while type and missing-field errors
  // don't. In the two-objects row the first object takes 41 characters, so the second brace is
  // column 42. For the repeated key, column 18 is the closing quote of the second `from`. An
  // exponent makes a number floating point even when its value is whole: 1e3 is refused as
  // `1000.0`.
  const std::vector<Case> cases = {
      {"empty input", "", "EOF while parsing a value at line 1 column 0"},
      {"only white space", " \n", "EOF while parsing a value at line 2 column 0"},
      {"two objects", R"({"from":"a","armored":"b","sent_at_ms":1}{"from":"a","armored":"b","sent_at_ms":1})",
       "trailing characters at line 1 column 42"},
      {"from twice with equal values", R"({"from":"a","from":"a","armored":"b","sent_at_ms":1})",
       "duplicate field `from` at line 1 column 18"},
      {"no sent_at_ms", R"({"from":"a","armored":"b"})", "missing field `sent_at_ms`"},
      {"no from", R"({"armored":"b","sent_at_ms":1})", "missing field `from`"},
      {"sent_at_ms with a fraction", R"({"from":"a","armored":"b","sent_at_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"sent_at_ms with an exponent", R"({"from":"a","armored":"b","sent_at_ms":1e3})",
       "invalid type: floating point `1000.0`, expected u64"},
      {"sent_at_ms negative", R"({"from":"a","armored":"b","sent_at_ms":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"sent_at_ms a string", R"({"from":"a","armored":"b","sent_at_ms":"1"})",
       "invalid type: string \"1\", expected u64"},
      {"sent_at_ms past 64 bits", R"({"from":"a","armored":"b","sent_at_ms":18446744073709551616})",
       "number out of range at line 1 column 59"},
      {"from null", R"({"from":null,"armored":"b","sent_at_ms":1})", "invalid type: null, expected a string"},
      {"attachment a number", R"({"from":"a","armored":"b","sent_at_ms":1,"attachment":5})",
       "invalid type: integer `5`, expected a string"},
      {"array of two", R"(["a","b"])", "invalid length 2, expected struct Envelope with 3 to 4 elements"},
      {"array of five", R"(["a","b",1,null,null])", "invalid length 5, expected struct Envelope with 3 to 4 elements"},
      {"not an object", R"("a")", "invalid type: string \"a\", expected struct Envelope"},
      {"invalid UTF-8", "{\"from\":\"\xff\",\"armored\":\"b\",\"sent_at_ms\":1}", "(any)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = Envelope::from_json_text(c.text);
    ASSERT_FALSE(read);
    // The marker `(any)` asks only for a refusal, leaving the wording for invalid UTF-8 open.
    if (c.error != "(any)") {
      EXPECT_EQ(read.error().display(), c.error);
    }
  }
}

}  // namespace
