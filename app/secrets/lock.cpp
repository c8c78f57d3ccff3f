/*
 * Moves the vault key between a passphrase-sealed file and the keychain, and supplies the lock
 * state and the idle check that go with it. engage() runs set() and then empties the keychain,
 * while disengage() runs open(), refills the keychain and finishes with remove(). None of these
 * steps takes the mutex of exclusive() itself, so a caller holds it around the whole sequence.
 * Failures come back as CommandError values, and a failed step ends the sequence before the next
 * one can empty a place.
 */
#include "app/secrets/lock.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "app/dispatch/error_conversions.hpp"
#include "core/backup/backup.hpp"
#include "util/bytes.hpp"
#include "util/fs.hpp"

namespace vorn::app::lock {

namespace fs = std::filesystem;

std::size_t count_chars(std::string_view text) noexcept {
  std::size_t count = 0;
  for (const char c : text) {
    // Continuation bytes look like 10xxxxxx, so the mask leaves 0x80 for them alone. "é" is C3 A9:
    // C3 masks to C0 and counts, A9 masks to 80 and does not, which gives one character.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;  // not a continuation byte
  }
  return count;
}

fs::path lock_file(const fs::path& data_dir) { return data_dir / LOCK_FILE_NAME; }

bool is_set(const fs::path& data_dir) {
  std::error_code error;
  // The link itself is examined, not its target, so a dangling symlink under this name still
  // counts as a lock.
  const auto status = fs::symlink_status(lock_file(data_dir), error);
  if (!error) return fs::exists(status);
  // not_a_directory means that a parent in the path is no folder, so no lock file can lie below
  // it. Permission denied, for one, gives true.
  return error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory;
}

tl::expected<void, CommandError> set(const fs::path& data_dir, const vault::VaultKey& key,
                                     std::string_view passphrase) {
  // Checked before anything is sealed or written, so a refused passphrase leaves an existing lock
  // file as it was. Six two-byte letters fill 12 bytes but count as 6 and are refused.
  if (count_chars(passphrase) < MIN_PASSPHRASE_CHARS) {
    return tl::unexpected(CommandError(
        ErrorKind::invalid_input,
        fmt::format("Use at least {} characters. This is the only thing standing between someone at your "
                    "machine and every conversation in it.",
                    MIN_PASSPHRASE_CHARS)));
  }
  auto sealed = core::backup::wrap_key(key, passphrase);
  if (!sealed) return tl::unexpected(to_command_error(sealed.error()));

  // Like every state file it may be the first file of a fresh data folder.
  // Only the owner reads the sealed key.
  auto written =
      util::write_atomic(lock_file(data_dir), util::as_chars(*sealed), {.create_parents = true, .mode = 0600});
  if (!written) {
    return tl::unexpected(
        CommandError(ErrorKind::file_io, fmt::format("Cannot set the lock: {}", written.error().code.message())));
  }
  return {};
}

tl::expected<vault::VaultKey, CommandError> open(const fs::path& data_dir, std::string_view passphrase) {
  const auto bytes = util::read_file_if_exists(lock_file(data_dir), MAX_LOCK_FILE_BYTES);
  if (!bytes) {
    return tl::unexpected(
        CommandError(ErrorKind::file_io, fmt::format("Cannot read the lock: {}", bytes.error().code.message())));
  }
  if (!*bytes) return tl::unexpected(CommandError(ErrorKind::not_found, "There is no lock on this Vorn."));

  auto key = core::backup::unwrap_key(util::as_bytes(**bytes), passphrase);
  if (!key) {
    // Only the message is replaced below; the kind stays wrong_passphrase for callers that branch
    // on it.
    CommandError error = to_command_error(key.error());
    // The lock is sealed as a backup's key is, but it is no backup to the user.
    if (error.kind == ErrorKind::wrong_passphrase) error.message = std::string(WRONG_PASSPHRASE);
    return tl::unexpected(std::move(error));
  }
  return std::move(*key);
}

tl::expected<void, CommandError> remove(const fs::path& data_dir) {
  std::error_code error;
  fs::remove(lock_file(data_dir), error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return tl::unexpected(
        CommandError(ErrorKind::file_io, fmt::format("Cannot remove the lock: {}", error.message())));
  }
  return {};
}

tl::expected<void, CommandError> engage(const fs::path& data_dir, const vault::VaultKey& key,
                                        std::string_view passphrase, const KeychainCopy& keychain) {
  // When this fails the keychain has not been touched, so the key is still where it was.
  if (auto written = lock::set(data_dir, key, passphrase); !written) return written;

  // The lock file is on disk now, so the keychain copy may go.
  auto dropped = vault::Vault::drop_keychain_copy(keychain.keychain, keychain.service);
  // An item that is already missing counts as dropped, so this branch means that the keychain
  // could not be opened or the removal failed.
  if (!dropped) {
    (void)lock::remove(data_dir);  // the key is still in the keychain either way
    return tl::unexpected(CommandError::internal(fmt::format(
        "Cannot take the key out of the keychain, so the lock was not set: {}", dropped.error().display())));
  }
  return {};
}

tl::expected<vault::VaultKey, CommandError> disengage(const fs::path& data_dir, std::string_view passphrase,
                                                      const KeychainCopy& keychain) {
  auto key = lock::open(data_dir, passphrase);
  if (!key) return tl::unexpected(std::move(key.error()));

  // The keychain holds the key again before the lock file goes.
  auto restored = vault::Vault::restore_keychain_copy(keychain.keychain, *key, keychain.service);
  // Returning here keeps the lock file, so the same passphrase can be tried again.
  if (!restored) {
    return tl::unexpected(
        CommandError::internal(fmt::format("Cannot put the key back: {}", restored.error().display())));
  }
  // If the deletion fails, a repeated call opens the same file and writes the same key to the
  // keychain again.
  if (auto removed = lock::remove(data_dir); !removed) return tl::unexpected(std::move(removed.error()));
  return key;
}

std::unique_lock<std::mutex> exclusive() {
  // One mutex serves the whole process. The returned guard owns it, so dropping the result unlocks
  // at once, and a second call on a thread that still holds it must not happen, as std::mutex is
  // not recursive.
  static std::mutex mutex;
  return std::unique_lock(mutex);
}

bool idle_reached(std::uint64_t after_minutes, std::uint64_t idle_ms) noexcept {
  // Any quotient is at least 0, so without this check a time-out of 0 would count as reached at
  // once. With 5 minutes, 299,999 ms divide to 4 and do not reach it; 300,000 ms divide to 5 and
  // do.
  if (after_minutes == 0) return false;
  // idle >= after × 60,000 exactly when the whole minutes of idle reach it;
  // dividing cannot overflow where multiplying could.
  return idle_ms / MS_PER_MINUTE >= after_minutes;
}

std::string_view to_string(LockState state) {
  switch (state) {
    case LockState::Off: return "off";
    case LockState::Unlocked: return "unlocked";
    case LockState::Locked: return "locked";
  }
  return "off";
}

void to_json(util::json::Json& j, LockState state) { j = std::string(to_string(state)); }
void to_json(util::json::OrderedJson& j, LockState state) { j = std::string(to_string(state)); }

util::json::OrderedJson LockStatus::to_json() const {
  util::json::OrderedJson out = util::json::OrderedJson::object();
  out["state"] = std::string(to_string(state));
  out["after_minutes"] = after_minutes;
  return out;
}

void to_json(util::json::OrderedJson& j, const LockStatus& status) { j = status.to_json(); }

}  // namespace vorn::app::lock
