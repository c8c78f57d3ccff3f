/*
 * Checks the passphrase lock, which moves the vault key out of the keychain and into a file sealed
 * under a passphrase. The tests on the bare lock file set, open, replace and remove it in a
 * temporary folder and damage it in several ways. The engage and disengage tests add a keychain
 * and check the order of the two changes: the new home of the key has to be written before the old
 * one goes, so that a crash in between never loses it. A keychain wrapper makes that visible by
 * running a hook just before the stored item changes. The last tests cover the idle time-out
 * arithmetic and the status text.
 */
#include "app/secrets/lock.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/secrets/keychain.hpp"
#include "app/secrets/node_secret.hpp"
#include "app/secrets/vault.hpp"
#include "tests/app/temp_files.hpp"
#include "util/codecs.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn;
using app::CommandError;
using app::ErrorKind;
using app::lock::KeychainCopy;
using app::lock::LockState;
using app::lock::LockStatus;
using app::testing::TempDir;
using app::testing::write_file;
using app::vault::VaultKey;

constexpr std::string_view kPassphrase = "a long enough passphrase";
constexpr std::string_view kService = "org.vorn.Vorn.test";

// Fresh random bytes on each call, so a key that comes back equal must have made the trip through
// the lock file; two calls in one test stand for two different keys.
VaultKey random_key() {
  const auto bytes = util::random_array<32>();
  return VaultKey(std::span<const std::uint8_t, 32>(bytes));
}

bool same(const VaultKey& a, const VaultKey& b) { return util::constant_time_equal(a.view(), b.view()); }

// Reads at most 1 MiB (1 << 20 bytes). value() throws if the read failed, which ends the calling
// test as a failure.
std::string read_all(const fs::path& path) { return util::read_file(path, 1 << 20).value(); }

// The assertion returns from this helper alone, not from the calling test. It has to come first,
// because error() may not be used on a result that succeeded.
void expect_error(const tl::expected<void, CommandError>& result, ErrorKind kind, std::string_view message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, kind);
  EXPECT_EQ(result.error().message, message);
}

// The same checks for results that carry a value, such as the key from open or disengage; the
// value itself is not printed when the call succeeds unexpectedly.
template <class T>
void expect_error(const tl::expected<T, CommandError>& result, ErrorKind kind, std::string_view message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, kind);
  EXPECT_EQ(result.error().message, message);
}

// A keychain that lets a test look at the disk at the very moment the vault
// key's item is changed: had the process died right then, this is what the
// next start would find.
class WatchedKeychain final : public app::secrets::Keychain {
 public:
  // Reading changes nothing on either side, so it does not run the hook.
  tl::expected<std::string, app::secrets::KeychainError> read(const app::secrets::ItemId& id) override {
    return store.read(id);
  }
  tl::expected<void, app::secrets::KeychainError> write(const app::secrets::ItemId& id,
                                                        std::string_view value) override {
    // The hook runs before the store is touched, so it sees the old item still in place, and it
    // runs even when the store then refuses the change. The test for an empty function is needed
    // because calling one throws.
    if (before_change) before_change();
    return store.write(id, value);
  }
  tl::expected<void, app::secrets::KeychainError> remove(const app::secrets::ItemId& id) override {
    if (before_change) before_change();
    return store.remove(id);
  }

  // Looks at the item without going through read(), so it still answers while the store is locked
  // or set to fail. Empty means there is no item.
  std::optional<std::string> item() const {
    return store.peek({std::string(kService), std::string(app::secrets::VAULT_KEY_ACCOUNT)});
  }

  // Public so that a test can lock it, make it fail or change it directly; changes made here do
  // not run the hook.
  app::secrets::MemoryKeychain store;
  // Unset at first. Tests set it after the fixture is built, so the write that stores the first
  // key is not observed.
  std::function<void()> before_change;
};

// The state before a lock is set: an empty data folder, and a vault key that is both in the
// keychain and at hand for comparison.
struct Fixture {
  TempDir dir;
  std::shared_ptr<WatchedKeychain> keychain = std::make_shared<WatchedKeychain>();
  VaultKey key;

  Fixture() {
    // The vault key as the keychain start-up makes it.
    const auto vault = app::vault::Vault::open(keychain, std::string(kService));
    // The keychain starts empty, so open draws a key and stores it. value() throws if there is
    // none, which stops the test before it compares anything with a blank key.
    key = vault.key().value();
  }
  KeychainCopy copy() const { return {keychain, std::string(kService)}; }
  // The Base64 form is also the form of the stored item, so this can be compared with item()
  // directly.
  std::string key_text() const { return util::base64_encode(key.view()); }
};

// ---- the lock file ---------------------------------------------------------

TEST(LockFile, SetsOpensAndRemoves) {
  TempDir dir;
  const VaultKey key = random_key();
  EXPECT_FALSE(app::lock::is_set(dir.path()));

  ASSERT_TRUE(app::lock::set(dir.path(), key, kPassphrase).has_value());
  EXPECT_TRUE(app::lock::is_set(dir.path()));
  EXPECT_TRUE(fs::exists(dir.path() / "vault-lock.vorn"));
  // The lock is written under a temporary name first; after a success that name must be gone.
  EXPECT_FALSE(fs::exists(dir.path() / "vault-lock.tmp"));
  // Masking with perms::all leaves the nine access bits, which must be exactly 0600: the owner
  // reads and writes, group and others get nothing.
  EXPECT_EQ(fs::status(dir.path() / "vault-lock.vorn").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const auto opened = app::lock::open(dir.path(), kPassphrase);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_TRUE(same(*opened, key));

  ASSERT_TRUE(app::lock::remove(dir.path()).has_value());
  EXPECT_FALSE(app::lock::is_set(dir.path()));
  EXPECT_TRUE(app::lock::remove(dir.path()).has_value());  // nothing to remove is fine
  expect_error(app::lock::open(dir.path(), kPassphrase), ErrorKind::not_found, "There is no lock on this Vorn.");
}

TEST(LockFile, CountsPassphraseCharactersNotBytes) {
  const std::string too_short =
      "Use at least 12 characters. This is the only thing standing between someone at your machine and every "
      "conversation in it.";
  // Eleven characters of four bytes each make 44 bytes. A byte count would accept them, so this
  // case tells the two ways of counting apart; one more character, 48 bytes, is enough.
  std::string four_byte_11, four_byte_12;
  for (int i = 0; i < 11; ++i) four_byte_11 += "\xF0\x9F\x94\x91";  // U+1F511
  four_byte_12 = four_byte_11 + "\xF0\x9F\x94\x92";
  struct Case {
    std::string passphrase;
    std::optional<std::pair<ErrorKind, std::string>> error;
  };
  // "elevenchars" has 11 characters and "twelve chars" has 12 with its space, so they sit on both
  // sides of the limit. Twelve spaces are long enough but blank, and get the message about a
  // missing passphrase instead of the one about length.
  const std::vector<Case> cases = {
      {"elevenchars", std::pair{ErrorKind::invalid_input, too_short}},
      {"twelve chars", std::nullopt},
      {four_byte_11, std::pair{ErrorKind::invalid_input, too_short}},
      {four_byte_12, std::nullopt},
      {std::string(12, ' '),
       std::pair{ErrorKind::invalid_input, "Choose a passphrase. Without one there is nothing protecting the file."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.passphrase);
    // A new folder for each case, so that a lock set by an earlier case cannot make a later one
    // look set.
    TempDir dir;
    const auto result = app::lock::set(dir.path(), random_key(), c.passphrase);
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << result.error().message;
      EXPECT_TRUE(app::lock::open(dir.path(), c.passphrase).has_value());
    } else {
      expect_error(result, c.error->first, c.error->second);
      // A refused passphrase must not leave a lock file behind, or the next start would ask for a
      // passphrase that was never accepted.
      EXPECT_FALSE(app::lock::is_set(dir.path()));
    }
  }
}

TEST(LockFile, OpenTellsEachFaultApart) {
  TempDir dir;
  ASSERT_TRUE(app::lock::set(dir.path(), random_key(), kPassphrase).has_value());
  const fs::path file = dir.path() / "vault-lock.vorn";
  // The intact bytes are kept so that each damaged version below is made from a good file, not
  // from the previous damage.
  const std::string sealed = read_all(file);

  expect_error(app::lock::open(dir.path(), "the wrong passphrase"), ErrorKind::wrong_passphrase,
               "that passphrase doesn't open this backup, or the file has been altered");

  // One flipped bit in the last byte gives the same report as a wrong passphrase, which is why the
  // message names both causes.
  std::string altered = sealed;
  altered.back() = static_cast<char>(altered.back() ^ 0x01);
  write_file(file, altered);
  expect_error(app::lock::open(dir.path(), kPassphrase), ErrorKind::wrong_passphrase,
               "that passphrase doesn't open this backup, or the file has been altered");

  // The first 20 bytes still begin like a lock file but end inside the header, so this is reported
  // as a cut and not as a foreign file, unlike the text below.
  write_file(file, sealed.substr(0, 20));
  expect_error(app::lock::open(dir.path(), kPassphrase), ErrorKind::damaged_file,
               "the backup is damaged: the header is cut short");

  write_file(file, "not a lock file");
  expect_error(app::lock::open(dir.path(), kPassphrase), ErrorKind::damaged_file, "that file is not a Vorn backup");
}

TEST(LockFile, ALockFileThatCannotBeReadIsAnErrorNotNoLock) {
  {
    TempDir dir;  // something that is not a file stands in the lock file's place
    fs::create_directory(dir.path() / "vault-lock.vorn");
    EXPECT_TRUE(app::lock::is_set(dir.path()));
    const auto opened = app::lock::open(dir.path(), kPassphrase);
    // Only the fixed start of the message is compared further down, since the rest carries the
    // system's own words.
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, ErrorKind::file_io);
    EXPECT_EQ(opened.error().message.rfind("Cannot read the lock: ", 0), 0u) << opened.error().message;
  }
  {
    TempDir dir;  // far larger than any lock file
    // One byte over the limit is the smallest size refused. The content is no lock file either, so
    // getting file_io and not damaged_file shows that the size is judged first.
    write_file(dir.path() / "vault-lock.vorn", std::string(app::lock::MAX_LOCK_FILE_BYTES + 1, 'x'));
    expect_error(app::lock::open(dir.path(), kPassphrase), ErrorKind::file_io, "Cannot read the lock: File too large");
  }
  {
    TempDir dir;  // a folder that cannot be looked into may hold a lock
    // The link points at itself, since its relative target is looked up in its own folder.
    // Following it fails without telling whether a lock is there, and is_set then answers yes.
    fs::create_directory_symlink("loop", dir.path() / "loop");
    EXPECT_TRUE(app::lock::is_set(dir.path() / "loop"));
    const auto opened = app::lock::open(dir.path() / "loop", kPassphrase);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, ErrorKind::file_io);
  }
  {
    TempDir dir;  // a data folder that is a file holds no lock
    // Nothing can exist below a regular file, so here the answer is a certain no, unlike the link
    // above.
    write_file(dir.path() / "data", "x");
    EXPECT_FALSE(app::lock::is_set(dir.path() / "data"));
  }
}

TEST(LockFile, SettingAgainReplacesTheLock) {
  TempDir dir;
  const VaultKey first = random_key(), second = random_key();
  ASSERT_TRUE(app::lock::set(dir.path(), first, kPassphrase).has_value());
  // Setting a new lock does not ask for the earlier passphrase. The file is replaced as a whole:
  // the old passphrase stops working and the new one yields the second key.
  ASSERT_TRUE(app::lock::set(dir.path(), second, "another long passphrase").has_value());
  EXPECT_EQ(app::lock::open(dir.path(), kPassphrase).error().kind, ErrorKind::wrong_passphrase);
  EXPECT_TRUE(same(app::lock::open(dir.path(), "another long passphrase").value(), second));
}

TEST(LockFile, AFailedWriteKeepsTheEarlierLock) {
  TempDir dir;
  const VaultKey key = random_key();
  ASSERT_TRUE(app::lock::set(dir.path(), key, kPassphrase).has_value());
  fs::create_directory(dir.path() / "vault-lock.tmp");  // the temporary file cannot be written
  expect_error(app::lock::set(dir.path(), random_key(), "another long passphrase"), ErrorKind::file_io,
               "Cannot set the lock: Is a directory");
  // The write failed at the temporary name, before the lock file itself was touched, so the first
  // passphrase still opens the first key.
  EXPECT_TRUE(same(app::lock::open(dir.path(), kPassphrase).value(), key));
}

TEST(LockFile, AFreshDataFolderIsCreated) {
  TempDir dir;
  // The test does not create this folder, so set has to make it before it can write.
  const fs::path fresh = dir.path() / "data";
  ASSERT_TRUE(app::lock::set(fresh, random_key(), kPassphrase).has_value());
  EXPECT_TRUE(app::lock::is_set(fresh));
}

TEST(LockFile, ALeftoverTemporaryFileIsNoLock) {
  // A crash while the lock file was being written leaves at most the
  // temporary file; the lock is not set and the key is still in the keychain.
  Fixture f;
  write_file(f.dir.path() / "vault-lock.tmp", "VORNBAK1\x00\x00");
  EXPECT_FALSE(app::lock::is_set(f.dir.path()));
  EXPECT_EQ(f.keychain->item(), f.key_text());

  // A leftover must not block the next try: engage gets past it, leaves no temporary file and
  // produces a lock that opens.
  ASSERT_TRUE(app::lock::engage(f.dir.path(), f.key, kPassphrase, f.copy()).has_value());
  EXPECT_FALSE(fs::exists(f.dir.path() / "vault-lock.tmp"));
  EXPECT_TRUE(same(app::lock::open(f.dir.path(), kPassphrase).value(), f.key));
}

// ---- moving the key between keychain and lock file ------------------------

TEST(LockEngage, WritesTheLockFileBeforeTheKeychainCopyGoes) {
  Fixture f;
  // Stays empty if the hook never runs, so the comparison with true below also fails when the
  // keychain was not changed at all.
  std::optional<bool> recoverable_at_change;
  f.keychain->before_change = [&] {
    // A crash now: is the key on disk, under the passphrase?
    const auto on_disk = app::lock::open(f.dir.path(), kPassphrase);
    recoverable_at_change = on_disk.has_value() && same(*on_disk, f.key);
  };

  ASSERT_TRUE(app::lock::engage(f.dir.path(), f.key, kPassphrase, f.copy()).has_value());
  EXPECT_EQ(recoverable_at_change, true);
  // After engage the lock file holds the one remaining copy of the key.
  EXPECT_EQ(f.keychain->item(), std::nullopt);
  EXPECT_TRUE(same(app::lock::open(f.dir.path(), kPassphrase).value(), f.key));
}

TEST(LockEngage, AKeychainThatRefusesLeavesNoLock) {
  Fixture f;
  // Locked after the fixture has stored its key. Engage writes the lock file first and is then
  // refused by the keychain, so it has to take the lock file away again; the item must still be
  // there afterwards.
  f.keychain->store.set_locked(true);
  const auto result = app::lock::engage(f.dir.path(), f.key, kPassphrase, f.copy());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::internal);
  EXPECT_EQ(result.error().message.rfind("Cannot take the key out of the keychain, so the lock was not set: ", 0), 0u)
      << result.error().message;
  EXPECT_FALSE(app::lock::is_set(f.dir.path()));
  EXPECT_EQ(f.keychain->item(), f.key_text());
}

TEST(LockEngage, AKeyItemAlreadyGoneCountsAsTaken) {
  Fixture f;
  // Removes the item behind engage's back. What engage needs is that no copy is left in the
  // keychain, so finding none is a success and the lock stays set.
  ASSERT_TRUE(f.keychain->store.remove({std::string(kService), std::string(app::secrets::VAULT_KEY_ACCOUNT)}));
  ASSERT_TRUE(app::lock::engage(f.dir.path(), f.key, kPassphrase, f.copy()).has_value());
  EXPECT_TRUE(app::lock::is_set(f.dir.path()));
}

TEST(LockDisengage, PutsTheKeyBackBeforeTheLockFileGoes) {
  Fixture f;
  ASSERT_TRUE(app::lock::engage(f.dir.path(), f.key, kPassphrase, f.copy()).has_value());
  // The mirror of the engage test: at the moment the key is written back, the lock file must still
  // be there. The hook is set after engage, so it records nothing but the change made by
  // disengage.
  std::optional<bool> lock_still_there;
  f.keychain->before_change = [&] { lock_still_there = app::lock::is_set(f.dir.path()); };

  const auto key = app::lock::disengage(f.dir.path(), kPassphrase, f.copy());
  ASSERT_TRUE(key.has_value()) << key.error().message;
  EXPECT_TRUE(same(*key, f.key));
  EXPECT_EQ(lock_still_there, true);
  EXPECT_FALSE(app::lock::is_set(f.dir.path()));
  EXPECT_EQ(f.keychain->item(), f.key_text());

  // The next start opens the same key from the keychain.
  const auto reopened = app::vault::Vault::open(f.keychain, std::string(kService));
  EXPECT_TRUE(same(reopened.key().value(), f.key));
}

TEST(LockDisengage, ChangesNothingWhenTheKeyCannotGoBackOrThePassphraseIsWrong) {
  Fixture f;
  ASSERT_TRUE(app::lock::engage(f.dir.path(), f.key, kPassphrase, f.copy()).has_value());
  // A count taken before the attempts. If it is the same afterwards, the wrong passphrase was
  // noticed before the keychain was touched.
  const std::size_t changes = f.keychain->store.changes();

  expect_error(app::lock::disengage(f.dir.path(), "not the passphrase", f.copy()), ErrorKind::wrong_passphrase,
               "that passphrase doesn't open this backup, or the file has been altered");
  EXPECT_EQ(f.keychain->store.changes(), changes);

  // Now the passphrase is right and the keychain write is what fails. The lock file must stay,
  // because it holds the one copy of the key.
  f.keychain->store.fail_with(app::secrets::KeychainError::no_access("the keychain is locked"));
  const auto failed = app::lock::disengage(f.dir.path(), kPassphrase, f.copy());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ErrorKind::internal);
  EXPECT_EQ(failed.error().message.rfind("Cannot put the key back: ", 0), 0u) << failed.error().message;
  EXPECT_TRUE(same(app::lock::open(f.dir.path(), kPassphrase).value(), f.key));
  EXPECT_EQ(f.keychain->item(), std::nullopt);
}

TEST(LockDisengage, WithoutALockIsNotFound) {
  Fixture f;
  expect_error(app::lock::disengage(f.dir.path(), kPassphrase, f.copy()), ErrorKind::not_found,
               "There is no lock on this Vorn.");
  // Having no lock is reported as an error, and the key already in the keychain stays as it was.
  EXPECT_EQ(f.keychain->item(), f.key_text());
}

// ---- idle time and replies -------------------------------------------------

TEST(LockIdle, ReachesTheTimeOutExactly) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  // 18,446,744,073,709,551,615 / 60,000 rounds down to 307,445,734,561,825. One minute more gives
  // a product that wraps around to 8,384 ms, and nearly every idle time would then seem to reach
  // it.
  constexpr std::uint64_t LARGEST = MAX / 60'000;  // the largest time-out whose product fits
  struct Case {
    std::uint64_t after_minutes, idle_ms;
    bool locks;
  };
  // The limit is inclusive: 15 minutes are 900,000 ms, so 899,999 does not lock and 900,000 does.
  // A time-out too large to express in milliseconds counts as never reached.
  const std::vector<Case> cases = {
      {0, MAX, false},  // 0 never locks
      {1, 59'999, false},
      {1, 60'000, true},
      {15, 15 * 60'000 - 1, false},
      {15, 15 * 60'000, true},
      {1440, 0, false},
      {MAX, MAX, false},          // × 60,000 would wrap around to a small number
      {LARGEST + 1, MAX, false},  // the smallest whose product overflows
      {LARGEST, LARGEST * 60'000, true},
      {LARGEST, LARGEST * 60'000 - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.after_minutes << " min after " << c.idle_ms << " ms");
    EXPECT_EQ(app::lock::idle_reached(c.after_minutes, c.idle_ms), c.locks);
  }
}

TEST(LockStatusJson, WritesStateAndTimeOut) {
  // The text is compared whole, so the order of the keys and the absence of spaces are checked
  // too.
  EXPECT_EQ(util::json::dump_compact(LockStatus{LockState::Unlocked, 15}.to_json()),
            R"({"state":"unlocked","after_minutes":15})");
  EXPECT_EQ(util::json::dump_compact(LockStatus{LockState::Off, 0}.to_json()), R"({"state":"off","after_minutes":0})");
  EXPECT_EQ(app::lock::to_string(LockState::Locked), "locked");
}

}  // namespace
