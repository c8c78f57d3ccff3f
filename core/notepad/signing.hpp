#pragma once

// Acting as one of the wallet's BitNames and checking what others signed.
// The node's wallet makes and checks every signature; this module builds the
// text that is signed, the SIGNED MESSAGE block around it, and works out who a
// block's key belongs to. Every operation takes the node client, makes its
// node calls one after another, keeps nothing between calls and may run on
// any thread.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "bitnames-rpc/client.hpp"
#include "core/armor/armor.hpp"
#include "core/notepad/error.hpp"
#include "util/json.hpp"

namespace vorn::core::notepad {

// A typed name and what the chain holds for it.
struct ResolvedName {
  std::string name;  // cleaned
  bitnames::BitNameHash hash;
  bitnames::BitNameData record;
};

// Cleans the name, hashes it and fetches its record from the node. A name the
// node does not know fails with UnknownName (carrying the cleaned name); a
// node failure with Rpc.
tl::expected<ResolvedName, NotepadError> resolve(const bitnames::RpcClient& client, std::string_view name);

// A text signed as a name.
struct Signed {
  std::string armored;        // the SIGNED MESSAGE block
  std::string signer;         // cleaned
  std::string verifying_key;  // the signing key of the name's record

  // {"armored", "signer", "verifying_key"}
  util::json::OrderedJson to_json() const;
  bool operator==(const Signed&) const = default;
};

// Signs the canonical form of `text` (armor::canonical_text) as the named
// BitName, with the signing key its record publishes; nothing is added to
// the text. A text that is empty in canonical form fails before any node
// call; a name without a signing key fails with NotPublished; a failed
// signing call is explained by wallet_error.
tl::expected<Signed, NotepadError> sign(const bitnames::RpcClient& client, std::string_view signer,
                                        std::string_view text);

// Who a signed block's key belongs to (whether the signature is valid is
// decided separately).
struct SignerStatus {
  // The named signer's current signing key is exactly the block's key.
  struct Verified {
    std::string name;
    std::string seq_id;
    bool operator==(const Verified&) const = default;
  };
  // The named signer is registered, but publishes another signing key or none.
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
  // The block names no signer: every registered name whose current signing
  // key is the block's key, in the node's order.
  struct Unclaimed {
    std::vector<bitnames::BitNameHash> matching_names;
    bool operator==(const Unclaimed&) const = default;
  };

  std::variant<Verified, KeyMismatch, UnknownName, Unclaimed> value;

  // {"status": "verified"|"key_mismatch"|"unknown_name"|"unclaimed", …fields}
  util::json::OrderedJson to_json() const;
  bool operator==(const SignerStatus&) const = default;
};

// The outcome of checking one signed block.
struct Verification {
  bool signature_valid = false;
  SignerStatus signer;
  std::string verifying_key;  // the block's key in canonical form
  std::string message;        // the signed text as the block carries it

  bool operator==(const Verification&) const = default;
};

// Verifies the first armored block of a pasted text when it is a signed one;
// the other kinds fail with a sentence saying where they can be opened.
tl::expected<Verification, NotepadError> verify(const bitnames::RpcClient& client, std::string_view text);

// Checks one signed block: its key and signature must read (a damaged block
// never reaches the node), the node gives the verdict, and the signer status
// is worked out whatever the verdict. Node failures fail the whole check.
tl::expected<Verification, NotepadError> verify_signed(const bitnames::RpcClient& client,
                                                       const armor::SignedMessage& block);

// Who `key_text` (canonical) belongs to, given the block's optional Signer
// header: the named signer's record when a non-blank name is given, else
// every registered name publishing that key.
tl::expected<SignerStatus, NotepadError> signer_status(const bitnames::RpcClient& client,
                                                       const std::optional<std::string>& signer,
                                                       std::string_view key_text);

}  // namespace vorn::core::notepad
