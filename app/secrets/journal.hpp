#pragma once

// The journal beside a vault file: the changes made since the vault file was
// last written whole, so that a change costs one small sealed append instead
// of a rewrite of the whole file.
//
// chat.vault keeps its journal in chat.journal (and, while a fold is under
// way, chat.journal-next). A journal file is a fixed header followed by
// records:
//
//   header  "vorn journal v1\n" (16 bytes)
//           base: the nonce of the vault file it applies on top of (24 bytes,
//                 all zero when there was no vault file)
//           id:   this journal's own random id (16 bytes)
//           after: the id of the journal it continues (16 bytes, zero: none)
//   record  length (4 bytes, little-endian) of what follows,
//           a fresh 24-byte nonce, and the record's text sealed with
//           XChaCha20-Poly1305 under the vault key; the associated data is
//           the header and the record's number (8 bytes, little-endian), so
//           records neither move between journals nor change places.
//
// Every record is flushed to disk before append returns. Loading the vault
// file then replays the journal that names that file as its base, so a
// journal whose content was already folded into a newer vault file (the
// fold was cut short after the new file was in place) names an older base
// and is never replayed again. A last record cut short (or left unreadable)
// by a crash was never acknowledged and is dropped; a record that does not
// open in the middle refuses the whole load.
//
// Folding: begin_fold picks the nonce of the vault file about to be written;
// appends made meanwhile go to the next journal, which names that nonce as
// its base and continues the current one. Once the new vault file is in
// place, finish_fold puts the next journal in the current one's place; when
// writing it failed, abandon_fold merges both back into one journal on the
// old base.
//
// A Journal serialises its own operations; it needs no outside lock.

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "util/bytes.hpp"
#include "util/crypto.hpp"

namespace vorn::app::vault {

using VaultNonce = util::ByteArray<24>;

struct JournalError {
  enum class Kind {
    Damaged,  // a record before the last does not open, or the file is no journal
    Io,       // the file could not be read or written
  };

  Kind kind = Kind::Damaged;
  std::filesystem::path path;
  std::string detail;
  bool writing = false;

  std::string display() const;
};

class Journal {
 public:
  // The largest record written or read.
  static constexpr std::uint32_t MAX_RECORD_BYTES = 256u * 1024 * 1024;
  // A journal is folded once it holds this many bytes, or an eighth of its
  // vault file's size when that is more (or, when the environment variable
  // VORN_JOURNAL_FOLD_BYTES gives a positive number, once it holds that many:
  // tests make folds frequent with it).
  static constexpr std::uint64_t MIN_FOLD_BYTES = 1024 * 1024;

  // The journal of `vault_path` (chat.vault → chat.journal).
  explicit Journal(std::filesystem::path vault_path);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  static std::filesystem::path path_for(const std::filesystem::path& vault_path);
  static std::filesystem::path next_path_for(const std::filesystem::path& vault_path);

  // Reads the records that belong on top of the vault file sealed under
  // `base` (none: there is no vault file), oldest first, and makes the
  // journal ready to append after them. `base_bytes` is the size of that
  // vault file. Journals of other vault files are removed; a torn last
  // record is cut off; a next journal left by an interrupted fold is merged
  // into the current one.
  tl::expected<std::vector<std::string>, JournalError> load(util::ByteView key, const std::optional<VaultNonce>& base,
                                                            std::uint64_t base_bytes);

  // Seals `text` as the next record and flushes it to disk. A failed append
  // leaves the journal as it was.
  tl::expected<void, JournalError> append(util::ByteView key, std::string_view text);

  // Whether a record was appended or replayed since the vault file was
  // written, and whether enough to fold.
  bool empty() const;
  bool wants_fold() const;
  // The bytes of records since the vault file was written.
  std::uint64_t bytes() const;

  // A vault file sealed under `next` is about to be written with everything
  // appended so far.
  void begin_fold(const VaultNonce& next);
  // The vault file sealed under the fold's nonce is in place; its size.
  tl::expected<void, JournalError> finish_fold(std::uint64_t base_bytes);
  // The vault file could not be written: the old one stays the base.
  tl::expected<void, JournalError> abandon_fold(util::ByteView key);

  // Forgets the base (after the vault was locked); the
  // next use loads again.
  void close();

 private:
  struct Header;
  struct Segment;

  tl::expected<void, JournalError> merge_locked(util::ByteView key, std::vector<std::string> texts);
  void close_locked();
  // Closes the file and forgets all that was read of it, as before a load.
  void forget_locked();

  const std::filesystem::path vault_path_;
  const std::filesystem::path path_;
  const std::filesystem::path next_path_;

  mutable std::mutex mutex_;
  bool loaded_ = false;
  bool broken_ = false;  // a failed append could not be undone: nothing more is appended
  std::string broken_reason_;
  VaultNonce base_{};
  std::uint64_t base_bytes_ = 0;
  std::uint64_t bytes_ = 0;  // record bytes on top of the base
  bool any_ = false;         // a record lies on top of the base

  // The file appended to exists: the current journal, or the next one
  // during a fold.
  bool open_ = false;
  bool fd_is_next_ = false;
  std::string header_;  // the header of the file appended to
  std::uint64_t count_ = 0;
  std::uint64_t size_ = 0;
  std::string current_id_;  // the current journal's id, empty until it exists
  std::string next_id_;     // the next journal's id, once a fold made it

  std::optional<VaultNonce> folding_;
  std::uint64_t bytes_since_fold_ = 0;
};

}  // namespace vorn::app::vault
