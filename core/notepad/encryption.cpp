/*
 * Encrypts text to the keys found in names' records and opens such blocks again through the node's
 * wallet. On the way out, a recipient is resolved to a name and key, the text is signed if a
 * signer is given, and encrypt_to wraps the node's ciphertext; encrypt and encrypt_many share
 * these steps and resolve before they sign. On the way back, decrypt gathers encrypted blocks and
 * passes them one by one to open_encrypted, which also verifies a signed message found inside.
 * Errors travel up as NotepadError values, and nothing is kept between calls.
 */
#include "core/notepad/encryption.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "core/notepad/name.hpp"
#include "core/notepad/wallet_error.hpp"
#include "util/text.hpp"

namespace vorn::core::notepad {
namespace {

using bitnames::EncryptionPubKey;
using bitnames::RpcClient;
using util::json::OrderedJson;

constexpr std::string_view NOTHING_TO_ENCRYPT = "There is nothing to encrypt.";
constexpr std::string_view NO_RECIPIENTS = "Enter at least one BitName to encrypt to.";
// The three sentences for decrypt when the text holds a readable block of another kind; each tells
// the user where that kind can be opened or checked.
constexpr std::string_view DECRYPT_SIGNED = "This message is signed, not encrypted. Use Verify instead.";
constexpr std::string_view DECRYPT_SEALED =
    "This message belongs to a conversation in Chat. It is encrypted to that conversation's keys, not to a "
    "BitName, so only Chat can open it.";
constexpr std::string_view DECRYPT_PASSWORD =
    "This message is encrypted with a password, not to a BitName. Enter the password to open it.";
// What a block without a To header calls its recipient.
constexpr std::string_view UNNAMED_RECIPIENT = "its recipient";


// A recipient's name and the encryption key its record publishes.
struct Recipient {
  std::string name;
  EncryptionPubKey key;
};

tl::expected<Recipient, NotepadError> resolve_recipient(const RpcClient& client, std::string_view name) {
  auto resolved = resolve(client, name);
  if (!resolved) return tl::make_unexpected(std::move(resolved.error()));
  // A name can resolve and still publish no encryption key; this is reported as its own error,
  // under the cleaned name.
  if (!resolved->record.encryption_pubkey) {
    return tl::make_unexpected(NotepadError::not_published(resolved->name, PublishedKey::Encryption));
  }
  return Recipient{std::move(resolved->name), std::move(*resolved->record.encryption_pubkey)};
}

// What is encrypted: the text as given, or the signed block made of it.
struct Message {
  std::string text;
  std::optional<std::string> signer;
};

tl::expected<Message, NotepadError> message_for(const RpcClient& client, std::string_view text,
                                                std::optional<std::string_view> signer,
                                                std::optional<std::string_view> attachment = std::nullopt) {
  // Without a signer no node call is made and the text goes on unchanged. An attachment matters
  // only when signing, so it is ignored here.
  if (!signer) return Message{std::string(text), std::nullopt};
  auto signed_text = sign(client, *signer, text, attachment);
  if (!signed_text) return tl::make_unexpected(std::move(signed_text.error()));
  // The signer is the name as sign() returned it, not as it was typed, so results show the cleaned
  // form.
  return Message{std::move(signed_text->armored), std::move(signed_text->signer)};
}

tl::expected<Encrypted, NotepadError> encrypt_to(const RpcClient& client, Recipient recipient,
                                                 const Message& message) {
  auto ciphertext = client.encrypt_msg(recipient.key, message.text);
  if (!ciphertext) return tl::make_unexpected(NotepadError::from_rpc(std::move(ciphertext.error())));
  // The block takes copies of the name and the key's text, because both are moved into the result
  // below. The key is written into the block since open_encrypted reads it from there to tell the
  // wallet which key to use.
  const armor::EncryptedMessage block{
      .to = recipient.name,
      .key = recipient.key.text(),
      .ciphertext = std::move(*ciphertext),
  };
  return Encrypted{block.armor(), std::move(recipient.name), std::move(recipient.key), message.signer};
}

}  // namespace

OrderedJson Encrypted::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["armored"] = armored;
  out["recipient"] = recipient;
  out["encryption_key"] = encryption_key.text();
  out["signer"] = signer ? OrderedJson(*signer) : OrderedJson(nullptr);
  return out;
}

tl::expected<Encrypted, NotepadError> encrypt(const RpcClient& client, std::string_view recipient,
                                              std::string_view text, std::optional<std::string_view> signer,
                                              std::optional<std::string_view> attachment) {
  if (util::is_blank(text)) return tl::make_unexpected(invalid(NOTHING_TO_ENCRYPT));
  auto to = resolve_recipient(client, recipient);
  if (!to) return tl::make_unexpected(std::move(to.error()));
  // Signing comes after the lookup, so a recipient that cannot be used costs no signature.
  const auto message = message_for(client, text, signer, attachment);
  if (!message) return tl::make_unexpected(message.error());
  return encrypt_to(client, std::move(*to), *message);
}

tl::expected<EncryptedMany, NotepadError> encrypt_many(const RpcClient& client,
                                                       const std::vector<std::string>& recipients,
                                                       std::string_view text,
                                                       std::optional<std::string_view> signer) {
  if (util::is_blank(text)) return tl::make_unexpected(invalid(NOTHING_TO_ENCRYPT));
  if (recipients.empty()) return tl::make_unexpected(invalid(NO_RECIPIENTS));

  std::vector<std::string_view> names;
  for (const auto& typed : recipients) {
    // Cleaning takes no client, so a bad name anywhere in the list ends the operation before the
    // first lookup.
    const auto cleaned = clean_name(typed);
    if (!cleaned) return tl::make_unexpected(cleaned.error());
    // Searching the list instead of sorting it keeps the order of first appearance: bob, alice,
    // bob becomes bob, alice, and bob is looked up once.
    if (std::find(names.begin(), names.end(), *cleaned) == names.end()) names.push_back(*cleaned);
  }
  if (names.empty()) return tl::make_unexpected(invalid(NO_RECIPIENTS));

  // All lookups finish before anything is signed or encrypted, so an unknown last recipient is
  // found before the first block is made.
  std::vector<Recipient> resolved;
  resolved.reserve(names.size());
  for (const auto name : names) {
    auto to = resolve_recipient(client, name);
    if (!to) return tl::make_unexpected(std::move(to.error()));
    resolved.push_back(std::move(*to));
  }

  // Made once and passed by reference to each encryption, so all recipients get the same text and,
  // when signed, the same signature.
  const auto message = message_for(client, text, signer);
  if (!message) return tl::make_unexpected(message.error());

  EncryptedMany out;
  for (auto& to : resolved) {
    auto block = encrypt_to(client, std::move(to), *message);
    if (!block) return tl::make_unexpected(std::move(block.error()));
    // The block is appended to the list only after its text, so the list is empty just for the
    // first block and no blank line leads the output.
    if (!out.blocks.empty()) out.armored += "\n\n";
    out.armored += block->armored;
    out.blocks.push_back(std::move(*block));
  }
  return out;
}

tl::expected<Decrypted, NotepadError> decrypt(const RpcClient& client, std::string_view text) {
  std::vector<armor::EncryptedMessage> blocks;
  for (const auto& part : armor::split_blocks(text)) {
    auto block = armor::parse(part);
    // Parts that do not parse or are of another kind are skipped without an error, so an encrypted
    // block is still found among signed ones or damaged text.
    if (block && std::holds_alternative<armor::EncryptedMessage>(*block)) {
      blocks.push_back(std::get<armor::EncryptedMessage>(std::move(*block)));
    }
  }

  if (blocks.empty()) {
    // Nothing was collected: reading the whole text says why. The splitter
    // and the reader can disagree about where a block ends (an END marker
    // inside a body line); an encrypted block the reader finds that way is
    // opened like any other.
    auto whole = armor::parse(text);
    if (!whole) return tl::make_unexpected(NotepadError::from_armor(std::move(whole.error())));
    // Each case either returns or adds a block, so the loop below has at least one block to try.
    switch (armor::kind_of(*whole)) {
      case armor::ArmorKind::Signed: return tl::make_unexpected(invalid(DECRYPT_SIGNED));
      case armor::ArmorKind::Sealed: return tl::make_unexpected(invalid(DECRYPT_SEALED));
      case armor::ArmorKind::Password: return tl::make_unexpected(invalid(DECRYPT_PASSWORD));
      case armor::ArmorKind::Encrypted:
        blocks.push_back(std::get<armor::EncryptedMessage>(std::move(*whole)));
        break;
    }
  }

  std::optional<NotepadError> first_failure;
  for (const auto& block : blocks) {
    auto opened = open_encrypted(client, block);
    if (opened) return opened;
    // A missing seed concerns the wallet, not this block, so trying the others would be pointless;
    // it also takes precedence over an earlier block's failure.
    if (std::holds_alternative<NotepadError::NoSeed>(opened.error().value)) {
      return tl::make_unexpected(std::move(opened.error()));
    }
    if (!first_failure) first_failure = std::move(opened.error());
  }
  // Reached only after at least one block failed, and the first failure was stored then, so the
  // optional holds a value.
  return tl::make_unexpected(std::move(*first_failure));
}

tl::expected<Decrypted, NotepadError> open_encrypted(const RpcClient& client, const armor::EncryptedMessage& block) {
  // The key comes from the pasted text and may be malformed; it is parsed before any node call, so
  // damage is reported as such and not as a wallet error.
  const auto key = EncryptionPubKey::parse(block.key);
  if (!key) {
    return tl::make_unexpected(
        NotepadError::invalid(fmt::format("The encrypted block is damaged: {}", key.error().display())));
  }
  // The label serves only the error message. The wallet is asked with the key alone, so a block
  // without a To header can still be opened.
  const std::string_view label = block.to ? std::string_view(*block.to) : UNNAMED_RECIPIENT;

  auto bytes = client.decrypt_msg(*key, block.ciphertext);
  if (!bytes) return tl::make_unexpected(wallet_error(std::move(bytes.error()), client, label, WalletCall::Decrypting));

  std::string plaintext(util::as_chars(*bytes));
  // Decrypted bytes can be anything. Stopping here means that the armor reader below and the
  // caller only get valid UTF-8.
  if (!util::is_valid_utf8(plaintext)) return tl::make_unexpected(NotepadError::not_text());

  std::optional<Verification> verification;
  // Plaintext that is not an armored block is the ordinary case, so a parse failure is no error;
  // verification then stays empty, as it does for blocks of other kinds.
  if (auto inner = armor::parse(plaintext); inner && std::holds_alternative<armor::SignedMessage>(*inner)) {
    auto checked = verify_signed(client, std::get<armor::SignedMessage>(*inner));
    // If the signature could not be checked at all, the whole opening fails and the plaintext is
    // not returned.
    if (!checked) return tl::make_unexpected(std::move(checked.error()));
    verification = std::move(*checked);
  }
  // The plaintext keeps the complete signed block, headers included; the verdict is returned
  // beside it, not in its place.
  return Decrypted{std::move(plaintext), block.to, std::move(verification)};
}

}  // namespace vorn::core::notepad
