/*
 * Keeps the chat history and the chat key store in memory and makes their changes durable. A
 * change is appended under the write lock as one record to its store's journal, then flushed after
 * that lock is let go. Loading reads the vault file and replays the journal's records over it in
 * order. Folding writes the whole store as a new vault file under a fresh nonce, which the journal
 * is also given to tie it to that file. A background loop folds when a journal asks for it or when
 * changes have paused. Without a vault key, changes stay in memory alone.
 */
#include "app/state/state_inner.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "app/state/chat_journal.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace vorn::app {

namespace {

using core::chat::History;
using state_detail::FileStamp;
using state_detail::ReadLock;
using state_detail::refusal;
using state_detail::stamp_of;
using state_detail::STATE_LOG_TARGET;
using state_detail::WriteLock;

// Without a change for this long, the journals are folded.
constexpr auto IDLE_FOLD_AFTER = std::chrono::seconds(30);
// The idle time is only looked at when the folder wakes, so with a 5 s tick an idle fold starts
// roughly 30 to 35 s after the last change.
constexpr auto FOLDER_TICK = std::chrono::seconds(5);

// The bytes are zeroed before the clear because clear() only sets the length to zero and would
// leave the text readable in the buffer.
void wipe_text(std::string& text) {
  util::detail::secure_zero(text.data(), text.size());
  text.clear();
}

}  // namespace

// ---- the chat history ---------------------------------------------------------------

History AppState::history() const {
  ReadLock lock(lock_);
  return inner_->history;
}

// Runs the step on the history itself, without a copy, while the read lock is held. The step must
// not keep references past its return, nor call a method that takes the write lock, such as
// change_history, which would wait for this very lock.
void AppState::view_history(const std::function<void(const History&)>& step) const {
  ReadLock lock(lock_);
  step(inner_->history);
}

bool AppState::history_holds(const core::chat::MessageId& id) const {
  ReadLock lock(lock_);
  return inner_->history.holds(id);
}

bool AppState::history_holds_timed_ids() const {
  ReadLock lock(lock_);
  return inner_->history.holds_timed_ids();
}

std::vector<core::chat::Message> AppState::conversation_messages(std::string_view peer) const {
  ReadLock lock(lock_);
  const auto messages = inner_->history.messages(peer);
  // The messages are copied out before the lock goes, so the caller's list stays valid while the
  // history changes.
  return {messages.begin(), messages.end()};
}

bool AppState::conversation_holds(std::string_view peer, std::string_view id) const {
  ReadLock lock(lock_);
  const auto messages = inner_->history.messages(peer);
  const core::chat::MessageId wanted(id);
  return std::any_of(messages.begin(), messages.end(),
                     [&wanted](const core::chat::Message& message) { return message.id == wanted; });
}

std::optional<std::string> AppState::history_error() const {
  ReadLock lock(lock_);
  return inner_->history_error;
}

// Makes the same checks in the same order as change_history, plus the journal's own refusal, so a
// caller can learn beforehand that a change would be turned away. Empty means no objection at this
// moment; the answer can be outdated once the lock is released.
std::optional<CommandError> AppState::history_refusal() const {
  ReadLock lock(lock_);
  if (auto refused = inner_->refusal()) return refused;
  if (inner_->history_error) return refusal(HISTORY_UNREADABLE, *inner_->history_error);
  if (auto refused = history_journal_->refusing()) return CommandError::internal(refused->display());
  return std::nullopt;
}

// ---- changing the chat history and the chat key store --------------------------------

CommandResult<void> AppState::change_history(const Step<History>& step) {
  bool fold = false;
  std::optional<vault::JournalTicket> written;
  {
    WriteLock lock(lock_);
    Inner& inner = *inner_;
    if (auto refused = inner.refusal()) return tl::unexpected(std::move(*refused));
    // After a failed load the history in memory is empty. Accepting a change here would start a
    // new store from that empty state although the real one could not be read.
    if (inner.history_error) {
      VORN_LOG_ERROR(STATE_LOG_TARGET, "cannot save chat history err={}", *inner.history_error);
      return tl::unexpected(refusal(HISTORY_UNREADABLE, *inner.history_error));
    }
    // Must come before the step: a journal record only makes sense on top of a base file, so that
    // file has to exist before the first record is written.
    if (auto failed = history_base_locked(inner)) {
      VORN_LOG_ERROR(STATE_LOG_TARGET, "cannot save chat history err={}", *failed);
      return tl::unexpected(CommandError::internal(std::move(*failed)));
    }

    // The operation works on the history itself; what it changed is noted,
    // stored as one journal record, and taken back when it cannot be stored.
    std::vector<core::chat::HistoryChange> changes;
    inner.history.attach_log(&changes);
    const bool keep = step(inner.history);
    // The log points at a local vector, so it is detached before the scope ends, and before undo,
    // which must not add to the list it is working through.
    inner.history.attach_log(nullptr);
    // A step that returns false withdraws its work: what it already did is undone, and the caller
    // still gets success.
    if (!keep) {
      inner.history.undo(changes);
      return {};
    }
    std::optional<std::string> record = chat_journal::history_record(changes);
    if (!record) return {};  // nothing changed: nothing to write
    // Without a key nothing can be sealed: the change stays in memory, `written` stays empty and
    // settle_change skips the flush.
    if (inner.vault.has_key()) {
      auto appended = history_journal_->write(inner.vault.key_view(), *record);
      wipe_text(*record);
      if (!appended) {
        // Memory must not run ahead of the journal, or later records would build on a change that
        // a reload does not know.
        inner.history.undo(changes);
        VORN_LOG_ERROR(STATE_LOG_TARGET, "cannot save chat history err={}", appended.error().display());
        return tl::unexpected(CommandError::internal(appended.error().display()));
      }
      written = *appended;
      // Asked under the lock but acted on after it: folding here would make other users of the
      // state wait for a whole file.
      fold = history_journal_->wants_fold();
    }
  }
  return settle_change(*history_journal_, written, fold, "chat history");
}

// Returns the reason of a failure; empty means the caller may go on, which includes the case
// without a key, where there is no file to prepare.
std::optional<std::string> AppState::history_base_locked(Inner& inner) {
  if (inner.history_journal_ready || !inner.vault.has_key()) return std::nullopt;
  // Nothing was read from chat.vault yet: the history in memory becomes the
  // file, and the journal starts on it.
  const auto nonce = util::random_array<util::XCHACHA_NONCE>();
  // The same nonce seals the file and is handed to the journal as its base, together with the
  // saved size. This is the pair that load_history_locked later takes from the opened file.
  auto saved = inner.vault.save_text_under(paths_.chat, inner.history.to_json_text(), nonce);
  if (!saved) return saved.error().display();
  auto started = history_journal_->load(inner.vault.key_view(), nonce, *saved);
  if (!started) return started.error().display();
  // Set last, so that a failure in either step above leaves it false and the next change tries
  // again.
  inner.history_journal_ready = true;
  return std::nullopt;
}

// Replaces the history in memory with the file plus its journal. The flag goes down first and
// comes up only after the last record has been applied, so an early return leaves no journal
// marked as ready.
void AppState::load_history_locked(Inner& inner) {
  inner.history_journal_ready = false;
  auto fail = [&](std::string reason) {
    VORN_LOG_ERROR(STATE_LOG_TARGET, "cannot read chat history err={}", reason);
    inner.history = History{};
    inner.history_error = std::move(reason);
    history_journal_->close();
  };
  // Two levels of result: an error means the file could not be read, while a success holding
  // nothing means there is no file.
  auto opened = inner.vault.load_opened(paths_.chat);
  if (!opened) return fail(opened.error().display());
  inner.history_error.reset();
  if (!inner.vault.has_key()) {
    history_journal_->close();
    return;
  }

  // Built aside and moved in at the end, so the history in memory is not replaced by a partly
  // replayed one.
  History history;
  if (*opened) {
    auto read = History::from_json_text(util::as_chars((*opened)->plaintext.view()));
    if (!read) return fail(vault::detail::damaged(paths_.chat, read.error().message).display());
    history = std::move(*read);
  }
  std::optional<vault::VaultNonce> base;
  std::uint64_t base_bytes = 0;
  if (*opened) {
    base = (*opened)->nonce;
    base_bytes = (*opened)->file_bytes;
  }
  auto records = history_journal_->load(inner.vault.key_view(), base, base_bytes);
  if (!records) return fail(records.error().display());
  // Order matters: a record describes a change to the state left by the ones before it. One that
  // does not apply fails the whole load instead of keeping the part before it. Messages count from
  // one, so i = 2 is reported as "record 3".
  for (std::size_t i = 0; i < records->size(); ++i) {
    auto applied = chat_journal::apply_history_record(history, (*records)[i]);
    // Wiped before the result is looked at, so the decrypted record is cleared on failure too.
    wipe_text((*records)[i]);
    if (!applied) {
      return fail(vault::JournalError{vault::JournalError::Kind::Damaged, vault::Journal::path_for(paths_.chat),
                                      fmt::format("record {}: {}", i + 1, applied.error().message)}
                      .display());
    }
  }
  inner.history_journal_ready = true;
  // An absent file with nothing journalled leaves the history as it is.
  if (*opened || !records->empty()) inner.history = std::move(history);
}

// Tells whether the keys in memory still match the file. During a fold the state itself replaces
// the file, so the stamp differs without the contents being news; keys_folding keeps that from
// causing a reload in the middle of the switch.
bool AppState::keys_current_locked(const Inner& inner) const {
  return inner.keys_ready && (inner.keys_folding || stamp_of(paths_.chat_keys) == inner.keys_stamp);
}

void AppState::load_keys_locked(Inner& inner) const {
  if (keys_current_locked(inner)) return;
  inner.keys = ChatKeys{};
  inner.keys_error.reset();
  // Marked ready even if the load fails below: the error is kept and returned to callers without
  // reading again until the file's stamp changes.
  inner.keys_ready = true;
  // The stamp is taken before the file is read. If the file changes during the read, the stored
  // stamp is the older one, the next comparison fails and the store is loaded again. Taken
  // afterwards, it could vouch for contents that were not read.
  inner.keys_stamp = stamp_of(paths_.chat_keys);
  auto fail = [&](std::string reason) {
    inner.keys = ChatKeys{};
    inner.keys_error = std::move(reason);
    keys_journal_->close();
  };
  auto opened = inner.vault.load_opened(paths_.chat_keys);
  if (!opened) return fail(opened.error().display());
  if (!inner.vault.has_key()) {
    // Without a key the store stays empty and no journal is kept open.
    keys_journal_->close();
    return;
  }
  ChatKeys keys;
  std::optional<vault::VaultNonce> base;
  std::uint64_t base_bytes = 0;
  if (*opened) {
    auto value = util::json::parse_strict(util::as_chars((*opened)->plaintext.view()));
    if (!value) return fail(vault::detail::damaged(paths_.chat_keys, value.error().message).display());
    auto read = ChatKeys::from_json(*value);
    if (!read) return fail(vault::detail::damaged(paths_.chat_keys, read.error().message).display());
    keys = std::move(*read);
    base = (*opened)->nonce;
    base_bytes = (*opened)->file_bytes;
  }
  auto records = keys_journal_->load(inner.vault.key_view(), base, base_bytes);
  if (!records) return fail(records.error().display());
  // Replayed in order on the local store, as for the history; a failure discards the lot and
  // leaves keys_error set.
  for (std::size_t i = 0; i < records->size(); ++i) {
    auto applied = chat_journal::apply_keys_record(keys, (*records)[i]);
    wipe_text((*records)[i]);
    if (!applied) {
      return fail(vault::JournalError{vault::JournalError::Kind::Damaged, vault::Journal::path_for(paths_.chat_keys),
                                      fmt::format("record {}: {}", i + 1, applied.error().message)}
                      .display());
    }
  }
  inner.keys = std::move(keys);
}

namespace {

// The part of the store that one message with `peer` needs.
ChatKeys part_for(const ChatKeys& keys, std::string_view peer) {
  ChatKeys part;
  part.prekeys = keys.prekeys;
  part.retired = keys.retired;
  part.accepted = keys.accepted;
  part.published = keys.published;
  // The sessions of other peers are left out, not emptied: a peer without an entry simply has none
  // in the part.
  if (const auto found = keys.sessions.find(peer); found != keys.sessions.end()) {
    part.sessions.emplace(found->first, found->second);
  }
  if (const auto found = keys.earlier.find(peer); found != keys.earlier.end()) {
    part.earlier.emplace(found->first, found->second);
  }
  return part;
}

}  // namespace

// Tries the shared lock first, so callers run side by side while the store is current. A load
// changes the state, so it needs the write lock. The shared lock cannot be upgraded and is
// released in between, which is why the refusal is checked again; load_keys_locked returns at once
// if another thread has loaded the store meanwhile.
CommandResult<ChatKeys> AppState::chat_keys() const {
  {
    ReadLock lock(lock_);
    if (auto refused = inner_->refusal()) return tl::unexpected(std::move(*refused));
    if (keys_current_locked(*inner_)) {
      if (inner_->keys_error) return tl::unexpected(CommandError::internal(*inner_->keys_error));
      return inner_->keys;
    }
  }
  WriteLock lock(lock_);
  if (auto refused = inner_->refusal()) return tl::unexpected(std::move(*refused));
  load_keys_locked(*inner_);
  if (inner_->keys_error) return tl::unexpected(CommandError::internal(*inner_->keys_error));
  return inner_->keys;
}

CommandResult<ChatKeys> AppState::chat_keys_for(std::string_view peer) const {
  {
    ReadLock lock(lock_);
    if (auto refused = inner_->refusal()) return tl::unexpected(std::move(*refused));
    if (keys_current_locked(*inner_)) {
      if (inner_->keys_error) return tl::unexpected(CommandError::internal(*inner_->keys_error));
      return part_for(inner_->keys, peer);
    }
  }
  WriteLock lock(lock_);
  if (auto refused = inner_->refusal()) return tl::unexpected(std::move(*refused));
  load_keys_locked(*inner_);
  if (inner_->keys_error) return tl::unexpected(CommandError::internal(*inner_->keys_error));
  return part_for(inner_->keys, peer);
}

CommandResult<void> AppState::change_chat_keys(const Step<ChatKeys>& step) { return change_keys(std::nullopt, step); }

CommandResult<void> AppState::change_chat_keys_for(std::string_view peer, const Step<ChatKeys>& step) {
  return change_keys(peer, step);
}

// Runs the step on a copy and journals the difference before memory is touched, so a failed append
// needs no undo. With a peer, both sides are parts made by part_for. For peers a and b and a
// change for a, b's session is in neither `before` nor `after`, so its absence is no difference.
CommandResult<void> AppState::change_keys(std::optional<std::string_view> peer, const Step<ChatKeys>& step) {
  // Without a peer: the whole store.
  const bool whole = !peer;
  bool fold = false;
  std::optional<vault::JournalTicket> written;
  {
    WriteLock lock(lock_);
    Inner& inner = *inner_;
    if (auto refused = inner.refusal()) return tl::unexpected(std::move(*refused));
    load_keys_locked(inner);
    if (inner.keys_error) {
      VORN_LOG_ERROR(STATE_LOG_TARGET, "cannot read chat keys err={}", *inner.keys_error);
      return tl::unexpected(refusal(CHAT_KEYS_UNREADABLE, *inner.keys_error));
    }

    const ChatKeys before = whole ? inner.keys : part_for(inner.keys, *peer);
    ChatKeys after = before;
    // A step that returns false only drops the copy; the caller gets success and nothing is
    // written.
    if (!step(after)) return {};
    chat_journal::KeysChange change = chat_journal::keys_change(before, after);
    if (change.empty()) return {};  // nothing changed: nothing to write
    std::string record = chat_journal::keys_record(change);
    if (inner.vault.has_key()) {
      auto appended = keys_journal_->write(inner.vault.key_view(), record);
      if (!appended) {
        wipe_text(record);
        VORN_LOG_ERROR(STATE_LOG_TARGET, "cannot save chat keys err={}", appended.error().display());
        return tl::unexpected(CommandError::internal(appended.error().display()));
      }
      written = *appended;
      fold = keys_journal_->wants_fold();
    }
    if (whole) {
      inner.keys = std::move(after);
    } else {
      // `after` is only a part here: assigning it would drop the other peers' sessions, so the
      // difference is applied to the full store. The change may be moved from because its record
      // has already been made.
      chat_journal::apply_keys_change(inner.keys, std::move(change));
    }
    wipe_text(record);
  }
  return settle_change(*keys_journal_, written, fold, "chat keys");
}

// A change is answered once it is on disk; the flush happens without the
// state's lock and is shared with the changes written meanwhile.
CommandResult<void> AppState::settle_change(vault::Journal& journal, std::optional<vault::JournalTicket> written,
                                            bool fold, std::string_view what) {
  if (written) {
    if (auto synced = journal.sync(*written); !synced) {
      VORN_LOG_ERROR(STATE_LOG_TARGET, "cannot save {} err={}", what, synced.error().display());
      return tl::unexpected(CommandError::internal(synced.error().display()));
    }
  }
  // Only notes the time of the change, for the idle check. It takes fold_wake_ itself and releases
  // it before the lock below, so the two must not be nested.
  want_fold();
  if (fold) {
    const std::lock_guard wake(fold_wake_);
    fold_wanted_ = true;
    fold_wanted_cv_.notify_all();
  }
  return {};
}

// ---- folding the journals ------------------------------------------------------------

void AppState::want_fold() {
  const std::lock_guard wake(fold_wake_);
  last_change_ = std::chrono::steady_clock::now();
}

namespace {

// The most messages copied under one hold of the read lock while a fold
// copies the history.
constexpr std::size_t FOLD_COPY_PIECE = 1024;

// Copies up to `budget` more of `history`'s messages into `copy`, which
// holds a beginning of each conversation; true once it holds every message
// the history has now.
bool copy_some(const History& history, History::Conversations& copy, std::size_t budget) {
  // Resumes where the last call stopped, because the copied length is the position. With 1024 as
  // budget and conversations of 1000 and 500 messages, the first call copies 1000 and 24 and
  // returns false; the next skips the first, copies 476 and returns true.
  for (const auto& [name, conversation] : history.conversations()) {
    std::vector<core::chat::Message>& copied = copy.try_emplace(name).first->second.messages;
    const std::vector<core::chat::Message>& held = conversation.messages;
    if (copied.size() >= held.size()) continue;
    const std::size_t n = std::min(budget, held.size() - copied.size());
    copied.reserve(held.size());
    copied.insert(copied.end(), held.begin() + static_cast<std::ptrdiff_t>(copied.size()),
                  held.begin() + static_cast<std::ptrdiff_t>(copied.size() + n));
    budget -= n;
    // Also false when the budget runs out on the very last message: exactly 1024 messages take a
    // second call, which copies nothing and returns true.
    if (budget == 0) return false;
  }
  return true;
}

// Brings a copy made piece by piece (no message left the history since it
// began) up to the history as it is now.
void finish_copy(const History& history, History::Conversations& copy) {
  // A conversation that is gone from the history must not come back through the file.
  for (auto it = copy.begin(); it != copy.end();) {
    it = history.conversations().contains(it->first) ? std::next(it) : copy.erase(it);
  }
  (void)copy_some(history, copy, SIZE_MAX);
  // Unread counts can change without a new message, so they are taken in this last hold rather
  // than with the pieces. at() finds each name because copy_some has just made an entry for every
  // conversation, empty ones included.
  for (const auto& [name, conversation] : history.conversations()) copy.at(name).unread = conversation.unread;
}

}  // namespace

void AppState::fold_history() {
  const std::lock_guard folding(history_fold_);
  // Nothing replaces the history meanwhile (a lock, an unlock and the
  // keychain's install wait for history_fold_): only changes come, and a
  // conversation only grows at its end unless messages leave it (counted by
  // History::removals). So the history is copied piece by piece, the read
  // lock held for each piece, and brought up to date in one last short hold
  // that also switches to the next journal; its text is written after the
  // lock is let go. No change waits for a whole copy or a whole text.
  const auto unfit = [this](const Inner& inner) {
    return inner.refusal() || inner.history_error || !inner.history_journal_ready || !inner.vault.has_key() ||
           history_journal_->empty();
  };
  History::Conversations copy;
  std::optional<std::uint64_t> removals;
  for (bool complete = false; !complete;) {
    ReadLock lock(lock_);
    const Inner& inner = *inner_;
    if (unfit(inner)) return;
    // Remembered from the first piece; a different count later means messages left and positions
    // in the copy no longer line up.
    if (!removals) removals = inner.history.removals();
    // Once messages have left, copying further pieces is pointless: the loop ends and the hold
    // below takes a full copy.
    complete = inner.history.removals() != *removals || copy_some(inner.history, copy, FOLD_COPY_PIECE);
  }
  vault::VaultNonce next{};
  vault::Vault vault;
  {
    // Appends take the write lock: none comes between the copy's last piece
    // and the switch to the next journal.
    ReadLock lock(lock_);
    const Inner& inner = *inner_;
    // Checked again because the lock was free since the last piece and a change may have come
    // between.
    if (unfit(inner)) return;
    if (inner.history.removals() != *removals) {
      copy = inner.history.conversations();  // rare: a conversation was forgotten meanwhile
    } else {
      finish_copy(inner.history, copy);
    }
    next = util::random_array<util::XCHACHA_NONCE>();
    vault = inner.vault;
    // From here new records go to the next journal, based on the file about to be written. Copy
    // and switch share one hold, so a change is either in the copy or in the next journal.
    history_journal_->begin_fold(next);
  }
  std::string text = History::to_json_text(copy);
  // The copied messages are let go before the save, which needs only the text.
  History::Conversations().swap(copy);
  auto saved = vault.save_text_under(paths_.chat, std::move(text), next);
  if (!saved) {
    VORN_LOG_ERROR(STATE_LOG_TARGET, "cannot save chat history err={}", saved.error().display());
    // The new file did not come about, so the journal is taken back from the switch made by
    // begin_fold; the records gathered so far are still needed on top of the old file.
    if (auto back = history_journal_->abandon_fold(vault.key_view()); !back) {
      VORN_LOG_ERROR(STATE_LOG_TARGET, "cannot save chat history err={}", back.error().display());
    }
    return;
  }
  // Comes only after the save has succeeded: until then the old journal holds changes that the old
  // file lacks.
  if (auto done = history_journal_->finish_fold(*saved); !done) {
    VORN_LOG_ERROR(STATE_LOG_TARGET, "cannot save chat history err={}", done.error().display());
  }
}

void AppState::fold_keys() {
  const std::lock_guard folding(keys_fold_);
  std::string text;
  vault::VaultNonce next{};
  vault::Vault vault;
  {
    // As for the history: appends take the write lock.
    ReadLock lock(lock_);
    Inner& inner = *inner_;
    if (inner.refusal() || !keys_current_locked(inner) || inner.keys_error || !inner.vault.has_key() ||
        keys_journal_->empty()) {
      return;
    }
    // The text is made under the lock, in one go, unlike the history's piecewise copy.
    text = util::json::dump_compact(inner.keys.to_json());
    next = util::random_array<util::XCHACHA_NONCE>();
    vault = inner.vault;
    keys_journal_->begin_fold(next);
    inner.keys_folding = true;
  }
  auto saved = vault.save_text_under(paths_.chat_keys, std::move(text), next);
  // Taken before the flag falls and held until the new stamp is stored. Otherwise a reader could
  // see the flag down with the old stamp and take the state's own write for a foreign change.
  WriteLock lock(lock_);
  Inner& inner = *inner_;
  inner.keys_folding = false;
  if (!saved) {
    VORN_LOG_ERROR(STATE_LOG_TARGET, "cannot save chat keys err={}", saved.error().display());
    if (auto back = keys_journal_->abandon_fold(vault.key_view()); !back) {
      VORN_LOG_ERROR(STATE_LOG_TARGET, "cannot save chat keys err={}", back.error().display());
    }
    return;
  }
  if (auto done = keys_journal_->finish_fold(*saved); !done) {
    VORN_LOG_ERROR(STATE_LOG_TARGET, "cannot save chat keys err={}", done.error().display());
  }
  inner.keys_stamp = stamp_of(paths_.chat_keys);
}

void AppState::fold_journals() {
  fold_history();
  fold_keys();
}

// Sleeps until a change asks for a fold, the tick passes or a stop is requested. The folds run
// after fold_wake_ is released, so settle_change is not held up by them.
void AppState::run_folder(std::stop_token stop) {
  while (!stop.stop_requested()) {
    bool wanted = false;
    bool idle = false;
    {
      std::unique_lock wake(fold_wake_);
      fold_wanted_cv_.wait_for(wake, stop, FOLDER_TICK, [this] { return fold_wanted_; });
      if (stop.stop_requested()) return;
      // Taken and cleared under the mutex: a request that arrives during a fold sets the flag
      // again and is served on the next round.
      wanted = std::exchange(fold_wanted_, false);
      // A zero time point means that no change has been noted yet, so there is nothing to wait
      // out.
      idle = last_change_ != std::chrono::steady_clock::time_point{} &&
             std::chrono::steady_clock::now() - last_change_ >= IDLE_FOLD_AFTER;
    }
    if (wanted) {
      // The flag does not say which journal asked, and a fold may have run since, so both are
      // asked again.
      if (history_journal_->wants_fold()) fold_history();
      if (keys_journal_->wants_fold()) fold_keys();
    }
    // last_change_ is not reset by a fold, so `idle` stays true on later ticks; the test for empty
    // journals keeps the folds from being started over and over.
    if (idle && (!history_journal_->empty() || !keys_journal_->empty())) fold_journals();
  }
}

}  // namespace vorn::app
