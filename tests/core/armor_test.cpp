/*
 * Checks with GoogleTest that records written as BEGIN/END text blocks by armor() come back
 * unchanged from parse() or parse_file_signature(), and that damaged blocks give exact error
 * texts. Expected blocks are mostly spelled out line by line and joined by one helper, so the
 * writer and the reader are each also tested without the other. The message kinds travel together
 * in a variant, while file signatures have a reader of their own and are passed over by detect(),
 * parse() and split_blocks(). The tests share only constants and can run in any order. The last
 * part pins down how signed text is normalised, which decides what a signed block can give back
 * unchanged.
 */
#include "core/armor/armor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vorn::core::armor;
using namespace std::string_literals;

const std::string KEY = "bn-svk1qqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0jqm3w3s0";
const std::string ENC_KEY = "bn-enc1qqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0jq7hp5dp";
// Has 2 + 128 = 130 characters, so it wraps like BODY: "0x" with 62 letters, then 64 letters, then
// the last 2. The writer test cuts it at 64 and 128 to match.
const std::string SIG = "0x" + std::string(128, 'a');
// 130 characters, so that it wraps into lines of 64, 64 and 2.
const std::string BODY = std::string(64, 'A') + std::string(64, 'B') + "==";

// Joins the parts with single newlines and adds none after the last, because armor() output ends
// right at its END marker. An empty part becomes an empty line: {"a", "", "b"} gives "a\n\nb". The
// blocks below use this for the empty line that closes the headers.
std::string lines(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += '\n';
    out += parts[i];
  }
  return out;
}

// ---- Writers ------------------------------------------------------------------

TEST(ArmorWrite, EncryptedBlockWrapsItsBodyAt64Characters) {
  // The 130 characters must leave a last line holding only "==", and no line break may follow the
  // END marker. "To" comes before "Key", and the empty line after them separates headers from
  // body.
  const EncryptedMessage message{"alice", ENC_KEY, BODY};
  EXPECT_EQ(message.armor(),
            lines({std::string(ENCRYPTED_BEGIN), "To: alice", "Key: " + ENC_KEY, "", std::string(64, 'A'),
                   std::string(64, 'B'), "==", std::string(ENCRYPTED_END)}));
}

// An optional field set to nullopt must leave out its whole header line, not write one with an
// empty value. PN and N are plain numbers and are written even when they are 0, as the next test
// shows for N.
TEST(ArmorWrite, SealedBlockWithoutOptionalHeadersHasExactlyRatchetPnAndN) {
  const SealedMessage message{std::nullopt, "ab01", 3, 7, std::nullopt, std::nullopt, "Y2lwaGVy"};
  EXPECT_EQ(message.armor(), lines({std::string(SEALED_BEGIN), "Ratchet: ab01", "PN: 3", "N: 7", "",
                                    "Y2lwaGVy", std::string(SEALED_END)}));
}

// Fixes the header order and the largest numbers: 4294967295 is the top of 32 unsigned bits and
// must not turn negative.
TEST(ArmorWrite, EveryHeaderInItsOrder) {
  const SealedMessage sealed{"bob", "ab01", 4294967295u, 0, "cd02", "ef03", "Y2lwaGVy"};
  EXPECT_EQ(sealed.armor(),
            lines({std::string(SEALED_BEGIN), "To: bob", "Ratchet: ab01", "PN: 4294967295", "N: 0",
                   "Ephemeral: cd02", "Prekey: ef03", "", "Y2lwaGVy", std::string(SEALED_END)}));

  // The three numbers end up in one Params line in the order m, t, p. The KDF line comes from the
  // writer itself, since the record passes no value for it.
  const PasswordMessage password{"c2FsdA==", "bm9uY2U=", 65536, 3, 1, "Y2lwaGVy"};
  EXPECT_EQ(password.armor(), lines({std::string(PASSWORD_BEGIN), "KDF: argon2id",
                                     "Salt: c2FsdA==", "Nonce: bm9uY2U=", "Params: m=65536,t=3,p=1", "",
                                     "Y2lwaGVy", std::string(PASSWORD_END)}));

  // The size here is 2^64 - 1, the largest unsigned 64-bit value, so a writer going through a
  // signed or 32-bit type would fail. The signature data is wrapped at 64 characters just like a
  // ciphertext.
  const FileSignature file{"carol", KEY, "report.pdf", 18446744073709551615ull, "6437b3ac", SIG};
  EXPECT_EQ(file.armor(),
            lines({std::string(FILE_SIGNATURE_BEGIN), "Signer: carol", "Key: " + KEY, "File: report.pdf",
                   "Size: 18446744073709551615", "BLAKE3: 6437b3ac", "", SIG.substr(0, 64),
                   SIG.substr(64, 64), SIG.substr(128), std::string(FILE_SIGNATURE_END)}));
}

// A text line starting with a dash gets "- " put in front. Without that, the second line of this
// text would look like the real start of the signature part and cut the text short. The rule goes
// by the first character alone, so "- item" becomes "- - item", while empty lines and "bye" stay
// as they are.
TEST(ArmorWrite, SignedBlockEscapesLinesThatBeginWithADash) {
  const SignedMessage message{"hello\n-----BEGIN BITNAMES SIGNATURE-----\n- item\n\nbye", "dave", KEY,
                              "c2ln"};
  EXPECT_EQ(message.armor(),
            lines({std::string(SIGNED_BEGIN), "", "hello", "- -----BEGIN BITNAMES SIGNATURE-----", "- - item",
                   "", "bye", std::string(SIGNATURE_BEGIN), "Signer: dave", "Key: " + KEY, "", "c2ln",
                   std::string(SIGNATURE_END)}));
}

// The two empty strings after the BEGIN marker have different jobs: the first ends the header
// area, the second is the empty text itself. Dropping either would change the layout the reader
// depends on.
TEST(ArmorWrite, SignedBlockWithEmptyTextHasOneEmptyLine) {
  const SignedMessage message{"", std::nullopt, KEY, "c2ln"};
  EXPECT_EQ(message.armor(), lines({std::string(SIGNED_BEGIN), "", "", std::string(SIGNATURE_BEGIN),
                                    "Key: " + KEY, "", "c2ln", std::string(SIGNATURE_END)}));
}

// The body is 65 characters but 130 bytes. Counting bytes would break the line after 32
// characters; counting characters gives one line of 64 and one of 1.
TEST(ArmorWrite, WrappingCountsCharactersNotBytes) {
  const std::string ae = "\xC3\xA4";  // U+00E4, two bytes
  std::string body;
  for (int i = 0; i < 65; ++i) body += ae;
  const std::string text = EncryptedMessage{std::nullopt, ENC_KEY, body}.armor();
  std::string first_line;
  for (int i = 0; i < 64; ++i) first_line += ae;
  // The "\n\n" in front ties the match to the first body line, right after the headers, and the
  // END marker behind it shows that nothing follows the single leftover character.
  EXPECT_NE(text.find("\n\n" + first_line + "\n" + ae + "\n" + std::string(ENCRYPTED_END)),
            std::string::npos);
}

// ---- Round trips ----------------------------------------------------------------

TEST(ArmorRoundTrip, EveryKindReadsBackAsWritten) {
  // Signed texts in this list must already be in canonical form, with no spaces or tabs at line
  // ends and no empty lines at the end, because reading removes those and the comparison would
  // fail. No-break and ideographic spaces at line ends are kept, so they may appear. The long text
  // with markers and dashes only survives if escaping and unescaping undo each other. The numeric
  // fields cover both 0 and 4294967295.
  const std::vector<Armored> records = {
      EncryptedMessage{"alice", ENC_KEY, BODY},
      EncryptedMessage{std::nullopt, ENC_KEY, "x"},
      SealedMessage{"bob", "ab01", 1, 2, "cd02", "ef03", BODY},
      SealedMessage{std::nullopt, "ab01", 0, 4294967295u, std::nullopt, std::nullopt, "Y2lwaGVy"},
      PasswordMessage{"c2FsdA==", "bm9uY2U=", 65536, 3, 1, BODY},
      PasswordMessage{"c2FsdA==", "bm9uY2U=", 0, 4294967295u, 0, "Y2lwaGVy"},
      SignedMessage{"hello world", "dave", KEY, SIG},
      SignedMessage{"", std::nullopt, KEY, SIG},
      SignedMessage{"\n\nleading empty lines\n\n\ninner ones", std::nullopt, KEY, SIG},
      SignedMessage{
          "-\n--\n- \xC2\xA0\n- x\n-----BEGIN BITNAMES SIGNATURE-----\n-----END BITNAMES SIGNATURE-----\n"
          "-----BEGIN BITNAMES SIGNED MESSAGE-----\n  indented\ttab",
          "Name with spaces", KEY, SIG},
      SignedMessage{"ends in a no-break space\xC2\xA0\n\xE3\x80\x80", "\xE5\x90\x8D\xE5\x89\x8D", KEY, SIG},
      // Naming the file sent with it.
      SignedMessage{"invoice.pdf", "dave", KEY, SIG, std::string(64, 'a')},
  };
  for (const Armored& record : records) {
    // Each alternative of the variant has its own armor(), so std::visit with a generic lambda
    // calls the right one without a switch over the kinds.
    const std::string text = std::visit([](const auto& r) { return r.armor(); }, record);
    SCOPED_TRACE(text);
    const auto read = parse(text);
    // ASSERT rather than EXPECT, because the lines below dereference the result, which is only
    // valid when it holds a record. A failure leaves the whole test, so later records are not
    // tried.
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(*read, record);
    EXPECT_EQ(kind_of(*read), kind_of(record));
    // detect() works from the raw text and kind_of() from a finished record, so the two must agree
    // for a caller to choose by kind before parsing.
    EXPECT_EQ(detect(text), kind_of(record));
  }
}

// File signatures are not part of the Armored variant and need their own reader. The second record
// shows the difference between the two empty cases: a missing signer comes back as nullopt, an
// empty file name as an empty string.
TEST(ArmorRoundTrip, FileSignatureReadsBackAsWritten) {
  const std::vector<FileSignature> records = {
      {"carol", KEY, "report.pdf", 18446744073709551615ull, "6437b3ac", SIG},
      {std::nullopt, KEY, "", 0, "6437b3ac", SIG},
      {std::nullopt, KEY, "name with spaces.txt", 12, "6437b3ac", "x"},
  };
  for (const FileSignature& record : records) {
    const std::string text = record.armor();
    const auto read = parse_file_signature(text);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(*read, record);
  }
}

// Rewrites finished blocks with CR LF and with CR alone, then expects the same result as for LF.
// The signed text matters most here: a carriage return left in it would change the text that comes
// back.
TEST(ArmorRoundTrip, CrLfAndLoneCrReadLikeLf) {
  const std::vector<std::string> texts = {
      EncryptedMessage{"alice", ENC_KEY, BODY}.armor(),
      SignedMessage{"one\n\n- two\nthree", "dave", KEY, SIG}.armor(),
      PasswordMessage{"c2FsdA==", "bm9uY2U=", 65536, 3, 1, BODY}.armor(),
  };
  for (const std::string& text : texts) {
    std::string crlf, cr;
    for (const char c : text) {
      // The s suffix makes the first choice a std::string, so that both arms of the conditional
      // have the same type. One newline grows into two characters here, while the line below swaps
      // one character for one.
      crlf += c == '\n' ? "\r\n"s : std::string(1, c);
      cr += c == '\n' ? '\r' : c;
    }
    EXPECT_EQ(parse(crlf), parse(text));
    EXPECT_EQ(parse(cr), parse(text));
  }
  const std::string file = FileSignature{"carol", KEY, "f", 1, "6437b3ac", SIG}.armor();
  std::string file_crlf;
  for (const char c : file) file_crlf += c == '\n' ? "\r\n"s : std::string(1, c);
  EXPECT_EQ(parse_file_signature(file_crlf), parse_file_signature(file));
}

// ---- Lenient reading ------------------------------------------------------------

TEST(ArmorRead, AcceptsWhatPeopleDoToBlocks) {
  // The label is printed on failure, since the table runs in one loop and a failing line number
  // alone would not tell which entry broke.
  struct Case {
    const char* what;
    std::string text;
    Armored expected;
  };
  // Repeats are settled in two ways: of two Key headers the first counts, but inside Params the
  // last piece counts, so "m=1, ..., m=+4" gives m = 4. In a body, blanks are removed wherever
  // they stand, no-break and em spaces included, so "Y2 lw" and "Zm9v" join to "Y2lwZm9v". In a
  // signed block, lines before the first blank line are dropped, "- -dash" loses its escape, and
  // an indented signature marker is still text. Only a marker at the start of its line ends the
  // text, though blanks may follow it.
  const std::vector<Case> cases = {
      {"header names in any case",
       lines({"-----BEGIN BITNAMES ENCRYPTED MESSAGE-----", "to: alice", "KEY: " + ENC_KEY, "", "Y2lw",
              "-----END BITNAMES ENCRYPTED MESSAGE-----"}),
       EncryptedMessage{"alice", ENC_KEY, "Y2lw"}},
      {"text around the markers, indented lines, blanks inside the body",
       lines({"Look: -----BEGIN BITNAMES ENCRYPTED MESSAGE----- (pasted)", "  Key :  " + ENC_KEY + " ", "",
              "  Y2 lw\t", "\xC2\xA0Zm9v\xE2\x80\x83", "  -----END BITNAMES ENCRYPTED MESSAGE-----  ",
              "trailing words"}),
       EncryptedMessage{std::nullopt, ENC_KEY, "Y2lwZm9v"}},
      {"unknown and repeated headers are kept out of the way",
       lines({std::string(ENCRYPTED_BEGIN), "Comment: hi", "Key: " + ENC_KEY, "Key: other", "", "Y2lw",
              std::string(ENCRYPTED_END)}),
       EncryptedMessage{std::nullopt, ENC_KEY, "Y2lw"}},
      {"a leading plus in PN and N",
       lines({std::string(SEALED_BEGIN), "Ratchet: ab", "PN: +7", "N: 007", "", "Y2lw",
              std::string(SEALED_END)}),
       SealedMessage{std::nullopt, "ab", 7, 7, std::nullopt, std::nullopt, "Y2lw"}},
      {"blanks after the commas of Params, later pieces win, unknown names ignored",
       lines({std::string(PASSWORD_BEGIN), "Salt: c2E=", "Nonce: bm8=", "Params: m=1, t=2, p=3, x=9, m=+4",
              "", "Y2lw", std::string(PASSWORD_END)}),
       PasswordMessage{"c2E=", "bm8=", 4, 2, 3, "Y2lw"}},
      {"signed text with trailing blanks, escaped lines and junk before the empty line",
       lines({"-----BEGIN BITNAMES SIGNED MESSAGE-----", "Hash: SHA256", "   ", "hello  \t", "- -dash",
              "  -----BEGIN BITNAMES SIGNATURE-----", "", "", "-----BEGIN BITNAMES SIGNATURE-----   ",
              "key: " + KEY, "", SIG.substr(0, 10), SIG.substr(10), "-----END BITNAMES SIGNATURE-----"}),
       SignedMessage{"hello\n-dash\n  -----BEGIN BITNAMES SIGNATURE-----", std::nullopt, KEY, SIG}},
  };
  for (const Case& c : cases) {
    const auto read = parse(c.text);
    ASSERT_TRUE(read.has_value()) << c.what << ": " << read.error().display();
    EXPECT_EQ(*read, c.expected) << c.what;
  }
}

// A missing File header gives an empty name instead of an error, unlike Size, Key and BLAKE3. The
// block also shows that the signature may stand on one line of 130 characters, that header names
// match in any case, and that "+12" reads as 12.
TEST(ArmorRead, FileSignatureWithoutFileHeaderHasAnEmptyName) {
  const auto read =
      parse_file_signature(lines({"x " + std::string(FILE_SIGNATURE_BEGIN), "Key: " + KEY, "size: +12",
                                  "Blake3: 6437", "", SIG, std::string(FILE_SIGNATURE_END)}));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  // The extra parentheses keep the commas inside the braces from being taken as separators between
  // macro arguments.
  EXPECT_EQ(*read, (FileSignature{std::nullopt, KEY, "", 12, "6437", SIG}));
}

// ---- Failures -------------------------------------------------------------------

struct Failure {
  // One entry of a failure table, used by both readers' tests. The message is compared as a whole
  // with display(), so any change of wording in the errors must be made here too.
  const char* what;
  std::string text;
  std::string message;
};

const std::string ENC_END = std::string(ENCRYPTED_END);

// Many entries fix the order of the checks, which decides the message when several things are
// wrong. An encrypted block reports a missing Key before an empty body. Sealed and password blocks
// report an empty body before missing headers. For passwords, a missing Salt comes before an
// incomplete Params list, so a block with "m=1" and no Salt reports the Salt. Reordering checks in
// the reader changes these results.
TEST(ArmorRead, FailuresTellWhatIsWrong) {
  const std::string enc = std::string(ENCRYPTED_BEGIN);
  const std::string sealed = std::string(SEALED_BEGIN);
  const std::string pw = std::string(PASSWORD_BEGIN);
  const std::string pw_end = std::string(PASSWORD_END);
  // Builds a block that is complete except for the Params value handed in, so that an error can
  // only come from that value.
  const auto password = [&](const std::string& params) {
    return lines({pw, "Salt: c2E=", "Nonce: bm8=", "Params: " + params, "", "Y2lw", pw_end});
  };
  // The same idea for PN: all else in the block is valid, so the outcome depends on the number
  // alone.
  const auto sealed_with = [&](const std::string& pn) {
    return lines({sealed, "Ratchet: ab", "PN: " + pn, "N: 1", "", "Y2lw", std::string(SEALED_END)});
  };
  // A malformed header is quoted in two ways: a line without a colon is shown whole, with outer
  // blanks trimmed, but a bad value is reported by header name only. So a body placed right after
  // the headers gives `Y2lw Zm9v`, while "PN: -1" gives `PN`. Numbers may have one leading plus
  // and must fit 32 bits: 4294967296 is one too many. An empty first Key counts as missing even if
  // a second one is filled. Unknown Params names are ignored, but their values must still be
  // numbers, so "x=y" fails.
  const std::vector<Failure> cases = {
      {"no block", "just some text", "no BitNames signed or encrypted message found in the text"},
      {"empty text", "", "no BitNames signed or encrypted message found in the text"},
      {"only a file signature", FileSignature{std::nullopt, KEY, "f", 1, "ab", SIG}.armor(),
       "no BitNames signed or encrypted message found in the text"},
      {"only a signature part",
       lines({std::string(SIGNATURE_BEGIN), "Key: " + KEY, "", SIG, std::string(SIGNATURE_END)}),
       "no BitNames signed or encrypted message found in the text"},
      {"lower-case marker",
       "-----begin bitnames encrypted message-----\nKey: k\n\nx\n-----end bitnames encrypted message-----",
       "no BitNames signed or encrypted message found in the text"},

      {"encrypted without END", lines({enc, "Key: " + ENC_KEY, "", "Y2lw"}),
       "the encrypted message block is incomplete (missing `-----END BITNAMES ENCRYPTED MESSAGE-----`)"},
      {"marker at the very end", "see " + enc,
       "the encrypted message block is incomplete (missing `-----END BITNAMES ENCRYPTED MESSAGE-----`)"},
      {"END marker inside a line", lines({enc, "Key: k", "", "Y2lw " + ENC_END}),
       "the encrypted message block is incomplete (missing `-----END BITNAMES ENCRYPTED MESSAGE-----`)"},
      {"encrypted without Key", lines({enc, "To: alice", "", "Y2lw", ENC_END}),
       "the encrypted message block is missing its `Key:` header"},
      {"first Key empty, second filled", lines({enc, "Key:", "Key: " + ENC_KEY, "", "Y2lw", ENC_END}),
       "the encrypted message block is missing its `Key:` header"},
      {"Key checked before the body", lines({enc, "To: alice", ENC_END}),
       "the encrypted message block is missing its `Key:` header"},
      {"no empty line after the headers", lines({enc, "Key: " + ENC_KEY, "  Y2lw Zm9v ", ENC_END}),
       "malformed header line `Y2lw Zm9v`"},
      {"END right after the headers", lines({enc, "Key: " + ENC_KEY, ENC_END}),
       "the encrypted message block has no ciphertext"},
      {"only blanks in the body", lines({enc, "Key: " + ENC_KEY, "", " \t ", ENC_END}),
       "the encrypted message block has no ciphertext"},

      {"sealed: body checked first", lines({sealed, "", std::string(SEALED_END)}),
       "the sealed message block has no ciphertext"},
      {"sealed without Ratchet", lines({sealed, "PN: 1", "N: 1", "", "Y2lw", std::string(SEALED_END)}),
       "the sealed message block is missing its `Ratchet:` header"},
      {"sealed without PN", lines({sealed, "Ratchet: ab", "N: 1", "", "Y2lw", std::string(SEALED_END)}),
       "the sealed message block is missing its `PN:` header"},
      {"sealed without N", lines({sealed, "Ratchet: ab", "PN: 1", "", "Y2lw", std::string(SEALED_END)}),
       "the sealed message block is missing its `N:` header"},
      {"PN negative", sealed_with("-1"), "malformed header line `PN`"},
      {"PN too large", sealed_with("4294967296"), "malformed header line `PN`"},
      {"PN only a plus", sealed_with("+"), "malformed header line `PN`"},
      {"PN two plus signs", sealed_with("++1"), "malformed header line `PN`"},
      {"PN inner blank", sealed_with("1 2"), "malformed header line `PN`"},
      {"PN not decimal", sealed_with("0x10"), "malformed header line `PN`"},
      {"N bad", lines({sealed, "Ratchet: ab", "PN: 1", "N: one", "", "Y2lw", std::string(SEALED_END)}),
       "malformed header line `N`"},

      {"password: body checked first", lines({pw, "", pw_end}),
       "the password message block has no ciphertext"},
      {"password without Params", lines({pw, "Salt: c2E=", "Nonce: bm8=", "", "Y2lw", pw_end}),
       "the password message block is missing its `Params:` header"},
      {"Params trailing comma", password("m=1,t=2,p=3,"), "malformed header line `Params`"},
      {"Params blank before =", password("m =1,t=2,p=3"), "malformed header line `Params`"},
      {"Params in capitals", password("M=1,T=2,P=3"), "malformed header line `Params`"},
      {"Params piece without =", password("m=1,t,p=3"), "malformed header line `Params`"},
      {"Params empty number", password("m=,t=2,p=3"), "malformed header line `Params`"},
      {"Params blank after =", password("m= 1,t=2,p=3"), "malformed header line `Params`"},
      {"Params overflow", password("m=4294967296,t=2,p=3"), "malformed header line `Params`"},
      {"Params bad unknown number", password("m=1,t=2,p=3,x=y"), "malformed header line `Params`"},
      {"Params missing p", password("m=1,t=2"), "malformed header line `Params`"},
      {"password without Salt", lines({pw, "Nonce: bm8=", "Params: m=1,t=2,p=3", "", "Y2lw", pw_end}),
       "the password message block is missing its `Salt:` header"},
      {"password without Nonce", lines({pw, "Salt: c2E=", "Params: m=1,t=2,p=3", "", "Y2lw", pw_end}),
       "the password message block is missing its `Nonce:` header"},
      {"Salt checked before missing parameters",
       lines({pw, "Nonce: bm8=", "Params: m=1", "", "Y2lw", pw_end}),
       "the password message block is missing its `Salt:` header"},

      {"signed without an empty line", std::string(SIGNED_BEGIN) + "\nhello",
       "the signed message block is incomplete (missing `-----BEGIN BITNAMES SIGNATURE-----`)"},
      {"signed without a signature part", lines({std::string(SIGNED_BEGIN), "", "hello", "world"}),
       "the signed message block is incomplete (missing `-----BEGIN BITNAMES SIGNATURE-----`)"},
      {"signature marker indented",
       lines({std::string(SIGNED_BEGIN), "", "hi", " " + std::string(SIGNATURE_BEGIN), "Key: " + KEY, "", SIG,
              std::string(SIGNATURE_END)}),
       "the signed message block is incomplete (missing `-----BEGIN BITNAMES SIGNATURE-----`)"},
      {"signature without Key",
       lines({std::string(SIGNED_BEGIN), "", "hi", std::string(SIGNATURE_BEGIN), "Signer: dave", "", SIG,
              std::string(SIGNATURE_END)}),
       "the signature block is missing its `Key:` header"},
      {"signature without data",
       lines({std::string(SIGNED_BEGIN), "", "hi", std::string(SIGNATURE_BEGIN), "Key: " + KEY, "",
              std::string(SIGNATURE_END)}),
       "the signature block has no signature data"},
      {"signature without END",
       lines({std::string(SIGNED_BEGIN), "", "hi", std::string(SIGNATURE_BEGIN), "Key: " + KEY, "", SIG}),
       "the signature block is incomplete (missing `-----END BITNAMES SIGNATURE-----`)"},
      {"signature header without colon",
       lines({std::string(SIGNED_BEGIN), "", "hi", std::string(SIGNATURE_BEGIN), "Key " + KEY, "", SIG,
              std::string(SIGNATURE_END)}),
       "malformed header line `Key " + KEY + "`"},
  };
  for (const Failure& c : cases) {
    const auto read = parse(c.text);
    // Stops before error() is asked for, which is only valid when no record was read.
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_EQ(read.error().display(), c.message) << c.what;
  }
}

// Here an encrypted block counts as nothing found, just as parse() treats a file signature. With
// neither headers nor body, the error names Size, so Size is checked before the other headers and
// before the data. The size limit is 64 bits wide: 18446744073709551616 is 2^64, one above the
// largest value.
TEST(ArmorRead, FileSignatureFailures) {
  const std::string begin = std::string(FILE_SIGNATURE_BEGIN);
  const std::string end = std::string(FILE_SIGNATURE_END);
  const std::vector<Failure> cases = {
      {"no file signature", EncryptedMessage{std::nullopt, ENC_KEY, "Y2lw"}.armor(),
       "no BitNames signed or encrypted message found in the text"},
      {"without END", lines({begin, "Key: k", "Size: 1", "BLAKE3: ab", "", SIG}),
       "the file signature block is incomplete (missing `-----END BITNAMES FILE SIGNATURE-----`)"},
      {"without Size", lines({begin, "Key: k", "BLAKE3: ab", "", SIG, end}),
       "the file signature block is missing its `Size:` header"},
      {"Size checked before the body", lines({begin, end}),
       "the file signature block is missing its `Size:` header"},
      {"Size overflow", lines({begin, "Key: k", "Size: 18446744073709551616", "BLAKE3: ab", "", SIG, end}),
       "malformed header line `Size`"},
      {"Size negative", lines({begin, "Key: k", "Size: -1", "BLAKE3: ab", "", SIG, end}),
       "malformed header line `Size`"},
      {"without data", lines({begin, "Key: k", "Size: 1", "BLAKE3: ab", "", end}),
       "the file signature block has no signature data"},
      {"without Key", lines({begin, "Size: 1", "BLAKE3: ab", "", SIG, end}),
       "the file signature block is missing its `Key:` header"},
      {"without BLAKE3", lines({begin, "Key: k", "Size: 1", "", SIG, end}),
       "the file signature block is missing its `BLAKE3:` header"},
  };
  for (const Failure& c : cases) {
    const auto read = parse_file_signature(c.text);
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_EQ(read.error().display(), c.message) << c.what;
  }
}

// Compares the error values themselves, so callers can rely on the kind and its parts without
// picking apart the message. In the last case the block name is "signature", not "signed message",
// because the fault lies in the inner part.
TEST(ArmorRead, ErrorsCarryTheirParts) {
  EXPECT_EQ(parse(lines({std::string(ENCRYPTED_BEGIN), "", "Y2lw", ENC_END})).error(),
            (ArmorError{ArmorError::MissingHeader{"encrypted message", "Key"}}));
  EXPECT_EQ(parse(lines({std::string(ENCRYPTED_BEGIN), "Key: k", "", "Y2lw"})).error(),
            (ArmorError{ArmorError::Incomplete{"encrypted message", ENC_END}}));
  EXPECT_EQ(parse(lines({std::string(SIGNED_BEGIN), "", "hi", std::string(SIGNATURE_BEGIN), "Key: k", "",
                         std::string(SIGNATURE_END)}))
                .error(),
            (ArmorError{ArmorError::Empty{"signature", "signature data"}}));
}

// Builds the errors by hand, so a wrong wording shows up here even if the reader is at fault
// elsewhere. The parts are set into fixed sentences: "signature" and "signature data" give "the
// signature block has no signature data".
TEST(ArmorError, EveryText) {
  EXPECT_EQ((ArmorError{ArmorError::NotFound{}}).display(),
            "no BitNames signed or encrypted message found in the text");
  EXPECT_EQ(
      (ArmorError{ArmorError::Incomplete{"encrypted message", "-----END BITNAMES ENCRYPTED MESSAGE-----"}})
          .display(),
      "the encrypted message block is incomplete (missing `-----END BITNAMES ENCRYPTED MESSAGE-----`)");
  EXPECT_EQ((ArmorError{ArmorError::MissingHeader{"sealed message", "Ratchet"}}).display(),
            "the sealed message block is missing its `Ratchet:` header");
  EXPECT_EQ((ArmorError{ArmorError::MalformedHeader{"PN"}}).display(), "malformed header line `PN`");
  EXPECT_EQ((ArmorError{ArmorError::Empty{"signature", "signature data"}}).display(),
            "the signature block has no signature data");
}

// ---- Choosing and splitting blocks ------------------------------------------------

TEST(ArmorDetect, TheEarliestBeginMarkerWins) {
  const std::string sealed =
      SealedMessage{std::nullopt, "ab", 1, 2, std::nullopt, std::nullopt, "Y2lw"}.armor();
  const std::string encrypted = EncryptedMessage{"alice", ENC_KEY, "Zm9v"}.armor();
  const std::string file = FileSignature{std::nullopt, KEY, "f", 1, "ab", SIG}.armor();

  // A text with no marker and one with only a file signature both give nullopt, and a file
  // signature standing first does not hide the message after it. The password case shows that
  // detect() needs neither a line start before the marker nor a complete block, so a detected kind
  // does not promise that parse() will succeed.
  EXPECT_EQ(detect("nothing here"), std::nullopt);
  EXPECT_EQ(detect(file), std::nullopt);
  EXPECT_EQ(detect(file + "\n" + encrypted), ArmorKind::Encrypted);
  EXPECT_EQ(detect("inline" + std::string(PASSWORD_BEGIN) + "x" + std::string(SIGNED_BEGIN)),
            ArmorKind::Password);

  // parse() must pick the same block as detect(), here the sealed one, and ignore the second
  // message instead of failing on it.
  const std::string both = "Hi!\n" + sealed + "\n\n" + encrypted + "\n";
  EXPECT_EQ(detect(both), ArmorKind::Sealed);
  const auto read = parse(both);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(kind_of(*read), ArmorKind::Sealed);
}

// Only whole blocks are returned, without the words around them and without a line break at the
// end. File signatures are skipped, so three blocks in the first mixed text give two results.
TEST(ArmorSplit, CollectsCompleteBlocksInOrder) {
  const std::string sealed =
      SealedMessage{std::nullopt, "ab", 1, 2, std::nullopt, std::nullopt, "Y2lw"}.armor();
  const std::string encrypted = EncryptedMessage{"alice", ENC_KEY, BODY}.armor();
  // The text is itself a BEGIN marker. Escaping puts "- " before it but leaves the marker readable
  // inside the line, so a plain search for markers inside the block would find a false start.
  const std::string signed_block =
      SignedMessage{"-----BEGIN BITNAMES ENCRYPTED MESSAGE-----", "d", KEY, SIG}.armor();
  const std::string password = PasswordMessage{"c2E=", "bm8=", 1, 2, 3, "Y2lw"}.armor();
  const std::string file = FileSignature{std::nullopt, KEY, "f", 1, "ab", SIG}.armor();

  EXPECT_EQ(split_blocks(""), std::vector<std::string>{});
  EXPECT_EQ(split_blocks("Hi " + sealed + " between\n" + file + "\n" + encrypted + "\nbye"),
            (std::vector<std::string>{sealed, encrypted}));
  // A nested marker stays inside the block that holds it.
  EXPECT_EQ(split_blocks(signed_block + password + encrypted),
            (std::vector<std::string>{signed_block, password, encrypted}));
  // An unfinished block ends the list.
  const std::string unfinished = encrypted.substr(0, encrypted.size() - ENC_END.size());
  // Cutting ENC_END.size() characters off the end removes exactly the END marker. The password
  // block after it is complete but must still not be returned, because the open block takes in
  // what follows.
  EXPECT_EQ(split_blocks(sealed + "\n" + unfinished + "\n" + password), (std::vector<std::string>{sealed}));

  // The returned block has plain newlines even though the input had CR LF, so it equals the
  // original and not the slice that was pasted.
  std::string crlf_sealed;
  for (const char c : sealed) crlf_sealed += c == '\n' ? "\r\n"s : std::string(1, c);
  EXPECT_EQ(split_blocks(crlf_sealed), (std::vector<std::string>{sealed}));
}

// ---- Canonical text ----------------------------------------------------------------

TEST(ArmorCanonicalText, Cases) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // CR LF counts as one line break and a lone CR as another, so "a\r\r\nb" has two breaks and one
  // empty line between the letters. Only spaces and tabs are cut at line ends; vertical tabs and
  // Unicode spaces stay. Empty lines are dropped at the end of the text only, and lines holding
  // just blanks count as empty there: "text \n \t\n\r\n" becomes "text".
  const std::vector<Case> cases = {
      {"", ""},
      {"hello", "hello"},
      {"a\r\nb\r\nc", "a\nb\nc"},
      {"a\rb\r\rc", "a\nb\n\nc"},
      {"a\r\r\nb", "a\n\nb"},
      {"trailing blanks   \ntabs\t\t\nmixed \t \t", "trailing blanks\ntabs\nmixed"},
      {"  leading blanks stay", "  leading blanks stay"},
      {"other white space stays\xC2\xA0\n\xE3\x80\x80", "other white space stays\xC2\xA0\n\xE3\x80\x80"},
      {"vertical tab stays\v", "vertical tab stays\v"},
      {"text\n\n\n", "text"},
      {"text \n \t\n\r\n", "text"},
      {"\n\nleading empty lines", "\n\nleading empty lines"},
      {"inner\n\n\nempty lines", "inner\n\n\nempty lines"},
      {"  \n\t\n \r\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_text(c.input), c.expected) << c.input;
}

// Normalising twice must change nothing, so text that came out of a signed block can be normalised
// again and still be the same.
TEST(ArmorCanonicalText, IsIdempotentAndSignedTextIsCanonical) {
  const std::string messy = "\r\nfirst  \r\n- second\t\r\n\r\n";
  EXPECT_EQ(canonical_text(canonical_text(messy)), canonical_text(messy));
  // The text goes in raw, without the escaping armor() would add, to show that the reader
  // normalises by itself.
  const std::string block = lines({std::string(SIGNED_BEGIN), "", messy, std::string(SIGNATURE_BEGIN),
                                   "Key: k", "", "c2ln", std::string(SIGNATURE_END)});
  const auto read = parse(block);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  // The reader does more than canonical_text(), which alone would give "\nfirst\n- second". It
  // also takes the leading "- " for an escape and removes it, leaving "second". The empty first
  // line stays, the trailing ones go.
  EXPECT_EQ(std::get<SignedMessage>(*read).text, "\nfirst\nsecond");
}

}  // namespace
