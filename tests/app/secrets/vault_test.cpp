/*
 * Checks the vault, which encrypts values as JSON into files under one key, usually kept in the
 * keychain. The first tests cover getting that key: a new one is drawn only if the keychain
 * reports that no item exists, since replacing an unusable item would make existing files
 * unreadable. The others follow a value through save and load and damage the file at each layer,
 * from the envelope text over the Base64 to the decrypted content. A failed load also makes later
 * saves to that path refuse, a state that copies of a vault share. Keys from the helper are fixed,
 * so that two vaults can be given the same key or different ones.
 */
#include "app/secrets/vault.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "app/secrets/keychain.hpp"
#include "tests/app/temp_files.hpp"
#include "util/codecs.hpp"
#include "util/log.hpp"

namespace fs = std::filesystem;
using namespace vorn::app::vault;
using vorn::app::secrets::ItemId;
using vorn::app::secrets::KeychainError;
using vorn::app::secrets::MemoryKeychain;
using vorn::app::testing::LogCapture;
using vorn::app::testing::read_whole;
using vorn::app::testing::TempDir;
using vorn::app::testing::write_file;
using vorn::util::json::Json;
using vorn::util::json::OrderedJson;

namespace {

constexpr const char* VAULT_SERVICE = "org.vorn.Vorn.test";
// Written out as a literal, so the tests notice if the vault starts to look under another name,
// where it would not find the keys already stored.
const ItemId KEY_ITEM{VAULT_SERVICE, "vault-key-v1"};

// Equal fills give equal keys: key_of(1) in two places opens the same files, and key_of(2) stands
// for a wrong key.
VaultKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return VaultKey(std::span<const std::uint8_t, 32>(bytes));
}

// A stored value with its own JSON form, like the address book.
struct Note {
  std::string text;
  std::uint64_t count = 0;

  // Fields are read in order and the first one that fails ends the reading, so its error is the
  // one that load reports.
  static tl::expected<Note, vorn::util::json::JsonError> from_json(const Json& value) {
    vorn::util::json::ObjectReader reader(value, "struct Note");
    auto text = reader.required<std::string>("text");
    if (!text) return tl::unexpected(text.error());
    auto count = reader.required<std::uint64_t>("count");
    if (!count) return tl::unexpected(count.error());
    return Note{*text, *count};
  }
  OrderedJson to_json() const {
    // The ordered object keeps text before count, which gives the exact plaintext that the
    // envelope test measures.
    OrderedJson j = OrderedJson::object();
    j["text"] = text;
    j["count"] = count;
    return j;
  }
  bool operator==(const Note&) const = default;
};

}  // namespace

// ---- the key in the keychain -------------------------------------------------------------

TEST(VaultOpen, DrawsAKeyOnlyWhenNoItemExists) {
  auto keychain = std::make_shared<MemoryKeychain>();
  const Vault first = Vault::open(keychain, VAULT_SERVICE);
  ASSERT_TRUE(first.has_key());
  EXPECT_TRUE(first.keychain_backed());
  const auto stored = keychain->peek(KEY_ITEM);
  ASSERT_TRUE(stored);
  // 32 bytes take 11 groups of three, the last one padded, and each group becomes four characters:
  // 11 × 4 = 44.
  EXPECT_EQ(stored->size(), 44u);
  auto decoded = vorn::util::base64_decode(*stored);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), first.key()->data()));

  const Vault second = Vault::open(keychain, VAULT_SERVICE);
  ASSERT_TRUE(second.has_key());
  const auto first_key = first.key();
  const auto second_key = second.key();
  EXPECT_TRUE(std::equal(first_key->view().begin(), first_key->view().end(), second_key->data()));
  // One change for two opens: the first stored its new key, the second only read it.
  EXPECT_EQ(keychain->changes(), 1u);
}

TEST(VaultOpen, AcceptsAStoredKeyWithWhiteSpaceAround) {
  auto keychain = std::make_shared<MemoryKeychain>();
  const auto key = key_of(7);
  // Written by hand with a space before and a line feed after, which must be trimmed before the
  // Base64 is decoded.
  ASSERT_TRUE(keychain->write(KEY_ITEM, " " + vorn::util::base64_encode(key.view()) + "\n"));
  const Vault vault = Vault::open(keychain, VAULT_SERVICE);
  ASSERT_TRUE(vault.has_key());
  EXPECT_TRUE(std::equal(key.view().begin(), key.view().end(), vault.key()->data()));
}

// A present but unusable, locked or unreadable item keeps the vault disabled
// and is never replaced by a new key.
TEST(VaultOpen, NeverReplacesAnItemItCannotUse) {
  // Describes the keychain as open will find it, and a piece of text that the log must then
  // contain.
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    bool locked;
    std::optional<KeychainError> failure;
    const char* logged;
  };
  // One byte short. Its Base64 is 44 characters long, just like that of a good key, so the fault
  // shows only after decoding.
  std::array<std::uint8_t, 31> short_key{};
  short_key.fill(9);
  // The last two cases have no item, yet the keychain answers with an error. That is not the same
  // as reporting that nothing is there, so no key may be drawn: an item could exist that cannot be
  // seen right now.
  const std::vector<Case> cases = {
      {"31 bytes", vorn::util::base64_encode(short_key), false, std::nullopt,
       "Attribute vault key is invalid: not 32 bytes"},
      {"not base64", std::string("secret-looking-text!"), false, std::nullopt, "Attribute vault key is invalid"},
      {"locked", vorn::util::base64_encode(key_of(1).view()), true, std::nullopt,
       "Couldn't access platform secure storage: the keychain is locked"},
      {"keychain failing", vorn::util::base64_encode(key_of(1).view()), false,
       KeychainError::store_failure("disk on fire"), "Platform secure storage failure: disk on fire"},
      {"keychain failing, no item", std::nullopt, false, KeychainError::no_access("denied"),
       "Couldn't access platform secure storage: denied"},
      {"locked, no item", std::nullopt, true, std::nullopt, "the keychain is locked"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto keychain = std::make_shared<MemoryKeychain>();
    // Stored before the keychain is locked or made to fail, as it would refuse the write
    // afterwards.
    if (c.stored) {
      ASSERT_TRUE(keychain->write(KEY_ITEM, *c.stored));
    }
    // Counted after the setup, so that any difference later comes from opening the vault.
    const auto changes = keychain->changes();
    keychain->set_locked(c.locked);
    keychain->fail_with(c.failure);

    const Vault vault = Vault::open(keychain, VAULT_SERVICE);
    EXPECT_FALSE(vault.has_key()) << c.name;
    // The vault still counts as backed by the keychain although it got no key from it.
    EXPECT_TRUE(vault.keychain_backed()) << c.name;
    EXPECT_EQ(keychain->changes(), changes) << c.name;
    EXPECT_EQ(keychain->peek(KEY_ITEM), c.stored) << c.name;
    const std::string logged = log.text();
    EXPECT_NE(logged.find("vault disabled"), std::string::npos) << c.name << logged;
    EXPECT_NE(logged.find(c.logged), std::string::npos) << c.name << logged;
    if (c.stored) {
      // What is stored may be a real key, so neither the whole text nor its first eight characters
      // may be logged, not even when the text is rejected.
      EXPECT_EQ(logged.find(*c.stored), std::string::npos) << c.name;
      EXPECT_EQ(logged.find(c.stored->substr(0, 8)), std::string::npos) << c.name;
    }
  }
}

TEST(VaultOpen, KeyNeverReachesTheLog) {
  LogCapture log;
  auto keychain = std::make_shared<MemoryKeychain>();
  const Vault vault = Vault::open(keychain, VAULT_SERVICE);
  TempDir dir;
  ASSERT_TRUE(vault.save(dir.path() / "x.vault", Note{"hi", 1}));
  // An object without the envelope's fields. The load fails and the save after it is refused,
  // which takes the vault through its failure paths while the log is being captured.
  write_file(dir.path() / "y.vault", "{}");
  EXPECT_FALSE(vault.load<Note>(dir.path() / "y.vault"));
  EXPECT_FALSE(vault.save(dir.path() / "y.vault", Note{"hi", 2}));

  const std::string stored = *keychain->peek(KEY_ITEM);
  const std::string hex = vorn::util::hex_encode(vault.key()->view());
  const std::string logged = log.text();
  // With an empty log the searches below would pass without proving anything.
  EXPECT_FALSE(logged.empty());
  // The start of the key is searched for in Base64 here and in hex below, so a shortened key in
  // either form would be found as well.
  EXPECT_EQ(logged.find(stored.substr(0, 12)), std::string::npos);
  EXPECT_EQ(logged.find(hex.substr(0, 12)), std::string::npos);
}

TEST(VaultKeychainCopy, DropAndRestore) {
  auto keychain = std::make_shared<MemoryKeychain>();
  EXPECT_TRUE(Vault::drop_keychain_copy(keychain, VAULT_SERVICE));  // nothing there: still success
  const auto key = key_of(3);
  // Writes the item in the same Base64 form that open stores and reads.
  ASSERT_TRUE(Vault::restore_keychain_copy(keychain, key, VAULT_SERVICE));
  EXPECT_EQ(keychain->peek(KEY_ITEM), vorn::util::base64_encode(key.view()));
  ASSERT_TRUE(Vault::drop_keychain_copy(keychain, VAULT_SERVICE));
  EXPECT_FALSE(keychain->peek(KEY_ITEM));

  keychain->fail_with(KeychainError::no_access("denied"));
  auto failed = Vault::restore_keychain_copy(keychain, key, VAULT_SERVICE);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Couldn't access platform secure storage: denied");
  // A missing item counts as dropped, but a keychain that fails does not: a copy of the key may
  // still be there.
  EXPECT_FALSE(Vault::drop_keychain_copy(keychain, VAULT_SERVICE));
}

// ---- vault files ---------------------------------------------------------------------------

TEST(VaultFile, WrittenAndReadBack) {
  TempDir dir;
  const Vault vault = Vault::from_key(key_of(1));
  EXPECT_FALSE(vault.keychain_backed());
  // The data folder does not exist yet; the first save has to create it.
  const auto path = dir.path() / "data" / "contacts.vault";

  const Note note{"ünïcode \"and\" more", 42};
  ASSERT_TRUE(vault.save(path, note));
  // The temporary name replaces the extension, so contacts.vault goes through contacts.tmp, which
  // must be gone after a success.
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "contacts.tmp"));
  auto back = vault.load<Note>(path);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, note);

  std::array<std::uint8_t, 32> chat_key{};
  // Gives 0, 8, 16 and so on up to 248. All the bytes differ, so a shifted or reordered key would
  // not compare equal.
  for (std::size_t i = 0; i < chat_key.size(); ++i) chat_key[i] = static_cast<std::uint8_t>(i * 8);
  const auto key_path = dir.path() / "data" / "chat-key.vault";
  ASSERT_TRUE(vault.save(key_path, chat_key));
  auto key_back = vault.load<std::array<std::uint8_t, 32>>(key_path);
  ASSERT_TRUE(key_back);
  // load returns an optional inside a result: the first star takes the result's value, the second
  // the stored value. An empty optional means that nothing is stored.
  EXPECT_EQ(**key_back, chat_key);
}

// Texts of every length modulo three (each padding of the Base64), from
// empty to one of a few hundred kilobytes, read back as written.
TEST(VaultFile, EveryLengthReadsBack) {
  TempDir dir;
  const Vault vault = Vault::from_key(key_of(1));
  const auto path = dir.path() / "chat.vault";
  for (const std::size_t length : {0, 1, 2, 3, 100, 101, 102, 300000, 300001, 300002}) {
    // The same file is written in each round. The count holds the length, so a file left over from
    // the round before would not match.
    const Note note{std::string(length, 'x'), length};
    ASSERT_TRUE(vault.save(path, note));
    auto back = vault.load<Note>(path);
    ASSERT_TRUE(back) << length << ": " << back.error().display();
    EXPECT_EQ(*back, note) << length;
  }
}

TEST(VaultFile, EnvelopeIsCompactWithFreshNonces) {
  TempDir dir;
  const Vault vault = Vault::from_key(key_of(1));
  const auto a = dir.path() / "a.vault";
  const auto b = dir.path() / "b.vault";
  const Note note{"same", 1};
  ASSERT_TRUE(vault.save(a, note));
  ASSERT_TRUE(vault.save(b, note));
  const std::string text = read_whole(a);
  // The same value under the same key must give different files, because each save draws a new
  // nonce.
  EXPECT_NE(text, read_whole(b));
  EXPECT_EQ(text.rfind(R"({"v":1,"nonce":")", 0), 0u) << text;
  // No space or line feed anywhere, not even at the end of the file.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);

  auto parsed = vorn::util::json::parse_strict(text);
  ASSERT_TRUE(parsed);
  auto envelope = Envelope::from_json(*parsed);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(vorn::util::base64_decode(envelope->nonce)->size(), 24u);
  const std::string plaintext = R"({"text":"same","count":1})";
  // The plaintext is 25 bytes long and encryption adds 16, so 41 bytes are expected. A change in
  // how the value is written as JSON would show up here.
  EXPECT_EQ(vorn::util::base64_decode(envelope->ciphertext)->size(), plaintext.size() + 16);
  EXPECT_EQ(**vault.load<Note>(a), note);
  EXPECT_EQ(**vault.load<Note>(b), note);
}

TEST(VaultFile, MissingFileIsNothingStored) {
  TempDir dir;
  auto loaded = Vault::from_key(key_of(1)).load<Note>(dir.path() / "absent.vault");
  // A missing file is a success without a value, not an error, so a first start can go on and
  // save.
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

TEST(VaultFile, KeylessVaultNeitherReadsNorWrites) {
  TempDir dir;
  const auto path = dir.path() / "chat.vault";
  ASSERT_TRUE(Vault::from_key(key_of(1)).save(path, Note{"kept", 1}));
  const std::string before = read_whole(path);

  const Vault keyless = Vault::keyless();
  // Having no key and not belonging to a keychain are separate things: a vault made by from_key
  // has a key but is not backed by one.
  EXPECT_TRUE(keyless.keychain_backed());
  auto loaded = keyless.load<Note>(path);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  // The save reports success but writes nothing, so callers need no special path without a key.
  // The comparison below shows that the existing file is left alone.
  EXPECT_TRUE(keyless.save(path, Note{"replaced", 2}));
  EXPECT_EQ(read_whole(path), before);

  // Not even an unreadable path is read.
  EXPECT_TRUE(keyless.load<Note>(dir.path()));
  EXPECT_FALSE(Vault::from_key(key_of(1)).without_key().has_key());
}

TEST(VaultFile, RefusedWhenTamperedWithOrUnderAnotherKey) {
  TempDir dir;
  const auto path = dir.path() / "chat.vault";
  const Vault vault = Vault::from_key(key_of(1));
  ASSERT_TRUE(vault.save(path, Note{"secret", 1}));
  // A wrong key and altered data give the same message, since decryption fails in the same way for
  // both.
  const std::string expected = "the encrypted file " + path.string() + " could not be decrypted (wrong keychain entry?)";

  auto other = Vault::from_key(key_of(2)).load<Note>(path);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, VaultError::Kind::Undecryptable);
  EXPECT_EQ(other.error().display(), expected);

  auto envelope = *Envelope::from_json(*vorn::util::json::parse_strict(read_whole(path)));
  auto bytes = *vorn::util::base64_decode(envelope.ciphertext);
  // One bit is flipped in the decoded bytes, which are then encoded again. The envelope stays well
  // formed, so only the decryption can notice the change, here with the right key.
  bytes[3] ^= 0x01;
  envelope.ciphertext = vorn::util::base64_encode(bytes);
  write_file(path, vorn::util::json::dump_compact(envelope.to_json()));
  auto tampered = vault.load<Note>(path);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().display(), expected);
}

TEST(VaultFile, DamagedFiles) {
  TempDir dir;
  const Vault vault = Vault::from_key(key_of(1));
  const auto good_path = dir.path() / "good.vault";
  ASSERT_TRUE(vault.save(good_path, Note{"x", 1}));
  const auto good = *Envelope::from_json(*vorn::util::json::parse_strict(read_whole(good_path)));
  // Valid Base64 that decodes to one byte less than the 24 a nonce needs, so it gets past the
  // decoder and fails on its length.
  const std::string nonce23 = vorn::util::base64_encode(vorn::util::Bytes(23, 0));

  struct Case {
    const char* name;
    std::string text;
    std::string detail;  // empty: only "is damaged" is checked (the JSON reader's own words)
  };
  // The version is passed as text and placed without quotes, so that forms such as 01 or 256 can
  // be written. Nothing is escaped, which lets a raw line feed through too.
  auto envelope = [](const std::string& v, const std::string& nonce, const std::string& ciphertext) {
    return R"({"v":)" + v + R"(,"nonce":")" + nonce + R"(","ciphertext":")" + ciphertext + R"("})";
  };
  // Symbols are reported by character code and offset: "!" is 33, "=" is 61 and "B" is 66. "AB=="
  // stands for one byte, so the last four of its 12 bits must be zero, but B sets the lowest. The
  // cut at 70 characters comes six characters into the ciphertext, as 64 precede it, and leaves
  // its string open. Version 2 is a valid number of an unknown format, while 256 does not even fit
  // the field.
  const std::vector<Case> cases = {
      {"empty file", "", ""},
      {"not JSON", "vault", ""},
      {"trailing text", read_whole(good_path) + "x", ""},
      {"version 2", envelope("2", good.nonce, good.ciphertext), "unsupported format"},
      {"version with a leading zero", envelope("01", good.nonce, good.ciphertext), ""},
      {"cut in the ciphertext", envelope("1", good.nonce, good.ciphertext).substr(0, 70), ""},
      {"control character in the ciphertext", envelope("1", good.nonce, "AA\nA"), ""},
      {"23-byte nonce", envelope("1", nonce23, good.ciphertext), "unsupported format"},
      {"version out of range", envelope("256", good.nonce, good.ciphertext),
       "invalid value: integer `256`, expected u8"},
      {"missing nonce", R"({"v":1,"ciphertext":")" + good.ciphertext + R"("})", "missing field `nonce`"},
      {"duplicate key", R"({"v":1,"v":1,"nonce":")" + good.nonce + R"(","ciphertext":")" + good.ciphertext + R"("})", ""},
      {"not an envelope", "5", "invalid type: integer `5`, expected struct Envelope"},
      {"short array", R"([1,"a"])", "invalid length 2, expected struct Envelope with 3 elements"},
      {"bad symbol", envelope("1", "!" + good.nonce.substr(1), good.ciphertext), "Invalid symbol 33, offset 0."},
      {"padding inside", envelope("1", "AA==AAAA", good.ciphertext), "Invalid symbol 61, offset 2."},
      {"bad length", envelope("1", good.nonce, "AAAAA"), "Invalid input length: 5"},
      {"missing padding", envelope("1", good.nonce, "AAA"), "Invalid padding"},
      {"extra padding", envelope("1", good.nonce, "AAA=="), "Invalid padding"},
      {"trailing bits", envelope("1", good.nonce, "AB=="), "Invalid last symbol 66, offset 1."},
  };
  for (const auto& c : cases) {
    // The same path is used for every case. An earlier failure blocks saves to it but not loads,
    // so each text is read afresh.
    const auto path = dir.path() / "damaged.vault";
    write_file(path, c.text);
    auto loaded = vault.load<Note>(path);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().kind, VaultError::Kind::Damaged) << c.name << ": " << loaded.error().display();
    const std::string prefix = "the encrypted file " + path.string() + " is damaged: ";
    EXPECT_EQ(loaded.error().display().rfind(prefix, 0), 0u) << c.name;
    if (!c.detail.empty()) {
      EXPECT_EQ(loaded.error().detail, c.detail) << c.name;
    }
    // A load that fails must leave the damaged file as it was, so that it can still be examined or
    // recovered.
    EXPECT_EQ(read_whole(path), c.text) << c.name;
  }
}

TEST(VaultFile, OtherFormsOfTheEnvelopeRead) {
  TempDir dir;
  const Vault vault = Vault::from_key(key_of(1));
  const auto path = dir.path() / "v.vault";
  ASSERT_TRUE(vault.save(path, Note{"x", 1}));
  const auto good = *Envelope::from_json(*vorn::util::json::parse_strict(read_whole(path)));
  const std::vector<std::string> forms = {
      R"({"ciphertext":")" + good.ciphertext + R"(","extra":[1,2],"nonce":")" + good.nonce + R"(","v":1})",
      R"([1,")" + good.nonce + R"(",")" + good.ciphertext + R"("])",
      " \n" + read_whole(path) + "\n\t ",
      read_whole(path) + "\n",
      // an escape in a string: the same symbols
      R"({"v":1,"nonce":"\u00)" + fmt::format("{:02x}", static_cast<int>(good.nonce[0])) + good.nonce.substr(1) + R"(","ciphertext":")" +
          good.ciphertext + R"("})",
  };
  for (const auto& form : forms) {
    write_file(path, form);
    auto loaded = vault.load<Note>(path);
    ASSERT_TRUE(loaded) << form << ": " << loaded.error().display();
    EXPECT_EQ(**loaded, (Note{"x", 1}));
  }
}

TEST(VaultFile, PlaintextOfTheWrongShapeIsDamaged) {
  TempDir dir;
  const Vault vault = Vault::from_key(key_of(1));
  const auto path = dir.path() / "chat-key.vault";
  // Encrypted properly but one element short. Decryption succeeds, so the fault lies in the
  // content and is reported as damage, not as a wrong key.
  ASSERT_TRUE(vault.save(path, std::vector<std::uint8_t>(31, 1)));
  auto loaded = vault.load<std::array<std::uint8_t, 32>>(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, VaultError::Kind::Damaged);
  EXPECT_EQ(loaded.error().detail, "invalid length 31, expected an array of length 32");

  // The count is missing as well, but text is read first, so its wrong type is what gets reported.
  ASSERT_TRUE(vault.save(dir.path() / "n.vault", OrderedJson{{"text", 5}}));
  auto note = vault.load<Note>(dir.path() / "n.vault");
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().display(), "the encrypted file " + (dir.path() / "n.vault").string() +
                                        " is damaged: invalid type: integer `5`, expected a string");
}

// A file that could not be read is never overwritten by a later save.
TEST(VaultFile, SavesToAnUnreadableFileAreRefused) {
  TempDir dir;
  const auto path = dir.path() / "contacts.vault";
  ASSERT_TRUE(Vault::from_key(key_of(1)).save(path, Note{"precious", 1}));
  const std::string before = read_whole(path);

  const Vault vault = Vault::from_key(key_of(2));  // as after a new key was drawn
  // Copied before the load fails. It must refuse as well, so the record of failed files is shared
  // between copies and not duplicated with them.
  const Vault copy = vault;
  auto loaded = vault.load<Note>(path);
  ASSERT_FALSE(loaded);

  for (const Vault* v : {&vault, &copy}) {
    auto saved = v->save(path, Note{"empty book", 0});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, VaultError::Kind::Refused);
    // The refusal repeats the load error, so the user learns why the changes are not kept.
    EXPECT_EQ(saved.error().display(), "changes are not saved to " + path.string() + ": " + loaded.error().display());
  }
  // The refusal applies to the one path that failed; other files of the same vault can still be
  // written.
  EXPECT_TRUE(vault.save(dir.path() / "other.vault", Note{"fine", 0}));
  EXPECT_EQ(read_whole(path), before);

  // A vault of its own knows nothing of that failure.
  EXPECT_TRUE(Vault::from_key(key_of(1)).save(dir.path() / "contacts.vault", Note{"precious", 2}));

  // Once the file reads, saves go through again.
  EXPECT_FALSE(vault.load<Note>(path));
  // With the file gone, the next load finds nothing stored and succeeds, which lifts the refusal.
  // The load has to come between the removal and the save.
  fs::remove(path);
  ASSERT_TRUE(vault.load<Note>(path));
  EXPECT_TRUE(vault.save(path, Note{"new", 0}));
}

TEST(VaultFile, FailedWriteIsAnIoErrorAndKeepsTheOldFile) {
  TempDir dir;
  const Vault vault = Vault::from_key(key_of(1));
  const auto path = dir.path() / "chat.vault";
  ASSERT_TRUE(vault.save(path, Note{"old", 1}));
  const std::string before = read_whole(path);
  // The folder is not empty, so it cannot be cleared away by a plain remove either, and the write
  // fails before the real file is touched.
  fs::create_directories(dir.path() / "chat.tmp" / "blocker");  // the temporary file cannot be made

  auto saved = vault.save(path, Note{"new", 2});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, VaultError::Kind::Io);
  EXPECT_EQ(saved.error().display().rfind("cannot write " + path.string() + ": ", 0), 0u)
      << saved.error().display();
  EXPECT_EQ(read_whole(path), before);
}

TEST(VaultFile, UnreadableFileIsAnIoError) {
  TempDir dir;
  const auto path = dir.path() / "chat.vault";
  // A folder in the file's place exists but cannot be read as a file. That must be an error and
  // not pass for "nothing stored", which would let a later save go ahead.
  fs::create_directory(path);
  auto loaded = Vault::from_key(key_of(1)).load<Note>(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, VaultError::Kind::Io);
  EXPECT_EQ(loaded.error().display().rfind("cannot read " + path.string() + ": ", 0), 0u);
}

TEST(VaultStorage, WrittenAsText) {
  EXPECT_EQ(Json(VaultStorage::Encrypted).dump(), R"("encrypted")");
  EXPECT_EQ(Json(VaultStorage::SessionOnly).dump(), R"("session_only")");
  EXPECT_EQ(OrderedJson(VaultStorage::Loading).dump(), R"("loading")");
  // The second argument decides first: while it is false the answer is Loading, even for a vault
  // with a key. Once it is true, having a key gives Encrypted and having none gives SessionOnly.
  EXPECT_EQ(storage_of(Vault::from_key(key_of(1)), false), VaultStorage::Loading);
  EXPECT_EQ(storage_of(Vault::from_key(key_of(1)), true), VaultStorage::Encrypted);
  EXPECT_EQ(storage_of(Vault::keyless(), true), VaultStorage::SessionOnly);
}
