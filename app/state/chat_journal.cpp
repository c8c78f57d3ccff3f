/*
 * Turns changes of the chat history and the chat keys into compact JSON records, and applies such
 * records to a state again. For the history, history_record writes a list of steps and
 * apply_history_record replays them in order. For the keys, keys_change compares two states,
 * keys_record writes the difference, and apply_keys_record parses it back into a KeysChange for
 * apply_keys_change. A record holds differences and no full state, so records have to be applied
 * in the order they were made, starting from the state the first one was based on.
 */
#include "app/state/chat_journal.hpp"

#include <set>
#include <string>
#include <utility>

namespace vorn::app::chat_journal {

namespace {

using core::chat::History;
using core::chat::HistoryChange;
using util::json::Json;
using util::json::JsonError;
using util::json::OrderedJson;

JsonError bad(std::string message) { return JsonError{std::move(message)}; }

// The names that either map holds whose values differ (or are held by one side only).
template <class Map, class Put, class Drop>
void compare_maps(const Map& before, const Map& after, Put&& put, Drop&& drop) {
  // From {a:1, b:2} to {b:3, c:4} this puts b and c and drops a. A name is put or dropped, never
  // both, and equal values are passed over.
  for (const auto& [name, value] : after) {
    const auto old = before.find(name);
    if (old == before.end() || !(old->second == value)) put(name, value);
  }
  for (const auto& [name, value] : before) {
    if (!after.contains(name)) drop(name);
  }
}

}  // namespace

// Returns nullopt for no changes, so a caller can tell that there is nothing to record. Each step
// is an array of kind, peer and, for "add" and "replace", the message:
// [["add","p",{...}],["read","p"]]. The kind names and lengths must match what
// apply_history_record accepts.
std::optional<std::string> history_record(const std::vector<HistoryChange>& changes) {
  if (changes.empty()) return std::nullopt;
  OrderedJson steps = OrderedJson::array();
  for (const HistoryChange& change : changes) {
    switch (change.kind) {
      case HistoryChange::Kind::Added:
        steps.push_back(OrderedJson::array({"add", change.peer, change.message.to_json()}));
        break;
      case HistoryChange::Kind::MarkedRead: steps.push_back(OrderedJson::array({"read", change.peer})); break;
      case HistoryChange::Kind::Forgot: steps.push_back(OrderedJson::array({"forget", change.peer})); break;
      case HistoryChange::Kind::Replaced:
        steps.push_back(OrderedJson::array({"replace", change.peer, change.message.to_json()}));
        break;
    }
  }
  return util::json::dump_compact(steps);
}

// Steps take effect as they are read: if the third one is bad, the first two are already in
// `history` when the error is returned. The results of replace and forget are dropped, so they do
// not stop the replay.
tl::expected<void, JsonError> apply_history_record(History& history, std::string_view text) {
  auto parsed = util::json::parse_strict(text);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  if (!parsed->is_array()) return tl::unexpected(bad("a change of the history is not a list"));
  for (const Json& step : *parsed) {
    // The size is tested before the elements are read, because indexing a const array past its end
    // is undefined. The exact length is checked per kind below, so an "add" without its message is
    // refused.
    if (!step.is_array() || step.size() < 2 || !step[0].is_string() || !step[1].is_string()) {
      return tl::unexpected(bad("a step of a history change is not understood"));
    }
    // These references point into `parsed`, which lives until the function returns.
    const std::string& kind = step[0].get_ref<const std::string&>();
    const std::string& peer = step[1].get_ref<const std::string&>();
    if (kind == "add" && step.size() == 3) {
      auto message = core::chat::Message::from_json(step[2]);
      if (!message) return tl::unexpected(std::move(message.error()));
      history.add(peer, std::move(*message));
    } else if (kind == "replace" && step.size() == 3) {
      auto message = core::chat::Message::from_json(step[2]);
      if (!message) return tl::unexpected(std::move(message.error()));
      (void)history.replace(peer, std::move(*message));
    } else if (kind == "read" && step.size() == 2) {
      history.mark_read(peer);
    } else if (kind == "forget" && step.size() == 2) {
      (void)history.forget(peer);
    } else {
      return tl::unexpected(bad("a step of a history change is not understood"));
    }
  }
  return {};
}

// Looks at the three flags and not at the values in `put`: a list that has just become empty
// leaves `put` empty but is still a change.
bool KeysChange::empty() const {
  return put.sessions.empty() && put.prekeys.empty() && put.earlier.empty() && drop_sessions.empty() &&
         drop_prekeys.empty() && drop_earlier.empty() && !retired && !accepted &&
         !published;
}

KeysChange keys_change(const ChatKeys& before, const ChatKeys& after) {
  KeysChange change;
  compare_maps(
      before.sessions, after.sessions,
      [&](const std::string& name, const auto& value) { change.put.sessions.emplace(name, value); },
      [&](const std::string& name) { change.drop_sessions.push_back(name); });
  compare_maps(
      before.prekeys, after.prekeys,
      [&](const std::string& name, const auto& value) { change.put.prekeys.emplace(name, value); },
      [&](const std::string& name) { change.drop_prekeys.push_back(name); });
  compare_maps(
      before.earlier, after.earlier,
      [&](const std::string& name, const auto& value) { change.put.earlier.emplace(name, value); },
      [&](const std::string& name) { change.drop_earlier.push_back(name); });
  // These three members are recorded whole when they differ, not entry by entry like the maps. The
  // flag says that the value in `put` counts, even when that value is empty.
  change.retired = before.retired != after.retired;
  change.accepted = before.accepted != after.accepted;
  if (change.retired) change.put.retired = after.retired;
  if (change.accepted) change.put.accepted = after.accepted;
  change.published = before.published != after.published;
  if (change.published) change.put.published = after.published;
  return change;
}

// Builds one JSON object from two halves. `text` starts with an open brace and the sessions; the
// other members are dumped as an object of their own and spliced on at the end.
std::string keys_record(const KeysChange& change) {
  // Sessions, which change with every message, are written as text; the rest
  // of a change, rarely more than a name or two, goes through the tree.
  std::string text = "{";
  if (!change.put.sessions.empty()) {
    text += "\"sessions\":{";
    bool first = true;
    for (const auto& [name, session] : change.put.sessions) {
      if (!first) text += ',';
      first = false;
      util::json::append_quoted(text, name);
      text += ':';
      session.append_json(text);
    }
    text += '}';
  }
  // Holds only members that changed, since apply_keys_record takes the presence of "retired",
  // "accepted" or "published" as the sign of a change.
  OrderedJson out = OrderedJson::object();
  if (!change.drop_sessions.empty()) out["drop_sessions"] = change.drop_sessions;
  if (!change.put.prekeys.empty() || change.retired || change.accepted || change.published ||
      !change.put.earlier.empty()) {
    // Borrows ChatKeys::to_json for the format of the members. The sessions are left out of `rest`
    // because they are already in `text`.
    ChatKeys rest;
    rest.published = change.put.published;
    rest.prekeys = change.put.prekeys;
    rest.retired = change.put.retired;
    rest.accepted = change.put.accepted;
    rest.earlier = change.put.earlier;
    OrderedJson full = rest.to_json();
    if (!change.put.prekeys.empty()) out["prekeys"] = std::move(full["prekeys"]);
    if (change.retired) out["retired"] = std::move(full["retired"]);
    // If to_json leaves the member out, an empty array is written in its place: leaving it out of
    // the record would read as "unchanged" and the old entries would survive. "published" gets an
    // empty object for the same reason.
    if (change.accepted) out["accepted"] = full.contains("accepted") ? std::move(full["accepted"]) : OrderedJson::array();
    if (!change.put.earlier.empty()) out["earlier"] = std::move(full["earlier"]);
    if (change.published) out["published"] = full.contains("published") ? std::move(full["published"]) : OrderedJson::object();
  }
  if (!change.drop_prekeys.empty()) out["drop_prekeys"] = change.drop_prekeys;
  if (!change.drop_earlier.empty()) out["drop_earlier"] = change.drop_earlier;
  const std::string others = util::json::dump_compact(out);  // "{}" or "{...}"
  // With {"sessions":{...} in `text` and {"drop_prekeys":["p"]} in `others`, a comma is added and
  // `others` follows from index 1, without its opening brace; its closing brace ends the record.
  // When `others` is just {}, the brace is added here, so an empty change gives {}. The comma is
  // left out while `text` is still the lone opening brace.
  if (others.size() > 2) {
    if (text.size() > 1) text += ',';
    text.append(others, 1);
  } else {
    text += '}';
  }
  return text;
}

// Takes the change by value so that its contents can be moved into `keys`. Drops come after puts,
// so a name found in both lists ends up removed; keys_change does not produce such a pair.
void apply_keys_change(ChatKeys& keys, KeysChange change) {
  for (auto& [name, session] : change.put.sessions) keys.sessions.insert_or_assign(name, std::move(session));
  for (const std::string& name : change.drop_sessions) keys.sessions.erase(name);
  for (auto& [name, pair] : change.put.prekeys) keys.prekeys.insert_or_assign(name, std::move(pair));
  for (const std::string& name : change.drop_prekeys) keys.prekeys.erase(name);
  for (auto& [name, list] : change.put.earlier) keys.earlier.insert_or_assign(name, std::move(list));
  for (const std::string& name : change.drop_earlier) keys.earlier.erase(name);
  if (change.retired) keys.retired = std::move(change.put.retired);
  if (change.accepted) keys.accepted = std::move(change.put.accepted);
  if (change.published) keys.published = std::move(change.put.published);
}

// Everything is parsed and decoded before `keys` is touched, so an error leaves it as it was.
// ChatKeys::from_json is given the whole record and so has to accept missing members and the drop
// lists beside its own.
tl::expected<void, JsonError> apply_keys_record(ChatKeys& keys, std::string_view text) {
  auto parsed = util::json::parse_strict(text);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  if (!parsed->is_object()) return tl::unexpected(bad("a change of the chat keys is not an object"));
  auto part = ChatKeys::from_json(*parsed);
  if (!part) return tl::unexpected(std::move(part.error()));

  // An absent list means nothing to drop; one that does not decode as strings is an error.
  auto names = [&](const char* key) -> tl::expected<std::vector<std::string>, JsonError> {
    const auto found = parsed->find(key);
    if (found == parsed->end()) return std::vector<std::string>{};
    return util::json::decode<std::vector<std::string>>(*found);
  };
  auto drop_sessions = names("drop_sessions");
  if (!drop_sessions) return tl::unexpected(std::move(drop_sessions.error()));
  auto drop_prekeys = names("drop_prekeys");
  if (!drop_prekeys) return tl::unexpected(std::move(drop_prekeys.error()));
  auto drop_earlier = names("drop_earlier");
  if (!drop_earlier) return tl::unexpected(std::move(drop_earlier.error()));
  KeysChange change;
  change.put = std::move(*part);
  change.drop_sessions = std::move(*drop_sessions);
  change.drop_prekeys = std::move(*drop_prekeys);
  change.drop_earlier = std::move(*drop_earlier);
  // Presence alone sets the flag, so "accepted":[] clears the list, while a record without
  // "accepted" leaves it alone.
  change.retired = parsed->contains("retired");
  change.accepted = parsed->contains("accepted");
  change.published = parsed->contains("published");
  apply_keys_change(keys, std::move(change));
  return {};
}

}  // namespace vorn::app::chat_journal
