#pragma once

// File helpers for state that must survive crashes and bad input: atomic
// replacement, exclusive creation, and reads with a size cap.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace vorn::util {

// `message` names the step and the path ("cannot write /a/b.tmp: No space
// left on device"); `code.message()` is the bare system text.
struct FileError {
  std::string message;
  std::error_code code;
  const std::string& display() const { return message; }
};

struct AtomicWriteOptions {
  bool create_parents = false;  // create the target's missing parent folders first
  mode_t mode = 0644;           // permission bits of the new file (before the umask)
  // The mode is set exactly, whatever the umask (for an executable that must
  // come out 0755).
  bool exact_mode = false;
  // The sibling to write through instead of atomic_temp_path(target).
  std::optional<std::filesystem::path> temp_path = std::nullopt;
  mode_t folder_mode = 0700;    // permission bits of the folders created (before the umask)
};

// Every function here refuses (EINVAL) a path that holds a NUL byte before it
// touches the disk: the system would read it as the shorter path before it.
bool holds_nul(std::string_view text) noexcept;

// write() until every byte is written, retrying when a signal interrupts it;
// false with errno set when a write fails.
bool write_all(int fd, std::string_view bytes);

// fsync() retrying when a signal interrupts it; false with errno set.
bool fsync_retrying(int fd);

// Best effort: fsyncs `folder` (an empty path is the working folder) so that
// a rename or a new name in it is durable. The new content is already in
// place when this runs, so a failure here is not reported.
void sync_folder(const std::filesystem::path& folder);

// Creates `folder` and its missing parents with `mode`; existing ones are
// left as they are. A path that exists but is no folder fails (ENOTDIR).
tl::expected<void, FileError> create_folders(const std::filesystem::path& folder, mode_t mode = 0700);

// What a path chosen by the user names, seen without following a final
// symbolic link.
enum class EntryKind { missing, regular, other };
tl::expected<EntryKind, FileError> entry_kind(const std::filesystem::path& path);

// Opens `path` for reading without blocking on the open (a FIFO without a
// writer, a terminal) and refuses anything that is not a regular file
// (EINVAL, "… is not a regular file"). Symbolic links are followed. The
// descriptor is blocking again when returned; the caller closes it.
tl::expected<int, FileError> open_regular(const std::filesystem::path& path);

// The temporary sibling that write_atomic writes through: the target with its
// extension replaced by "tmp" (settings.json → settings.tmp). A target whose
// extension already is "tmp" gets ".tmp" appended instead, so the two never
// coincide.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// Removes the leftovers of writes that an earlier process began and never
// ended: the regular files directly in `folder` (links, folders and anything
// else stay; subfolders are not entered) owned by this user, whose names
// `is_temporary` takes for a temporary of ours, and whose last change came
// before this process started (so no write of this process, running or
// finished, is touched). Failures are ignored: a leftover that stays is
// tried again next time. Returns how many files went.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder, bool (*is_temporary)(std::string_view name));

// A name that write_atomic writes through: one ending in ".tmp".
bool is_atomic_temp_name(std::string_view name) noexcept;

// Replaces `path` with `bytes` so that readers see either the old or the new
// content: write the temporary sibling, fsync it, rename it over the target,
// fsync the folder. Writers sharing a temporary file are serialised within
// the process. The temporary file is always created anew (a leftover regular
// file is removed first; a link or folder there fails the write), so it
// carries `mode` and shares its inode with nothing. On failure the temporary
// file is removed and the target is left as it was.
tl::expected<void, FileError> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                           const AtomicWriteOptions& options = {});

// Creates `path` with `bytes`; refuses an existing file or a symbolic link
// (O_CREAT|O_EXCL|O_NOFOLLOW). On a failed write the partial file is removed.
tl::expected<void, FileError> write_exclusive(const std::filesystem::path& path, std::string_view bytes,
                                              mode_t mode = 0644);

// Reads the whole regular file (opened as open_regular does), refusing (EFBIG) one longer than max_bytes; the cap
// holds while reading, so a growing or lying file cannot exhaust memory.
tl::expected<std::string, FileError> read_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// As read_file, with nullopt when the file does not exist.
tl::expected<std::optional<std::string>, FileError> read_file_if_exists(const std::filesystem::path& path,
                                                                        std::uint64_t max_bytes);

// `file` with `suffix` appended (".corrupt": settings.json → settings.json.corrupt;
// the leading dot may be left out).
std::filesystem::path aside_path(const std::filesystem::path& file, std::string_view suffix);

// Renames `file` to aside_path(file, suffix), replacing an older one.
tl::expected<void, FileError> move_aside(const std::filesystem::path& file, std::string_view suffix);

}  // namespace vorn::util
