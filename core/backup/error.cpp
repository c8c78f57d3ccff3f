/*
 * Turns a BackupError into the user's message and a coarser command code, through two switches
 * without a default, so that compiler warnings can point out a kind left unhandled.
 */
#include "core/backup/error.hpp"

#include <fmt/format.h>

namespace vorn::core::backup {

std::string BackupError::display() const {
  switch (kind) {
    case Kind::NotABackup: return "that file is not a Vorn backup";
    case Kind::NewerVersion:
      return fmt::format("this backup was made by a newer version of Vorn (format {})", unsigned{version});
    case Kind::WrongPassphrase: return "that passphrase doesn't open this backup, or the file has been altered";
    case Kind::Damaged: return fmt::format("the backup is damaged: {}", text);
    case Kind::Invalid: return text;
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return text;
}

std::string_view command_kind(const BackupError& error) noexcept {
  switch (error.kind) {
    case BackupError::Kind::WrongPassphrase: return "wrong_passphrase";
    case BackupError::Kind::Invalid: return "invalid_input";
    case BackupError::Kind::NotABackup:
    case BackupError::Kind::NewerVersion:
    // Three kinds share this code; callers who must tell them apart need `kind` itself.
    case BackupError::Kind::Damaged: return "damaged_file";
  }
  return "damaged_file";
}

}  // namespace vorn::core::backup
