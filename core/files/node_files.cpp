/*
 * Adapts the node client to the file encryption interface, turning each client result into either
 * a value or the error type its caller expects. A name is first resolved to a recipient, whose key
 * text then goes to wrapping; unwrapping takes key text and the wrapped message. Both parse the
 * key before calling the node, so a malformed key costs no request.
 */
#include "core/files/node_files.hpp"

#include "core/notepad/wallet_error.hpp"

#include <utility>

#include "bitnames-rpc/types.hpp"

namespace vorn::core::files {
namespace {

// The keys passed here come from a name's record or a container header that
// was already parsed; a text that still doesn't parse is refused as invalid.
tl::expected<bitnames::EncryptionPubKey, notepad::NotepadError> encryption_key_of(std::string_view text) {
  auto key = bitnames::EncryptionPubKey::parse(text);
  if (!key) return tl::unexpected(notepad::NotepadError::invalid(key.error().display()));
  return std::move(*key);
}

}  // namespace

tl::expected<Recipient, notepad::NotepadError> NodeFiles::resolve(std::string_view name) {
  auto resolved = notepad::resolve(client_, name);
  if (!resolved) return tl::unexpected(std::move(resolved.error()));
  Recipient recipient{std::move(resolved->name), std::nullopt};
  // A record without an encryption key still resolves successfully, with the field left as
  // nullopt, so callers must check it before wrapping.
  if (resolved->record.encryption_pubkey) recipient.encryption_key = resolved->record.encryption_pubkey->text();
  return recipient;
}

tl::expected<std::string, notepad::NotepadError> NodeFiles::wrap(std::string_view encryption_key,
                                                                 std::string_view message) {
  auto key = encryption_key_of(encryption_key);
  if (!key) return tl::unexpected(std::move(key.error()));
  auto wrapped = client_.encrypt_msg(*key, message);
  if (!wrapped) return tl::unexpected(notepad::NotepadError::from_rpc(std::move(wrapped.error())));
  return std::move(*wrapped);
}

tl::expected<util::SecretBytes, UnwrapError> NodeFiles::unwrap(std::string_view encryption_key,
                                                               std::string_view wrapped) {
  auto key = encryption_key_of(encryption_key);
  if (!key) return tl::unexpected(UnwrapError{std::move(key.error())});
  auto bytes = client_.decrypt_msg(*key, wrapped);
  if (!bytes) {
    // The two specific refusals are tested first because the fallback below moves the error away
    // and would report both as general node failures.
    if (bytes.error().is_unknown_wallet_key()) return tl::unexpected(UnwrapError{KeyNotHeld{}});
    if (notepad::refuses_ciphertext(bytes.error())) {
      return tl::unexpected(UnwrapError{KeyRefused{bytes.error().get_if<bitnames::Error::Rpc>()->message}});
    }
    return tl::unexpected(UnwrapError{notepad::NotepadError::from_rpc(std::move(bytes.error()))});
  }
  util::SecretBytes key_text(*bytes);
  // Zeroing follows the construction of key_text, which needs the bytes intact, and keeps the
  // unwrapped key from lingering in the reply buffer after its release.
  util::detail::secure_zero(bytes->data(), bytes->size());
  return key_text;
}

}  // namespace vorn::core::files
