#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vorn::core::backup {

// Why a backup (or a key sealed like one) could not be made or opened.
// display() is the whole user-facing message.
struct BackupError {
  enum class Kind {
    NotABackup,       // "that file is not a Vorn backup"
    NewerVersion,     // "this backup was made by a newer version of Vorn (format {version})";
                      // also given for format numbers below ours
    WrongPassphrase,  // "that passphrase doesn't open this backup, or the file has been altered"
    Damaged,          // "the backup is damaged: {text}"
    Invalid,          // `text`: a complete sentence about what the caller passed
  };

  Kind kind = Kind::Damaged;
  std::uint8_t version = 0;  // NewerVersion: the file's format number
  std::string text;          // Damaged: the detail; Invalid: the sentence

  static BackupError not_a_backup() { return {Kind::NotABackup, 0, {}}; }
  static BackupError newer_version(std::uint8_t version) { return {Kind::NewerVersion, version, {}}; }
  static BackupError wrong_passphrase() { return {Kind::WrongPassphrase, 0, {}}; }
  static BackupError damaged(std::string detail) { return {Kind::Damaged, 0, std::move(detail)}; }
  static BackupError invalid(std::string sentence) { return {Kind::Invalid, 0, std::move(sentence)}; }

  std::string display() const;

  bool operator==(const BackupError&) const = default;
};

// The kind of command failure the error becomes, as its snake_case code:
// "wrong_passphrase", "invalid_input" or "damaged_file".
std::string_view command_kind(const BackupError& error) noexcept;

}  // namespace vorn::core::backup
