#pragma once

// The chat history: one conversation per peer name, each the messages in the
// order they were added and a count of incoming messages not yet read. Its
// JSON form is the plaintext of chat.vault and the "history" of a backup.
//
// Plain values without locks: the application state holds the one history and
// changes it under its write lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/chat/envelope.hpp"
#include "core/chat/message_id.hpp"
#include "util/json.hpp"

namespace vorn::core::chat {

// A text that is mostly absent, held behind one pointer so that an absent
// one costs 8 bytes rather than a whole empty string. It reads and is
// written like std::optional<std::string>; copies duplicate the text.
class OptionalText {
 public:
  OptionalText() = default;
  OptionalText(std::nullopt_t) {}
  OptionalText(std::string text) : text_(std::make_unique<std::string>(std::move(text))) {}
  OptionalText(const char* text) : OptionalText(std::string(text)) {}
  OptionalText(std::optional<std::string> text) {
    if (text) text_ = std::make_unique<std::string>(std::move(*text));
  }
  OptionalText(const OptionalText& other) : text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {}
  OptionalText(OptionalText&&) noexcept = default;
  OptionalText& operator=(const OptionalText& other) {
    if (this != &other) text_ = other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr;
    return *this;
  }
  OptionalText& operator=(OptionalText&&) noexcept = default;
  ~OptionalText() = default;

  bool has_value() const { return text_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const std::string& operator*() const { return *text_; }
  std::string& operator*() { return *text_; }
  const std::string* operator->() const { return text_.get(); }
  std::string* operator->() { return text_.get(); }
  // An empty text in place of whatever was held.
  std::string& emplace() {
    text_ = std::make_unique<std::string>();
    return *text_;
  }
  void reset() { text_.reset(); }

  friend bool operator==(const OptionalText& a, const OptionalText& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a.text_ == *b.text_);
  }

 private:
  std::unique_ptr<std::string> text_;
};

// The verdict on a message's sender: verified, or unverified with a
// user-facing reason. A message the user sent is verified.
class Trust {
 public:
  static Trust verified() { return Trust(); }
  static Trust unverified(std::string reason) {
    Trust trust;
    trust.reason_ = std::move(reason);
    return trust;
  }

  bool is_verified() const { return !reason_.has_value(); }
  // Why the sender is not proven; empty for a verified message.
  const std::string& reason() const { return reason_ ? *reason_ : no_reason(); }

  bool operator==(const Trust&) const = default;

 private:
  Trust() = default;
  static const std::string& no_reason() {
    static const std::string none;
    return none;
  }

  OptionalText reason_;  // held only when unverified
};

// The envelope of a message of mine that went out with no answer saying it
// was taken (a hub that did not answer in time), held behind one pointer
// like OptionalText: sending it again sends this very envelope, so the
// recipient, who keeps one message per id, keeps it once.
class KeptEnvelope {
 public:
  KeptEnvelope() = default;
  explicit KeptEnvelope(Envelope envelope) : envelope_(std::make_unique<Envelope>(std::move(envelope))) {}
  KeptEnvelope(const KeptEnvelope& other)
      : envelope_(other.envelope_ ? std::make_unique<Envelope>(*other.envelope_) : nullptr) {}
  KeptEnvelope(KeptEnvelope&&) noexcept = default;
  KeptEnvelope& operator=(const KeptEnvelope& other) {
    if (this != &other) envelope_ = other.envelope_ ? std::make_unique<Envelope>(*other.envelope_) : nullptr;
    return *this;
  }
  KeptEnvelope& operator=(KeptEnvelope&&) noexcept = default;
  ~KeptEnvelope() = default;

  bool has_value() const { return envelope_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const Envelope& operator*() const { return *envelope_; }
  const Envelope* operator->() const { return envelope_.get(); }
  void reset() { envelope_.reset(); }

  friend bool operator==(const KeptEnvelope& a, const KeptEnvelope& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a.envelope_ == *b.envelope_);
  }

 private:
  std::unique_ptr<Envelope> envelope_;
};

// One stored message.
struct Message {
  MessageId id{};  // unique within its conversation: a second message with it is the same message
  bool from_me = false;
  bool sealed = false;  // travelled sealed by the message ratchet (beside from_me: the two share a word)
  std::string text{};
  std::uint64_t at_ms = 0;
  Trust trust = Trust::verified();
  OptionalText note{};  // a remark shown with the message
  OptionalText file{};  // local path of a file that came with it
  // Held while nothing confirmed that a message of mine was taken: its
  // envelope, to be sent again as it is.
  KeptEnvelope unconfirmed{};
  // The user's own name on it: the one it was sent as, or the one it was
  // written to. Absent in messages stored before it was kept, and in those
  // that could not be opened.
  OptionalText own{};

  // {"id", "from_me", "text", "at_ms", "trust", ["reason"], ["note"], ["file"], ["own"], "sealed",
  // ["unconfirmed"]}: the verdict stands flattened in the object, "reason"
  // only after "unverified"; an absent note, file, own name or kept envelope
  // is left out ("unconfirmed" is the envelope's own object).
  util::json::OrderedJson to_json() const;
  // Appends the compact text of to_json() to `out`, without building it.
  void append_json_text(std::string& out) const;
  static tl::expected<Message, util::json::JsonError> from_json(const util::json::Json& value);

  bool operator==(const Message&) const = default;
};

struct Conversation {
  std::vector<Message> messages{};  // in the order they were added
  std::uint32_t unread = 0;         // incoming messages added since it was last marked read

  util::json::OrderedJson to_json() const;
  static tl::expected<Conversation, util::json::JsonError> from_json(const util::json::Json& value);

  bool operator==(const Conversation&) const = default;
};

// One row of the conversation list.
struct Summary {
  std::string name{};
  std::string last_text{};
  std::uint64_t last_at_ms = 0;
  std::uint32_t unread = 0;
  bool last_from_me = false;

  util::json::OrderedJson to_json() const;
  bool operator==(const Summary&) const = default;
};

// One search hit: the conversation's peer name and a copy of the message.
struct Found {
  std::string name{};
  Message message{};

  util::json::OrderedJson to_json() const;
  bool operator==(const Found&) const = default;
};

// One change made to a history, with what takes it back.
struct HistoryChange {
  enum class Kind { Added, MarkedRead, Forgot, Replaced };

  Kind kind = Kind::Added;
  std::string peer{};
  Message message{};                      // Added, Replaced: the message (as it is now)
  std::optional<Message> replaced{};      // Replaced: the message as it was
  bool created = false;                   // Added: its conversation was made for it
  std::uint32_t unread = 0;               // Added, MarkedRead: the unread count before
  std::optional<Conversation> removed{};  // Forgot: the conversation removed
};

class History {
 public:
  using Conversations = std::map<std::string, Conversation, std::less<>>;

  // Peer names are used byte for byte, untrimmed; callers pass cleaned names.

  // Appends the message to the peer's conversation (created when missing),
  // unless the conversation already holds a message with the same id, in which
  // case nothing changes. A message not from me counts as unread.
  void add(std::string_view peer, Message message);
  // Puts the message in place of the one of the peer's conversation with
  // the same id, where it stands; false (nothing changed) when there is
  // none. It counts as a removal (see removals).
  bool replace(std::string_view peer, Message message);
  // Removes the peer's conversation; false when there was none.
  bool forget(std::string_view peer);
  // Whether any conversation holds a message with this id (ids are content
  // digests: one id is one message wherever it is filed). Conversations that
  // had a message added look it up in their id table, the others are read.
  bool holds(const MessageId& id) const;
  // The peer's messages in stored order; empty when there is no conversation.
  std::span<const Message> messages(std::string_view peer) const;
  // Sets the peer's unread count to 0; creates nothing.
  void mark_read(std::string_view peer);
  std::uint32_t unread_total() const;

  // One row per conversation with messages, for its last added message,
  // newest first; rows with equal times stay in name order.
  std::vector<Summary> summaries() const;
  // Messages whose text contains the trimmed query, both lowercased by the
  // full Unicode default mapping; newest first (equal times in name, then
  // stored order), at most `limit` of them. A blank query finds nothing.
  std::vector<Found> search(std::string_view query, std::size_t limit) const;

  const Conversations& conversations() const { return conversations_; }

  // Whether a message whose id has the form of older versions (a time, '-',
  // 64 hex digits) was read or added: only then can a message come again
  // under that form of its id. Stays set once set.
  bool holds_timed_ids() const { return timed_.seen; }

  // Counts the times messages left this history (a conversation forgotten,
  // a message replaced, a change taken back). Otherwise a conversation only grows at its end and
  // a stored message never changes: a copy made piece by piece stays true to
  // the history while this count holds. No part of the history's value.
  std::uint64_t removals() const { return removals_.count; }

  // While a log is attached, add, replace, mark_read and forget note in it every
  // change they make (a call that changes nothing notes nothing). Copies of
  // a history are made without the log. Detach with nullptr.
  void attach_log(std::vector<HistoryChange>* log) { log_.log = log; }
  // Takes the noted changes back, newest first.
  void undo(std::vector<HistoryChange>& changes);

  // {"conversations": {peer: {"messages": […], "unread": n}…}} in name order.
  util::json::OrderedJson to_json() const;
  // The compact text of to_json(): the plaintext of chat.vault.
  std::string to_json_text() const;
  // The same text for a history holding these conversations.
  static std::string to_json_text(const Conversations& conversations);

  // Reads a history from a JSON value (as it stands inside a backup bundle).
  // Any fault makes the whole document unreadable.
  static tl::expected<History, util::json::JsonError> from_json(const util::json::Json& value);
  // Reads a history from JSON text (the plaintext of chat.vault) with the
  // strict reader.
  static tl::expected<History, util::json::JsonError> from_json_text(std::string_view text);

  bool operator==(const History&) const = default;

 private:
  // Not copied with the history, and no part of its value.
  struct LogSlot {
    std::vector<HistoryChange>* log = nullptr;
    LogSlot() = default;
    LogSlot(const LogSlot&) {}
    LogSlot& operator=(const LogSlot&) { return *this; }
    bool operator==(const LogSlot&) const { return true; }
  };

  // Where a conversation's message ids stand, so that add finds a stored id
  // without reading the whole conversation: an open-addressing table of
  // positions in the conversation (plus one; 0 is a free slot).
  struct IdIndex {
    std::vector<std::uint32_t> slots{};
    std::size_t used = 0;     // slots holding a position or a tombstone
    std::size_t indexed = 0;  // messages of the conversation the table covers
  };
  // The indexes, built for a conversation the first time a message is added
  // to it and kept up to date from then on; no part of the history's value.
  struct IdIndexes {
    std::map<std::string, IdIndex, std::less<>> by_peer{};
    bool operator==(const IdIndexes&) const { return true; }
  };

  IdIndex& index_of(const std::string& peer, const Conversation& conversation);
  // The id's position in the conversation, if stored.
  static std::optional<std::size_t> find_id(const IdIndex& index, const Conversation& conversation,
                                            const MessageId& id);
  static void insert_id(IdIndex& index, const Conversation& conversation, std::size_t position);
  static void erase_id(IdIndex& index, const Conversation& conversation, std::size_t position);
  static void rebuild(IdIndex& index, const Conversation& conversation);

  // No part of the history's value either.
  struct TimedIds {
    bool seen = false;
    bool operator==(const TimedIds&) const { return true; }
  };
  void note_timed_ids();

  struct Removals {
    std::uint64_t count = 0;
    bool operator==(const Removals&) const { return true; }
  };

  Conversations conversations_;
  LogSlot log_;
  IdIndexes ids_;
  TimedIds timed_;

  Removals removals_;
};

}  // namespace vorn::core::chat
