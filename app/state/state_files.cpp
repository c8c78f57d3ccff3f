/*
 * Both entry points work in the same order: they log the path, the error and the backup path, then
 * hand the file to the shared move_aside helper. A failed move only adds a second warning, so
 * callers get the same result either way.
 */
#include "app/state/state_files.hpp"

#include <string>
#include <utility>

#include "util/fs.hpp"
#include "util/log.hpp"

namespace vorn::app {

namespace {

constexpr std::string_view BACKUP_SUFFIX = ".corrupt";

std::string backup_path(const std::filesystem::path& path) { return util::aside_path(path, BACKUP_SUFFIX).string(); }

void move_aside(const std::filesystem::path& path, std::string_view log_target) {
  if (auto moved = util::move_aside(path, BACKUP_SUFFIX); !moved) {
    VORN_LOG_WARN(log_target, "cannot move the state file aside path={} err={}", path.string(),
                  moved.error().display());
  }
}

}  // namespace

std::optional<std::string> read_state_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                           std::string_view log_target) {
  auto read = util::read_file_if_exists(path, max_bytes);
  // Success has two forms here: the file's bytes, or an empty optional for a file that does not
  // exist. Both return without a warning, and only a failed read goes on to the move.
  if (read) return std::move(*read);
  VORN_LOG_WARN(log_target, "cannot read the state file, starting empty path={} err={} backup={}", path.string(),
                read.error().display(), backup_path(path));
  move_aside(path, log_target);
  return std::nullopt;
}

void set_aside_invalid_state_file(const std::filesystem::path& path, std::string_view error,
                                  std::string_view log_target) {
  VORN_LOG_WARN(log_target, "the state file is invalid, starting empty path={} err={} backup={}", path.string(),
                error, backup_path(path));
  move_aside(path, log_target);
}

}  // namespace vorn::app
