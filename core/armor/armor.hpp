#pragma once

// Armored text blocks: plain text that survives being copied through mail,
// chat windows and text files. A block is a BEGIN marker line, header lines
// ("Name: value"), an empty line, a body wrapped at 64 characters and an END
// marker line. A signed block carries its text in place of headers and body,
// followed by a SIGNATURE part.
//
// This module only writes and reads the text form. Bodies are opaque: they are
// never decoded here, and readers hand them back with every white space
// character removed (so a Base64 body can go straight to the decoder).
// Everything here is a pure function; any thread may call it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "core/armor/error.hpp"

namespace vorn::core::armor {

// ---- Markers ----------------------------------------------------------------

inline constexpr std::string_view SEALED_BEGIN = "-----BEGIN BITNAMES SEALED MESSAGE-----";
inline constexpr std::string_view SEALED_END = "-----END BITNAMES SEALED MESSAGE-----";
inline constexpr std::string_view ENCRYPTED_BEGIN = "-----BEGIN BITNAMES ENCRYPTED MESSAGE-----";
inline constexpr std::string_view ENCRYPTED_END = "-----END BITNAMES ENCRYPTED MESSAGE-----";
inline constexpr std::string_view PASSWORD_BEGIN = "-----BEGIN BITNAMES PASSWORD MESSAGE-----";
inline constexpr std::string_view PASSWORD_END = "-----END BITNAMES PASSWORD MESSAGE-----";
inline constexpr std::string_view FILE_SIGNATURE_BEGIN = "-----BEGIN BITNAMES FILE SIGNATURE-----";
inline constexpr std::string_view FILE_SIGNATURE_END = "-----END BITNAMES FILE SIGNATURE-----";
// The text part of a signed block has no END marker of its own: it ends where
// the signature part begins.
inline constexpr std::string_view SIGNED_BEGIN = "-----BEGIN BITNAMES SIGNED MESSAGE-----";
inline constexpr std::string_view SIGNATURE_BEGIN = "-----BEGIN BITNAMES SIGNATURE-----";
inline constexpr std::string_view SIGNATURE_END = "-----END BITNAMES SIGNATURE-----";

// ---- Records ------------------------------------------------------------------
//
// Header values are kept as text; an optional field is either absent or a
// non-empty text. Each record's armor() writes the complete block, ending with
// its END marker and no line end; writing cannot fail. A record read back from
// its own armor() is equal to the original whenever its values hold no line
// ends and no leading or trailing white space (and, for SignedMessage, the text
// is canonical_text()).

// A chat message sealed by the message ratchet.
struct SealedMessage {
  std::optional<std::string> to;
  std::string ratchet;  // hex key text
  std::uint32_t pn = 0;
  std::uint32_t n = 0;
  std::optional<std::string> ephemeral;  // hex key text
  std::optional<std::string> prekey;     // hex key text
  std::string ciphertext;                // Base64

  std::string armor() const;
  bool operator==(const SealedMessage&) const = default;
};

// A text encrypted to a name's published key by the node's wallet.
struct EncryptedMessage {
  std::optional<std::string> to;
  std::string key;         // the recipient's encryption key text
  std::string ciphertext;  // as the wallet returned it

  std::string armor() const;
  bool operator==(const EncryptedMessage&) const = default;
};

// A text encrypted under a key derived from a password (Argon2id parameters
// m = memory in KiB, t = passes, p = lanes). The KDF header is always written
// as "argon2id" and never read.
struct PasswordMessage {
  std::string salt;   // Base64
  std::string nonce;  // Base64
  std::uint32_t m = 0;
  std::uint32_t t = 0;
  std::uint32_t p = 0;
  std::string ciphertext;  // Base64

  std::string armor() const;
  bool operator==(const PasswordMessage&) const = default;
};

// A detached signature over a file.
struct FileSignature {
  std::optional<std::string> signer;
  std::string key;   // the signer's verifying key text
  std::string file;  // file name; empty when the block names none
  std::uint64_t size = 0;
  std::string blake3;     // the file's BLAKE3 digest as text
  std::string signature;  // as the wallet returned it

  std::string armor() const;
  bool operator==(const FileSignature&) const = default;
};

// A text with its signature. The writer escapes every text line that begins
// with "-" by putting "- " in front of it; callers pass canonical_text().
// `attachment` (the Attachment line of the signature part) names the digest
// of a file sent with the text; the signature covers the text alone, and
// readers that know no Attachment line pass over it.
struct SignedMessage {
  std::string text;
  std::optional<std::string> signer;
  std::string key;  // the signer's verifying key text
  std::string signature;
  std::optional<std::string> attachment{};

  std::string armor() const;
  bool operator==(const SignedMessage&) const = default;
};

// ---- Reading ------------------------------------------------------------------

// The kinds parse() reads, in the order of the alternatives of Armored.
enum class ArmorKind { Signed, Encrypted, Sealed, Password };

// One block as parse() read it. File signatures have their own reader.
using Armored = std::variant<SignedMessage, EncryptedMessage, SealedMessage, PasswordMessage>;

ArmorKind kind_of(const Armored& armored) noexcept;

// The kind of the block whose BEGIN marker occurs first in the text, found
// anywhere (also inside a line); only the sealed, encrypted, signed and
// password markers count.
std::optional<ArmorKind> detect(std::string_view text) noexcept;

// Reads the one block that detect() picks and ignores the rest of the text.
// "\r\n" and lone "\r" read as "\n".
tl::expected<Armored, ArmorError> parse(std::string_view text);

// Reads the first FILE SIGNATURE block of the text.
tl::expected<FileSignature, ArmorError> parse_file_signature(std::string_view text);

// Every complete sealed, encrypted, password and signed block in the text, in
// order, each from the first character of its BEGIN marker to the last of its
// END marker, with its inner text as it stands (line ends normalised to "\n").
// An unfinished block ends the list. File signatures are never collected.
std::vector<std::string> split_blocks(std::string_view text);

// The form in which a text is signed and verified: line ends normalised to
// "\n", spaces and tabs removed from the end of every line, every trailing
// line end removed. Leading empty lines and other white space stay.
std::string canonical_text(std::string_view text);

// The text with every "\r\n" and then every remaining "\r" turned into "\n".
std::string normalize_line_ends(std::string_view text);

}  // namespace vorn::core::armor
