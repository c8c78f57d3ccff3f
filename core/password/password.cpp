/*
 * Seals a text under a key derived from a password and opens it again, optionally with a signature
 * inside. Encrypting draws a salt and a nonce, derives the key, seals the text and armors the
 * result; decrypting finds the block, takes the salt, nonce and cost settings from it and repeats
 * the derivation, so both directions meet in derive and must feed it the same values. The signing
 * variants wrap these two: the signature goes on before the encryption and is checked after the
 * decryption. No state is kept between calls, and failures come back as values.
 */
#include "core/password/password.hpp"

#include <utility>

#include "core/armor/armor.hpp"
#include "util/codecs.hpp"
#include "util/overloaded.hpp"
#include "util/text.hpp"

namespace vorn::core::password {

using util::Overloaded;

namespace {

// On opening, the settings come from the block and not from the user, so a refusal is reported as
// damage: display() gives "the message is damaged: unusable key settings: " and then the reason.
PasswordError unusable(std::string_view why) {
  return PasswordError::damaged(std::string("unusable key settings: ") + std::string(why));
}

}  // namespace

// Every alternative has its own branch, so a new one doesn't compile until it is handled here and
// in command_kind. The branches that return a literal name std::string as their result because
// std::visit needs one return type throughout.
std::string PasswordError::display() const {
  return std::visit(
      Overloaded{
          [](const Invalid& e) { return e.sentence; },
          [](const NoMessage&) -> std::string { return "there is no password-encrypted message in that text"; },
          [](const WrongPassword&) -> std::string {
            return "that password doesn't open this message, or the text has been altered";
          },
          [](const Damaged& e) { return "the message is damaged: " + e.detail; },
          [](const Armor& e) { return e.error.display(); },
      },
      value);
}

// The codes are string literals, so the returned view stays valid after the error is gone.
std::string_view command_kind(const PasswordError& error) noexcept {
  return std::visit(Overloaded{
                        [](const PasswordError::Invalid&) { return std::string_view("invalid_input"); },
                        [](const PasswordError::NoMessage&) { return std::string_view("not_found"); },
                        [](const PasswordError::WrongPassword&) { return std::string_view("wrong_password"); },
                        [](const PasswordError::Damaged&) { return std::string_view("damaged_file"); },
                        [](const PasswordError::Armor&) { return std::string_view("invalid_input"); },
                    },
                    error.value);
}

tl::expected<util::SecretBytes, PasswordError> derive(util::ByteView password, util::ByteView salt,
                                                      std::uint32_t m, std::uint32_t t, std::uint32_t p) {
  // Refused before anything is allocated.
  if (auto refusal = key_settings_refusal(m, t, p)) return tl::unexpected(unusable(*refusal));

  // Each input shapes the key. Changing what is passed here, the key length included, would give
  // another key for the same password, and blocks already made would no longer open.
  auto key = util::argon2id_keyed(password, salt, {}, {}, util::Argon2Params{m, t, p}, util::XCHACHA_KEY);
  if (!key) return tl::unexpected(PasswordError::damaged(key.error().message));
  return std::move(*key);
}

tl::expected<std::string, PasswordError> encrypt(std::string_view text, std::string_view password) {
  if (util::is_blank(text)) return tl::unexpected(PasswordError::invalid(std::string(NOTHING_TO_ENCRYPT)));
  if (password.empty()) return tl::unexpected(PasswordError::invalid(std::string(CHOOSE_A_PASSWORD)));

  // A fresh salt and nonce make two encryptions of the same text under the same password differ.
  // XChaCha20-Poly1305 must not see a nonce twice under one key.
  const auto salt = util::random_array<SALT_BYTES>();
  auto key = derive(util::as_bytes(password), salt, MEMORY_KIB, PASSES, LANES);
  if (!key) return tl::unexpected(std::move(key.error()));
  const auto nonce = util::random_array<util::XCHACHA_NONCE>();
  const util::Bytes sealed = util::xchacha_seal(key->view(), nonce, util::as_bytes(text));
  // Replaces the key as soon as the text is sealed, so it doesn't live on through the armoring.
  // key->view() must not be used below this line.
  key = util::SecretBytes{};  // not needed any more

  armor::PasswordMessage message;
  message.salt = util::base64_encode(salt);
  message.nonce = util::base64_encode(nonce);
  // The settings travel with the message and decrypt uses those, not the constants. The constants
  // can therefore change without shutting out older messages, as long as both stay within the
  // MAX_* bounds.
  message.m = MEMORY_KIB;
  message.t = PASSES;
  message.p = LANES;
  message.ciphertext = util::base64_encode(sealed);
  return message.armor();
}

tl::expected<std::string, PasswordError> decrypt(std::string_view text, std::string_view password) {
  std::optional<std::string> block;
  // Only the first password block counts: when it can't be parsed or opened, later ones are not
  // tried.
  for (auto& candidate : armor::split_blocks(text)) {
    if (armor::detect(candidate) == armor::ArmorKind::Password) {
      block = std::move(candidate);
      break;
    }
  }
  if (!block) return tl::unexpected(PasswordError{PasswordError::NoMessage{}});

  auto parsed = armor::parse(*block);
  if (!parsed) return tl::unexpected(PasswordError{PasswordError::Armor{std::move(parsed.error())}});
  // `message` points into `parsed`, which has to stay alive and unmoved until the key is derived.
  const auto* message = std::get_if<armor::PasswordMessage>(&*parsed);
  if (message == nullptr) return tl::unexpected(PasswordError{PasswordError::NoMessage{}});

  const auto salt = util::base64_decode(message->salt);
  if (!salt) return tl::unexpected(PasswordError::damaged("the salt is damaged"));
  const auto nonce = util::base64_decode(message->nonce);
  if (!nonce) return tl::unexpected(PasswordError::damaged("the nonce is damaged"));
  const auto ciphertext = util::base64_decode(message->ciphertext);
  if (!ciphertext) return tl::unexpected(PasswordError::damaged("the ciphertext is damaged"));
  // The nonce is checked before derive, so a block that can't be opened anyway doesn't cost the
  // memory and time of a derivation.
  if (nonce->size() != util::XCHACHA_NONCE) return tl::unexpected(PasswordError::damaged("the nonce is the wrong size"));

  auto key = derive(util::as_bytes(password), *salt, message->m, message->t, message->p);
  if (!key) return tl::unexpected(std::move(key.error()));
  auto opened = util::xchacha_open(key->view(), *nonce, *ciphertext);
  key = util::SecretBytes{};  // not needed any more
  if (!opened) return tl::unexpected(PasswordError{PasswordError::WrongPassword{}});

  const std::string_view plaintext = util::as_chars(opened->view());
  // Authentication has passed by now, so the password was right and the bytes are those that were
  // sealed. Bytes that aren't UTF-8 are therefore damage and not a wrong password.
  if (!util::is_valid_utf8(plaintext)) return tl::unexpected(PasswordError::damaged("it did not decrypt to text"));
  return std::string(plaintext);
}

tl::expected<Encrypted, SignedEncryptError> encrypt_signed(notepad::Notary& notary, std::string_view text,
                                                           std::string_view password,
                                                           std::optional<std::string_view> sign_as) {
  // A blank name counts as no name, and encrypt makes all the checks itself on this path.
  if (!sign_as || util::is_blank(*sign_as)) {
    auto armored = encrypt(text, password);
    if (!armored) return tl::unexpected(SignedEncryptError{std::move(armored.error())});
    return Encrypted{std::move(*armored), std::nullopt};
  }

  if (password.empty()) {
    return tl::unexpected(SignedEncryptError{PasswordError::invalid(std::string(CHOOSE_A_PASSWORD))});
  }
  auto signed_text = notary.sign(*sign_as, text);
  if (!signed_text) return tl::unexpected(SignedEncryptError{std::move(signed_text.error())});
  auto armored = encrypt(signed_text->armored, password);
  if (!armored) return tl::unexpected(SignedEncryptError{std::move(armored.error())});
  return Encrypted{std::move(*armored), std::move(signed_text->signer)};
}

tl::expected<Opened, PasswordError> decrypt_verified(notepad::Notary* notary, std::string_view text,
                                                     std::string_view password) {
  auto plaintext = decrypt(text, password);
  if (!plaintext) return tl::unexpected(std::move(plaintext.error()));

  // The plaintext moves in first; the check below reads it from `opened`, where it stays whole for
  // the caller.
  Opened opened{std::move(*plaintext), std::nullopt};
  // Only a signed block can verify; anything else would be refused unasked.
  if (notary != nullptr && armor::detect(opened.plaintext) == armor::ArmorKind::Signed) {
    // An absent verification can mean an unsigned text, no notary or a check that failed to run. A
    // caller can't tell these apart from the field alone.
    if (auto verification = notary->verify(opened.plaintext)) opened.verification = std::move(*verification);
  }
  return opened;
}

}  // namespace vorn::core::password
