/*
 * Keeps chat conversations by peer in memory, with unread counts, search, undo and JSON in both
 * directions. Messages live in conversations_, while ids_ holds a hash index per peer that is
 * built on first use and rebuilt when its count no longer matches the conversation. add,
 * mark_read, replace and forget note what they changed when a log is attached, and undo plays such
 * a list backwards. Text is read by a fast reader first and by the strict one if that gives up;
 * the tree writer and the direct writer must produce the same text.
 */
#include "core/chat/history.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include "core/json_read.hpp"
#include "util/text.hpp"

namespace vorn::core::chat {

using util::json::Json;
using util::json::JsonError;
using util::json::OrderedJson;

namespace {

// Unread counts saturate: a count read from a file may already be at the top.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  // Unsigned addition wraps, and the sum is smaller than `a` exactly when it did: 4294967295 + 1
  // gives 0, so the maximum is returned.
  const std::uint32_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint32_t>::max() : sum;
}

// The full Unicode default lowercase mapping (root locale: no language
// tailoring; one character may become several; final sigma by its context).
// Ill-formed UTF-8 sequences are copied unchanged.
class Lowercaser {
 public:
  Lowercaser() {
    UErrorCode status = U_ZERO_ERROR;
    map_ = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
    // Without a case map the call operator returns its input unchanged, so a search still works
    // but tells upper from lower case.
    if (U_FAILURE(status)) map_ = nullptr;
  }
  ~Lowercaser() {
    if (map_) ucasemap_close(map_);
  }
  // A copy would close the same map a second time.
  Lowercaser(const Lowercaser&) = delete;
  Lowercaser& operator=(const Lowercaser&) = delete;

  std::string operator()(std::string_view text) const {
    // ICU counts in int32_t, so a text whose tripled length would not fit is returned as it is.
    // The bound is 715827882 bytes.
    if (!map_ || text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3)) {
      return std::string(text);
    }
    const auto length = static_cast<int32_t>(text.size());
    // Lowercasing grows UTF-8 by at most a factor of 3 (U+0130 is 2 bytes and
    // becomes 3); start with room for the common case and retry once on overflow.
    std::string out(text.size() + 16, '\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t written = ucasemap_utf8ToLower(map_, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                           length, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the length it needs, so the second buffer is exactly large enough.
      // The missing room for a terminator is only a warning, which U_FAILURE does not count.
      out.assign(static_cast<std::size_t>(written), '\0');
      // ICU functions do nothing when they are entered with a failed status, so it must be reset
      // before the retry.
      status = U_ZERO_ERROR;
      written = ucasemap_utf8ToLower(map_, out.data(), static_cast<int32_t>(out.size()), text.data(), length,
                                     &status);
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(written));
    return out;
  }

 private:
  UCaseMap* map_ = nullptr;
};

}  // namespace

// ---- records ---------------------------------------------------------------

OrderedJson Message::to_json() const {
  // The members and their order must match append_json_text; a field added here has to be added
  // there and to both readers, from_json and DirectReader::message.
  OrderedJson out = OrderedJson::object();
  out["id"] = id.str();
  out["from_me"] = from_me;
  out["text"] = text;
  out["at_ms"] = at_ms;
  if (trust.is_verified()) {
    out["trust"] = "verified";
  } else {
    out["trust"] = "unverified";
    out["reason"] = trust.reason();
  }
  if (note) out["note"] = *note;
  if (file) out["file"] = *file;
  if (own) out["own"] = *own;
  out["sealed"] = sealed;
  if (unconfirmed) out["unconfirmed"] = unconfirmed->to_json();
  return out;
}

// Written straight into `out`: a large history is saved (and a long
// conversation answered) without building its JSON tree first.
void Message::append_json_text(std::string& out) const {
  // Writes the members of to_json in the same order, leaving out the same absent ones. Numbers and
  // booleans need no escaping, so only strings go through append_quoted.
  const Message& message = *this;
  using util::json::append_quoted;
  out += "{\"id\":";
  MessageId::Buffer id_text;
  append_quoted(out, message.id.view(id_text));
  out += message.from_me ? ",\"from_me\":true,\"text\":" : ",\"from_me\":false,\"text\":";
  append_quoted(out, message.text);
  out += ",\"at_ms\":";
  out += std::to_string(message.at_ms);
  if (message.trust.is_verified()) {
    out += ",\"trust\":\"verified\"";
  } else {
    out += ",\"trust\":\"unverified\",\"reason\":";
    append_quoted(out, message.trust.reason());
  }
  if (message.note) {
    out += ",\"note\":";
    append_quoted(out, *message.note);
  }
  if (message.file) {
    out += ",\"file\":";
    append_quoted(out, *message.file);
  }
  if (message.own) {
    out += ",\"own\":";
    append_quoted(out, *message.own);
  }
  out += message.sealed ? ",\"sealed\":true" : ",\"sealed\":false";
  if (message.unconfirmed) {
    out += ",\"unconfirmed\":";
    out += message.unconfirmed->to_json_text();
  }
  out += '}';
}


namespace {

// The verdict stands flattened in the message: "trust", and "reason" when unverified.
tl::expected<Trust, JsonError> read_trust(const util::json::ObjectReader& fields) {
  enum class Tag { verified, unverified };
  const Json* tag = fields.find("trust");
  if (!tag) return tl::unexpected(util::json::missing_field("trust"));
  return util::json::decode_variant<Tag>(*tag, {{"verified", Tag::verified}, {"unverified", Tag::unverified}})
      .and_then([&](Tag read) -> tl::expected<Trust, JsonError> {
        // A "reason" beside "verified" is not looked at; it is required only for an unverified
        // message.
        if (read == Tag::verified) return Trust::verified();
        return fields.required<std::string>("reason").map(Trust::unverified);
      });
}

}  // namespace

tl::expected<Message, JsonError> Message::from_json(const Json& value) {
  const util::json::ObjectReader fields(value, "struct Message");
  if (auto is_object = fields.check(); !is_object) return tl::unexpected(std::move(is_object.error()));

  Message message;
  JsonError error;
  // Reading stops at the first bad field, and `error` keeps that fault. A missing "sealed" reads
  // as false, so a text without that member still loads.
  const bool read = read_into(fields.required<std::string>("id"), message.id, error) &&
                    read_into(fields.required<bool>("from_me"), message.from_me, error) &&
                    read_into(fields.required<std::string>("text"), message.text, error) &&
                    read_into(fields.required<std::uint64_t>("at_ms"), message.at_ms, error) &&
                    read_into(read_trust(fields), message.trust, error) &&
                    read_into(fields.optional<std::string>("note"), message.note, error) &&
                    read_into(fields.optional<std::string>("file"), message.file, error) &&
                    read_into(fields.optional<std::string>("own"), message.own, error) &&
                    read_into(fields.or_default<bool>("sealed", false), message.sealed, error);
  if (!read) return tl::unexpected(std::move(error));
  // A null counts as absent. The envelope has its own reader, which also takes the array form.
  if (const Json* kept = fields.find("unconfirmed"); kept != nullptr && !kept->is_null()) {
    auto envelope = Envelope::from_json(*kept);
    if (!envelope) return tl::unexpected(std::move(envelope.error()));
    message.unconfirmed = KeptEnvelope(std::move(*envelope));
  }
  return message;
}

OrderedJson Conversation::to_json() const {
  OrderedJson list = OrderedJson::array();
  for (const Message& message : messages) list.push_back(message.to_json());
  OrderedJson out = OrderedJson::object();
  out["messages"] = std::move(list);
  out["unread"] = unread;
  return out;
}

tl::expected<Conversation, JsonError> Conversation::from_json(const Json& value) {
  const util::json::ObjectReader fields(value, "struct Conversation");
  Conversation conversation;
  JsonError error;
  const bool read =
      read_into(fields.required<std::vector<Message>>("messages"), conversation.messages, error) &&
      read_into(fields.or_default<std::uint32_t>("unread", 0), conversation.unread, error);
  if (!read) return tl::unexpected(std::move(error));
  return conversation;
}

OrderedJson Summary::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["name"] = name;
  out["last_text"] = last_text;
  out["last_at_ms"] = last_at_ms;
  out["unread"] = unread;
  out["last_from_me"] = last_from_me;
  return out;
}

OrderedJson Found::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["name"] = name;
  out["message"] = message.to_json();
  return out;
}

// ---- operations ------------------------------------------------------------

void History::add(std::string_view peer, Message message) {
  auto found = conversations_.find(peer);
  // Remembered for the log, so that undoing this add also removes the conversation it opened.
  const bool created = found == conversations_.end();
  if (created) found = conversations_.emplace(std::string(peer), Conversation{}).first;
  Conversation& conversation = found->second;

  IdIndex& index = index_of(found->first, conversation);
  // A message whose id the conversation already holds changes nothing: no unread count, no log
  // entry. A conversation just created is empty, so this return cannot leave an empty one behind.
  if (find_id(index, conversation, message.id)) return;
  if (message.id.is_timed()) timed_.seen = true;
  // The old count is logged because it cannot be worked out from the new one: at 4294967295 an add
  // leaves the count as it is, and subtracting one would give a wrong number.
  const std::uint32_t unread = conversation.unread;
  if (!message.from_me) conversation.unread = saturating_add(conversation.unread, 1);
  // The entry takes its own copy of the message, so it must be made before the move into the list
  // below.
  if (log_.log) {
    log_.log->push_back(HistoryChange{.kind = HistoryChange::Kind::Added,
                                      .peer = std::string(peer),
                                      .message = message,
                                      .created = created,
                                      .unread = unread});
  }
  // Grown by an eighth rather than doubled: a long conversation keeps little
  // room it never uses (the first add after a load would otherwise double
  // it), and an add still moves only a few messages on average.
  std::vector<Message>& messages = conversation.messages;
  // With 800 messages and no room left, space is made for 800 + 100 + 4 = 904; an empty list
  // starts with room for 4.
  if (messages.size() == messages.capacity()) messages.reserve(messages.size() + messages.size() / 8 + 4);
  messages.push_back(std::move(message));
  // The message must already be in the list, since insert_id reads its id from there and may
  // rebuild the index from the whole list.
  insert_id(index, conversation, messages.size() - 1);
}

// ---- the id indexes --------------------------------------------------------

namespace {

// A slot holds 0 when free, this value when its entry was erased, and otherwise the message's
// position plus one.
constexpr std::uint32_t TOMBSTONE = std::numeric_limits<std::uint32_t>::max();

std::size_t id_hash(const MessageId& id) { return id.hash(); }

}  // namespace

// Returns the peer's index, brought up to date if needed. Only the number of messages is compared,
// so code that exchanges messages without changing their number must drop the index, as forget and
// undo do when a whole conversation goes or comes back.
History::IdIndex& History::index_of(const std::string& peer, const Conversation& conversation) {
  auto found = ids_.by_peer.find(peer);
  if (found == ids_.by_peer.end()) found = ids_.by_peer.emplace(peer, IdIndex{}).first;
  if (found->second.indexed != conversation.messages.size()) rebuild(found->second, conversation);
  return found->second;
}

std::optional<std::size_t> History::find_id(const IdIndex& index, const Conversation& conversation,
                                            const MessageId& id) {
  if (index.slots.empty()) return std::nullopt;
  // The table size is a power of two, so the mask does the work of a modulo: with 16 slots, hash
  // 35 starts at slot 3. From there the search walks on slot by slot and wraps at the end.
  const std::size_t mask = index.slots.size() - 1;
  for (std::size_t at = id_hash(id) & mask;; at = (at + 1) & mask) {
    const std::uint32_t slot = index.slots[at];
    // A free slot ends the search, because an insert would have used it. An erased slot does not,
    // since the id may have been placed beyond it while it was still taken.
    if (slot == 0) return std::nullopt;
    if (slot != TOMBSTONE && conversation.messages[slot - 1].id == id) return slot - 1;
  }
}

void History::insert_id(IdIndex& index, const Conversation& conversation, std::size_t position) {
  // At most half full, so that every probe ends at a free slot soon.
  if ((index.used + 1) * 2 > index.slots.size()) {
    // The rebuild covers the new message too, so nothing is left to insert. An index without slots
    // also comes here. With 16 slots the eighth entry still fits (8 * 2 = 16), and the ninth
    // causes the rebuild.
    rebuild(index, conversation);
    return;
  }
  const std::size_t mask = index.slots.size() - 1;
  std::size_t at = id_hash(conversation.messages[position].id) & mask;
  while (index.slots[at] != 0 && index.slots[at] != TOMBSTONE) at = (at + 1) & mask;
  // An erased slot that is taken again was counted when it was first filled, and erasing did not
  // lower the count.
  if (index.slots[at] == 0) ++index.used;
  index.slots[at] = static_cast<std::uint32_t>(position + 1);
  // Keeps the count equal to the number of messages, which index_of and holds take as the sign
  // that the index is current. This holds because the new message is the last one.
  index.indexed = position + 1;
}

// Only the last message is ever taken out (an add taken back).
void History::erase_id(IdIndex& index, const Conversation& conversation, std::size_t position) {
  // Must run while the message is still in the list, since its id gives the place where the walk
  // starts. The entry is recognised by its position, so no ids are compared.
  const std::size_t mask = index.slots.size() - 1;
  for (std::size_t at = id_hash(conversation.messages[position].id) & mask; index.slots[at] != 0;
       at = (at + 1) & mask) {
    if (index.slots[at] == position + 1) {
      // Setting the slot to 0 would cut the walk short for ids stored further along, and find_id
      // would miss them.
      index.slots[at] = TOMBSTONE;
      break;
    }
  }
  // The count the conversation will have once the caller has taken the message out.
  index.indexed = position;
}

// Starts the table afresh from the messages, which also gets rid of erased slots. Ids are not
// compared here: if a loaded list holds one id twice, both get a slot, and find_id meets the
// earlier message first.
void History::rebuild(IdIndex& index, const Conversation& conversation) {
  const std::size_t count = conversation.messages.size();
  // The size doubles from 16 until it is at least twice the count plus two: 7 messages need 16 and
  // get 16 slots, 8 need 18 and get 32. This leaves a free slot to end every walk and lets the
  // next insert go in without another rebuild.
  std::size_t size = 16;
  while (size < 2 * count + 2) size *= 2;
  index.slots.assign(size, 0);
  index.used = 0;
  const std::size_t mask = size - 1;
  for (std::size_t position = 0; position < count; ++position) {
    std::size_t at = id_hash(conversation.messages[position].id) & mask;
    while (index.slots[at] != 0) at = (at + 1) & mask;
    index.slots[at] = static_cast<std::uint32_t>(position + 1);
    ++index.used;
  }
  index.indexed = count;
}

// Looks through every conversation. Being const, it cannot build an index, so where one is missing
// or out of date it compares the messages one by one.
bool History::holds(const MessageId& id) const {
  for (const auto& [peer, conversation] : conversations_) {
    const auto index = ids_.by_peer.find(peer);
    if (index != ids_.by_peer.end() && index->second.indexed == conversation.messages.size()) {
      if (find_id(index->second, conversation, id)) return true;
      // A current index that does not have the id settles the matter for this conversation, so the
      // slow comparison is skipped.
      continue;
    }
    const auto& messages = conversation.messages;
    if (std::any_of(messages.begin(), messages.end(), [&id](const Message& message) { return message.id == id; })) {
      return true;
    }
  }
  return false;
}

// Swaps the stored message with the same id for the given one. Its position and the unread count
// stay, and the index remains valid because the id is the same. An unknown peer or id returns
// false and changes nothing.
bool History::replace(std::string_view peer, Message message) {
  const auto found = conversations_.find(peer);
  if (found == conversations_.end()) return false;
  Conversation& conversation = found->second;
  const auto at = find_id(index_of(found->first, conversation), conversation, message.id);
  if (!at) return false;
  // A stored message changes: copies made piece by piece start again.
  ++removals_.count;
  Message& held = conversation.messages[*at];
  // The log needs the old message, so it is copied before being overwritten.
  if (log_.log) {
    log_.log->push_back(HistoryChange{
        .kind = HistoryChange::Kind::Replaced, .peer = found->first, .message = message, .replaced = held});
  }
  held = std::move(message);
  return true;
}

bool History::forget(std::string_view peer) {
  const auto found = conversations_.find(peer);
  if (found == conversations_.end()) return false;
  // The index goes with its conversation; otherwise a later conversation under this name could
  // reach the same number of messages and be searched with stale positions.
  ids_.by_peer.erase(found->first);
  ++removals_.count;
  if (log_.log) {
    // The conversation is moved into the log rather than copied, as the entry left in the map is
    // erased right after. With no log its messages are lost here.
    log_.log->push_back(HistoryChange{.kind = HistoryChange::Kind::Forgot,
                                      .peer = found->first,
                                      .removed = std::move(found->second)});
  }
  conversations_.erase(found);
  return true;
}

// Takes the changes back from newest to oldest, so each step finds the state its change left
// behind. For an add to a new peer followed by mark_read, the unread count first returns to 1,
// then the message goes and the conversation with it. The list must hold the latest changes in
// their order, since an add is undone by removing the last message without comparing ids. It is
// empty afterwards, and undoing writes nothing to the log.
void History::undo(std::vector<HistoryChange>& changes) {
  if (!changes.empty()) ++removals_.count;
  for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
    switch (change->kind) {
      case HistoryChange::Kind::Added: {
        const auto found = conversations_.find(change->peer);
        if (found == conversations_.end()) break;
        Conversation& conversation = found->second;
        if (!conversation.messages.empty()) {
          const auto index = ids_.by_peer.find(change->peer);
          if (index != ids_.by_peer.end()) {
            if (index->second.indexed == conversation.messages.size()) {
              // Before pop_back, because erase_id still reads the message's id.
              erase_id(index->second, conversation, conversation.messages.size() - 1);
            } else {
              // An index that does not match the list cannot be corrected by one entry, so it is
              // dropped, and index_of builds a new one when next asked.
              ids_.by_peer.erase(index);
            }
          }
          conversation.messages.pop_back();
        }
        conversation.unread = change->unread;
        // The add had opened this conversation, so leaving it empty would not be the state before.
        if (change->created) {
          ids_.by_peer.erase(change->peer);
          conversations_.erase(found);
        }
        break;
      }
      case HistoryChange::Kind::MarkedRead:
        if (const auto found = conversations_.find(change->peer); found != conversations_.end()) {
          found->second.unread = change->unread;
        }
        break;
      case HistoryChange::Kind::Replaced:
        if (const auto found = conversations_.find(change->peer); found != conversations_.end() && change->replaced) {
          // Found by id rather than by position, since the log does not record where the message
          // stood.
          for (Message& held : found->second.messages) {
            if (held.id != change->replaced->id) continue;
            held = std::move(*change->replaced);
            break;
          }
        }
        break;
      case HistoryChange::Kind::Forgot:
        if (change->removed) {
          // An index now kept under this name belongs to other contents than those being put back.
          ids_.by_peer.erase(change->peer);
          conversations_.insert_or_assign(change->peer, std::move(*change->removed));
        }
        break;
    }
  }
  changes.clear();
}

// The span looks into the stored list itself, so it must not be used after an add, forget or undo
// touches this conversation, as the list may have moved or gone. An unknown peer gives an empty
// span.
std::span<const Message> History::messages(std::string_view peer) const {
  const auto found = conversations_.find(peer);
  if (found == conversations_.end()) return {};
  return found->second.messages;
}

void History::mark_read(std::string_view peer) {
  const auto found = conversations_.find(peer);
  // With nothing unread there is no change, and so no log entry.
  if (found == conversations_.end() || found->second.unread == 0) return;
  if (log_.log) {
    log_.log->push_back(
        HistoryChange{.kind = HistoryChange::Kind::MarkedRead, .peer = found->first, .unread = found->second.unread});
  }
  found->second.unread = 0;
}

std::uint32_t History::unread_total() const {
  std::uint32_t total = 0;
  // Saturating here too, as the counts of several conversations could wrap together even when each
  // one fits.
  for (const auto& [name, conversation] : conversations_) total = saturating_add(total, conversation.unread);
  return total;
}

std::vector<Summary> History::summaries() const {
  std::vector<Summary> rows;
  for (const auto& [name, conversation] : conversations_) {
    // back() needs at least one message, so an empty conversation gets no row.
    if (conversation.messages.empty()) continue;
    const Message& last = conversation.messages.back();
    rows.push_back(Summary{
        .name = name,
        .last_text = last.text,
        .last_at_ms = last.at_ms,
        .unread = conversation.unread,
        .last_from_me = last.from_me,
    });
  }
  // Newest first by the time of the last message in the list, even if an earlier one bears a later
  // time. Rows with equal times keep the order of conversations_.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Summary& a, const Summary& b) { return a.last_at_ms > b.last_at_ms; });
  return rows;
}

std::vector<Found> History::search(std::string_view query, std::size_t limit) const {
  const Lowercaser lowercase;
  // The query goes through the same lowercase mapping as the messages, so "HELLO" finds "Hello".
  const std::string needle = lowercase(util::trim(query));
  // An empty needle is found in any text, so a blank query would otherwise return the whole
  // history.
  if (needle.empty() || limit == 0) return {};

  // Hits are gathered as references first, so that only the kept ones are copied.
  struct Hit {
    // These pointers stay good until the copies are made, since nothing changes conversations_
    // during the search.
    const std::string* name;
    const Message* message;
  };
  std::vector<Hit> hits;
  for (const auto& [name, conversation] : conversations_) {
    for (const Message& message : conversation.messages) {
      if (lowercase(message.text).find(needle) != std::string::npos) hits.push_back(Hit{&name, &message});
    }
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return a.message->at_ms > b.message->at_ms; });
  // Cut only after sorting, so that the newest hits are the ones kept, not the first ones met.
  if (hits.size() > limit) hits.resize(limit);

  std::vector<Found> found;
  found.reserve(hits.size());
  for (const Hit& hit : hits) found.push_back(Found{.name = *hit.name, .message = *hit.message});
  return found;
}

// ---- JSON of the history ---------------------------------------------------

OrderedJson History::to_json() const {
  OrderedJson conversations = OrderedJson::object();
  for (const auto& [name, conversation] : conversations_) conversations[name] = conversation.to_json();
  OrderedJson out = OrderedJson::object();
  out["conversations"] = std::move(conversations);
  return out;
}

namespace {

// Reads the text of a history straight into its own structures, without a
// document tree. It knows only the members a history's writer writes (in any
// order, each at most once), strings with any escapes and plain unsigned
// integers; anything else, every fault included, makes it give up, and the
// strict reader reads the text instead and gives its own error texts. So it
// takes nothing the strict reader refuses, and what it takes reads the same.
class DirectReader {
 public:
  explicit DirectReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  // On false `out` may already hold some conversations, so the caller must throw it away.
  bool read(History::Conversations& out) {
    // "conversations" has to be the first and only member here; any other shape is left to the
    // strict reader.
    if (!take('{') || !key() || key_ != "conversations" || !take('{')) return false;
    if (!take('}')) {
      do {
        std::string name;
        if (!string(name) || !take(':')) return false;
        const auto [slot, inserted] = out.try_emplace(std::move(name));
        // A name given twice makes it give up, so the strict reader settles what that means.
        if (!inserted || !conversation(slot->second)) return false;
      } while (take(','));
      // Each comma must be followed by another name, so a trailing comma is refused.
      if (!take('}')) return false;
    }
    if (!take('}')) return false;
    skip_space();
    return at_ == end_;
  }

 private:
  void skip_space() {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }
  // A miss moves on past white space only, so the caller can go on to try another character, as
  // with a comma and then a closing brace.
  bool take(char c) {
    skip_space();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  // A member's name and its colon, into key_: in place when it is plain
  // ASCII without escapes, as every name a history's writer writes is.
  bool key() {
    skip_space();
    if (at_ == end_ || *at_ != '"') return false;
    const char* start = at_ + 1;
    const char* stop = start;
    while (stop < end_) {
      const auto c = static_cast<unsigned char>(*stop);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++stop;
    }
    if (stop < end_ && *stop == '"') {
      // key_ then points into the text, otherwise into key_text_. Either way it holds only until
      // the next key().
      key_ = std::string_view(start, static_cast<std::size_t>(stop - start));
      at_ = stop + 1;
    } else {
      // at_ still stands at the opening quote, so the name is read again from its start, this time
      // with escapes and UTF-8 checked.
      if (!string(key_text_)) return false;
      key_ = key_text_;
    }
    return take(':');
  }

  bool conversation(Conversation& out) {
    if (!take('{')) return false;
    bool messages = false, unread = false;
    do {
      if (!key()) return false;
      // A second "messages" or "unread" fails its condition and ends in the last branch, as an
      // unknown name does.
      if (key_ == "messages" && !messages) {
        messages = true;
        if (!message_list(out.messages)) return false;
      } else if (key_ == "unread" && !unread) {
        unread = true;
        std::uint64_t count = 0;
        // The count is read as 64 bits, so a value too large for the field is noticed instead of
        // cut off.
        if (!number(count) || count > std::numeric_limits<std::uint32_t>::max()) return false;
        out.unread = static_cast<std::uint32_t>(count);
      } else {
        return false;
      }
    } while (take(','));
    // A missing "unread" leaves the value a new Conversation has; a missing "messages" makes the
    // reader give up.
    return take('}') && messages;
  }

  // The messages are read into one list kept for every conversation, then
  // moved into a list of exactly their number: a long history keeps no room
  // for growth and leaves no trail of outgrown lists behind.
  bool message_list(std::vector<Message>& out) {
    if (!take('[')) return false;
    if (take(']')) return true;
    // Clearing keeps the room gained from earlier conversations.
    read_.clear();
    do {
      if (!message(read_.emplace_back())) return false;
    } while (take(','));
    if (!take(']')) return false;
    out.reserve(read_.size());
    std::move(read_.begin(), read_.end(), std::back_inserter(out));
    return true;
  }

  bool message(Message& out) {
    // One bit for each member, collected in `seen`, shows both repeated and missing members.
    enum : unsigned {
      ID = 1, FROM_ME = 2, TEXT = 4, AT_MS = 8, TRUST = 16, REASON = 32, NOTE = 64, PATH = 128, SEALED = 256,
      UNCONFIRMED = 512, OWN = 1024
    };
    if (!take('{')) return false;
    unsigned seen = 0;
    bool verified = true;
    // Held back until the end, since "reason" may come before "trust" in the text.
    std::string reason;
    do {
      if (!key()) return false;
      unsigned field = 0;
      bool read = false;
      if (key_ == "id") {
        field = ID;
        read = string(scratch_);
        if (read) out.id = MessageId(scratch_);
      } else if (key_ == "from_me") {
        field = FROM_ME;
        read = boolean(out.from_me);
      } else if (key_ == "text") {
        field = TEXT;
        read = string(out.text);
      } else if (key_ == "at_ms") {
        field = AT_MS;
        read = number(out.at_ms);
      } else if (key_ == "trust") {
        field = TRUST;
        read = string(scratch_) && (scratch_ == "verified" || scratch_ == "unverified");
        verified = scratch_ == "verified";
      } else if (key_ == "reason") {
        field = REASON;
        read = string(reason);
      } else if (key_ == "note") {
        field = NOTE;
        // A null is no string, so it makes this reader give up and leaves the strict one to
        // decide.
        read = string(out.note.emplace());
      } else if (key_ == "file") {
        field = PATH;
        read = string(out.file.emplace());
      } else if (key_ == "own") {
        field = OWN;
        read = string(out.own.emplace());
      } else if (key_ == "sealed") {
        field = SEALED;
        read = boolean(out.sealed);
      } else if (key_ == "unconfirmed") {
        field = UNCONFIRMED;
        Envelope kept;
        read = envelope(kept);
        if (read) out.unconfirmed = KeptEnvelope(std::move(kept));
      }
      // An unknown name leaves `read` false and so ends here too, as does a member seen before.
      if (!read || (seen & field) != 0) return false;
      seen |= field;
    } while (take(','));
    if (!take('}')) return false;
    constexpr unsigned required = ID | FROM_ME | TEXT | AT_MS | TRUST;
    // The required bits add up to 31. An unverified message without a reason also reaches 31, so
    // its missing reason is checked apart.
    if ((seen & required) != required || (!verified && (seen & REASON) == 0)) return false;
    // For a verified message the trust stays as a new Message has it, and a reason that was read
    // is dropped.
    if (!verified) out.trust = Trust::unverified(std::move(reason));
    // A text read in pieces (around escapes) may hold more room than it needs.
    out.text.shrink_to_fit();
    return true;
  }

  // A kept envelope as its writer writes it: the object form, an absent
  // attachment left out.
  bool envelope(Envelope& out) {
    // The first three bits, 7 in all, are required. The array form is not taken here, as the text
    // must start with a brace.
    enum : unsigned { FROM = 1, ARMORED = 2, SENT_AT = 4, ATTACHMENT = 8 };
    if (!take('{')) return false;
    unsigned seen = 0;
    do {
      if (!key()) return false;
      unsigned field = 0;
      bool read = false;
      if (key_ == "from") {
        field = FROM;
        read = string(out.from);
      } else if (key_ == "armored") {
        field = ARMORED;
        read = string(out.armored);
      } else if (key_ == "sent_at_ms") {
        field = SENT_AT;
        read = number(out.sent_at_ms);
      } else if (key_ == "attachment") {
        field = ATTACHMENT;
        read = string(out.attachment.emplace());
      }
      if (!read || (seen & field) != 0) return false;
      seen |= field;
    } while (take(','));
    constexpr unsigned required = FROM | ARMORED | SENT_AT;
    return take('}') && (seen & required) == required;
  }

  bool boolean(bool& out) {
    skip_space();
    const auto rest = static_cast<std::size_t>(end_ - at_);
    // What follows the word is not checked here: in "truex" the caller finds neither a comma nor a
    // brace and gives up.
    if (rest >= 4 && std::string_view(at_, 4) == "true") {
      at_ += 4;
      out = true;
      return true;
    }
    if (rest >= 5 && std::string_view(at_, 5) == "false") {
      at_ += 5;
      out = false;
      return true;
    }
    return false;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // A non-negative integer without fraction or exponent that fits 64 bits.
  bool number(std::uint64_t& out) {
    skip_space();
    if (at_ == end_ || !digit(*at_)) return false;
    std::uint64_t value = 0;
    if (*at_ == '0') {
      ++at_;
    } else {
      while (at_ < end_ && digit(*at_)) {
        const auto d = static_cast<std::uint64_t>(*at_ - '0');
        // Tested before multiplying, so the value cannot wrap. After 1844674407370955161 a 5 is
        // accepted and gives the largest 64-bit number, while a 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
        value = value * 10 + d;
        ++at_;
      }
    }
    // After a leading zero no digit may follow, so "07" is refused; "1.5" and "1e3" are refused
    // for not being plain integers.
    if (at_ < end_ && (digit(*at_) || *at_ == '.' || *at_ == 'e' || *at_ == 'E')) return false;
    out = value;
    return true;
  }

  bool string(std::string& out) {
    skip_space();
    if (at_ == end_ || *at_ != '"') return false;
    ++at_;
    out.clear();
    // Marks the start of the bytes not yet copied. They are appended in one piece at an escape or
    // at the closing quote, so a text without escapes is copied just once.
    const char* run = at_;
    while (at_ < end_) {
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        out.append(run, static_cast<std::size_t>(at_ - run));
        ++at_;
        return true;
      }
      if (c == '\\') {
        out.append(run, static_cast<std::size_t>(at_ - run));
        ++at_;
        if (!escape(out)) return false;
        // Copying resumes behind the escape, whose decoded form is already in `out`.
        run = at_;
      } else if (c < 0x20) {
        // JSON allows control characters in a string only as escapes.
        return false;
      } else if (c < 0x80) {
        ++at_;
      } else {
        const std::size_t length = utf8_length();
        if (length == 0) return false;
        at_ += length;
      }
    }
    // The text ended before the closing quote.
    return false;
  }

  // The well-formed UTF-8 sequence starting at at_, or 0.
  std::size_t utf8_length() const {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(at_[k]); };
    const unsigned char b0 = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    // 0xC0 and 0xC1 could only begin an overlong form of an ASCII character, so two-byte sequences
    // start at 0xC2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      // A smaller second byte would be an overlong form of a character that fits two bytes; 0x90
      // after 0xF0 does the same for three.
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;  // no UTF-16 surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      return 0;
    }
    // Must come before the later bytes are looked at, as the text may end inside the sequence.
    if (static_cast<std::size_t>(end_ - at_) < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
      if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
    }
    return length;
  }

  bool hex4(std::uint32_t& out) {
    if (end_ - at_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      // Each digit moves the reader on, even if a later one is bad; that does no harm because a
      // failure ends the whole reading. "00e9" gives 14 * 16 + 9 = 233.
      const char c = *at_++;
      std::uint32_t d = 0;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      out = out * 16 + d;
    }
    return true;
  }

  // Called with at_ just behind the backslash, and appends the decoded character as UTF-8.
  bool escape(std::string& out) {
    if (at_ == end_) return false;
    switch (*at_++) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t code = 0;
    // The second half of a surrogate pair cannot stand first.
    if (!hex4(code) || (code >= 0xDC00 && code <= 0xDFFF)) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      std::uint32_t low = 0;
      if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
      at_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      // D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      // U+00E9 becomes C3 A9: the upper bits, 3, go into the first byte and the lower six, 0x29,
      // into the second.
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return true;
  }

  const char* at_;
  const char* end_;
  std::string_view key_;
  std::string key_text_;  // a name read with escapes
  std::string scratch_;
  std::vector<Message> read_;
};

}  // namespace

// The same text as dump_compact(to_json()).
std::string History::to_json_text() const { return to_json_text(conversations_); }

std::string History::to_json_text(const Conversations& conversations) {
  // Only a guess to avoid repeated growth; if escapes make the text longer, the string still grows
  // as needed.
  std::size_t estimate = 32;
  for (const auto& [name, conversation] : conversations) {
    estimate += name.size() + 40;
    for (const Message& message : conversation.messages) estimate += message.text.size() + message.id.size() + 96;
  }
  std::string out;
  out.reserve(estimate);
  // The punctuation is written by hand and must stay equal to the compact form of to_json; a
  // history without conversations gives {"conversations":{}}.
  out += "{\"conversations\":{";
  bool first = true;
  for (const auto& [name, conversation] : conversations) {
    if (!first) out += ',';
    first = false;
    util::json::append_quoted(out, name);
    out += ":{\"messages\":[";
    for (std::size_t i = 0; i < conversation.messages.size(); ++i) {
      if (i > 0) out += ',';
      conversation.messages[i].append_json_text(out);
    }
    out += "],\"unread\":";
    out += std::to_string(conversation.unread);
    out += '}';
  }
  out += "}}";
  return out;
}

tl::expected<History, JsonError> History::from_json(const Json& value) {
  const util::json::ObjectReader fields(value, "struct History");
  if (auto is_object = fields.check(); !is_object) return tl::unexpected(std::move(is_object.error()));
  const Json* conversations = fields.find("conversations");
  if (!conversations) return tl::unexpected(util::json::missing_field("conversations"));
  if (!conversations->is_object()) return tl::unexpected(util::json::invalid_type(*conversations, "a map"));

  History history;
  for (const auto& [name, item] : conversations->items()) {
    auto conversation = Conversation::from_json(item);
    if (!conversation) return tl::unexpected(std::move(conversation.error()));
    // No id index is built while loading; index_of makes one when a conversation first needs it.
    history.conversations_.insert_or_assign(name, std::move(*conversation));
  }
  history.note_timed_ids();
  return history;
}

// add sets the flag for the messages it takes in, but loaded ones do not pass through add. One
// timed id is enough, so the scan stops there. It does not clear a flag already set.
void History::note_timed_ids() {
  for (const auto& [name, conversation] : conversations_) {
    for (const Message& message : conversation.messages) {
      if (message.id.is_timed()) {
        timed_.seen = true;
        return;
      }
    }
  }
}

tl::expected<History, JsonError> History::from_json_text(std::string_view text) {
  {
    // Kept in its own block so that whatever a failed attempt has read is discarded before the
    // strict reader starts from the beginning of the text.
    History history;
    if (DirectReader(text).read(history.conversations_)) {
      history.note_timed_ids();
      return history;
    }
  }
  // Not a history as its writer writes it: the strict reader decides, and
  // words the fault.
  auto value = util::json::parse_strict(text);
  if (!value) return tl::unexpected(value.error());
  return from_json(*value);
}

}  // namespace vorn::core::chat
