#pragma once

// Encrypting text to the published encryption keys of BitNames and opening
// what the wallet can decrypt. The node's wallet does the cryptography; this
// module finds the keys in the names' records, optionally signs the text
// first (the signature then travels inside the ciphertext), wraps the node's
// ciphertext in ENCRYPTED MESSAGE blocks and, on the way back, tries the
// blocks of a pasted text and checks a signature found inside. Every
// operation takes the node client, makes its node calls one after another,
// keeps nothing and leaves nothing behind on failure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "bitnames-rpc/client.hpp"
#include "core/armor/armor.hpp"
#include "core/notepad/error.hpp"
#include "core/notepad/signing.hpp"
#include "util/json.hpp"

namespace vorn::core::notepad {

// A text encrypted to one name.
struct Encrypted {
  std::string armored;                        // the ENCRYPTED MESSAGE block
  std::string recipient;                      // cleaned
  bitnames::EncryptionPubKey encryption_key;  // from the recipient's record
  std::optional<std::string> signer;          // cleaned, when signed inside

  // {"armored", "recipient", "encryption_key", "signer" (null when unsigned)}
  util::json::OrderedJson to_json() const;
  bool operator==(const Encrypted&) const = default;
};

// A text encrypted to several names: one block per distinct recipient, in
// the order of first appearance.
struct EncryptedMany {
  std::string armored;  // the blocks joined with one empty line between them
  std::vector<Encrypted> blocks;
};

// One block opened.
struct Decrypted {
  std::string plaintext;                    // exactly as the wallet decrypted it
  std::optional<std::string> recipient;     // the block's To header
  std::optional<Verification> verification;  // when the plaintext is a signed message
};

// Encrypts `text` to the recipient's published encryption key. Without a
// signer the text is encrypted exactly as given; with one, the SIGNED MESSAGE
// block that sign() makes of it is encrypted instead (naming `attachment`
// when given, see sign). A blank text fails before the recipient is looked
// up.
tl::expected<Encrypted, NotepadError> encrypt(const bitnames::RpcClient& client, std::string_view recipient,
                                              std::string_view text, std::optional<std::string_view> signer,
                                              std::optional<std::string_view> attachment = std::nullopt);

// The same to every distinct recipient (names equal byte for byte after
// cleaning count once). Every name is cleaned and resolved before anything is
// signed (once, for all) or encrypted; the first failure ends the whole
// operation and no block is returned.
tl::expected<EncryptedMany, NotepadError> encrypt_many(const bitnames::RpcClient& client,
                                                       const std::vector<std::string>& recipients,
                                                       std::string_view text,
                                                       std::optional<std::string_view> signer);

// Opens the first encrypted block of the text that the wallet can decrypt,
// trying them in order. When none opens, the first block's failure is
// reported, unless the wallet has no seed, which ends the search at once.
// A text without encrypted blocks fails with a sentence saying what it is.
tl::expected<Decrypted, NotepadError> decrypt(const bitnames::RpcClient& client, std::string_view text);

// Opens one encrypted block and verifies a signed message found inside (an
// invalid signature is a verdict, a failed check an error).
tl::expected<Decrypted, NotepadError> open_encrypted(const bitnames::RpcClient& client,
                                                     const armor::EncryptedMessage& block);

}  // namespace vorn::core::notepad
