#pragma once

// Backup files: the user's own names, address book and chat history sealed
// under a passphrase, and the same container holding nothing but one 32-byte
// key (the lock file of the app lock).
//
// A file is the magic "VORNBAK1", the length of the header as a big-endian
// u32, the header (compact JSON: format number, salt, nonce and the Argon2id
// settings) and the XChaCha20-Poly1305 ciphertext of the bundle's compact
// JSON, tag last. The key is Argon2id of the passphrase's UTF-8 bytes, as
// given, under the header's salt and settings.
//
// Everything here is synchronous and keeps no state. Sealing and opening each
// cost one Argon2id run (64 MiB, 3 passes for the files we write).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/argon2_settings.hpp"
#include "core/backup/error.hpp"
#include "core/chat/history.hpp"
#include "core/identity/address_book.hpp"
#include "util/bytes.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"

namespace vorn::core::backup {

inline constexpr std::string_view MAGIC = "VORNBAK1";
inline constexpr std::uint8_t FORMAT_VERSION = 1;
inline constexpr std::size_t SALT_BYTES = 16;

// The largest backup file read: room for every vault file at its own limit.
inline constexpr std::uint64_t MAX_BACKUP_BYTES = 256ull * 1024 * 1024;

// The key settings every file we write carries.
inline constexpr util::Argon2Params SEAL_PARAMS{.memory_kib = 65536, .passes = 3, .lanes = 1};

// The most a file may ask of the key derivation: the bounds every format
// shares, checked before anything is allocated.
inline constexpr std::uint32_t MAX_MEMORY_KIB = ARGON2_MAX_MEMORY_KIB;
inline constexpr std::uint32_t MAX_ITERATIONS = ARGON2_MAX_PASSES;
inline constexpr std::uint32_t MAX_LANES = ARGON2_MAX_LANES;

// The header of a backup file, written as compact JSON with the keys in this
// order. Salt and nonce are Base64 texts as they stand in the file.
struct Header {
  std::uint8_t v = FORMAT_VERSION;
  std::string salt;
  std::string nonce;
  std::uint32_t memory_kib = SEAL_PARAMS.memory_kib;
  std::uint32_t iterations = SEAL_PARAMS.passes;
  std::uint32_t lanes = SEAL_PARAMS.lanes;

  util::json::OrderedJson to_json() const;
  // All six keys required, others ignored (or the positional array of the six).
  static tl::expected<Header, util::json::JsonError> from_json(const util::json::Json& value);

  bool operator==(const Header&) const = default;
};

// What a backup holds.
struct Bundle {
  std::uint64_t exported_at_ms = 0;  // when it was made; 0 in a key bundle
  // The user's own BitNames, in the order they were given. A key bundle holds
  // exactly one entry: the Base64 of its key.
  std::vector<std::string> own_names;
  identity::AddressBook contacts;
  chat::History history;

  // {"exported_at_ms", "own_names", "contacts", "history"}, always all four.
  util::json::OrderedJson to_json() const;
  // "exported_at_ms" required; a missing "own_names", "contacts" or "history"
  // reads as empty; other keys ignored.
  static tl::expected<Bundle, util::json::JsonError> from_json(const util::json::Json& value);

  bool operator==(const Bundle&) const = default;
};

// What a merge changed, in the order of its reply object.
struct Merged {
  std::uint64_t contacts_added = 0;
  std::uint64_t contacts_kept = 0;
  std::uint64_t names_added = 0;
  std::uint64_t conversations = 0;
  std::uint64_t messages_added = 0;

  // {"contacts_added", "contacts_kept", "names_added", "conversations", "messages_added"}.
  util::json::OrderedJson to_json() const;

  bool operator==(const Merged&) const = default;
};

inline void to_json(util::json::OrderedJson& j, const Merged& merged) { j = merged.to_json(); }

using Key = util::SecretArray<32>;

// The backup file of `bundle` under a fresh salt and nonce. A passphrase that
// is blank after trimming is refused; otherwise it is used untrimmed.
tl::expected<util::Bytes, BackupError> seal(const Bundle& bundle, std::string_view passphrase);

// The bundle inside a backup file. Every fault of the file is an error:
// NotABackup (no magic), Damaged (cut short, unreadable header or bundle,
// unusable key settings), NewerVersion (another format number),
// WrongPassphrase (nothing authenticates: a wrong passphrase or altered bytes).
tl::expected<Bundle, BackupError> open(util::ByteView file, std::string_view passphrase);

// Argon2id (v0x13) of the passphrase into 32 bytes. Settings Argon2 cannot
// use, and settings beyond the MAX_* bounds above, are refused as Damaged
// "unusable key settings: …" before any memory is reserved.
tl::expected<Key, BackupError> derive(std::string_view passphrase, util::ByteView salt,
                                      std::uint32_t memory_kib, std::uint32_t iterations,
                                      std::uint32_t lanes);

// Folds a backup into the local book and history, in place; never fails.
// Contacts already saved under the same name keep the local record; blocked,
// allowed and followed names are added (a local allowance wins); messages
// whose id a conversation holds are skipped, the others appended; every
// conversation the backup holds is marked read. Names that come from the
// backup's address book are cleaned like typed names, and one that is not a
// usable name (blank, or with control characters) is left out.
// `own_names` is only used to count the backup's own names (as
// usable_own_names gives them) that are new.
Merged merge(const Bundle& bundle, identity::AddressBook& book, chat::History& history,
             std::span<const std::string> own_names);

// The backup's own names cleaned like typed names, in stored order, without
// those that are not usable names.
std::vector<std::string> usable_own_names(const Bundle& bundle);

// One 32-byte key sealed as a backup file: a bundle whose only own name is
// the key's Base64.
tl::expected<util::Bytes, BackupError> wrap_key(const Key& key, std::string_view passphrase);
tl::expected<Key, BackupError> unwrap_key(util::ByteView file, std::string_view passphrase);

}  // namespace vorn::core::backup
