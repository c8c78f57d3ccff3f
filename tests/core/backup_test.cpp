/*
 * Checks how a bundle of names, contacts and message history is sealed into a passphrase-protected
 * file, read back, and merged into the state of a running app. A file is an 8-byte magic, a 4-byte
 * header length, a JSON header with salt, nonce and key costs, then the XChaCha ciphertext of the
 * bundle as compact JSON. The tests take two routes into the readers: real files from `seal`,
 * which pay the full key cost, and hand-built ones from `Crafted`, which use a tiny cost and can
 * carry any header or plaintext. The merge tests skip files and pass bundles straight to `merge`,
 * which changes the address book and history it is given and returns counts. Exact error texts and
 * command kinds are compared throughout, so rewording a message in the backup code means changing
 * it here as well.
 */
#include "core/backup/backup.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/password/password.hpp"
#include "util/codecs.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"

namespace {

using namespace vorn;
using core::backup::BackupError;
using core::backup::Bundle;
using core::backup::Key;
using core::backup::Merged;
using core::chat::History;
using core::chat::Message;
using core::identity::AddressBook;
using core::identity::Allowance;
using core::identity::Contact;
using util::Bytes;

constexpr std::string_view kPassphrase = "correct horse battery staple";
constexpr std::string_view kBackupSvk = "bn-svk1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq";

// The time added is fixed at 1000, so two calls with the same arguments give equal contacts. The
// merge test relies on this when it compares the stored `erin` with a newly built one.
Contact backup_contact(std::string name, std::string seq = "1", std::string note = "") {
  return Contact{.name = std::move(name), .seq_id = std::move(seq), .signing_key = std::string(kBackupSvk),
                 .note = std::move(note), .added_at_ms = 1000};
}

// Incoming messages are the ones that raise a conversation's unread count, so the merge tests need
// them to show that the count is brought back to zero.
Message incoming(std::string id, std::string text = "hi", std::uint64_t at = 100) {
  return Message{.id = std::move(id), .from_me = false, .text = std::move(text), .at_ms = at};
}

Message sent(std::string id, std::string text = "hi", std::uint64_t at = 100) {
  return Message{.id = std::move(id), .from_me = true, .text = std::move(text), .at_ms = at};
}

// Touches each part of a bundle, so that a part lost in writing or reading shows up as an
// inequality. The own names are deliberately out of alphabetical order, the time needs more than
// 32 bits, and the texts hold characters of two and four UTF-8 bytes.
Bundle sample_bundle() {
  Bundle bundle;
  bundle.exported_at_ms = 1'700'000'000'123;
  bundle.own_names = {"zed", "alice"};
  bundle.contacts.upsert(backup_contact("bob", "7", "from work"));
  bundle.contacts.upsert(backup_contact("carol"));
  bundle.contacts.block("mallory");
  bundle.contacts.allow("dave", Allowance::always);
  bundle.contacts.follow("news", true);
  bundle.history.add("bob", incoming("m1", "héllo", 10));
  bundle.history.add("bob", sent("m2", "hi back", 20));
  bundle.history.add("carol", incoming("m3", "👋", 30));
  return bundle;
}

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Joins the parts without checking them, so a test can pair a header with a ciphertext that
// doesn't belong to it. The length counts the header's bytes alone, not the magic or the length
// field.
Bytes file_of(std::string_view header, util::ByteView ciphertext, std::string_view magic = "VORNBAK1") {
  Bytes out(magic.begin(), magic.end());
  const auto n = static_cast<std::uint32_t>(header.size());
  // The length is written with its highest byte first: a header of 300 bytes gives 00 00 01 2C.
  // `header_of` reads it back in the same order.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return out;
}

// The header of `file` as text.
std::string header_of(const Bytes& file) {
  // Each byte is widened to 32 unsigned bits before the shift, because a plain byte would be
  // promoted to a signed int and a top byte of 0x80 or more would reach the sign bit. Nothing is
  // bounds-checked here, so the file must hold at least 12 bytes plus the whole header.
  const std::uint32_t n = std::uint32_t{file[8]} << 24 | std::uint32_t{file[9]} << 16 |
                          std::uint32_t{file[10]} << 8 | std::uint32_t{file[11]};
  return std::string(file.begin() + 12, file.begin() + 12 + n);
}

// A backup file built by hand with cheap key settings (8 KiB, 1 pass), so
// that the readers' checks can be driven with any header and plaintext.
struct Crafted {
  // Sixteen random bytes become 24 Base64 characters, and the 24 bytes of the nonce become 32.
  // Both are drawn anew for each `Crafted`, so two instances never share a header by design.
  std::string salt = util::base64_encode(util::random_array<16>());
  std::string nonce = util::base64_encode(util::random_array<24>());
  std::string header_override;  // used instead of the built header when set

  // An override replaces the text of the header and nothing else. `seal` still takes its salt and
  // nonce from the fields, so a test that overrides the header must set those fields to match if
  // the file is meant to open.
  std::string header() const {
    if (!header_override.empty()) return header_override;
    return R"({"v":1,"salt":")" + salt + R"(","nonce":")" + nonce +
           R"(","memory_kib":8,"iterations":1,"lanes":1})";
  }

  // The key is always derived with 8 KiB, one pass and one lane, whatever an override says, so a
  // header naming other costs yields a file that can't be decrypted. The calls to `value()` throw
  // if the salt or nonce field isn't Base64 or the salt is unusable for derivation.
  Bytes seal(std::string_view plaintext, std::string_view passphrase = kPassphrase) const {
    const auto salt_bytes = util::base64_decode(salt).value();
    const auto nonce_bytes = util::base64_decode(nonce).value();
    const auto key = core::backup::derive(passphrase, salt_bytes, 8, 1, 1).value();
    return file_of(header(), util::xchacha_seal(key.view(), nonce_bytes, util::as_bytes(plaintext)));
  }
};

// The smallest complete bundle, with every section present and empty. It serves as valid plaintext
// wherever a test is about the header or the ciphertext, so that the plaintext can't be the cause
// of an error.
constexpr std::string_view kEmptyBundle =
    R"({"exported_at_ms":0,"own_names":[],"contacts":{"contacts":{},"blocked":[],"allowed":{},"followed":[]},)"
    R"("history":{"conversations":{}}})";

// Builds the display text of a `BackupError::damaged` by hand, which ties the tables below to the
// literal wording instead of to the code that produces it.
std::string damaged(std::string_view detail) { return "the backup is damaged: " + std::string(detail); }

// ---- sealing and opening ---------------------------------------------------

TEST(BackupSeal, RoundTripsTheBundle) {
  const Bundle bundle = sample_bundle();
  const auto file = core::backup::seal(bundle, kPassphrase);
  ASSERT_TRUE(file.has_value()) << file.error().display();

  // Opening needs just the bytes and the passphrase, since the salt, nonce and costs travel in the
  // header.
  const auto opened = core::backup::open(*file, kPassphrase);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(*opened, bundle);
}

// Takes a sealed file apart with the primitives alone, without calling `open`. A round trip can't
// notice a layout change made in the writer and the reader together, but this test does, and such
// a change would leave existing backups unreadable.
TEST(BackupSeal, WritesTheDocumentedLayout) {
  const Bundle bundle = sample_bundle();
  const Bytes file = core::backup::seal(bundle, kPassphrase).value();
  EXPECT_EQ(as_text(Bytes(file.begin(), file.begin() + 8)), "VORNBAK1");

  const std::string header = header_of(file);
  const auto json = util::json::parse_strict(header).value();
  const std::string salt = json.at("salt").get<std::string>();
  const std::string nonce = json.at("nonce").get<std::string>();
  EXPECT_EQ(salt.size(), 24u);
  EXPECT_EQ(nonce.size(), 32u);
  // The whole header is compared as text, which also pins the order of the keys and the absence of
  // white space. Salt and nonce are first taken from the parsed header because they differ from
  // run to run.
  EXPECT_EQ(header, R"({"v":1,"salt":")" + salt + R"(","nonce":")" + nonce +
                        R"(","memory_kib":65536,"iterations":3,"lanes":1})");

  // The rest is the cipher output of the compact bundle: the same length plus the tag.
  const std::string plaintext = util::json::dump_compact(bundle.to_json());
  // The 12 is the magic plus the length field, and the 16 is the authentication tag. The cipher
  // adds no padding, so the plaintext length carries over unchanged.
  EXPECT_EQ(file.size(), 12 + header.size() + plaintext.size() + 16);
  const auto key = core::backup::derive(kPassphrase, util::base64_decode(salt).value(), 65536, 3, 1).value();
  const auto opened = util::xchacha_open(key.view(), util::base64_decode(nonce).value(),
                                         util::ByteView(file).subspan(12 + header.size()));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(util::as_chars(opened->view()), plaintext);
}

TEST(BackupSeal, UsesFreshSaltAndNonceAndTheUntrimmedPassphrase) {
  const Bundle bundle = sample_bundle();
  const Bytes first = core::backup::seal(bundle, "  spaced out  ").value();
  const Bytes second = core::backup::seal(bundle, "  spaced out  ").value();
  EXPECT_NE(header_of(first), header_of(second));
  // The last 32 bytes are the 16-byte tag and the 16 bytes of ciphertext before it. The same
  // bundle under the same passphrase must still differ there, because salt and nonce are new for
  // each file.
  EXPECT_NE(Bytes(first.end() - 32, first.end()), Bytes(second.end() - 32, second.end()));

  EXPECT_TRUE(core::backup::open(first, "  spaced out  ").has_value());
  // The blanks around the passphrase are part of it, so the trimmed form derives another key and
  // fails. An empty passphrase gets the same answer when opening, whereas `seal` refuses it with a
  // message of its own.
  EXPECT_EQ(core::backup::open(first, "spaced out"), tl::unexpected(BackupError::wrong_passphrase()));
  EXPECT_EQ(core::backup::open(first, ""), tl::unexpected(BackupError::wrong_passphrase()));
}

TEST(BackupSeal, RefusesABlankPassphrase) {
  // The last entry is the UTF-8 of U+3000 and U+00A0, so blankness is judged by Unicode white
  // space and not just by ASCII. This is a test for refusal only: a passphrase that isn't blank
  // keeps its blanks.
  for (const std::string_view blank : {"", "   ", "\t\n", "\xE3\x80\x80\xC2\xA0"}) {
    const auto file = core::backup::seal(sample_bundle(), blank);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().display(), "Choose a passphrase. Without one there is nothing protecting the file.");
    EXPECT_EQ(core::backup::command_kind(file.error()), "invalid_input");
  }
}

// The cipher's tag check can't tell a wrong key from changed bytes, which is why the one text
// names both causes. The command kind is separate from `damaged_file`, so a caller can tell this
// case from a broken file.
TEST(BackupOpen, AWrongPassphraseIsTheWrongPassphraseKind) {
  const Bytes file = core::backup::seal(sample_bundle(), kPassphrase).value();
  const auto opened = core::backup::open(file, "correct horse battery stapler");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), BackupError::wrong_passphrase());
  EXPECT_EQ(opened.error().display(), "that passphrase doesn't open this backup, or the file has been altered");
  EXPECT_EQ(core::backup::command_kind(opened.error()), "wrong_passphrase");
}

// The errors follow the order of reading: magic, length field, header text, then decryption. A
// file cut before its magic ends is no backup at all, one cut before its header ends is damaged,
// and anything wrong after the header looks like a wrong passphrase.
TEST(BackupOpen, TruncatedOrAlteredFilesAreRefused) {
  const Crafted crafted;
  const Bytes good = crafted.seal(kEmptyBundle);
  // Establishes that the unaltered file opens, so each refusal below is due to the one change made
  // to it.
  ASSERT_TRUE(core::backup::open(good, kPassphrase).has_value());
  const std::size_t header_end = 12 + crafted.header().size();

  struct Case {
    const char* what;
    Bytes file;
    BackupError error;
  };
  Bytes bad_magic = good;
  bad_magic[7] = '2';
  Bytes long_header = good;
  // As the highest byte of the length, 0x7F claims more than two billion header bytes. The reader
  // has to compare the claim with what is really there before it slices the file.
  long_header[8] = 0x7F;  // the header claims far more than follows
  Bytes bad_header = good;
  // With `[` in place of `{` the text starts `["v":1`. The string ends at column 4 and the parser
  // meets the colon at column 5, which is the position the expected error names.
  bad_header[12] = '[';
  Bytes flipped_tag = good;
  flipped_tag.back() ^= 0x01;
  Bytes flipped_body = good;
  // `header_end` is the offset of the first ciphertext byte, so this flips a bit of the encrypted
  // body, while the case above flips one in the tag at the very end.
  flipped_body[header_end] ^= 0x80;
  const std::vector<Case> cases = {
      {"empty", {}, BackupError::not_a_backup()},
      {"7 bytes of the magic", Bytes(good.begin(), good.begin() + 7), BackupError::not_a_backup()},
      {"another magic", bad_magic, BackupError::not_a_backup()},
      {"magic only", Bytes(good.begin(), good.begin() + 8), BackupError::damaged("the header is cut short")},
      {"11 bytes", Bytes(good.begin(), good.begin() + 11), BackupError::damaged("the header is cut short")},
      {"cut inside the header", Bytes(good.begin(), good.begin() + 40),
       BackupError::damaged("the header is cut short")},
      {"header longer than the file", long_header, BackupError::damaged("the header is cut short")},
      {"altered header", bad_header, BackupError::damaged("expected `,` or `]` at line 1 column 5")},
      {"no ciphertext", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(header_end)),
       BackupError::wrong_passphrase()},
      {"ciphertext cut short", Bytes(good.begin(), good.end() - 1), BackupError::wrong_passphrase()},
      {"altered tag", flipped_tag, BackupError::wrong_passphrase()},
      {"altered ciphertext", flipped_body, BackupError::wrong_passphrase()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto opened = core::backup::open(c.file, kPassphrase);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().display(), c.error.display());
  }
}

TEST(BackupOpen, ReadsTheHeaderStrictly) {
  const Crafted base;
  const std::string salt = base.salt, nonce = base.nonce;
  // The version goes in unquoted and the tail as raw JSON, so the table can form out-of-range
  // numbers, missing fields and repeated keys. Doubled braces are how fmt writes a single one.
  const auto header = [&](std::string_view v, std::string_view s, std::string_view n, std::string_view tail) {
    return fmt::format(R"({{"v":{},"salt":"{}","nonce":"{}",{}}})", v, s, n, tail);
  };
  const std::string cheap = R"("memory_kib":8,"iterations":1,"lanes":1)";
  const std::string salt7 = util::base64_encode(util::random_bytes(7));
  const std::string salt32 = util::base64_encode(util::random_bytes(32));
  const std::string nonce23 = util::base64_encode(util::random_bytes(23));
  // The second `lanes` has the same value as the first, yet it must be refused. `rfind` gives the
  // zero-based start of that key and the quoted name is 7 characters long, so adding 7 gives the
  // one-based column of its closing quote.
  const std::string twice = header("1", salt, nonce, cheap + R"(,"lanes":1)");
  const std::string trailing = header("1", salt, nonce, cheap) + "x";

  struct Case {
    const char* what;
    std::string header;
    std::string salt_for_key;  // the salt the ciphertext is made with
    std::optional<std::string> error;  // the display text; none = opens
  };
  // A version that fits 8 bits but isn't 1 gets the newer-version message, even 0, while 256
  // already fails as a number. Unknown keys and trailing white space are accepted. The 23-byte
  // nonce has 32 Base64 characters, just like a proper one, so its size shows only after decoding.
  const std::vector<Case> cases = {
      {"format 2", header("2", salt, nonce, cheap), salt,
       "this backup was made by a newer version of Vorn (format 2)"},
      {"format 0", header("0", salt, nonce, cheap), salt,
       "this backup was made by a newer version of Vorn (format 0)"},
      {"format beyond 8 bits", header("256", salt, nonce, cheap), salt,
       damaged("invalid value: integer `256`, expected u8")},
      {"no lanes", header("1", salt, nonce, R"("memory_kib":8,"iterations":1)"), salt,
       damaged("missing field `lanes`")},
      {"a key twice", twice, salt,
       damaged(fmt::format("duplicate field `lanes` at line 1 column {}", twice.rfind(R"("lanes")") + 7))},
      {"cost beyond 32 bits", header("1", salt, nonce, R"("memory_kib":4294967296,"iterations":1,"lanes":1)"),
       salt, damaged("invalid value: integer `4294967296`, expected u32")},
      {"an extra key", header("1", salt, nonce, cheap + R"(,"comment":"hi")"), salt, std::nullopt},
      {"white space after the object", header("1", salt, nonce, cheap) + " \t\r\n", salt, std::nullopt},
      {"more after the object", trailing, salt,
       damaged(fmt::format("trailing characters at line 1 column {}", trailing.size()))},
      {"salt not Base64", header("1", "%%%%", nonce, cheap), salt, damaged("the salt is damaged")},
      {"nonce not Base64", header("1", salt, "abc", cheap), salt, damaged("the nonce is damaged")},
      {"23-byte nonce", header("1", salt, nonce23, cheap), salt, damaged("the nonce is the wrong size")},
      {"7-byte salt", header("1", salt7, nonce, cheap), salt7, damaged("salt is too short")},
      {"32-byte salt", header("1", salt32, nonce, cheap), salt32, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Crafted crafted;
    // The header under test and the values used for sealing are set apart. Where the header's salt
    // or nonce is spoiled, the ciphertext is still made with good ones, and where the case should
    // open, the two agree.
    crafted.header_override = c.header;
    crafted.salt = c.salt_for_key;
    crafted.nonce = nonce;
    // No key derives from a salt that short: any ciphertext will do there.
    const Bytes file = c.salt_for_key == salt7 ? file_of(c.header, util::random_bytes(40))
                                               : crafted.seal(kEmptyBundle);
    const auto opened = core::backup::open(file, kPassphrase);
    if (!c.error) {
      EXPECT_TRUE(opened.has_value()) << opened.error().display();
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().display(), *c.error);
    }
  }
}

// The time is the one field a bundle must have; names, contacts and history fall back to empty.
// The plaintexts are sealed properly, so these errors come from reading the decrypted JSON.
TEST(BackupOpen, ReadsTheBundleWithDefaults) {
  const Crafted crafted;
  struct Case {
    const char* what;
    std::string plaintext;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"only the time", R"({"exported_at_ms":5})", std::nullopt},
      {"white space after", R"({"exported_at_ms":5} )" "\n", std::nullopt},
      {"unknown key", R"({"exported_at_ms":5,"extra":[1,2]})", std::nullopt},
      {"no time", R"({"own_names":["a"]})", damaged("missing field `exported_at_ms`")},
      {"names not a list", R"({"exported_at_ms":5,"own_names":"a"})",
       damaged(R"(invalid type: string "a", expected a sequence)")},
      {"not JSON", "VORN", damaged("expected value at line 1 column 1")},
      {"something after", R"({"exported_at_ms":5}x)", damaged("trailing characters at line 1 column 21")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto opened = core::backup::open(crafted.seal(c.plaintext), kPassphrase);
    if (!c.error) {
      ASSERT_TRUE(opened.has_value()) << opened.error().display();
      EXPECT_EQ(opened->exported_at_ms, 5u);
      EXPECT_TRUE(opened->own_names.empty());
      EXPECT_EQ(opened->contacts, AddressBook{});
      EXPECT_EQ(opened->history, History{});
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().display(), *c.error);
      // Once the passphrase has proved right, bad contents are reported as a damaged file and no
      // longer as a wrong passphrase.
      EXPECT_EQ(core::backup::command_kind(opened.error()), "damaged_file");
    }
  }
}

// ---- key settings ----------------------------------------------------------

TEST(BackupDerive, RefusesUnusableAndExcessiveSettingsBeforeHashing) {
  const Bytes salt = util::random_bytes(16);
  struct Case {
    std::uint32_t memory_kib, iterations, lanes;
    std::string reason;
  };
  // Argon2's own limits come first, then Vorn's tighter ones. With 16777216 lanes the memory
  // minimum is 134217728 KiB, which 4294967295 satisfies, so the lane count is reported although
  // the memory is also above Vorn's cap. With 17 lanes the minimum is 136 KiB, so 1024 gets past
  // it and the lane cap is what fails.
  const std::vector<Case> cases = {
      {7, 1, 1, "memory cost is too small"},
      {15, 0, 2, "memory cost is too small"},  // below 8 per lane comes first
      {8, 0, 1, "time cost is too small"},
      {8, 1, 0, "not enough threads"},
      {4294967295u, 1, 16777216, "too many threads"},
      {1048577, 1, 1, "memory cost is too large (Vorn allows at most 1048576 KiB)"},
      {4294967295u, 1, 1, "memory cost is too large (Vorn allows at most 1048576 KiB)"},
      {8, 17, 1, "time cost is too large (Vorn allows at most 16 passes)"},
      {8, 4294967295u, 1, "time cost is too large (Vorn allows at most 16 passes)"},
      {1024, 1, 17, "too many threads (Vorn allows at most 16 lanes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // The order matters in practice: 4294967295 KiB is about 4 TiB, so a check made after hashing
    // began would already have asked for that memory.
    const auto key = core::backup::derive(kPassphrase, salt, c.memory_kib, c.iterations, c.lanes);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), BackupError::damaged("unusable key settings: " + c.reason));
  }
  // Settings within the bounds derive (each lane needs 8 KiB).
  EXPECT_TRUE(core::backup::derive(kPassphrase, salt, 128, 2, 16).has_value());
}

TEST(BackupDerive, RefusesExcessiveSettingsInThePasswordMessagesWords) {
  const Bytes salt = util::random_bytes(16);
  struct Case {
    std::uint32_t memory_kib, passes, lanes;
  };
  // The first three rows each pass one Vorn limit by one. The last passes two, so both derivations
  // must also agree on reporting memory before passes.
  const std::vector<Case> cases = {{1048577, 1, 1}, {8, 17, 1}, {1024, 1, 17}, {4294967295u, 4294967295u, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.memory_kib, c.passes, c.lanes));
    const auto backup = core::backup::derive(kPassphrase, salt, c.memory_kib, c.passes, c.lanes);
    const auto message = core::password::derive(util::as_bytes(kPassphrase), salt, c.memory_kib, c.passes, c.lanes);
    ASSERT_FALSE(backup.has_value());
    ASSERT_FALSE(message.has_value());
    const std::string backup_text = backup.error().display();
    const std::string message_text = message.error().display();
    // Each format names its own kind of damage; the reason after it is one.
    const std::string_view reason = "unusable key settings: ";
    ASSERT_NE(backup_text.find(reason), std::string::npos) << backup_text;
    ASSERT_NE(message_text.find(reason), std::string::npos) << message_text;
    // Only the text from the shared phrase onward is compared, since the words before it depend on
    // the format.
    EXPECT_EQ(backup_text.substr(backup_text.find(reason)), message_text.substr(message_text.find(reason)));
  }
}

TEST(BackupOpen, RefusesAFileAskingForTooMuchMemory) {
  Crafted crafted;
  crafted.header_override = R"({"v":1,"salt":")" + crafted.salt + R"(","nonce":")" + crafted.nonce +
                            R"(","memory_kib":4294967295,"iterations":4294967295,"lanes":1})";
  // Random bytes are enough as ciphertext, because the settings are refused before any key exists
  // to decrypt with. This checks that `open` applies the limits to a header read from a file, and
  // not just to direct calls of `derive`.
  const auto opened = core::backup::open(file_of(crafted.header(), util::random_bytes(64)), kPassphrase);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().display(),
            damaged("unusable key settings: memory cost is too large (Vorn allows at most 1048576 KiB)"));
}

TEST(BackupDerive, IsArgon2idOfThePassphraseBytes) {
  // Same inputs, same key; the salt and every setting change it.
  const Bytes salt(16, 0x5A);
  const auto a = core::backup::derive("pass", salt, 64, 1, 1).value();
  EXPECT_EQ(a.view().size(), 32u);
  // Comparing with a direct Argon2id call shows that the derivation mixes in nothing besides the
  // passphrase, salt and costs. Any addition would change the key and lock existing files.
  const auto expected = util::argon2id("pass", salt, {.memory_kib = 64, .passes = 1, .lanes = 1}).value();
  EXPECT_TRUE(util::constant_time_equal(a.view(), expected.view()));
  // A trailing blank gives another key, the same rule the sealing test checks from the outside.
  EXPECT_FALSE(util::constant_time_equal(a.view(), core::backup::derive("pass ", salt, 64, 1, 1)->view()));
  EXPECT_FALSE(util::constant_time_equal(a.view(), core::backup::derive("pass", salt, 64, 2, 1)->view()));
}

// ---- merging ---------------------------------------------------------------

TEST(BackupMerge, IntoTheStateItCameFromAddsNothingAndMarksRead) {
  const Bundle bundle = sample_bundle();
  AddressBook book = bundle.contacts;
  History history = bundle.history;
  ASSERT_GT(history.unread_total(), 0u);

  // The names are listed in another order than in the bundle, so a name counts as known wherever
  // it stands in the list.
  const std::vector<std::string> own = {"alice", "zed"};
  const Merged merged = core::backup::merge(bundle, book, history, own);
  // Two contacts are kept because `bob` and `carol` exist on both sides. Every message is already
  // present, so no conversation counts as changed, but the merge still marks them read.
  EXPECT_EQ(merged, (Merged{.contacts_added = 0, .contacts_kept = 2, .names_added = 0, .conversations = 0,
                            .messages_added = 0}));
  EXPECT_EQ(book, bundle.contacts);
  EXPECT_EQ(history.unread_total(), 0u);
  EXPECT_EQ(history.messages("bob").size(), 2u);
}

TEST(BackupMerge, KeepsLocalRecordsAndAppendsWhatIsNew) {
  Bundle bundle;
  bundle.own_names = {"alice", "newname", "newname"};
  bundle.contacts.upsert(backup_contact("bob", "99", "from the backup"));
  bundle.contacts.upsert(backup_contact("erin"));
  // The padding has to be gone after the merge, where `mallory` is looked up without it.
  bundle.contacts.block("  mallory\t");
  bundle.contacts.allow("dave", Allowance::always);
  bundle.contacts.allow("frank", Allowance::once);
  bundle.contacts.follow("news", true);
  bundle.history.add("bob", incoming("old", "older than local", 1));
  // This shares its id with the local message but has another text and time. Messages are matched
  // by id, so the local one stays and this one isn't counted.
  bundle.history.add("bob", incoming("l1", "duplicate"));
  bundle.history.add("gina", incoming("g1"));

  AddressBook book;
  book.upsert(Contact{.name = "bob", .seq_id = "3", .note = "local"});
  book.allow("dave", Allowance::once);
  History history;
  history.add("bob", incoming("l1", "local", 500));

  const std::vector<std::string> own = {"alice"};
  const Merged merged = core::backup::merge(bundle, book, history, own);
  // `erin` is added and `bob` kept. `newname` counts twice because repeats within the file aren't
  // folded, while `alice` is already owned. The messages added are `old` and `g1`, one each in the
  // conversations of `bob` and `gina`.
  EXPECT_EQ(merged, (Merged{.contacts_added = 1, .contacts_kept = 1, .names_added = 2, .conversations = 2,
                            .messages_added = 2}));

  EXPECT_EQ(book.get("bob")->seq_id, "3");  // the local record stays whole
  EXPECT_EQ(book.get("bob")->note, "local");
  EXPECT_EQ(book.get("erin"), backup_contact("erin"));
  EXPECT_TRUE(book.is_blocked("mallory"));
  // The local `once` stays even though the file grants the wider `always`, so importing a file
  // can't widen an allowance already set here.
  EXPECT_EQ(book.allowed().at("dave"), Allowance::once);  // the local allowance wins
  EXPECT_EQ(book.allowed().at("frank"), Allowance::once);
  EXPECT_EQ(book.followed(), std::vector<std::string>{"news"});

  const auto bob = history.messages("bob");
  ASSERT_EQ(bob.size(), 2u);
  EXPECT_EQ(bob[0].text, "local");
  EXPECT_EQ(bob[1].id, "old");  // appended after the local one, though older
  // All the messages here are incoming, yet neither conversation has unread ones after the merge,
  // including `gina`, which the merge created.
  EXPECT_EQ(history.conversations().at("bob").unread, 0u);
  EXPECT_EQ(history.conversations().at("gina").unread, 0u);
}

TEST(BackupMerge, CleansNamesFromTheFileLikeTypedNames) {
  // A file made elsewhere may carry names a person could never have typed.
  const auto parsed = util::json::parse_strict(R"({
    "contacts": {
      " carol ": {"name": " carol ", "seq_id": "1", "signing_key": null, "encryption_key": null, "note": "", "added_at_ms": 5},
      "bad\u0007name": {"name": "bad\u0007name", "seq_id": "1", "signing_key": null, "encryption_key": null, "note": "", "added_at_ms": 5},
      "\u3000": {"name": "", "seq_id": "1", "signing_key": null, "encryption_key": null, "note": "", "added_at_ms": 5}
    },
    "blocked": ["ev\u0000il", "   "],
    "allowed": {"x\u001by": "always", " ": "once"},
    "followed": ["\t"]
  })");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  Bundle bundle;
  // Reading the address book accepts these names as they are. They are cleaned or dropped later,
  // during the merge, so a stray name doesn't make the whole file unreadable.
  bundle.contacts = AddressBook::from_json(*parsed).value();
  bundle.own_names = {" mine ", "bad\x01", "\t", "mine", "other"};
  // Names are trimmed, and those with a control character or nothing left are dropped. Order and
  // repeats are kept, so ` mine ` and `mine` both come out as `mine`.
  EXPECT_EQ(core::backup::usable_own_names(bundle), (std::vector<std::string>{"mine", "mine", "other"}));
  // Names this app kept before format characters and long names were
  // refused are read back as they were kept.
  Bundle earlier;
  // U+202E is a format character and not a control character, so the filter that drops `bad\x01`
  // lets it pass, and a length of 300 is no obstacle either.
  earlier.own_names = {"\u202E" "ecila", std::string(300, 'n')};
  EXPECT_EQ(core::backup::usable_own_names(earlier), earlier.own_names);

  AddressBook book;
  History history;
  const std::vector<std::string> own = {"other"};
  const Merged merged = core::backup::merge(bundle, book, history, own);
  EXPECT_EQ(merged.contacts_added, 1u);
  EXPECT_EQ(merged.names_added, 2u);  // "mine" twice
  ASSERT_EQ(book.contacts().size(), 1u);
  // The map key and the contact's own name field are both trimmed. Were only one of them cleaned,
  // lookups by name and the stored record would disagree.
  EXPECT_EQ(book.contacts().begin()->first, "carol");
  EXPECT_EQ(book.get("carol")->name, "carol");
  EXPECT_TRUE(book.blocked().empty());
  EXPECT_TRUE(book.allowed().empty());
  EXPECT_TRUE(book.followed().empty());
}

// ---- a single key ----------------------------------------------------------

TEST(BackupKey, WrapsAndUnwrapsAKey) {
  const auto raw = util::random_array<32>();
  const Key key{std::span<const std::uint8_t, 32>(raw)};
  // A wrapped key is an ordinary backup file, so `open` reads it too and a wrong passphrase gives
  // the same error as for a full backup.
  const Bytes file = core::backup::wrap_key(key, kPassphrase).value();

  const auto unwrapped = core::backup::unwrap_key(file, kPassphrase);
  ASSERT_TRUE(unwrapped.has_value()) << unwrapped.error().display();
  EXPECT_TRUE(util::constant_time_equal(unwrapped->view(), raw));
  EXPECT_EQ(core::backup::unwrap_key(file, "another passphrase"),
            tl::unexpected(BackupError::wrong_passphrase()));

  // The bundle inside holds the key's Base64 as its only name and nothing else.
  const Bundle bundle = core::backup::open(file, kPassphrase).value();
  EXPECT_EQ(bundle.exported_at_ms, 0u);
  EXPECT_EQ(bundle.own_names, std::vector<std::string>{util::base64_encode(raw)});
  EXPECT_EQ(util::json::dump_compact(bundle.to_json()),
            R"({"exported_at_ms":0,"own_names":[")" + util::base64_encode(raw) +
                R"("],"contacts":{"contacts":{},"blocked":[],"allowed":{},"followed":[]},"history":{"conversations":{}}})");
}

TEST(BackupKey, UnwrapRefusesFilesWithoutAUsableKey) {
  const Crafted crafted;
  struct Case {
    const char* what;
    std::string plaintext;
    std::string detail;
  };
  // The three details follow the steps of unwrapping: a first name must exist, it must be Base64,
  // and it must decode to 32 bytes. `alice` has 5 characters, which padded Base64 can't have,
  // while `abcd` decodes cleanly to 3 bytes.
  const std::vector<Case> cases = {
      {"no names", R"({"exported_at_ms":1,"own_names":[]})", "no key inside"},
      {"a BitName", R"({"exported_at_ms":1,"own_names":["alice"]})", "the key is damaged"},
      {"Base64 of 3 bytes", R"({"exported_at_ms":1,"own_names":["abcd"]})", "the key is the wrong size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto key = core::backup::unwrap_key(crafted.seal(c.plaintext), kPassphrase);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), BackupError::damaged(c.detail));
  }
}

TEST(BackupError, KindsAndTexts) {
  EXPECT_EQ(BackupError::not_a_backup().display(), "that file is not a Vorn backup");
  EXPECT_EQ(BackupError::newer_version(7).display(), "this backup was made by a newer version of Vorn (format 7)");
  EXPECT_EQ(BackupError::damaged("x").display(), "the backup is damaged: x");
  // An `invalid` error shows its text bare, with no prefix, so whoever creates one must supply a
  // full sentence for the user.
  EXPECT_EQ(BackupError::invalid("Say more.").display(), "Say more.");
  // Three different errors share `damaged_file`. Callers that need to tell a newer format from
  // real damage have to look at the error or its text, not at the kind.
  EXPECT_EQ(core::backup::command_kind(BackupError::not_a_backup()), "damaged_file");
  EXPECT_EQ(core::backup::command_kind(BackupError::newer_version(2)), "damaged_file");
  EXPECT_EQ(core::backup::command_kind(BackupError::damaged("x")), "damaged_file");
  EXPECT_EQ(core::backup::command_kind(BackupError::invalid("x")), "invalid_input");
  EXPECT_EQ(core::backup::command_kind(BackupError::wrong_passphrase()), "wrong_passphrase");
}

TEST(MergedJson, KeepsTheReplyOrder) {
  const Merged merged{.contacts_added = 1, .contacts_kept = 2, .names_added = 3, .conversations = 4,
                      .messages_added = 5};
  // The fields come out in the order written and not sorted: `names_added` stands before
  // `conversations`, which alphabetical order would reverse.
  EXPECT_EQ(util::json::dump_compact(merged.to_json()),
            R"({"contacts_added":1,"contacts_kept":2,"names_added":3,"conversations":4,"messages_added":5})");
}

}  // namespace
