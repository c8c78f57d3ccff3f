#pragma once

// Acting as one of the wallet's BitNames and checking what others signed.
// The node's wallet makes and checks every signature; this module builds the
// text that is signed and the SIGNED MESSAGE block around it, and works out
// whom a block's key belongs to. The operations take the node client, make
// their node calls one after another, keep nothing between calls and may run
// on any thread. The password and file modules ask for the same through the
// Notary interface; NodeNotary is its implementation over the node client,
// and tests use a local one.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "bitnames-rpc/client.hpp"
#include "bitnames-rpc/types.hpp"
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

// A text signed as one of the wallet's names.
struct Signed {
  std::string armored;        // the SIGNED MESSAGE block
  std::string signer;         // the cleaned signer name
  std::string verifying_key;  // the signing key text of the name's on-chain record

  // {"armored", "signer", "verifying_key"}
  util::json::OrderedJson to_json() const;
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

  // {"status": "verified"|"key_mismatch"|"unknown_name"|"unclaimed", …fields}
  util::json::OrderedJson to_json() const;
  bool operator==(const SignerStatus&) const = default;
};

// The result of checking a signed block.
struct Verification {
  bool signature_valid = false;
  SignerStatus signer;
  std::string verifying_key;  // the block's key in canonical form
  std::string message;        // the signed text as taken from the block
  // The block's Attachment line: the digest of a file its signer sent with
  // it. The signature does not cover it; the seal it came in does.
  std::optional<std::string> attachment{};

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

// ---- Through the node ------------------------------------------------------------

// Cleans the name, hashes it and fetches its record from the node. A name the
// node does not know fails with UnknownName (carrying the cleaned name); a
// node failure with Rpc.
tl::expected<ResolvedName, NotepadError> resolve(const bitnames::RpcClient& client, std::string_view name);

// How a name's record is looked up: resolve() unless a caller that asked
// for it ahead, or read it for another use of the same moment, gives it.
using RecordLookup = std::function<tl::expected<ResolvedName, NotepadError>(std::string_view name)>;

// The record `lookup` gives when there is one, else resolve()'s.
tl::expected<ResolvedName, NotepadError> resolve(const bitnames::RpcClient& client, std::string_view name,
                                                 const RecordLookup& lookup);

// Signs the canonical form of `text` (armor::canonical_text) as the named
// BitName, with the signing key its record publishes; nothing is added to
// the text. A text that is empty in canonical form fails before any node
// call; a name without a signing key fails with NotPublished; a failed
// signing call is explained by wallet_error.
// With `attachment`, the block's signature part names that digest of a file
// sent with the text (SignedMessage::attachment).
// `lookup`, when given, gives the signer's record.
tl::expected<Signed, NotepadError> sign(const bitnames::RpcClient& client, std::string_view signer,
                                        std::string_view text,
                                        std::optional<std::string_view> attachment = std::nullopt,
                                        const RecordLookup& lookup = {});

// Verifies the first armored block of a pasted text when it is a signed one;
// the other kinds fail with a sentence saying where they can be opened.
tl::expected<Verification, NotepadError> verify(const bitnames::RpcClient& client, std::string_view text,
                                                const RecordLookup& lookup = {});

// Checks one signed block: its key and signature must read (a damaged block
// never reaches the node), the node gives the verdict, and the signer status
// is worked out whatever the verdict. Node failures fail the whole check,
// the verdict's first.
tl::expected<Verification, NotepadError> verify_signed(const bitnames::RpcClient& client,
                                                       const armor::SignedMessage& block,
                                                       const RecordLookup& lookup = {});

// Whom `key_text` (canonical) belongs to, given the block's optional Signer
// header: the named signer's record when a non-blank name is given, else
// every registered name publishing that key.
tl::expected<SignerStatus, NotepadError> signer_status(const bitnames::RpcClient& client,
                                                       const std::optional<std::string>& signer,
                                                       std::string_view key_text, const RecordLookup& lookup = {});

// The notary of the node's wallet: sign() and verify() above.
class NodeNotary final : public Notary {
 public:
  // The client must outlive the notary.
  explicit NodeNotary(const bitnames::RpcClient& client) : client_(client) {}

  tl::expected<Signed, NotepadError> sign(std::string_view signer, std::string_view text) override {
    return notepad::sign(client_, signer, text);
  }
  tl::expected<Verification, NotepadError> verify(std::string_view armored) override {
    return notepad::verify(client_, armored);
  }

 private:
  const bitnames::RpcClient& client_;
};

}  // namespace vorn::core::notepad
