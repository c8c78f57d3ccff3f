#include "core/chat/history.hpp"

#include <algorithm>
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
    if (U_FAILURE(status)) map_ = nullptr;
  }
  ~Lowercaser() {
    if (map_) ucasemap_close(map_);
  }
  Lowercaser(const Lowercaser&) = delete;
  Lowercaser& operator=(const Lowercaser&) = delete;

  std::string operator()(std::string_view text) const {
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
      out.assign(static_cast<std::size_t>(written), '\0');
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
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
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
  out["sealed"] = sealed;
  return out;
}

namespace {

// The verdict stands flattened in the message: "trust", and "reason" when unverified.
tl::expected<Trust, JsonError> read_trust(const util::json::ObjectReader& fields) {
  enum class Tag { verified, unverified };
  const Json* tag = fields.find("trust");
  if (!tag) return tl::unexpected(util::json::missing_field("trust"));
  return util::json::decode_variant<Tag>(*tag, {{"verified", Tag::verified}, {"unverified", Tag::unverified}})
      .and_then([&](Tag read) -> tl::expected<Trust, JsonError> {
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
  const bool read = read_into(fields.required<std::string>("id"), message.id, error) &&
                    read_into(fields.required<bool>("from_me"), message.from_me, error) &&
                    read_into(fields.required<std::string>("text"), message.text, error) &&
                    read_into(fields.required<std::uint64_t>("at_ms"), message.at_ms, error) &&
                    read_into(read_trust(fields), message.trust, error) &&
                    read_into(fields.optional<std::string>("note"), message.note, error) &&
                    read_into(fields.optional<std::string>("file"), message.file, error) &&
                    read_into(fields.or_default<bool>("sealed", false), message.sealed, error);
  if (!read) return tl::unexpected(std::move(error));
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
  const bool created = found == conversations_.end();
  if (created) found = conversations_.emplace(std::string(peer), Conversation{}).first;
  Conversation& conversation = found->second;

  const bool known = std::any_of(conversation.messages.begin(), conversation.messages.end(),
                                 [&](const Message& stored) { return stored.id == message.id; });
  if (known) return;
  const std::uint32_t unread = conversation.unread;
  if (!message.from_me) conversation.unread = saturating_add(conversation.unread, 1);
  if (log_.log) {
    log_.log->push_back(HistoryChange{.kind = HistoryChange::Kind::Added,
                                      .peer = std::string(peer),
                                      .message = message,
                                      .created = created,
                                      .unread = unread});
  }
  conversation.messages.push_back(std::move(message));
}

bool History::forget(std::string_view peer) {
  const auto found = conversations_.find(peer);
  if (found == conversations_.end()) return false;
  if (log_.log) {
    log_.log->push_back(HistoryChange{.kind = HistoryChange::Kind::Forgot,
                                      .peer = found->first,
                                      .removed = std::move(found->second)});
  }
  conversations_.erase(found);
  return true;
}

void History::undo(std::vector<HistoryChange>& changes) {
  for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
    switch (change->kind) {
      case HistoryChange::Kind::Added: {
        const auto found = conversations_.find(change->peer);
        if (found == conversations_.end()) break;
        if (!found->second.messages.empty()) found->second.messages.pop_back();
        found->second.unread = change->unread;
        if (change->created) conversations_.erase(found);
        break;
      }
      case HistoryChange::Kind::MarkedRead:
        if (const auto found = conversations_.find(change->peer); found != conversations_.end()) {
          found->second.unread = change->unread;
        }
        break;
      case HistoryChange::Kind::Forgot:
        if (change->removed) conversations_.insert_or_assign(change->peer, std::move(*change->removed));
        break;
    }
  }
  changes.clear();
}

std::span<const Message> History::messages(std::string_view peer) const {
  const auto found = conversations_.find(peer);
  if (found == conversations_.end()) return {};
  return found->second.messages;
}

void History::mark_read(std::string_view peer) {
  const auto found = conversations_.find(peer);
  if (found == conversations_.end() || found->second.unread == 0) return;
  if (log_.log) {
    log_.log->push_back(
        HistoryChange{.kind = HistoryChange::Kind::MarkedRead, .peer = found->first, .unread = found->second.unread});
  }
  found->second.unread = 0;
}

std::uint32_t History::unread_total() const {
  std::uint32_t total = 0;
  for (const auto& [name, conversation] : conversations_) total = saturating_add(total, conversation.unread);
  return total;
}

std::vector<Summary> History::summaries() const {
  std::vector<Summary> rows;
  for (const auto& [name, conversation] : conversations_) {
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
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Summary& a, const Summary& b) { return a.last_at_ms > b.last_at_ms; });
  return rows;
}

std::vector<Found> History::search(std::string_view query, std::size_t limit) const {
  const Lowercaser lowercase;
  const std::string needle = lowercase(util::trim(query));
  if (needle.empty() || limit == 0) return {};

  // Hits are gathered as references first, so that only the kept ones are copied.
  struct Hit {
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

// The compact text of Message::to_json(), written straight into `out`: a
// large history is saved without building its JSON tree first.
void append_message(std::string& out, const Message& message) {
  using util::json::append_quoted;
  out += "{\"id\":";
  append_quoted(out, message.id);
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
  out += message.sealed ? ",\"sealed\":true}" : ",\"sealed\":false}";
}

}  // namespace

// The same text as dump_compact(to_json()).
std::string History::to_json_text() const {
  std::size_t estimate = 32;
  for (const auto& [name, conversation] : conversations_) {
    estimate += name.size() + 40;
    for (const Message& message : conversation.messages) estimate += message.text.size() + message.id.size() + 96;
  }
  std::string out;
  out.reserve(estimate);
  out += "{\"conversations\":{";
  bool first = true;
  for (const auto& [name, conversation] : conversations_) {
    if (!first) out += ',';
    first = false;
    util::json::append_quoted(out, name);
    out += ":{\"messages\":[";
    for (std::size_t i = 0; i < conversation.messages.size(); ++i) {
      if (i > 0) out += ',';
      append_message(out, conversation.messages[i]);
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
    history.conversations_.insert_or_assign(name, std::move(*conversation));
  }
  return history;
}

tl::expected<History, JsonError> History::from_json_text(std::string_view text) {
  auto value = util::json::parse_strict(text);
  if (!value) return tl::unexpected(value.error());
  return from_json(*value);
}

}  // namespace vorn::core::chat
