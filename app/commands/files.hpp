#pragma once

// The file commands: encrypting a file to a name and decrypting it again
// (`file_encrypt`, `file_decrypt`), detached signatures (`file_sign`,
// `file_verify`) and BLAKE3 checksum lists (`checksums_create`,
// `checksums_verify`).

#include <string>

#include "app/dispatch/command_registry.hpp"
#include "app/commands/notepad.hpp"
#include "core/files/files.hpp"
#include "util/json.hpp"

namespace vorn::app {
class AppState;
}

namespace vorn::app::commands {

void register_files(Registry& registry);

namespace files {

inline constexpr std::string_view CHOOSE_SOME_FILES = "Choose some files first.";

// A checked file signature as the front end shows it.
struct FileVerificationView {
  std::string file_name;         // the checked file's name
  std::string signed_file_name;  // the name the signer recorded
  bool content_matches = false;
  // The content matches and the signature is a valid one by the named
  // signer's current key.
  bool trusted = false;
  notepad::VerificationView verification;

  // {"file_name", "signed_file_name", "content_matches", "trusted", "verification"}
  util::json::OrderedJson to_json() const;
};

// Adds what the address book and the name book know of the signer; never fails.
FileVerificationView file_verification_view(AppState& state, core::files::FileVerification verification);

}  // namespace files
}  // namespace vorn::app::commands
