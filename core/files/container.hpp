#pragma once

// Encrypted files ("VORNENC1", extension "bnenc"): a whole file sealed to one
// BitName. A fresh random file key seals the file's name, size, digest,
// optional signature and content with XChaCha20-Poly1305; the node's wallet
// wraps the file key for the recipient's published encryption key and, on the
// recipient's side, unwraps it again. Layout (integers big-endian):
//
//   "VORNENC1" | u32 L | outer header (compact JSON, L bytes) | sealed payload
//   sealed payload = XChaCha20-Poly1305(file key, nonce, plaintext) with the tag
//   plaintext      = u32 M | inner header (compact JSON, M bytes) | content
//
// encrypt_bytes and open_bytes work in memory; encrypt_file and decrypt_file
// stream files through in chunks, in memory that doesn't grow with the file.
// Both seal and open with the same incremental cipher, so a container is the
// same bytes whichever way it was made.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "core/files/error.hpp"
#include "core/files/files.hpp"
#include "core/notepad/error.hpp"
#include "core/notepad/signing.hpp"
#include "util/bytes.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"

namespace vorn::core::files {

inline constexpr std::string_view CONTAINER_MAGIC = "VORNENC1";
inline constexpr std::string_view CONTAINER_EXTENSION = "bnenc";

// A name as the lookup found it: the cleaned name and the encryption key its
// on-chain record publishes (absent when it publishes none).
struct Recipient {
  std::string name;
  std::optional<std::string> encryption_key;  // "bn-enc1…"
};

// The wallet holds no key for the encryption key it was asked to unwrap with.
struct KeyNotHeld {
  bool operator==(const KeyNotHeld&) const = default;
};

// The node answered that it cannot decrypt the wrapped key: the file was
// altered, or it was made for another wallet. Carries the node's message.
struct KeyRefused {
  std::string message;
  bool operator==(const KeyRefused&) const = default;
};

// Why a file key could not be unwrapped: the wallet lacks the key, the node
// refused the wrapped key, or another failure (the node's own error, as
// NotepadError::Rpc).
using UnwrapError = std::variant<KeyNotHeld, KeyRefused, notepad::NotepadError>;

// What encrypted files ask of the BitNames node besides signing and checking
// signatures. The application's implementation calls the node client
// (name lookup, encrypt_msg, decrypt_msg); tests use a local one. Calls may
// block while the node answers.
class Node : public notepad::Notary {
 public:
  // Looks up a name as the user typed it (cleaning it first).
  virtual tl::expected<Recipient, notepad::NotepadError> resolve(std::string_view name) = 0;

  // The node's encryption of `message` to `encryption_key`, as an opaque text.
  virtual tl::expected<std::string, notepad::NotepadError> wrap(std::string_view encryption_key,
                                                                std::string_view message) = 0;

  // The wallet's decryption of a text made by wrap().
  virtual tl::expected<util::SecretBytes, UnwrapError> unwrap(std::string_view encryption_key,
                                                              std::string_view wrapped) = 0;
};

// A built container.
struct Sealed {
  util::Bytes bytes;
  std::string recipient;              // the resolved name
  std::optional<std::string> signer;  // the name signed as, when signed
};

// An opened container.
struct Opened {
  std::optional<FileVerification> verification;  // only for signed containers
  std::string file_name;                         // as stored; clean it before use
  util::Bytes content;
  std::string recipient;  // the outer header's, unchanged
};

// Seals `content` for `recipient`, storing `file_name`; signs the content's
// digest as `sign_as` first when given. Steps: digest, lookup, signing, key
// wrapping, cipher (so a failed lookup or signing costs no wrapping call).
// `sign_as` is passed to the notary as given: callers treat a blank one as
// absent.
tl::expected<Sealed, FileError> encrypt_bytes(Node& node, std::string_view recipient, std::string_view file_name,
                                              util::ByteView content, std::optional<std::string_view> sign_as);

// Opens a container, running every check in order and stopping at the first
// failure; a signed container is verified through the node.
tl::expected<Opened, FileError> open_bytes(Node& node, util::Bytes container);

// ---- On disk -------------------------------------------------------------------------

struct FileEncrypted {
  std::filesystem::path output_path;
  std::string recipient;
  std::optional<std::string> signer;

  // {"output_path", "recipient", "signer"}
  util::json::OrderedJson to_json() const;
};

struct FileDecrypted {
  std::filesystem::path output_path;
  std::string recipient;
  std::optional<FileVerification> verification;
};

// Seals `source` (at most MAX_FILE_BYTES) and writes the container beside it
// as "<name>.bnenc", or at the next free numbered name when that exists: an
// existing file is never replaced. The file is read twice, once for the digest
// that the inner header carries ahead of the content and once to seal it; a
// file that changes in between is refused (FileError::Read). The container is
// written through a hidden temporary file, so a failure leaves nothing.
tl::expected<FileEncrypted, FileError> encrypt_file(Node& node, std::string_view recipient,
                                                    const std::filesystem::path& source,
                                                    std::optional<std::string_view> sign_as);

// Opens a container and writes its content under its cleaned stored name
// into `output_folder` (else the container's folder, which is not created),
// at the next free numbered name when that exists. The content is decrypted
// into a hidden temporary file there that takes the name only after every
// check has passed, and is removed on any failure: no unauthenticated byte
// ever appears under a name the user sees. Nothing is replaced and no
// symbolic link is followed. The checks and their order are open_bytes'; a
// failure to write is reported after them.
tl::expected<FileDecrypted, FileError> decrypt_file(Node& node, const std::filesystem::path& container,
                                                    const std::optional<std::filesystem::path>& output_folder);

}  // namespace vorn::core::files
