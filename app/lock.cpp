/*
 * Derives whether the lock is set from the file system alone, and gives the lock state one text
 * form that both JSON overloads share.
 */
#include "app/lock.hpp"

#include <string>
#include <system_error>

namespace vorn::app::lock {

bool is_set(const std::filesystem::path& data_dir) {
  std::error_code error;
  // Does not follow links, so a dangling link of that name still counts as set.
  const auto status = std::filesystem::symlink_status(data_dir / LOCK_FILE_NAME, error);
  return !error && std::filesystem::exists(status);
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

}  // namespace vorn::app::lock
