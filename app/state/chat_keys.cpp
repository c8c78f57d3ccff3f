/*
 * Changes, searches and serializes the in-memory store of a device's chat keys. Rotation moves a
 * replaced prekey pair into the retired list, where a lookup by public key still finds it. The
 * session methods move a peer's sessions between the current slot and the list of earlier ones, so
 * older messages can still be opened for a while. The lists are trimmed by the methods that add to
 * them, while reading from JSON takes them at whatever length they were stored. Nothing here locks
 * or writes a file, so a change lasts only when the caller saves the store.
 */
#include "app/state/chat_keys.hpp"

#include <algorithm>

#include "core/json_read.hpp"

namespace vorn::app {

using core::ratchet::KeyPair;
using core::ratchet::Session;
using util::json::Json;
using util::json::JsonError;
using util::json::OrderedJson;

namespace {

tl::expected<RetiredPrekey, JsonError> read_retired(const Json& value) {
  if (!value.is_array()) return tl::unexpected(util::json::invalid_type(value, "a tuple of size 2"));
  if (value.size() != 2) return tl::unexpected(util::json::invalid_length(value.size(), "a tuple of size 2"));
  auto name = util::json::decode<std::string>(value[0]);
  if (!name) return tl::unexpected(std::move(name.error()));
  auto pair = KeyPair::from_json(value[1]);
  if (!pair) return tl::unexpected(std::move(pair.error()));
  return RetiredPrekey{std::move(*name), std::move(*pair)};
}

// An object of name → value read by `read`; absent means empty.
template <class T, class Read>
tl::expected<std::map<std::string, T, std::less<>>, JsonError> read_map(const util::json::ObjectReader& reader,
                                                                        std::string_view key, Read read) {
  std::map<std::string, T, std::less<>> out;
  const Json* member = reader.find(key);
  if (member == nullptr) return out;
  if (!member->is_object()) return tl::unexpected(util::json::invalid_type(*member, "a map"));
  // One unreadable value fails the whole map, so a damaged entry cannot silently vanish and then
  // be missing from the next save.
  for (const auto& [name, value] : member->items()) {
    auto item = read(value);
    if (!item) return tl::unexpected(std::move(item.error()));
    out.insert_or_assign(name, std::move(*item));
  }
  return out;
}

// The third element is optional because to_json leaves out a number of 0: [prekey, ephemeral]
// reads as n = 0, and [prekey, ephemeral, 7] as n = 7.
tl::expected<AcceptedFirst, JsonError> read_accepted(const Json& value) {
  if (!value.is_array()) return tl::unexpected(util::json::invalid_type(value, "a tuple of size 2"));
  if (value.size() != 2 && value.size() != 3) {
    return tl::unexpected(util::json::invalid_length(value.size(), "a tuple of size 2"));
  }
  AcceptedFirst first;
  if (value.size() == 3) {
    auto n = util::json::decode<std::uint32_t>(value[2]);
    if (!n) return tl::unexpected(std::move(n.error()));
    first.n = *n;
  }
  // Position alone tells the two keys apart, so this order must stay that of to_json.
  for (std::size_t i = 0; i < 2; ++i) {
    auto text = util::json::decode<std::string>(value[i]);
    if (!text) return tl::unexpected(std::move(text.error()));
    auto key = core::ratchet::parse_key(*text);
    if (!key) return tl::unexpected(util::json::invalid_value(value[i], "64 hex digits"));
    (i == 0 ? first.prekey : first.ephemeral) = *key;
  }
  return first;
}

tl::expected<std::vector<Session>, JsonError> read_sessions(const Json& value) {
  if (!value.is_array()) return tl::unexpected(util::json::invalid_type(value, "a sequence"));
  std::vector<Session> out;
  for (const Json& entry : value) {
    auto session = Session::from_json(entry);
    if (!session) return tl::unexpected(std::move(session.error()));
    out.push_back(std::move(*session));
  }
  return out;
}

}  // namespace

// Once number 5 of a flight is held, numbers 3 and 5 count as replays, while 6 does not and may
// start the session again.
bool ChatKeys::was_accepted(const AcceptedFirst& first) const {
  return std::any_of(accepted.begin(), accepted.end(), [&](const AcceptedFirst& held) {
    return held.prekey == first.prekey && held.ephemeral == first.ephemeral && held.n >= first.n;
  });
}

void ChatKeys::remember_accepted(const AcceptedFirst& first) {
  AcceptedFirst kept = first;
  const auto same_flight = [&](const AcceptedFirst& held) {
    return held.prekey == first.prekey && held.ephemeral == first.ephemeral;
  };
  if (const auto held = std::find_if(accepted.begin(), accepted.end(), same_flight); held != accepted.end()) {
    // The number can only rise: with 5 held and 3 given, 5 stays, so 4 and 5 remain replays.
    kept.n = std::max(kept.n, held->n);
    accepted.erase(held);
  }
  // The flight's old entry is gone by now, so it does not stand twice. Moving it to the front
  // means the cut below takes the flights that were remembered longest ago.
  accepted.insert(accepted.begin(), kept);
  if (accepted.size() > MAX_ACCEPTED) accepted.resize(MAX_ACCEPTED);
}

// Edits the peer's earlier list outside the map, stores it back, and sets the current session
// last. With current C and earlier [A, B], a fresh session F gives current F and earlier [C, A],
// and B is dropped; if B opens the message instead, B becomes current and earlier is again [C, A].
// An `index` past the end of the list is handled like a fresh session.
void ChatKeys::keep_session(std::string_view peer, Session session, OpenedWith with, std::size_t index) {
  std::vector<Session> older;
  if (const auto held = earlier.find(peer); held != earlier.end()) older = std::move(held->second);
  // The flag of the stored entry decides, not that of the `session` passed in, which is why the
  // flag is set again below.
  const bool kept_for_opening = with == OpenedWith::earlier && index < older.size() && older[index].opening_only;
  if (kept_for_opening) {
    // It stays what it was: the peer's messages under it open, nothing is
    // sealed with it.
    session.opening_only = true;
    older[index] = std::move(session);
  } else {
    // Those let go of stay behind the others: mail under them may still
    // come from a hub after newer messages.
    if (with == OpenedWith::earlier && index < older.size()) older.erase(older.begin() + static_cast<std::ptrdiff_t>(index));
    std::vector<Session> let_go;
    for (Session& one : older) {
      if (one.opening_only) let_go.push_back(std::move(one));
    }
    // This reads the flag of sessions that were moved from just above, so it counts on a move
    // leaving opening_only as it was.
    std::erase_if(older, [](const Session& one) { return one.opening_only; });
    // When the current session opened the message, `session` is its advanced state and simply
    // replaces it at the end; listing the held one as well would keep an outdated copy.
    if (const auto current = sessions.find(peer); with != OpenedWith::current && current != sessions.end()) {
      older.insert(older.begin(), std::move(current->second));
    }
    // The two groups are trimmed apart, so ordinary earlier sessions cannot push out those kept
    // for opening: at most 2 of the first and 3 of the second, 5 in all.
    if (older.size() > MAX_EARLIER) older.resize(MAX_EARLIER);
    if (let_go.size() > MAX_EARLIER + 1) let_go.resize(MAX_EARLIER + 1);
    for (Session& one : let_go) older.push_back(std::move(one));
  }
  // The entry is removed rather than left empty, so that to_json can leave out "earlier" once no
  // peer has any.
  if (older.empty()) {
    if (const auto held = earlier.find(peer); held != earlier.end()) earlier.erase(held);
  } else {
    earlier.insert_or_assign(std::string(peer), std::move(older));
  }
  // In the opening-only case `session` has already been moved into the list, and the current
  // session, if any, must stay the one used for replies.
  if (!kept_for_opening) sessions.insert_or_assign(std::string(peer), std::move(session));
}

bool ChatKeys::drop_sessions(std::string_view peer) {
  bool dropped = false;
  if (const auto held = sessions.find(peer); held != sessions.end()) {
    sessions.erase(held);
    dropped = true;
  }
  if (const auto held = earlier.find(peer); held != earlier.end()) earlier.erase(held);
  return dropped;
}

bool ChatKeys::let_go_sessions(std::string_view peer) {
  std::vector<Session> kept;
  if (const auto held = earlier.find(peer); held != earlier.end()) kept = std::move(held->second);
  bool dropped = false;
  if (const auto held = sessions.find(peer); held != sessions.end()) {
    kept.insert(kept.begin(), std::move(held->second));
    sessions.erase(held);
    dropped = true;
  }
  // With current C and earlier [A, B, D], all four become opening-only and the cut leaves [C, A,
  // B]. Without a current session the earlier ones are still marked and trimmed, but the result is
  // false.
  for (Session& one : kept) one.opening_only = true;
  if (kept.size() > MAX_EARLIER + 1) kept.resize(MAX_EARLIER + 1);
  if (kept.empty()) {
    earlier.erase(std::string(peer));
  } else {
    earlier.insert_or_assign(std::string(peer), std::move(kept));
  }
  return dropped;
}

// The first call for a name changes the store, so the caller has to save it or the new pair is
// lost. Later calls return a copy of the same pair until a rotation.
KeyPair ChatKeys::prekey(std::string_view own_name) {
  auto found = prekeys.find(own_name);
  if (found == prekeys.end()) found = prekeys.emplace(std::string(own_name), KeyPair::generate()).first;
  return found->second;
}

KeyPair ChatKeys::rotate_prekey(std::string_view own_name, std::optional<core::ratchet::PublicKey> published_now) {
  // This comes before the trimming below, which uses `published` to see which old pairs are still
  // shown. Without a key the name's record goes, and its pairs past the limit are no longer held
  // back.
  if (published_now) {
    published.insert_or_assign(std::string(own_name), *published_now);
  } else if (const auto stale = published.find(own_name); stale != published.end()) {
    published.erase(stale);
  }
  KeyPair fresh = KeyPair::generate();
  auto found = prekeys.find(own_name);
  // A name without a pair has nothing to retire, so the retired list is neither extended nor
  // trimmed.
  if (found == prekeys.end()) {
    prekeys.emplace(std::string(own_name), fresh);
    return fresh;
  }
  KeyPair replaced = std::exchange(found->second, fresh);
  retired.insert(retired.begin(), RetiredPrekey{std::string(own_name), std::move(replaced)});
  if (retired.size() > MAX_RETIRED) {
    // The first four entries stay in any case; a later one stays only while its own name still
    // publishes that very key. If a name rotates five times while its profile keeps showing the
    // first pair, that pair reaches index 4 and survives as a fifth entry.
    std::vector<RetiredPrekey> kept(std::make_move_iterator(retired.begin()),
                                    std::make_move_iterator(retired.begin() + MAX_RETIRED));
    for (std::size_t i = MAX_RETIRED; i < retired.size(); ++i) {
      const auto shown = published.find(retired[i].name);
      if (shown != published.end() && shown->second == retired[i].pair.public_key) kept.push_back(std::move(retired[i]));
    }
    retired = std::move(kept);
  }
  return fresh;
}

// The result is a copy, so it stays valid when a later rotation changes or trims the lists.
std::optional<std::pair<std::string, KeyPair>> ChatKeys::prekey_matching(
    const util::ByteArray<32>& public_key) const {
  for (const auto& [name, pair] : prekeys) {
    if (pair.public_key == public_key) return std::pair{name, pair};
  }
  for (const auto& entry : retired) {
    if (entry.pair.public_key == public_key) return std::pair{entry.name, entry.pair};
  }
  return std::nullopt;
}

OrderedJson ChatKeys::to_json() const {
  OrderedJson out = OrderedJson::object();
  // Each member is filled before the next key is added to `out`, since adding a key to an ordered
  // object may move the earlier members and leave references to them dangling.
  OrderedJson& current = out["prekeys"] = OrderedJson::object();
  for (const auto& [name, pair] : prekeys) current[name] = pair.to_json();
  OrderedJson& stored = out["sessions"] = OrderedJson::object();
  for (const auto& [name, session] : sessions) stored[name] = session.to_json();
  OrderedJson& old = out["retired"] = OrderedJson::array();
  for (const auto& entry : retired) old.push_back(OrderedJson::array({entry.name, entry.pair.to_json()}));
  if (!accepted.empty()) {
    OrderedJson& firsts = out["accepted"] = OrderedJson::array();
    for (const auto& first : accepted) {
      OrderedJson entry =
          OrderedJson::array({core::ratchet::key_hex(first.prekey), core::ratchet::key_hex(first.ephemeral)});
      if (first.n != 0) entry.push_back(first.n);
      firsts.push_back(std::move(entry));
    }
  }
  if (!published.empty()) {
    OrderedJson& shown = out["published"] = OrderedJson::object();
    for (const auto& [name, key] : published) shown[name] = core::ratchet::key_hex(key);
  }
  if (!earlier.empty()) {
    OrderedJson& older = out["earlier"] = OrderedJson::object();
    for (const auto& [name, list] : earlier) {
      OrderedJson& items = older[name] = OrderedJson::array();
      for (const Session& session : list) items.push_back(session.to_json());
    }
  }
  return out;
}

tl::expected<ChatKeys, JsonError> ChatKeys::from_json(const Json& value) {
  util::json::ObjectReader reader(value, "struct ChatKeys");
  if (auto ok = reader.check(); !ok) return tl::unexpected(std::move(ok.error()));

  ChatKeys keys;
  JsonError error;
  // The && chain stops at the first member that fails, so `error` describes that one and the
  // members after it are not read.
  const bool read =
      core::read_into(read_map<KeyPair>(reader, "prekeys", &KeyPair::from_json), keys.prekeys, error) &&
      core::read_into(read_map<Session>(reader, "sessions", &Session::from_json), keys.sessions, error) &&
      core::read_into(read_map<std::vector<Session>>(reader, "earlier", &read_sessions), keys.earlier, error);
  if (!read) return tl::unexpected(std::move(error));

  // The stored order is kept, because rotate_prekey trims from the back and relies on newest
  // first. No bound is applied, as published pairs may rightly take the list past MAX_RETIRED.
  if (const Json* retired = reader.find("retired"); retired != nullptr) {
    if (!retired->is_array()) return tl::unexpected(util::json::invalid_type(*retired, "a sequence"));
    for (const Json& entry : *retired) {
      auto item = read_retired(entry);
      if (!item) return tl::unexpected(std::move(item.error()));
      keys.retired.push_back(std::move(*item));
    }
  }
  if (const Json* shown = reader.find("published"); shown != nullptr) {
    if (!shown->is_object()) return tl::unexpected(util::json::invalid_type(*shown, "a map"));
    for (const auto& [name, value] : shown->items()) {
      auto text = util::json::decode<std::string>(value);
      if (!text) return tl::unexpected(std::move(text.error()));
      auto key = core::ratchet::parse_key(*text);
      if (!key) return tl::unexpected(util::json::invalid_value(value, "64 hex digits"));
      keys.published.insert_or_assign(name, *key);
    }
  }
  if (const Json* accepted = reader.find("accepted"); accepted != nullptr) {
    if (!accepted->is_array()) return tl::unexpected(util::json::invalid_type(*accepted, "a sequence"));
    for (const Json& entry : *accepted) {
      auto item = read_accepted(entry);
      if (!item) return tl::unexpected(std::move(item.error()));
      keys.accepted.push_back(*item);
    }
  }
  return keys;
}

}  // namespace vorn::app
