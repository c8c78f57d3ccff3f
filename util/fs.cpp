/*
 * Builds crash-tolerant file writes and size-capped reads straight on POSIX calls, and hands
 * failures back as a FileError made from errno instead of throwing it. Writers go through an
 * exclusively created file, write_all, fsync and an explicit close; write_atomic then renames that
 * file over the target, and the folder is synced last. Readers open through open_regular and then
 * loop under a byte cap. Writers that share a temporary path queue on a process-wide table of
 * mutexes, which other processes do not see. The process start time, taken at load, separates
 * leftovers of earlier runs from files written by this one.
 */
#include "util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "util/text.hpp"

namespace vorn::util {
namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

FileError file_error(std::string_view step, const fs::path& path, std::error_code code) {
  return FileError{fmt::format("{} {}: {}", step, shorten(path.native()), code.message()), code};
}

FileError nul_error(std::string_view step, const fs::path& path) {
  return FileError{fmt::format("{} {}: the path holds a NUL character", step, shorten(path.native())),
                   errno_code(EINVAL)};
}

// Call it straight after the failed system call: errno is read here, and any call made in between
// may overwrite it.
FileError errno_error(std::string_view step, const fs::path& path) {
  return file_error(step, path, errno_code(errno));
}

// Closes on scope exit unless released.
class Fd {
 public:
  // Takes ownership of the descriptor. A negative value, as a failed open returns, is accepted and
  // never closed.
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void release() { fd_ = -1; }
  // Closes now and reports the result (a delayed write error can surface here).
  int close() {
    const int rc = ::close(fd_);
    // Cleared even when close fails, so the destructor cannot close the same number again after
    // another thread has been given it.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The folder whose entry names `path`.
void sync_folder_of(const fs::path& path) { sync_folder(path.parent_path()); }

// One mutex per temporary path, alive while someone holds or waits for it.
class PathLocks {
  struct Slot {
    std::mutex mutex;
    // Guards that hold or wait for the mutex; changed only under PathLocks::mutex_. The slot is
    // erased when it reaches zero.
    std::size_t users = 0;
  };

 public:
  class Guard {
   public:
    // The members are initialised in the order they are declared, so key_ must stay ahead of
    // slot_, whose initialiser reads it. The slot's mutex is locked in the body, after acquire has
    // let go of the table's mutex; a wait for one path therefore does not block guards for others.
    Guard(PathLocks& owner, std::string key) : owner_(owner), key_(std::move(key)), slot_(owner_.acquire(key_)) {
      slot_->mutex.lock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      // Unlock comes before release, because release may destroy the slot together with its mutex.
      slot_->mutex.unlock();
      owner_.release(key_);
    }

   private:
    PathLocks& owner_;
    std::string key_;
    Slot* slot_;
  };

  static PathLocks& instance() {
    static PathLocks locks;
    return locks;
  }

 private:
  Slot* acquire(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto& slot = slots_[key];
    if (!slot) slot = std::make_unique<Slot>();
    // Counted before the caller locks the slot, so a holder that leaves meanwhile sees the waiter
    // and keeps the slot alive. With one holder and one waiter users is 2; the holder's release
    // makes it 1 and the slot stays.
    ++slot->users;
    return slot.get();
  }
  void release(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(key);
    if (it != slots_.end() && --it->second->users == 0) slots_.erase(it);
  }

  std::mutex mutex_;
  // The slots sit behind unique_ptr, so the pointer a Guard keeps stays valid while other keys
  // come and go.
  std::map<std::string, std::unique_ptr<Slot>> slots_;
};

// Gives different spellings of one path the same key: in working folder /w, both "x/../a.tmp" and
// "/w/a.tmp" become "/w/a.tmp". The work is on the text alone, so two routes through symbolic
// links still get separate keys. If the absolute path cannot be found, the path as given is used.
std::string lock_key(const fs::path& temp) {
  std::error_code ec;
  fs::path abs = fs::absolute(temp, ec);
  return (ec ? temp : abs).lexically_normal().string();
}

tl::expected<std::string, FileError> read_fd_capped(int fd, const fs::path& path, std::uint64_t max_bytes) {
  std::string out;
  struct stat st{};
  // The size is only a hint for the reservation; the loop below decides the real length, so a
  // failed fstat does no harm here.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), max_bytes)));
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno_error("cannot read", path));
    }
    if (n == 0) return out;
    // The subtraction cannot wrap, since out never grows past max_bytes. With a cap of 100 and 90
    // bytes held, a read of 10 is taken and a read of 11 is refused; a file of exactly 100 bytes
    // passes, as the next read returns 0.
    if (static_cast<std::uint64_t>(n) > max_bytes - out.size()) {
      return tl::unexpected(FileError{fmt::format("cannot read {}: larger than {} bytes", shorten(path.native()), max_bytes),
                                      errno_code(EFBIG)});
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

bool holds_nul(std::string_view text) noexcept { return text.find('\0') != std::string_view::npos; }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the bytes: if 4 of 10 go, the next round sends the remaining
    // 6. When a later round fails, the earlier bytes are already in the file, so callers remove
    // it.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync_retrying(fd);
  ::close(fd);
}

tl::expected<void, FileError> create_folders(const fs::path& folder, mode_t mode) {
  if (holds_nul(folder.native())) return tl::unexpected(nul_error("cannot create folder", folder));
  // Most calls find the folder made already: one look instead of a mkdir
  // for every part of the path.
  struct stat found{};
  if (::stat(folder.c_str(), &found) == 0 && S_ISDIR(found.st_mode)) return {};
  fs::path made;
  for (const auto& part : folder) {
    made /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    // EEXIST also covers a folder that another process made in the meantime. It may equally mean a
    // plain file, which the next mkdir below it or the final stat reports.
    if (::mkdir(made.c_str(), mode) == 0 || errno == EEXIST) continue;
    return tl::unexpected(errno_error("cannot create folder", made));
  }
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return tl::unexpected(errno_error("cannot create folder", folder));
  if (!S_ISDIR(st.st_mode)) return tl::unexpected(file_error("cannot create folder", folder, errno_code(ENOTDIR)));
  return {};
}

tl::expected<EntryKind, FileError> entry_kind(const fs::path& path) {
  if (holds_nul(path.native())) return tl::unexpected(nul_error("cannot use", path));
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as missing. Other failures, such as a parent that is not a folder or may
    // not be searched, are returned as errors.
    if (errno == ENOENT) return EntryKind::missing;
    return tl::unexpected(errno_error("cannot use", path));
  }
  return S_ISREG(st.st_mode) ? EntryKind::regular : EntryKind::other;
}

tl::expected<int, FileError> open_regular(const fs::path& path) {
  if (holds_nul(path.native())) return tl::unexpected(nul_error("cannot read", path));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return tl::unexpected(errno_error("cannot read", path));
  struct stat st{};
  // The check is made on the open descriptor, not on the path, so the file examined is the file
  // that will be read even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(errno_error("cannot read", path));
  if (!S_ISREG(st.st_mode)) {
    return tl::unexpected(FileError{fmt::format("cannot read {}: it is not a regular file", shorten(path.native())),
                                    errno_code(EINVAL)});
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return tl::unexpected(errno_error("cannot read", path));
  }
  const int opened = fd.get();
  // Released only after the last step that can fail; the earlier returns leave the closing to Fd.
  fd.release();
  return opened;
}

fs::path atomic_temp_path(const fs::path& target) {
  fs::path temp = target;
  // "a.json" and "a" both give "a.tmp", while "a.tmp" gives "a.tmp.tmp".
  if (target.extension() == ".tmp") {
    temp += ".tmp";
  } else {
    temp.replace_extension("tmp");
  }
  return temp;
}

tl::expected<void, FileError> write_atomic(const fs::path& path, std::string_view bytes,
                                           const AtomicWriteOptions& options) {
  const fs::path temp = options.temp_path ? *options.temp_path : atomic_temp_path(path);
  // Keyed by the temporary file: targets that differ only in extension
  // (a.json, a.vault) share a.tmp and must not write it at the same time.
  if (holds_nul(path.native())) return tl::unexpected(nul_error("cannot write", path));
  // Held until the function returns, so that removing the leftover, writing and renaming form one
  // turn. Without it a second writer could unlink the temporary file the first is still filling.
  PathLocks::Guard guard(PathLocks::instance(), lock_key(temp));

  if (options.create_parents && path.has_parent_path()) {
    if (auto made = create_folders(path.parent_path(), options.folder_mode); !made) {
      return tl::unexpected(std::move(made.error()));
    }
  }

  // A regular file at the temporary path is a leftover of an interrupted
  // write: it goes, so that the new file is created afresh with its own mode
  // and no other name shares it. Anything else there (a link, a folder) is
  // left alone and makes the exclusive open fail.
  struct stat left{};
  if (::lstat(temp.c_str(), &left) == 0) {
    if (S_ISDIR(left.st_mode)) return tl::unexpected(file_error("cannot write", temp, errno_code(EISDIR)));
    if (S_ISREG(left.st_mode)) ::unlink(temp.c_str());
  }
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode));
  if (fd.get() < 0) return tl::unexpected(errno_error("cannot write", temp));

  const auto fail = [&](std::string_view step, const fs::path& shown) {
    // The error is built before the unlink, which may change errno.
    auto err = errno_error(step, shown);
    ::unlink(temp.c_str());
    return tl::unexpected(std::move(err));
  };
  // The mode passed to open is cut down by the umask; fchmod is not subject to it.
  if (options.exact_mode && ::fchmod(fd.get(), options.mode) != 0) return fail("cannot write", temp);
  if (!write_all(fd.get(), bytes)) return fail("cannot write", temp);
  // The content must reach the disk before the rename, or a crash could leave the target's name on
  // an incomplete file.
  if (!fsync_retrying(fd.get())) return fail("cannot write", temp);
  if (fd.close() != 0) return fail("cannot write", temp);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("cannot replace", path);
  sync_folder_of(path);
  return {};
}

namespace {

// When this process started, as the file system writes times; taken when the
// library is loaded, before any write of the process. The file system stamps
// files from the kernel's coarse clock, which lags the precise one by up to a
// tick: read the same clock, or a file this process wrote in its first
// milliseconds would seem older than the process.
timespec started_at() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}
const timespec PROCESS_STARTED = started_at();

// Strictly earlier: for a start at 100 s and 500 ns, a stamp of 100 s and 499 ns counts as before,
// and an equal stamp does not.
bool before_start(const timespec& t) {
  return t.tv_sec < PROCESS_STARTED.tv_sec ||
         (t.tv_sec == PROCESS_STARTED.tv_sec && t.tv_nsec < PROCESS_STARTED.tv_nsec);
}

}  // namespace

std::size_t remove_stale_temporaries(const fs::path& folder, bool (*is_temporary)(std::string_view name)) {
  if (holds_nul(folder.native())) return 0;
  std::error_code code;
  fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, code);
  std::size_t removed = 0;
  // A folder that cannot be opened sets code and the loop never runs; an error while stepping ends
  // it, keeping the count so far.
  for (; !code && it != fs::directory_iterator(); it.increment(code)) {
    const fs::path& entry = it->path();
    if (!is_temporary(entry.filename().native())) continue;
    struct stat st{};
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (!before_start(st.st_mtim)) continue;
    if (::unlink(entry.c_str()) == 0) ++removed;
  }
  return removed;
}

// The length test excludes the bare name ".tmp".
bool is_atomic_temp_name(std::string_view name) noexcept { return name.size() > 4 && name.ends_with(".tmp"); }

tl::expected<void, FileError> write_exclusive(const fs::path& path, std::string_view bytes, mode_t mode) {
  if (holds_nul(path.native())) return tl::unexpected(nul_error("cannot create", path));
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  // Returns before `fail` exists, so a file that was already there is not unlinked; from here on
  // the file at the path is one this call created.
  if (fd.get() < 0) return tl::unexpected(errno_error("cannot create", path));
  const auto fail = [&] {
    auto err = errno_error("cannot write", path);
    ::unlink(path.c_str());
    return tl::unexpected(std::move(err));
  };
  if (!write_all(fd.get(), bytes)) return fail();
  if (!fsync_retrying(fd.get())) return fail();
  if (fd.close() != 0) return fail();
  sync_folder_of(path);
  return {};
}

tl::expected<std::string, FileError> read_file(const fs::path& path, std::uint64_t max_bytes) {
  auto opened = open_regular(path);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  Fd fd(*opened);
  return read_fd_capped(fd.get(), path, max_bytes);
}

tl::expected<std::optional<std::string>, FileError> read_file_if_exists(const fs::path& path,
                                                                        std::uint64_t max_bytes) {
  auto opened = open_regular(path);
  if (!opened) {
    // Also true when a parent folder is missing or a symbolic link leads nowhere, since opening
    // those gives ENOENT too.
    if (opened.error().code == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
    return tl::unexpected(std::move(opened.error()));
  }
  Fd fd(*opened);
  auto bytes = read_fd_capped(fd.get(), path, max_bytes);
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  return std::optional<std::string>{std::move(*bytes)};
}

fs::path aside_path(const fs::path& file, std::string_view suffix) {
  fs::path aside = file;
  // "corrupt" and ".corrupt" both turn a.json into a.json.corrupt.
  if (!suffix.starts_with('.')) aside += ".";
  aside += std::string(suffix);
  return aside;
}

tl::expected<void, FileError> move_aside(const fs::path& file, std::string_view suffix) {
  if (holds_nul(file.native())) return tl::unexpected(nul_error("cannot move aside", file));
  const fs::path aside = aside_path(file, suffix);
  if (::rename(file.c_str(), aside.c_str()) != 0) return tl::unexpected(errno_error("cannot move aside", file));
  sync_folder_of(aside);
  return {};
}

}  // namespace vorn::util
