/*
 * Takes the data folder's lock and gives it up. take() makes the folder, opens the lock file and
 * asks for the lock without waiting; the returned object owns the descriptor, and closing it
 * releases the lock.
 */
#include "app/state/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/fs.hpp"

namespace vorn::app {

std::string folder_in_use_message(const std::filesystem::path& data_dir) {
  return fmt::format("the data folder {} is in use by another Vorn", data_dir.string());
}

tl::expected<FolderLock, FolderLockError> FolderLock::take(const std::filesystem::path& data_dir) {
  if (auto made = util::create_folders(data_dir, 0700); !made) {
    return tl::unexpected(FolderLockError{.in_use = false, .message = made.error().display()});
  }
  const std::filesystem::path file = data_dir / FOLDER_LOCK_FILE;
  // The descriptor stays out of child processes (the managed node): a child
  // that outlived us would keep the folder locked.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A file that may not be written can still be locked: flock needs no write access.
  if (fd < 0 && errno == EACCES) fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return tl::unexpected(FolderLockError{
        .in_use = false, .message = fmt::format("cannot open {}: {}", file.string(), std::strerror(errno))});
  }
  int locked = 0;
  // A signal can interrupt the call, which says nothing about the lock, so it is repeated.
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      return tl::unexpected(FolderLockError{.in_use = true, .message = folder_in_use_message(data_dir)});
    }
    return tl::unexpected(FolderLockError{
        .in_use = false, .message = fmt::format("cannot lock {}: {}", file.string(), std::strerror(error))});
  }
  return FolderLock(fd);
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    // Leaves the source empty, so its destructor does not close the descriptor that now belongs
    // here.
    other.fd_ = -1;
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vorn::app
