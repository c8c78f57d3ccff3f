/*
 * Opens chat messages sealed with the ratchet and decides whom a message is attributed to.
 * sealed_header takes the armored block apart, receive_sealed opens it with the session, has the
 * signature inside checked and passes the result to judge. The names bound by conversation must be
 * the same, in the same order, as when the message was sealed. judge needs neither node nor
 * session, so messages that were not sealed can use it too.
 */
#include "core/chat/sealed.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/armor/armor.hpp"
#include "core/chat/routing.hpp"
#include "util/codecs.hpp"
#include "util/overloaded.hpp"
#include "util/text.hpp"

namespace vorn::core::chat {

using notepad::NotepadError;
using notepad::SignerStatus;

namespace {

constexpr std::string_view NOT_SEALED = "That is not a sealed message.";
constexpr std::string_view DAMAGED_BLOCK = "The sealed block is damaged.";
constexpr std::string_view DAMAGED_INSIDE = "The message inside is damaged.";

tl::unexpected<NotepadError> plain(std::string_view sentence) {
  return tl::unexpected(NotepadError::invalid(std::string(sentence)));
}

// A key of the header, or the ratchet's own text when it is not one.
tl::expected<ratchet::PublicKey, NotepadError> header_key(std::string_view text) {
  auto key = ratchet::parse_key(text);
  if (!key) return plain(key.error().display());
  return *key;
}

// Keeps two kinds of absence apart: a missing line is a success holding an empty optional, while a
// line that is present but no key is an error. Treating the second as the first would hide a
// damaged header.
tl::expected<std::optional<ratchet::PublicKey>, NotepadError> optional_header_key(
    const std::optional<std::string>& text) {
  if (!text) return std::optional<ratchet::PublicKey>{};
  return header_key(*text).map([](const ratchet::PublicKey& key) { return std::optional(key); });
}

// Leaves `ratchet` empty, which tells the caller that the session's own refusal was not the cause.
ReceiveError receive_error(NotepadError error) { return ReceiveError{std::move(error), std::nullopt}; }

}  // namespace

tl::expected<SealedParts, NotepadError> sealed_header(std::string_view armored) {
  auto block = armor::parse(armored);
  if (!block) return tl::unexpected(NotepadError::from_armor(std::move(block.error())));
  const auto* sealed = std::get_if<armor::SealedMessage>(&*block);
  if (!sealed) return plain(NOT_SEALED);

  const auto dh = header_key(sealed->ratchet);
  if (!dh) return tl::unexpected(dh.error());
  const auto ephemeral = optional_header_key(sealed->ephemeral);
  if (!ephemeral) return tl::unexpected(ephemeral.error());
  const auto prekey = optional_header_key(sealed->prekey);
  if (!prekey) return tl::unexpected(prekey.error());

  auto ciphertext = util::base64_decode(util::trim(sealed->ciphertext));
  if (!ciphertext) return plain(DAMAGED_BLOCK);

  return SealedParts{ratchet::Header{*dh, sealed->pn, sealed->n, *ephemeral, *prekey}, std::move(*ciphertext)};
}

// For "A" and "B" the lines are the label, A, B; swapping the names gives different bytes, so a
// message can't be opened as one going the other way.
std::string conversation(std::string_view sender, std::string_view recipient) {
  return fmt::format("vorn conversation v1\n{}\n{}", sender, recipient);
}

tl::expected<Received, ReceiveError> receive_sealed(std::string_view from, std::string_view as,
                                                    std::string_view armored, std::string_view source,
                                                    const bitnames::RpcClient& client, ratchet::Session& session,
                                                    const profile::ResolveOptions& options, const DeviceNote& note,
                                                    const notepad::RecordLookup& signer) {
  auto parts = sealed_header(armored);
  if (!parts) return tl::unexpected(receive_error(std::move(parts.error())));

  // The message came from `from` to the own name `as`, so `from` takes the sender's place. A named
  // string keeps the bytes alive for the view passed to open.
  const std::string ad = conversation(from, as);
  auto plaintext = session.open(parts->header, parts->ciphertext, util::as_bytes(ad));
  if (!plaintext) {
    // Braced initialisers are evaluated from left to right, so display() reads the error before
    // std::move gives it away.
    return tl::unexpected(
        ReceiveError{NotepadError::invalid(plaintext.error().display()), std::move(plaintext.error())});
  }
  const std::string_view text = util::as_chars(plaintext->view());
  // A successful opening says nothing about the encoding, so the text is checked before it is
  // parsed as a signed block and shown to the user.
  if (!util::is_valid_utf8(text)) {
    return tl::unexpected(receive_error(NotepadError::invalid(std::string(DAMAGED_INSIDE))));
  }

  auto verification = notepad::verify(client, text, signer);
  if (!verification) return tl::unexpected(receive_error(std::move(verification.error())));

  Received received = judge(from, std::move(*verification));
  received.to = std::string(as);
  received.sealed = true;
  // The note is about the name the signature gave, not the one the envelope
  // claims.
  received.note = note ? note(received.from) : endpoint_note(client, received.from, source, options);
  return received;
}

Received judge(std::string_view arrived_as, notepad::Verification verification) {
  Received received;
  received.text = std::move(verification.message);
  received.attachment = std::move(verification.attachment);
  // With a signature that doesn't match, the name claimed in the block counts for nothing, so the
  // signer status is not looked at and the message keeps its arrival name.
  if (!verification.signature_valid) {
    received.from = std::string(arrived_as);
    received.trust = Trust::unverified("the signature doesn't match the message");
    return received;
  }
  // Received starts out as verified, so each branch has to set `trust` as well as `from`. A branch
  // that forgot would present the sender as proven.
  std::visit(util::Overloaded{
                 [&](SignerStatus::Verified& signer) {
                   if (signer.name == arrived_as) {
                     received.trust = Trust::verified();
                   } else {
                     received.trust = Trust::unverified(
                         fmt::format("it is signed by {}, but arrived as {}", signer.name, arrived_as));
                   }
                   // The name is moved out last, because the comparison and the reason text above
                   // still read it.
                   received.from = std::move(signer.name);
                 },
                 [&](SignerStatus::KeyMismatch& signer) {
                   received.trust =
                       Trust::unverified(fmt::format("it isn't signed with the key {} publishes now", signer.name));
                   received.from = std::move(signer.name);
                 },
                 [&](SignerStatus::UnknownName& signer) {
                   received.trust = Trust::unverified(fmt::format("no BitName called `{}` is registered", signer.name));
                   received.from = std::move(signer.name);
                 },
                 [&](SignerStatus::Unclaimed&) {
                   received.trust = Trust::unverified("it doesn't say who signed it");
                   received.from = std::string(arrived_as);
                 },
             },
             verification.signer.value);
  return received;
}

}  // namespace vorn::core::chat
