#pragma once

// What signing as a BitName gives and what checking a signed block finds,
// and the Notary interface through which the password and file modules ask
// for both. The node's wallet makes and checks every signature; the notary
// that talks to it is built on the node client, and tests use a local one.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "bitnames-rpc/types.hpp"
#include "core/notepad/error.hpp"

namespace vorn::core::notepad {

// A text signed as one of the wallet's names.
struct Signed {
  std::string armored;        // the SIGNED MESSAGE block
  std::string signer;         // the cleaned signer name
  std::string verifying_key;  // the signing key text of the name's on-chain record

  bool operator==(const Signed&) const = default;
};

// Whom the key of a signed block belongs to. Whether the signature itself is
// valid is not part of it (Verification::signature_valid).
struct SignerStatus {
  // The named signer's current on-chain signing key is exactly the block's key.
  struct Verified {
    std::string name;
    std::string seq_id;
    bool operator==(const Verified&) const = default;
  };
  // The named signer is registered, but its on-chain signing key differs or is
  // missing (onchain_key absent).
  struct KeyMismatch {
    std::string name;
    std::optional<std::string> onchain_key;
    bool operator==(const KeyMismatch&) const = default;
  };
  // The named signer is not registered.
  struct UnknownName {
    std::string name;
    bool operator==(const UnknownName&) const = default;
  };
  // The block names no signer: the hashes of every registered name whose
  // signing key is the block's key, in the node's order.
  struct Unclaimed {
    std::vector<bitnames::BitNameHash> matching_names;
    bool operator==(const Unclaimed&) const = default;
  };

  std::variant<Verified, KeyMismatch, UnknownName, Unclaimed> value;

  bool operator==(const SignerStatus&) const = default;
};

// The result of checking a signed block.
struct Verification {
  bool signature_valid = false;
  SignerStatus signer;
  std::string verifying_key;  // the block's key in canonical form
  std::string message;        // the signed text as taken from the block

  bool operator==(const Verification&) const = default;
};

// Signing as a name and checking signed blocks. Implementations may block
// while the node answers; they report every failure as a NotepadError.
class Notary {
 public:
  virtual ~Notary() = default;

  // Signs the canonical form of `text` as `signer` (cleaned by the notary).
  virtual tl::expected<Signed, NotepadError> sign(std::string_view signer, std::string_view text) = 0;

  // Checks the signed block in `armored` (other block kinds are refused with a
  // sentence saying why they can't be checked here).
  virtual tl::expected<Verification, NotepadError> verify(std::string_view armored) = 0;
};

}  // namespace vorn::core::notepad
