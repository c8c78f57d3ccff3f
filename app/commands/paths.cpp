/*
 * Turns paths that a command should not touch into invalid_input errors. Both input_file and
 * output_file run named_path first, so the disk is not consulted for a path with a NUL or a
 * relative one, and the messages quote paths through shown_path.
 */
#include "app/commands/paths.hpp"

#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "core/files/files.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vorn::app::commands::paths {

// A UTF-8 character takes at most 4 bytes, so the slice still holds more characters than the limit
// when the path is too long: a limit of 10 gives 44 bytes, at least 11 characters, and shorten can
// see that it must cut.
std::string shown_path(std::string_view path) {
  // Only the start is taken: no need to copy all of a huge path.
  return util::shorten(core::files::display_path(std::string(path.substr(0, 4 * util::QUOTED_CHARS + 4))));
}

CommandResult<void> named_path(std::string_view path) {
  if (util::holds_nul(path)) {
    return tl::unexpected(CommandError(
        ErrorKind::invalid_input,
        fmt::format("The path `{}` holds a NUL character, which no file name can hold.", shown_path(path))));
  }
  // An empty path is refused here as well, since it does not start with a slash.
  if (!path.starts_with('/')) {
    return tl::unexpected(CommandError(
        ErrorKind::invalid_input,
        fmt::format("The path `{}` is not absolute; Vorn takes only full paths, starting at the root folder.",
                    shown_path(path))));
  }
  return {};
}

CommandResult<void> input_file(const std::filesystem::path& path) {
  if (auto clean = named_path(path.native()); !clean) return clean;
  auto opened = util::open_regular(path);
  if (opened) {
    ::close(*opened);
    return {};
  }
  if (opened.error().code == std::errc::invalid_argument) {
    return tl::unexpected(CommandError(
        ErrorKind::invalid_input,
        fmt::format("`{}` is not a regular file; Vorn reads only regular files.", shown_path(path.native()))));
  }
  return {};  // missing or unreadable: the reader says which
}

CommandResult<void> output_file(const std::filesystem::path& path) {
  if (auto clean = named_path(path.native()); !clean) return clean;
  const auto kind = util::entry_kind(path);
  if (kind && *kind == util::EntryKind::other) {
    return tl::unexpected(CommandError(
        ErrorKind::invalid_input,
        fmt::format("`{}` exists and is not a regular file (a link, a folder, a FIFO or a device), so Vorn "
                    "won't write over it; choose another name.",
                    shown_path(path.native()))));
  }
  return {};
}

}  // namespace vorn::app::commands::paths
