#pragma once

// The app lock's file and the lock state the front end sees.

#include <filesystem>
#include <string_view>

#include "util/json.hpp"

namespace vorn::app::lock {

// The lock file in the data folder: the vault key sealed under the lock
// passphrase. The app lock is set exactly when it exists.
inline constexpr std::string_view LOCK_FILE_NAME = "vault-lock.vorn";

// Whether an entry named vault-lock.vorn exists in the data folder (of any
// kind; an error reading its metadata counts as absent).
bool is_set(const std::filesystem::path& data_dir);

enum class LockState {
  Off,       // no lock file
  Unlocked,  // a lock file exists and the vault key is in memory
  Locked,    // a lock file exists and the app is locked
};

// "off", "unlocked" or "locked".
std::string_view to_string(LockState state);
void to_json(util::json::Json& j, LockState state);
void to_json(util::json::OrderedJson& j, LockState state);

}  // namespace vorn::app::lock
