/*
 * Each wallet keeps its key pairs in maps keyed by the bech32m text of the public key, while the
 * shared chain publishes only those texts. Finding the published text in a wallet's own map is
 * therefore what decides whether that wallet holds a key. Operations resolve names through
 * lookup() and pass through call(), which logs the method and may return a planted error. wrap()
 * and unwrap() must agree on one byte layout and one key derivation. Nothing locks the chain or
 * the wallets, so use them from one thread at a time.
 */
#pragma once

// A local stand-in for the BitNames node in the file and password tests and
// benchmarks: a chain of names shared by several wallets, with real Ed25519
// signing keys and X25519 encryption keys, so that a signature checks out
// only under its key and a wrapped file key opens only in the wallet holding
// the recipient's key. It follows what the node and the notepad do for these
// calls (name cleaning, canonical text, signer status), records the node
// methods it was asked for, and can be told to fail one of them.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/armor/armor.hpp"
#include "core/files/container.hpp"
#include "core/notepad/name.hpp"
#include "util/blake3.hpp"
#include "util/codecs.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace vorn::testing {

namespace notepad = core::notepad;
namespace files = core::files;

// The entries of `order` must all be present in `names`, because verify() walks `order` and
// fetches the records with at(), which throws on a missing name.
struct LocalChain {
  struct Record {
    std::string seq_id;
    // Unset when the name was registered without this key; sign() then reports it as not
    // published.
    std::optional<std::string> signing_key;
    std::optional<std::string> encryption_key;
  };
  std::map<std::string, Record> names;
  std::vector<std::string> order;  // registration order, as the node lists names
};

// Give several wallets the same chain to let them see each other's names. Private keys stay in the
// wallet that registered the name.
class LocalWallet final : public files::Node {
 public:
  explicit LocalWallet(std::shared_ptr<LocalChain> chain) : chain_(std::move(chain)) {}

  // Registers `name` with fresh keys that this wallet holds.
  void register_name(const std::string& name, bool signing = true, bool encryption = true) {
    LocalChain::Record record;
    // Read before the name is appended, so the first name gets "1".
    record.seq_id = std::to_string(chain_->order.size() + 1);
    if (signing) record.signing_key = new_signing_key();
    if (encryption) record.encryption_key = new_encryption_key();
    // The name is stored as given, whereas lookup() searches for the cleaned form, so register
    // names already in the form clean_name() returns.
    chain_->names[name] = record;
    chain_->order.push_back(name);
  }

  // Gives `name` a new signing key (the old one stays in the wallet).
  void rotate_signing_key(const std::string& name) { chain_->names.at(name).signing_key = new_signing_key(); }

  // The node methods asked for, in order ("bitname_data", "sign_arbitrary_msg", ...).
  std::vector<std::string> calls;
  // Methods that fail with the given error instead of answering.
  std::map<std::string, notepad::NotepadError> failing;

  tl::expected<files::Recipient, notepad::NotepadError> resolve(std::string_view name) override {
    auto found = lookup(name);
    if (!found) return tl::unexpected(std::move(found.error()));
    // A name without an encryption key still resolves; the unset key is passed on for the caller
    // to deal with.
    return files::Recipient{found->first, found->second.encryption_key};
  }

  // The checks run in a fixed order that tests can see in `calls`: empty text is refused before
  // anything is logged, an unpublished key after "bitname_data", and a key this wallet lacks only
  // after "sign_arbitrary_msg".
  tl::expected<notepad::Signed, notepad::NotepadError> sign(std::string_view signer, std::string_view text) override {
    const std::string canonical = core::armor::canonical_text(text);
    if (canonical.empty()) return tl::unexpected(notepad::NotepadError::invalid("There is nothing to sign."));
    auto found = lookup(signer);
    if (!found) return tl::unexpected(std::move(found.error()));
    const auto& [name, record] = *found;
    if (!record.signing_key) {
      return tl::unexpected(notepad::NotepadError::not_published(name, notepad::PublishedKey::Signing));
    }
    if (auto failure = call("sign_arbitrary_msg")) return tl::unexpected(std::move(*failure));
    // A name registered by another wallet on the chain resolves, but its key is absent from this
    // map, which ends in not_held_for_signing.
    const auto key = signing_keys_.find(*record.signing_key);
    if (key == signing_keys_.end()) return tl::unexpected(notepad::NotepadError::not_held_for_signing(name));
    // The signature covers the canonical text alone, not the signer's name or key. The block must
    // carry that same text, or verify() would check different bytes.
    const auto signature = util::ed25519_sign(key->second, util::as_bytes(canonical));
    const core::armor::SignedMessage block{canonical, name, *record.signing_key, util::hex_encode(signature)};
    return notepad::Signed{block.armor(), name, *record.signing_key};
  }

  // A signature that does not match is a result, not an error: signature_valid becomes false and
  // the signer's status is still worked out. Errors are kept for blocks that cannot be read and
  // for failed calls.
  tl::expected<notepad::Verification, notepad::NotepadError> verify(std::string_view armored) override {
    auto parsed = core::armor::parse(armored);
    if (!parsed) return tl::unexpected(notepad::NotepadError::from_armor(std::move(parsed.error())));
    const auto* block = std::get_if<core::armor::SignedMessage>(&*parsed);
    if (block == nullptr) return tl::unexpected(notepad::NotepadError::invalid("That is not a signed message."));

    // This text is later compared with the chain's key texts as a plain string. That works because
    // decode_key() accepts a single spelling per key.
    const std::string key_text(util::trim(block->key));
    const auto key = decode_key(key_text, "bn-svk");
    if (!key) return tl::unexpected(notepad::NotepadError::invalid("The signature block is damaged: bad key"));
    std::string_view digits = util::trim(block->signature);
    if (digits.starts_with("0x")) digits.remove_prefix(2);
    const auto signature = util::hex_decode(digits);
    // An Ed25519 signature is 64 bytes, so 128 hex digits after the optional "0x".
    if (!signature || signature->size() != 64) {
      return tl::unexpected(notepad::NotepadError::invalid("The signature block is damaged."));
    }
    if (auto failure = call("verify_signature")) return tl::unexpected(std::move(*failure));
    notepad::Verification verification;
    verification.signature_valid = util::ed25519_verify(*key, util::as_bytes(block->text), *signature);
    verification.verifying_key = key_text;
    verification.message = block->text;

    if (block->signer && !util::is_blank(*block->signer)) {
      auto found = lookup(*block->signer);
      if (!found) {
        // Only an unknown name turns into a signer status. Other lookup errors, such as one
        // planted for "bitname_data", go back to the caller.
        if (!std::holds_alternative<notepad::NotepadError::UnknownName>(found.error().value)) {
          return tl::unexpected(std::move(found.error()));
        }
        verification.signer.value =
            notepad::SignerStatus::UnknownName{std::get<notepad::NotepadError::UnknownName>(found.error().value).name};
      } else if (found->second.signing_key == key_text) {
        verification.signer.value = notepad::SignerStatus::Verified{found->first, found->second.seq_id};
      } else {
        // Reached when the name publishes another key or none. After rotate_signing_key(), a block
        // signed earlier lands here although its signature is still valid.
        verification.signer.value = notepad::SignerStatus::KeyMismatch{found->first, found->second.signing_key};
      }
    } else {
      // With no signer claimed, the names that publish this key are collected in registration
      // order; the list stays empty when there are none.
      if (auto failure = call("bitnames")) return tl::unexpected(std::move(*failure));
      notepad::SignerStatus::Unclaimed unclaimed;
      for (const auto& name : chain_->order) {
        if (chain_->names.at(name).signing_key == key_text) unclaimed.matching_names.push_back(bitnames::BitNameHash::of(name));
      }
      verification.signer.value = std::move(unclaimed);
    }
    return verification;
  }

  // Needs only the recipient's public key, so any wallet can wrap for any other. The result is the
  // hex of the ephemeral public key (32 bytes), the nonce, then the sealed message, which is the
  // order unwrap() slices by.
  tl::expected<std::string, notepad::NotepadError> wrap(std::string_view encryption_key,
                                                        std::string_view message) override {
    if (auto failure = call("encrypt_msg")) return tl::unexpected(std::move(*failure));
    const auto recipient = decode_key(encryption_key, "bn-enc");
    if (!recipient) return tl::unexpected(notepad::NotepadError::invalid("bad encryption key"));
    // A fresh key pair for each call lets the recipient derive the same shared secret from the
    // public half, which travels in front of the nonce.
    const auto ephemeral = util::x25519_generate();
    auto shared = util::x25519_shared(ephemeral.secret.view(), *recipient);
    if (!shared) return tl::unexpected(notepad::NotepadError::invalid("bad encryption key"));
    const auto key = wrap_key(shared->view());
    const auto nonce = util::random_array<util::XCHACHA_NONCE>();
    util::Bytes out(ephemeral.public_key.begin(), ephemeral.public_key.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
    const auto sealed = util::xchacha_seal(key.view(), nonce, util::as_bytes(message));
    out.insert(out.end(), sealed.begin(), sealed.end());
    return util::hex_encode(out);
  }

  tl::expected<util::SecretBytes, files::UnwrapError> unwrap(std::string_view encryption_key,
                                                             std::string_view wrapped) override {
    if (auto failure = call("decrypt_msg")) return tl::unexpected(files::UnwrapError{std::move(*failure)});
    const auto held = encryption_keys_.find(std::string(encryption_key));
    // Told apart from a failed decryption, so the caller can distinguish a missing key from bad
    // data.
    if (held == encryption_keys_.end()) return tl::unexpected(files::UnwrapError{files::KeyNotHeld{}});
    const auto bytes = util::hex_decode(wrapped);
    const auto refused = [] { return tl::unexpected(files::UnwrapError{notepad::NotepadError::invalid("cannot decrypt")}); };
    // The length check must precede the slicing below, since first() and subspan() need that many
    // bytes. Bad hex, short input, failed key agreement and failed opening share one error.
    if (!bytes || bytes->size() < 32 + util::XCHACHA_NONCE) return refused();
    const util::ByteView all(*bytes);
    auto shared = util::x25519_shared(held->second.secret.view(), all.first(32));
    if (!shared) return refused();
    auto opened = util::xchacha_open(wrap_key(shared->view()).view(), all.subspan(32, util::XCHACHA_NONCE),
                                     all.subspan(32 + util::XCHACHA_NONCE));
    if (!opened) return refused();
    return std::move(*opened);
  }

 private:
  using Found = std::pair<std::string, LocalChain::Record>;

  // A name that fails cleaning is refused before "bitname_data" is logged. The record comes back
  // as a copy, so later changes to the chain do not reach it.
  tl::expected<Found, notepad::NotepadError> lookup(std::string_view typed) {
    auto name = notepad::clean_name(typed);
    if (!name) return tl::unexpected(std::move(name.error()));
    if (auto failure = call("bitname_data")) return tl::unexpected(std::move(*failure));
    const auto record = chain_->names.find(std::string(*name));
    if (record == chain_->names.end()) return tl::unexpected(notepad::NotepadError::unknown_name(std::string(*name)));
    return Found{record->first, record->second};
  }

  std::optional<notepad::NotepadError> call(const std::string& method) {
    // Logged before the failure check, so failed calls appear in `calls` too. A planted failure
    // repeats until the test removes it from `failing`.
    calls.push_back(method);
    const auto failure = failing.find(method);
    if (failure == failing.end()) return std::nullopt;
    return failure->second;
  }

  static std::optional<util::Bytes> decode_key(std::string_view text, std::string_view prefix) {
    auto decoded = util::bech32m_decode(text);
    if (!decoded || decoded->hrp != prefix || decoded->data.size() != 32) return std::nullopt;
    // Encoding again and comparing rejects other spellings of the same key, such as the
    // all-uppercase form bech32m permits.
    if (util::bech32m_encode(prefix, decoded->data) != text) return std::nullopt;
    return std::move(decoded->data);
  }

  // wrap() and unwrap() both derive their cipher key here; changing the label makes text wrapped
  // earlier impossible to open.
  static util::SecretBytes wrap_key(util::ByteView shared) {
    return std::move(*util::hkdf_sha256(shared, {}, util::as_bytes("local wallet key wrap"), util::XCHACHA_KEY));
  }

  std::string new_signing_key() {
    auto pair = util::ed25519_generate();
    std::string text = util::bech32m_encode("bn-svk", pair.public_key);
    // The text is made first because the pair is moved into the map. It serves as both the map key
    // and the published key.
    signing_keys_.emplace(text, std::move(pair));
    return text;
  }

  std::string new_encryption_key() {
    auto pair = util::x25519_generate();
    std::string text = util::bech32m_encode("bn-enc", pair.public_key);
    encryption_keys_.emplace(text, std::move(pair));
    return text;
  }

  std::shared_ptr<LocalChain> chain_;
  // Entries are never removed, so keys replaced by a rotation remain.
  std::map<std::string, util::Ed25519KeyPair> signing_keys_;
  std::map<std::string, util::X25519KeyPair> encryption_keys_;
};

}  // namespace vorn::testing
