#pragma once

// Password messages: a text sealed under a key derived from a password, so
// that whoever knows the password can read it without a BitName, a wallet or
// a node. The key comes from Argon2id (65536 KiB, 3 passes, 1 lane, a fresh
// 16-byte salt) and seals the text with XChaCha20-Poly1305 under a fresh
// 24-byte nonce; the result is a PASSWORD MESSAGE block.
//
// The functions hold no state and may run on any thread. A derivation takes
// 64 MiB and about a tenth of a second, so callers keep them off the UI thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "core/argon2_settings.hpp"
#include "core/armor/error.hpp"
#include "core/notepad/error.hpp"
#include "core/notepad/signing.hpp"
#include "util/bytes.hpp"
#include "util/crypto.hpp"

namespace vorn::core::password {

// The key settings written into every new message.
inline constexpr std::uint32_t MEMORY_KIB = 65536;
inline constexpr std::uint32_t PASSES = 3;
inline constexpr std::uint32_t LANES = 1;
inline constexpr std::size_t SALT_BYTES = 16;

// The most a message may ask for when it is opened: a message carries its own
// settings, held to the bounds every format shares (and refused in the same
// words as a backup's).
inline constexpr std::uint32_t MAX_MEMORY_KIB = ARGON2_MAX_MEMORY_KIB;
inline constexpr std::uint32_t MAX_PASSES = ARGON2_MAX_PASSES;
inline constexpr std::uint32_t MAX_LANES = ARGON2_MAX_LANES;

inline constexpr std::string_view NOTHING_TO_ENCRYPT = "There is nothing to encrypt.";
inline constexpr std::string_view CHOOSE_A_PASSWORD =
    "Choose a password. Without one there is nothing protecting the message.";

struct PasswordError {
  // A complete sentence about the input.
  struct Invalid {
    std::string sentence;
    bool operator==(const Invalid&) const = default;
  };
  // The text holds no complete password block.
  struct NoMessage {
    bool operator==(const NoMessage&) const = default;
  };
  // Authentication failed: a wrong password and an altered text look alike.
  struct WrongPassword {
    bool operator==(const WrongPassword&) const = default;
  };
  // The block's values can't be used; `detail` says which.
  struct Damaged {
    std::string detail;
    bool operator==(const Damaged&) const = default;
  };
  // The block could not be read.
  struct Armor {
    armor::ArmorError error;
    bool operator==(const Armor&) const = default;
  };

  std::variant<Invalid, NoMessage, WrongPassword, Damaged, Armor> value;

  static PasswordError invalid(std::string sentence) { return {Invalid{std::move(sentence)}}; }
  static PasswordError damaged(std::string detail) { return {Damaged{std::move(detail)}}; }

  // The whole user-facing message, e.g. "the message is damaged: the nonce is the wrong size".
  std::string display() const;

  bool operator==(const PasswordError&) const = default;
};

// "invalid_input", "not_found", "wrong_password" or "damaged_file".
std::string_view command_kind(const PasswordError& error) noexcept;

// The 32-byte Argon2id (version 0x13) key of a password and salt, with m KiB
// of memory, t passes and p lanes. Settings Argon2 can't use, or beyond the
// MAX_* bounds, are refused before any memory is taken.
tl::expected<util::SecretBytes, PasswordError> derive(util::ByteView password, util::ByteView salt,
                                                      std::uint32_t m, std::uint32_t t, std::uint32_t p);

// The complete PASSWORD MESSAGE block of `text` (sealed exactly as given).
// Refuses a blank text, then an empty password (a password of blanks is a
// password).
tl::expected<std::string, PasswordError> encrypt(std::string_view text, std::string_view password);

// The text of the first complete password block in `text`; other material
// and other blocks around it are ignored.
tl::expected<std::string, PasswordError> decrypt(std::string_view text, std::string_view password);

// ---- With a signature inside ---------------------------------------------------

// Failure of encrypt_signed: the password step or the signing step.
using SignedEncryptError = std::variant<PasswordError, notepad::NotepadError>;

struct Encrypted {
  std::string armored;                // the PASSWORD MESSAGE block
  std::optional<std::string> signer;  // the name signed as, when signed
};

// As encrypt, signing the text first when `sign_as` is present and not blank:
// the SIGNED MESSAGE block is what gets encrypted. The password is checked
// before the notary is asked, so nothing is signed for a message that can't be
// made.
tl::expected<Encrypted, SignedEncryptError> encrypt_signed(notepad::Notary& notary, std::string_view text,
                                                           std::string_view password,
                                                           std::optional<std::string_view> sign_as);

struct Opened {
  std::string plaintext;  // for a signed message, the whole signed block
  std::optional<notepad::Verification> verification;
};

// As decrypt, then checks the decrypted text as a signed block with the
// notary (when one is given). A failed check is no failure of the opening: it
// only leaves the verification absent.
tl::expected<Opened, PasswordError> decrypt_verified(notepad::Notary* notary, std::string_view text,
                                                     std::string_view password);

}  // namespace vorn::core::password
