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
// A record is written under the journal's lock and flushed to disk outside
// it (write, then sync): one flush serves every record written before it
// began, so changes made side by side share their flushes instead of
// queueing behind each other's. append does both. Loading the vault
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
//
// A failed flush: the records it was to cover may or may not be on disk.
// Each of them is answered with the failure, and the journal refuses every
// further record until it is read again (load), so that nothing is written
// after a record whose fate is unknown.

#include <array>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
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

// A written record's place in the order of writes, to wait for with sync.
struct JournalTicket {
  std::uint64_t seq = 0;
};

class Journal {
 public:
  // Flushes a file's data to disk (fdatasync); false with errno set.
  using Flush = std::function<bool(int fd)>;

  // The largest record written or read.
  static constexpr std::uint32_t MAX_RECORD_BYTES = 256u * 1024 * 1024;
  // A journal is folded once it holds this many bytes, or an eighth of its
  // vault file's size when that is more (or, when the environment variable
  // VORN_JOURNAL_FOLD_BYTES gives a positive number, once it holds that many:
  // tests make folds frequent with it).
  static constexpr std::uint64_t MIN_FOLD_BYTES = 1024 * 1024;

  // The journal of `vault_path` (chat.vault → chat.journal). `flush`
  // replaces fdatasync for the records after a file's first (tests make it
  // slow or failing).
  explicit Journal(std::filesystem::path vault_path, Flush flush = {});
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

  // Seals `text` as the next record and writes it, without waiting for the
  // disk (the first record of a new file is flushed at once, with the file).
  // A failed write leaves the journal as it was.
  tl::expected<JournalTicket, JournalError> write(util::ByteView key, std::string_view text);
  // Waits until a flush covers the record of `ticket`: waits for a flush
  // under way that began after the record was written, else flushes itself
  // (beside any flush under way that began before).
  tl::expected<void, JournalError> sync(JournalTicket ticket);
  // write, then sync.
  tl::expected<void, JournalError> append(util::ByteView key, std::string_view text);

  // Why every write is refused now (a flush failed, or a failed write could
  // not be taken back), until the journal is read again; none otherwise.
  std::optional<JournalError> refusing() const;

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
  // The file last written through, kept open to flush it.
  struct File {
    File(int fd, std::filesystem::path path) : fd(fd), path(std::move(path)) {}
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    const int fd;
    const std::filesystem::path path;
  };

  // Flushes what was written and not flushed yet (before the file written
  // to changes); false when that failed.
  bool settle_locked();
  void flush_failed_locked(const std::filesystem::path& path, int error);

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

  // Group flushing. Records are numbered in the order written (never
  // reset); every record up to `durable_` is on disk, and every record
  // written after `durable_` lies in `file_`.
  const Flush flush_;
  std::shared_ptr<File> file_;
  std::uint64_t written_ = 0;
  std::uint64_t durable_ = 0;
  std::uint64_t failed_ = 0;  // records up to here were answered with a failed flush
  bool flush_failed_ = false;  // a flush of this reading failed: none of its records becomes durable
  JournalError failure_;      // that failure
  std::uint64_t started_ = 0;  // the last record a flush begun covers
  std::uint64_t epoch_ = 0;   // counts the loads and closes
  std::condition_variable flushed_;
};

}  // namespace vorn::app::vault
