// Backup and lock-file errors as command errors (declared in error_conversions.hpp).

#include "app/dispatch/error_conversions.hpp"

namespace vorn::app {

CommandError to_command_error(const core::backup::BackupError& error) {
  using Kind = core::backup::BackupError::Kind;
  // There is no default case, so the compiler can warn when a new kind is left out.
  switch (error.kind) {
    case Kind::WrongPassphrase: return CommandError(ErrorKind::wrong_passphrase, error.display());
    case Kind::Invalid: return CommandError(ErrorKind::invalid_input, error.display());
    case Kind::NotABackup:
    case Kind::NewerVersion:
    case Kind::Damaged: return CommandError(ErrorKind::damaged_file, error.display());
  }
  // Reached only if `kind` holds a value outside the cases above; the file is then reported as
  // damaged.
  return CommandError(ErrorKind::damaged_file, error.display());
}

}  // namespace vorn::app
