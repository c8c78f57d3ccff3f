/*
 * Signs text through the node's wallet and checks signed blocks, reporting both the node's verdict
 * and whose key was used. Signing resolves the name to its on-chain record, has the node sign with
 * the key published there and wraps the result in an armored block. Checking goes the other way:
 * verify() parses the armor, verify_signed() asks the node about the signature, and
 * signer_status() compares the block's key with the chain. Each step returns early with a
 * NotepadError, so later node calls are not made after a failure.
 */
#include "core/notepad/signing.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/notepad/name.hpp"
#include "core/notepad/wallet_error.hpp"
#include "util/overloaded.hpp"
#include "util/text.hpp"

namespace vorn::core::notepad {
namespace {

using bitnames::RpcClient;
using util::Overloaded;
using util::json::OrderedJson;

constexpr std::string_view NOTHING_TO_SIGN = "There is nothing to sign.";
constexpr std::string_view VERIFY_ENCRYPTED =
    "This message is encrypted. Decrypt it first; its signature is checked automatically.";
constexpr std::string_view VERIFY_SEALED =
    "This message belongs to a conversation in Chat, which opens it there. Sealed messages can't be read "
    "anywhere else.";
constexpr std::string_view VERIFY_PASSWORD =
    "This message is encrypted with a password. Open it with the password; any signature inside is checked "
    "then.";


}  // namespace

// The node's answer has two layers: a failed call becomes an Rpc error, while a successful call
// with an empty record means the name isn't registered. The hash is taken from the cleaned name,
// so spaces around a typed name don't change which record is found.
tl::expected<ResolvedName, NotepadError> resolve(const RpcClient& client, std::string_view name) {
  const auto cleaned = clean_name(name);
  if (!cleaned) return tl::make_unexpected(cleaned.error());
  const auto hash = bitnames::BitNameHash::of(*cleaned);
  auto record = client.bitname_data(hash);
  if (!record) return tl::make_unexpected(NotepadError::from_rpc(std::move(record.error())));
  if (!*record) return tl::make_unexpected(NotepadError::unknown_name(std::string(*cleaned)));
  return ResolvedName{std::string(*cleaned), hash, std::move(**record)};
}

tl::expected<ResolvedName, NotepadError> resolve(const RpcClient& client, std::string_view name,
                                                 const RecordLookup& lookup) {
  // An empty std::function tests false. What a given lookup returns is used unchanged, so it must
  // itself clean the name and report an unregistered one as UnknownName, which signer_status()
  // relies on.
  return lookup ? lookup(name) : resolve(client, name);
}

OrderedJson Signed::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["armored"] = armored;
  out["signer"] = signer;
  out["verifying_key"] = verifying_key;
  return out;
}

tl::expected<Signed, NotepadError> sign(const RpcClient& client, std::string_view signer, std::string_view text,
                                        std::optional<std::string_view> attachment, const RecordLookup& lookup) {
  // This one string is both signed and moved into the block, so the signature covers exactly the
  // text the block carries.
  std::string canonical = armor::canonical_text(text);
  if (canonical.empty()) return tl::make_unexpected(invalid(NOTHING_TO_SIGN));

  auto resolved = resolve(client, signer, lookup);
  if (!resolved) return tl::make_unexpected(std::move(resolved.error()));
  if (!resolved->record.signing_pubkey) {
    return tl::make_unexpected(NotepadError::not_published(resolved->name, PublishedKey::Signing));
  }
  // Refers into `resolved`, which must stay alive and keep its record until the return; only its
  // name is moved out there.
  const bitnames::VerifyingKey& key = *resolved->record.signing_pubkey;

  auto signature = client.sign_arbitrary_msg(key, canonical);
  if (!signature) {
    // May ask the node once more, to tell a wallet without a seed from one that lacks this key.
    return tl::make_unexpected(wallet_error(std::move(signature.error()), client, resolved->name, WalletCall::Signing));
  }

  armor::SignedMessage block{
      .text = std::move(canonical),
      .signer = resolved->name,
      .key = key.text(),
      .signature = std::string(signature->hex_digits()),
      .attachment = attachment ? std::optional<std::string>(*attachment) : std::nullopt,
  };
  // Braced initializers run left to right, so the armor is built before the name is moved; the
  // block holds its own copy of the name anyway.
  return Signed{block.armor(), std::move(resolved->name), key.text()};
}

OrderedJson SignerStatus::to_json() const {
  OrderedJson out = OrderedJson::object();
  std::visit(Overloaded{
                 [&](const Verified& s) {
                   out["status"] = "verified";
                   out["name"] = s.name;
                   out["seq_id"] = s.seq_id;
                 },
                 [&](const KeyMismatch& s) {
                   out["status"] = "key_mismatch";
                   out["name"] = s.name;
                   // The field is written as null, not left out, when the record publishes no
                   // signing key.
                   out["onchain_key"] = s.onchain_key ? OrderedJson(*s.onchain_key) : OrderedJson(nullptr);
                 },
                 [&](const UnknownName& s) {
                   out["status"] = "unknown_name";
                   out["name"] = s.name;
                 },
                 [&](const Unclaimed& s) {
                   out["status"] = "unclaimed";
                   OrderedJson hashes = OrderedJson::array();
                   for (const auto& hash : s.matching_names) hashes.push_back(hash.to_hex());
                   out["matching_names"] = std::move(hashes);
                 },
             },
             value);
  return out;
}

tl::expected<Verification, NotepadError> verify(const RpcClient& client, std::string_view text,
                                                const RecordLookup& lookup) {
  auto block = armor::parse(text);
  if (!block) return tl::make_unexpected(NotepadError::from_armor(std::move(block.error())));
  // Only a signed block leads to node calls. The other handlers spell out their return type
  // because tl::make_unexpected gives a different type, and std::visit needs them all to agree.
  return std::visit(Overloaded{
                        [&](const armor::SignedMessage& signed_block) { return verify_signed(client, signed_block, lookup); },
                        [](const armor::EncryptedMessage&) -> tl::expected<Verification, NotepadError> {
                          return tl::make_unexpected(invalid(VERIFY_ENCRYPTED));
                        },
                        [](const armor::SealedMessage&) -> tl::expected<Verification, NotepadError> {
                          return tl::make_unexpected(invalid(VERIFY_SEALED));
                        },
                        [](const armor::PasswordMessage&) -> tl::expected<Verification, NotepadError> {
                          return tl::make_unexpected(invalid(VERIFY_PASSWORD));
                        },
                    },
                    *block);
}

tl::expected<Verification, NotepadError> verify_signed(const RpcClient& client, const armor::SignedMessage& block,
                                                       const RecordLookup& lookup) {
  const auto key = bitnames::VerifyingKey::parse(block.key);
  if (!key) {
    return tl::make_unexpected(
        NotepadError::invalid(fmt::format("The signature block is damaged: {}", key.error().display())));
  }
  // The signature parser's own message says nothing a reader of the block
  // could use.
  const auto signature = bitnames::Signature::parse(block.signature);
  if (!signature) return tl::make_unexpected(invalid("The signature block is damaged."));

  // A bad signature is a result, not an error: `valid` then holds false and the check goes on. A
  // block with a wrong signature but the signer's current key thus ends with signature_valid false
  // and status Verified, so callers must look at both.
  const auto valid = client.verify_signature(*signature, *key, bitnames::SigningDomain::Arbitrary, block.text);
  if (!valid) return tl::make_unexpected(NotepadError::from_rpc(valid.error()));

  // Passes the parsed key's text instead of block.key, because signer_status() compares strings
  // and the on-chain side is written by the same text().
  auto status = signer_status(client, block.signer, key->text(), lookup);
  if (!status) return tl::make_unexpected(std::move(status.error()));
  return Verification{*valid, std::move(*status), key->text(), block.text, block.attachment};
}

tl::expected<SignerStatus, NotepadError> signer_status(const RpcClient& client,
                                                       const std::optional<std::string>& signer,
                                                       std::string_view key_text, const RecordLookup& lookup) {
  // A blank signer counts as none and leads to the search by key below.
  if (signer && !util::is_blank(*signer)) {
    auto resolved = resolve(client, *signer, lookup);
    if (!resolved) {
      // Only an unregistered name turns into a status. A signer that clean_name() refuses, such as
      // one with a control character, fails the whole check, as does a node failure.
      if (const auto* unknown = std::get_if<NotepadError::UnknownName>(&resolved.error().value)) {
        return SignerStatus{SignerStatus::UnknownName{unknown->name}};
      }
      return tl::make_unexpected(std::move(resolved.error()));
    }
    const auto& onchain = resolved->record.signing_pubkey;
    // A record without a signing key also falls through to KeyMismatch, with no on-chain key to
    // show.
    if (onchain && onchain->text() == key_text) {
      return SignerStatus{SignerStatus::Verified{std::move(resolved->name), std::move(resolved->record.seq_id)}};
    }
    return SignerStatus{SignerStatus::KeyMismatch{
        std::move(resolved->name), onchain ? std::optional<std::string>(onchain->text()) : std::nullopt}};
  }

  // Fetches the node's whole list of names and filters it here; `lookup` plays no part. No match
  // is still a success, with an empty list.
  const auto names = client.bitnames();
  if (!names) return tl::make_unexpected(NotepadError::from_rpc(names.error()));
  return SignerStatus{SignerStatus::Unclaimed{bitnames::names_with_signing_key(*names, key_text)}};
}

}  // namespace vorn::core::notepad
