#pragma once

// The app lock: the vault key sealed under a passphrase in "vault-lock.vorn"
// (the backup container holding one key), and the lock state the front end
// sees.
//
// Where the vault key lives: with the lock off, in the keychain (and in
// memory once opened); with a lock set, in the lock file (and in memory while
// unlocked). Moving it between the two always writes the new place durably
// before the old one is emptied, so that a crash at any point leaves the key
// in at least one of them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "app/dispatch/command_error.hpp"
#include "app/secrets/keychain.hpp"
#include "app/secrets/vault.hpp"
#include "util/json.hpp"

namespace vorn::app::lock {

// The lock file in the data folder. The app lock is set exactly when it exists.
inline constexpr std::string_view LOCK_FILE_NAME = "vault-lock.vorn";

// The shortest passphrase accepted, in characters (Unicode scalar values).
inline constexpr std::size_t MIN_PASSPHRASE_CHARS = 12;

// The largest lock file read (ours are a few hundred bytes).
inline constexpr std::uint64_t MAX_LOCK_FILE_BYTES = 64 * 1024;

// What a passphrase that does not open the lock is told.
inline constexpr std::string_view WRONG_PASSPHRASE =
    "that passphrase doesn't unlock Vorn, or its lock file has been altered";

// The number of Unicode characters of a UTF-8 text (as every text from the
// front end is): the bytes that begin a character.
std::size_t count_chars(std::string_view text) noexcept;

std::filesystem::path lock_file(const std::filesystem::path& data_dir);

// Whether the lock file exists. Only a definite "no such file" counts as no
// lock: when the folder cannot be looked into, the lock counts as set, so
// that the vault is never opened from (or a new key made in) the keychain
// while a lock may be on disk.
bool is_set(const std::filesystem::path& data_dir);

// Seals the key under the passphrase and replaces the lock file with it:
// written to vault-lock.tmp, flushed to disk, renamed over vault-lock.vorn,
// and the folder flushed. A missing data folder is created.
//   invalid_input  fewer than 12 characters; a blank passphrase
//   file_io        "Cannot set the lock: {}"
tl::expected<void, CommandError> set(const std::filesystem::path& data_dir, const vault::VaultKey& key,
                                     std::string_view passphrase);

// The key sealed in the lock file.
//   not_found         no lock file: "There is no lock on this Vorn."
//   file_io           a lock file that exists but cannot be read: "Cannot read the lock: {}"
//   wrong_passphrase  the passphrase does not open it (or the file was altered)
//   damaged_file      not a lock file we can use
tl::expected<vault::VaultKey, CommandError> open(const std::filesystem::path& data_dir,
                                                 std::string_view passphrase);

// Deletes the lock file; no lock file is success.
//   file_io  "Cannot remove the lock: {}"
tl::expected<void, CommandError> remove(const std::filesystem::path& data_dir);

// The vault key's copy in the keychain, as setting and removing the lock
// move it.
struct KeychainCopy {
  std::shared_ptr<secrets::Keychain> keychain;
  std::string service;  // the keychain service of this data root
};

// Sets the lock: the lock file is written and flushed first, then the key's
// keychain item is deleted. When the keychain refuses, the lock file is
// deleted again and the key stays in the keychain:
//   internal  "Cannot take the key out of the keychain, so the lock was not set: {}"
// plus the failures of set().
tl::expected<void, CommandError> engage(const std::filesystem::path& data_dir, const vault::VaultKey& key,
                                        std::string_view passphrase, const KeychainCopy& keychain);

// Removes the lock: the passphrase opens the lock file, the key is written
// back to the keychain, and only then is the lock file deleted. Gives the key.
//   internal  "Cannot put the key back: {}" (the lock stays)
// plus the failures of open() and remove() (after which the keychain holds
// the key again and the lock file stays).
tl::expected<vault::VaultKey, CommandError> disengage(const std::filesystem::path& data_dir,
                                                      std::string_view passphrase,
                                                      const KeychainCopy& keychain);

// Setting, removing and opening the lock change the lock file, the keychain
// item and the state in several steps; the commands that do so hold this for
// their whole run, one at a time.
std::unique_lock<std::mutex> exclusive();

inline constexpr std::uint64_t MS_PER_MINUTE = 60'000;

// Whether `idle_ms` of idle time reach a time-out of `after_minutes`
// (idle_ms >= after_minutes × 60,000); never with a time-out of 0. Exact for
// every time-out, however large.
bool idle_reached(std::uint64_t after_minutes, std::uint64_t idle_ms) noexcept;

enum class LockState {
  Off,       // no lock file
  Unlocked,  // a lock file exists and the vault key is in memory
  Locked,    // a lock file exists and the app is locked
};

// "off", "unlocked" or "locked".
std::string_view to_string(LockState state);
void to_json(util::json::Json& j, LockState state);
void to_json(util::json::OrderedJson& j, LockState state);

// The reply of the lock commands: {"state", "after_minutes"}.
struct LockStatus {
  LockState state = LockState::Off;
  std::uint64_t after_minutes = 0;

  util::json::OrderedJson to_json() const;
  bool operator==(const LockStatus&) const = default;
};

void to_json(util::json::OrderedJson& j, const LockStatus& status);

}  // namespace vorn::app::lock
