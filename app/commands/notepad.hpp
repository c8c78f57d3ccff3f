#pragma once

// The notepad's commands: signing and verifying text as a name, encrypting to
// names and decrypting, and the name fields of the workbench pages (looking a
// name up, the wallet's own names, labels and suggestions).

#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/command_registry.hpp"
#include "core/identity/address_book.hpp"
#include "core/notepad/signing.hpp"
#include "util/json.hpp"

namespace vorn::app {
class AppState;
}

namespace vorn::app::commands {

void register_notepad(Registry& registry);

namespace notepad {

// A checked signature as the front end shows it: the verification, whether
// it can be trusted, and what the application knows of the signer.
struct VerificationView {
  core::notepad::Verification verification;
  // A valid signature by the named signer's current key.
  bool trusted = false;
  // For a block that names no signer: the names the application knows for
  // the matching name hashes (own names, recent names, contacts).
  std::vector<std::string> known_matches;
  // How the saved contact of the signer compares with the chain, if any.
  std::optional<core::identity::ContactStatus> contact;

  // {"signature_valid", "signer", "verifying_key", "message", "trusted",
  //  "known_matches", "contact"}
  util::json::OrderedJson to_json() const;
};

// Adds what the address book and the name book know of the signer. Never
// fails: a contact whose status cannot be worked out shows as none.
VerificationView verification_view(AppState& state, core::notepad::Verification verification);

}  // namespace notepad
}  // namespace vorn::app::commands
