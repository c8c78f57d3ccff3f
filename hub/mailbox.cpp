/*
 * Keeps envelopes waiting for named recipients as JSON files, with a folder per mailbox and an
 * in-memory index of that folder (Box) that answers questions of duplicates, quotas and order. A
 * deposit claims its place in the index under the box's mutex, writes its file without it, then
 * takes the mutex again to mark the entry finished or drop it. Listings sort the index and then
 * read the files. Removal deletes files and remembers their content, so that a replayed deposit is
 * not stored again. The folder is the authority: the index is built from it and later brought back
 * in line with it. Signature checking stands apart and touches no mailbox.
 */
#include "hub/mailbox.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/hub/texts.hpp"
#include "hub/files.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/overloaded.hpp"

namespace vorn::hub {

namespace fs = std::filesystem;
using core::hub::HubError;
using core::hub::Waiting;

namespace {

constexpr std::string_view LOG_TARGET = "vorn_hub::mailbox";
constexpr std::uint64_t MS_PER_DAY = 86400000;
constexpr std::size_t ID_LENGTH = 32;

// The largest envelope file read back. A deposit reaches the hub in a request
// of at most 2 MiB, so every file the store wrote is far below this.
constexpr std::uint64_t MAX_FILE_BYTES = 16 * 1024 * 1024;

// Envelope files are the recipient's and the sender's business only: no
// other local user reads them. The mailbox's folder is made before.
const util::AtomicWriteOptions FILE_OPTIONS{.mode = HUB_FILE_MODE};

// Goes by the extension alone: a file with another ending is neither indexed nor deleted here.
bool is_envelope_file(const fs::path& path) { return path.extension() == ".json"; }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every envelope file of the folder, in no particular order; a folder that
// is missing or cannot be read has none, and entries that cannot be read are
// passed over.
std::vector<fs::path> envelope_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  // The error_code overloads report failure through ec instead of throwing; a folder that cannot
  // be opened ends the loop before its first turn.
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_envelope_file(it->path())) files.push_back(it->path());
  }
  return files;
}

// The envelope a file holds, or none when it cannot be read or parsed; with
// `bytes`, also the length of its JSON.
std::optional<Waiting> read_envelope(const fs::path& path, std::size_t* bytes = nullptr) {
  const auto text = util::read_file(path, MAX_FILE_BYTES);
  if (!text) return std::nullopt;
  auto item = Waiting::from_json_text(*text);
  if (!item) return std::nullopt;
  if (bytes != nullptr) *bytes = text->size();
  return std::move(*item);
}

// Failure is ignored because callers drop the index entry anyway; a file that stays behind is met
// again by the next reconcile.
void delete_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

MailError message(std::string text) { return MailError{MailError::Message{std::move(text)}}; }

}  // namespace

std::string MailError::display() const {
  return std::visit(
      util::Overloaded{
          [](const Message& e) { return e.text; },
          [](const Full& e) {
            return fmt::format("{}'s mailbox here is full ({} envelopes); try again once they collect", e.name,
                               e.count);
          },
          [](const Io& e) { return fmt::format("cannot store it: {}", e.code.message()); },
      },
      value);
}

// ---- Mailboxes -------------------------------------------------------------

Mailboxes::Mailboxes(fs::path root, std::uint64_t retention_days) : root_(std::move(root)) {
  // Tested by division, before the product could wrap. Zero days, or more than fit in 64 bits of
  // milliseconds, leaves retention_ms_ unset, and then nothing expires; 30 days gives 2592000000
  // ms.
  const bool overflows = retention_days > std::numeric_limits<std::uint64_t>::max() / MS_PER_DAY;
  if (retention_days != 0 && !overflows) retention_ms_ = retention_days * MS_PER_DAY;
}

fs::path Mailboxes::box_dir(std::string_view name) const {
  // A name mailbox_hash refuses still gets a folder, from the hash of the name as it stands.
  // Either way the path is built from a hash, so the name's own characters never reach the file
  // system.
  const auto key = core::hub::mailbox_hash(name).value_or(bitnames::BitNameHash::of(name));
  return root_ / key.to_hex();
}

bool Mailboxes::live(std::uint64_t stored_at_ms, std::uint64_t now_ms) const {
  if (!retention_ms_) return true;
  // A stored time ahead of the clock counts as age 0 instead of wrapping to a huge number. An
  // envelope exactly as old as the retention is still live.
  const std::uint64_t age = now_ms > stored_at_ms ? now_ms - stored_at_ms : 0;
  return age <= *retention_ms_;
}

namespace {

// What makes two deposits the same envelope whatever their sent time: the
// sender, the armored text and the attachment (each length-prefixed).
std::string content_key(std::string_view from, std::string_view armored, std::optional<std::string_view> attachment) {
  util::Blake3Hasher hasher;
  // Without the lengths, sender "ab" with text "c" would hash the same as sender "a" with text
  // "bc".
  const auto length = [&](std::uint64_t n) {
    hasher.update(util::ByteView(util::big_endian_u64(n)));
    hasher.update(std::string_view("|"));
  };
  length(from.size());
  hasher.update(from);
  length(armored.size());
  hasher.update(armored);
  if (attachment) {
    length(attachment->size());
    hasher.update(*attachment);
  } else {
    // Keeps a missing attachment apart from an empty one, which feeds a length of zero and a bar
    // instead.
    hasher.update(std::string_view("-"));
  }
  const auto digest = hasher.finalize();
  // The raw digest bytes, not hex: fit as a map key, not for logs or file names.
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Whom an envelope counts against within its mailbox: its sender.
std::string sender_key(std::string_view from) {
  util::Blake3Hasher hasher;
  hasher.update(from);
  const auto digest = hasher.finalize();
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace

// The index of one mailbox folder. The mutex guards all of it except folder_made, which put reads
// before locking. The three maps change together through add and erase, so that by_sender always
// counts the entries of by_id, those still being written included.
struct Mailboxes::Box {
  struct Entry {
    std::uint64_t stored_at_ms = 0;
    std::string content;
    std::string sender;
    // The length of its JSON.
    std::size_t bytes = 0;
    // Being written: not yet listed, and a deposit of the same envelope waits
    // for the write to end before it answers.
    bool writing = false;
  };
  std::mutex mutex;
  // Signalled when a write ends, well or badly, to wake deposits of the same envelope waiting in
  // put.
  std::condition_variable written;
  // Set once the folder has been read in; until then an empty by_id says nothing about what is on
  // disk.
  bool loaded = false;
  // Whether a deposit has found or made the folder: the next ones write
  // straight into it (and make it again when it has gone meanwhile).
  std::atomic<bool> folder_made = false;
  std::unordered_map<std::string, Entry> by_id;
  std::unordered_map<std::string, std::string> by_content;  // content key -> id
  std::unordered_map<std::string, std::size_t> by_sender;   // sender key -> envelopes

  // The id must not be in by_id yet, or its sender would be counted twice for one entry. When two
  // files hold the same content, by_content keeps pointing at the first one added.
  void add(const std::string& id, Entry entry) {
    by_content.try_emplace(entry.content, id);
    ++by_sender[entry.sender];
    by_id[id] = std::move(entry);
  }

  void erase(const std::string& id) {
    const auto it = by_id.find(id);
    if (it == by_id.end()) return;
    const auto same = by_content.find(it->second.content);
    // The content may belong to another id that was added first; its mapping has to survive this
    // one's removal.
    if (same != by_content.end() && same->second == id) by_content.erase(same);
    const auto sender = by_sender.find(it->second.sender);
    // A sender's count is dropped at zero, so the map does not grow with everyone who ever wrote.
    if (sender != by_sender.end() && --sender->second == 0) by_sender.erase(sender);
    by_id.erase(it);
  }

  std::size_t from_sender(const std::string& sender) const {
    const auto it = by_sender.find(sender);
    return it == by_sender.end() ? 0 : it->second;
  }
};

// Finds or creates the index for a folder, keyed by the folder's name. Callers keep the returned
// shared_ptr for as long as they use the Box, since that is what stops it from being dropped.
std::shared_ptr<Mailboxes::Box> Mailboxes::box(const fs::path& folder) {
  const std::string key = folder.filename().string();
  const std::lock_guard guard(boxes_mutex_);
  auto& held = boxes_[key];
  if (!held) {
    held = std::make_shared<Box>();
    if (boxes_.size() > MAX_INDEXED) {
      // Drop an index nobody uses now; it is built again when needed.
      for (auto it = boxes_.begin(); it != boxes_.end(); ++it) {
        // A count of 1 means the map alone holds it. New copies are handed out only under
        // boxes_mutex_, held here, so nobody can start using it meanwhile, and a box with a write
        // under way is never dropped. When all are in use, the map goes past MAX_INDEXED.
        if (it->first != key && it->second.use_count() == 1) {
          boxes_.erase(it);
          break;
        }
      }
    }
  }
  return boxes_[key];
}

// Reads the folder into a fresh index, once per Box. The caller holds the box's mutex, as for
// reconcile and sweep.
void Mailboxes::load(Box& box, const fs::path& folder, std::uint64_t now_ms) {
  if (box.loaded) return;
  reconcile(box, folder, now_ms);
  box.loaded = true;
}

// Works in two passes: files the index lacks are read and added, or deleted when unreadable or
// expired; then entries whose file has gone are dropped.
void Mailboxes::reconcile(Box& box, const fs::path& folder, std::uint64_t now_ms) {
  std::unordered_map<std::string, bool> on_disk;
  for (const fs::path& file : envelope_files(folder)) {
    // The file's name is its id.
    const std::string id = file.stem().string();
    on_disk[id] = true;
    // Known ids are not read again, so on a loaded index the cost is mostly that of listing names.
    if (box.by_id.contains(id)) continue;
    std::size_t bytes = 0;
    auto item = read_envelope(file, &bytes);
    if (!item) {
      VORN_LOG_WARN(LOG_TARGET, "removing an unreadable envelope path={}", file.string());
      delete_quietly(file);
      on_disk.erase(id);
      continue;
    }
    if (!live(item->stored_at_ms, now_ms)) {
      delete_quietly(file);
      on_disk.erase(id);
      continue;
    }
    box.add(id, Box::Entry{.stored_at_ms = item->stored_at_ms,
                           .content = content_key(item->from, item->armored, item->attachment),
                           .sender = sender_key(item->from),
                           .bytes = bytes});
  }
  // Ids are collected first, because erasing from by_id inside the loop would invalidate its
  // iterator.
  std::vector<std::string> gone;
  for (const auto& [id, entry] : box.by_id) {
    // An entry being written may have no file yet; dropping it would give away the place its
    // deposit has claimed.
    if (!entry.writing && !on_disk.contains(id)) gone.push_back(id);
  }
  for (const std::string& id : gone) box.erase(id);
}

// Drops what has outlived the retention, going by the index alone without reading the folder.
// Entries being written are left to their deposit.
void Mailboxes::sweep(Box& box, const fs::path& folder, std::uint64_t now_ms) {
  std::vector<std::string> expired;
  for (const auto& [id, entry] : box.by_id) {
    if (!entry.writing && !live(entry.stored_at_ms, now_ms)) expired.push_back(id);
  }
  for (const std::string& id : expired) {
    delete_quietly(folder / (id + ".json"));
    box.erase(id);
  }
}

// Stores one envelope and returns its id. For a duplicate that is the id of the envelope already
// held, which can differ from the one computed for this deposit.
tl::expected<std::string, MailError> Mailboxes::put(std::string_view to, std::string_view from,
                                                    std::string_view armored, std::uint64_t sent_at_ms,
                                                    std::optional<std::string_view> attachment,
                                                    std::uint64_t now_ms) {
  const std::uint64_t size = armored.size() + (attachment ? attachment->size() : 0);
  if (size > MAX_ENVELOPE_BYTES) {
    return tl::unexpected(message(fmt::format("the message is too large ({} bytes, limit {})", size, MAX_ENVELOPE_BYTES)));
  }

  const fs::path folder = box_dir(to);
  const auto held = box(folder);
  Box& mailbox = *held;
  const auto make_folder = [&]() -> tl::expected<void, MailError> {
    if (auto made = util::create_folders(folder, HUB_FOLDER_MODE); !made) {
      return tl::unexpected(MailError{MailError::Io{made.error().code}});
    }
    mailbox.folder_made = true;
    return {};
  };
  // Read without the mutex, hence atomic; two first deposits may both go on to make the folder.
  if (!mailbox.folder_made) {
    if (auto made = make_folder(); !made) return tl::unexpected(std::move(made.error()));
  }
  std::string id = core::hub::envelope_id(armored, sent_at_ms, attachment);
  // The id depends on the sent time and this key does not, so an envelope sent again under a new
  // time is still recognised.
  std::string content = content_key(from, armored, attachment);
  // Collected and acknowledged a moment ago: a replay, which is not stored
  // again.
  if (acknowledged(folder, content, now_ms)) return id;
  const std::string sender = sender_key(from);
  const Waiting item{.id = id,
                     .from = std::string(from),
                     .armored = std::string(armored),
                     .sent_at_ms = sent_at_ms,
                     .stored_at_ms = now_ms,
                     .attachment = attachment ? std::optional<std::string>(*attachment) : std::nullopt};
  // Built before locking, so that other users of the mailbox do not wait for the serialising.
  const std::string text = item.to_json_text();
  {
    std::unique_lock lock(mailbox.mutex);
    load(mailbox, folder, now_ms);
    // The lookup starts afresh after each wait, since the write waited for may have failed and its
    // entry be gone; this deposit then stores the envelope itself.
    for (;;) {
      // The same envelope, or the same one under another sent time: the held
      // one, once it is stored.
      std::string same = mailbox.by_id.contains(id) ? id : std::string();
      if (same.empty()) {
        if (const auto it = mailbox.by_content.find(content); it != mailbox.by_content.end()) same = it->second;
      }
      if (same.empty()) break;
      const auto entry = mailbox.by_id.find(same);
      if (entry == mailbox.by_id.end()) break;
      // Answered only once the file is written, so a sender is never told of an envelope whose
      // write then fails.
      if (!entry->second.writing) return same;
      mailbox.written.wait(lock);
    }
    // Writes under way count too, so parallel deposits cannot overshoot. With 256 per mailbox and
    // 128 per sender, a sender's 129th is refused even in a mailbox that is half empty.
    if (mailbox.by_id.size() >= MAX_ENVELOPES_PER_NAME || mailbox.from_sender(sender) >= MAX_ENVELOPES_PER_SENDER) {
      // Before a refusal the index is checked against the folder: only the
      // names are read, and the files the index does not know.
      sweep(mailbox, folder, now_ms);
      reconcile(mailbox, folder, now_ms);
    }
    // Counted again after the clean-up: if one of 256 had expired, 255 are left and the deposit
    // goes through.
    if (mailbox.by_id.size() >= MAX_ENVELOPES_PER_NAME) {
      return tl::unexpected(MailError{MailError::Full{std::string(to), mailbox.by_id.size()}});
    }
    if (const std::size_t mine = mailbox.from_sender(sender); mine >= MAX_ENVELOPES_PER_SENDER) {
      return tl::unexpected(message(fmt::format(
          "{} envelopes from you already wait in {}'s mailbox here, as many as one sender may leave; try again "
          "once they collect",
          mine, to)));
    }
    // The place is taken before the write, which runs without the lock so
    // that deposits to one mailbox are written side by side.
    mailbox.add(id, Box::Entry{.stored_at_ms = now_ms, .content = content, .sender = sender, .bytes = text.size(),
                               .writing = true});
  }

  const fs::path file = folder / (id + ".json");
  auto written = util::write_atomic(file, text, FILE_OPTIONS);
  if (!written && written.error().code == std::errc::no_such_file_or_directory) {
    // The folder went after the deposit before had found it.
    if (auto made = make_folder(); !made) {
      // The claimed place must be given back and the waiters woken, or a deposit of the same
      // envelope would wait for good and the sender's quota stay used.
      const std::lock_guard lock(mailbox.mutex);
      mailbox.erase(id);
      mailbox.written.notify_all();
      return tl::unexpected(std::move(made.error()));
    }
    written = util::write_atomic(file, text, FILE_OPTIONS);
  }

  const std::lock_guard lock(mailbox.mutex);
  if (!written) {
    mailbox.erase(id);
  } else {
    // The entry is still there, because sweep, reconcile, remove and visit all pass over entries
    // being written.
    mailbox.by_id[id].writing = false;
  }
  // Waiters for different envelopes share this condition, so all are woken and each looks up its
  // own again.
  mailbox.written.notify_all();
  if (!written) return tl::unexpected(MailError{MailError::Io{written.error().code}});
  return id;
}

// Gives the stored time and id of waiting envelopes, oldest first. With `bytes`, it stops before
// passing max_bytes and reports the size of the listing; without it, max_bytes is ignored.
std::vector<std::pair<std::uint64_t, std::string>> Mailboxes::waiting(std::string_view name, std::uint64_t now_ms,
                                                                  std::size_t* bytes, std::size_t max_bytes) {
  const fs::path folder = box_dir(name);
  std::error_code ec;
  // Leaves before an index is made for a mailbox that has no folder, and leaves `*bytes` as the
  // caller set it.
  if (!fs::is_directory(folder, ec)) return {};
  const auto held = box(folder);
  Box& mailbox = *held;
  std::vector<std::tuple<std::uint64_t, std::string, std::size_t>> order;
  {
    const std::lock_guard lock(mailbox.mutex);
    // Reconciling before load keeps a fresh index from reading the folder twice: load does that
    // work the first time.
    if (mailbox.loaded) reconcile(mailbox, folder, now_ms);
    load(mailbox, folder, now_ms);
    sweep(mailbox, folder, now_ms);
    for (const auto& [id, entry] : mailbox.by_id) {
      if (!entry.writing) order.emplace_back(entry.stored_at_ms, id, entry.bytes);
    }
  }
  // Envelopes stored in the same millisecond are ordered by id, so the order is the same on every
  // call.
  std::sort(order.begin(), order.end());
  std::vector<std::pair<std::uint64_t, std::string>> out;
  std::size_t total = 0;
  for (auto& [stored_at_ms, id, size] : order) {
    if (bytes != nullptr) {
      // The first envelope is taken whatever its size; otherwise one larger than max_bytes would
      // block the mailbox for good.
      if (!out.empty() && total + size + 1 > max_bytes) break;
      total += size + 1;
    }
    out.emplace_back(stored_at_ms, std::move(id));
  }
  // Counts a JSON array: envelopes of 100 and 200 bytes give 101 + 201 + 1 = 303, which is the
  // texts, one comma and two brackets.
  if (bytes != nullptr) *bytes = total + 1;
  return out;
}

std::size_t Mailboxes::listing_bytes(std::string_view name, std::uint64_t now_ms, std::size_t max_bytes) {
  // The length of an empty array, which stands when the mailbox has no folder.
  std::size_t bytes = 2;
  waiting(name, now_ms, &bytes, max_bytes);
  return bytes;
}

// Hands envelopes to `take` one at a time, oldest first, until it returns false. The order is
// fixed at the start, so deposits that arrive meanwhile are not seen.
void Mailboxes::visit(std::string_view name, std::uint64_t now_ms, const std::function<bool(Waiting&&)>& take) {
  const fs::path folder = box_dir(name);
  const auto order = waiting(name, now_ms, nullptr, 0);
  if (order.empty()) return;
  const auto held = box(folder);
  Box& mailbox = *held;
  std::error_code ec;
  // The files are read without the lock: a deposit meanwhile waits for
  // nothing.
  for (const auto& [stored_at_ms, id] : order) {
    const fs::path file = folder / (id + ".json");
    auto item = read_envelope(file);
    if (!item) {
      const std::lock_guard lock(mailbox.mutex);
      // Gone with an acknowledgement meanwhile, or unreadable.
      const auto entry = mailbox.by_id.find(id);
      // An entry already gone was acknowledged, and one being written belongs to its deposit;
      // neither is touched.
      if (entry == mailbox.by_id.end() || entry->second.writing) continue;
      // symlink_status does not follow links, so a link to nothing counts as present and is
      // removed too.
      if (fs::exists(fs::symlink_status(file, ec))) {
        VORN_LOG_WARN(LOG_TARGET, "removing an unreadable envelope path={}", file.string());
        delete_quietly(file);
      }
      mailbox.erase(id);
      continue;
    }
    if (!take(std::move(*item))) return;
  }
}

std::vector<Waiting> Mailboxes::list(std::string_view name, std::uint64_t now_ms) {
  std::vector<Waiting> kept;
  std::size_t bytes = 0;
  visit(name, now_ms, [&](Waiting&& item) {
    bytes += item.to_json_text().size();
    // The envelope that passes the limit has been read but not deleted, so it comes again with the
    // next fetch. The first is kept whatever its size.
    if (!kept.empty() && bytes > MAX_FETCH_BYTES) return false;
    kept.push_back(std::move(item));
    return true;
  });
  return kept;
}

bool Mailboxes::acknowledged(const fs::path& folder, const std::string& content, std::uint64_t now_ms) {
  const std::lock_guard guard(acks_mutex_);
  // The folder's name is part of the key, so the same content sent to another mailbox is no
  // replay.
  const auto it = acked_.find(folder.filename().string() + content);
  return it != acked_.end() && it->second >= now_ms;
}

void Mailboxes::remember_ack(const fs::path& folder, const std::string& content, std::uint64_t now_ms) {
  const std::lock_guard guard(acks_mutex_);
  // Makes room from the oldest end: expired entries go, and live ones too while the queue is full.
  while (!acked_order_.empty() &&
         (acked_order_.size() >= MAX_REMEMBERED_ACKS || acked_order_.front().first < now_ms)) {
    const auto it = acked_.find(acked_order_.front().second);
    // Content acknowledged twice has two queue entries but one in the map. Acknowledged at 0 and
    // at 1000, it is held until 1201000; the first entry's 1200000 does not match and must not
    // erase it.
    if (it != acked_.end() && it->second == acked_order_.front().first) acked_.erase(it);
    acked_order_.pop_front();
  }
  std::string key = folder.filename().string() + content;
  // Twice the clock window: a request dated 10 minutes ahead stays acceptable for 20 minutes from
  // now.
  const std::uint64_t until = now_ms + ACK_MEMORY_MS;
  acked_[key] = until;
  acked_order_.emplace_back(until, std::move(key));
}

// Deletes acknowledged envelopes and returns how many files were really removed, so an id given
// twice counts once. Without now_ms nothing is remembered against replays.
std::uint64_t Mailboxes::remove(std::string_view name, std::span<const std::string> ids,
                                std::optional<std::uint64_t> now_ms) {
  const fs::path folder = box_dir(name);
  const auto held = box(folder);
  Box& mailbox = *held;
  const std::lock_guard lock(mailbox.mutex);
  std::error_code missing;
  // The index must be filled before the files go, since the content key to remember comes from it.
  if (now_ms && fs::is_directory(folder, missing)) load(mailbox, folder, *now_ms);

  std::uint64_t removed = 0;
  for (const std::string& id : ids) {
    // Exactly 32 hex digits leave no room for a slash or dots, so the id cannot name a file
    // outside the folder. Other ids are skipped without an error.
    if (id.size() != ID_LENGTH || !std::all_of(id.begin(), id.end(), is_hex_digit)) continue;
    std::error_code ec;
    const bool gone = fs::remove(folder / (id + ".json"), ec);
    if (gone) ++removed;
    const auto entry = mailbox.by_id.find(id);
    if (entry != mailbox.by_id.end() && !entry->second.writing) {
      // Comes before the erase, which destroys the entry's content key. This takes acks_mutex_
      // while the box's mutex is held, so no code may lock the two the other way round.
      if (gone && now_ms) remember_ack(folder, entry->second.content, *now_ms);
      mailbox.erase(id);
    }
  }
  return removed;
}

// ---- authorize -------------------------------------------------------------

namespace mailbox {

// Succeeds if the name's current signing key signed message_text and at_ms is near the hub's
// clock. The two are not compared here, so the caller must build the text with that time in it for
// the signature to cover it. The checks that need no node come first.
tl::expected<void, MailError> authorize(const bitnames::RpcClient& node, std::string_view name,
                                        std::string_view message_text, std::string_view signature,
                                        std::uint64_t at_ms, std::uint64_t now_ms) {
  // The larger minus the smaller, as an unsigned subtraction the other way would wrap. A
  // difference of exactly 600000 ms still passes.
  const std::uint64_t skew = now_ms > at_ms ? now_ms - at_ms : at_ms - now_ms;
  if (skew > CLOCK_WINDOW_MS) {
    return tl::unexpected(message("that request is too old (or your clock is wrong); sign a fresh one"));
  }
  const auto parsed = bitnames::Signature::parse(signature);
  if (!parsed) return tl::unexpected(message(parsed.error().display()));

  // For failures that leave the question open, worded apart from a signature found to be wrong.
  const auto cannot_check = [](const HubError& error) {
    return tl::unexpected(message("cannot check the signature: " + error.display()));
  };
  const auto hash = core::hub::mailbox_hash(name);
  if (!hash) return cannot_check(hash.error());
  const auto record = node.bitname_data(*hash);
  if (!record) return cannot_check(HubError{HubError::Rpc{record.error()}});
  // The outer result says whether the node answered, the inner one whether the name has a record;
  // the key is then tested separately, as a record may have none.
  if (!*record) return cannot_check(HubError{HubError::UnknownName{std::string(name)}});
  const auto& key = (*record)->signing_pubkey;
  if (!key) return cannot_check(HubError{HubError::NoSigningKey{std::string(name)}});

  const auto verdict = node.verify_signature(*parsed, *key, bitnames::SigningDomain::Arbitrary, message_text);
  if (!verdict) return cannot_check(HubError{HubError::Rpc{verdict.error()}});
  // The inner value is the node's answer. Testing the outer one alone would accept any signature
  // the node managed to check.
  if (!*verdict) {
    return tl::unexpected(message(fmt::format("the signature isn't from `{}`'s current signing key", name)));
  }
  return {};
}

}  // namespace mailbox

}  // namespace vorn::hub
