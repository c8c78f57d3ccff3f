#pragma once

// One process per data folder: an exclusive lock on a file in the folder,
// held for the life of the process that took it. The kernel drops it when
// the process ends, however it ends, so a crash never locks the user out.

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace vorn::app {

// The lock file's name in the data folder.
inline constexpr const char* FOLDER_LOCK_FILE = "vorn.lock";

struct FolderLockError {
  // Another process holds the folder.
  bool in_use = false;
  std::string message;
  const std::string& display() const { return message; }
};

class FolderLock {
 public:
  // Creates the data folder when it is missing and locks it. Fails with
  // in_use set and "the data folder {} is in use by another Vorn" when another
  // process holds it, and without it when the lock file cannot be opened or
  // locked at all.
  static tl::expected<FolderLock, FolderLockError> take(const std::filesystem::path& data_dir);

  FolderLock(FolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The refusal of a start on a folder that another process holds.
std::string folder_in_use_message(const std::filesystem::path& data_dir);

}  // namespace vorn::app
