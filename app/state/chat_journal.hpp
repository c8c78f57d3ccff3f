#pragma once

// The records that the journals of chat.vault and chat-keys.vault hold: one
// record per stored change, written as compact JSON.
//
// A change of the history is a list of steps, each ["add", peer, message],
// ["read", peer] or ["forget", peer], replayed through the history's own
// operations. A change of the chat key store names only what changed:
// {"sessions": {peer: session}, "drop_sessions": [peer…], "prekeys": {name:
// pair}, "drop_prekeys": [name…], "retired": […], "accepted": […], "earlier":
// {peer: [session…]}, "drop_earlier": [peer…]}, where "retired" and
// "accepted" stand whole, and only when they changed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "app/state/chat_keys.hpp"
#include "core/chat/history.hpp"
#include "util/json.hpp"

namespace vorn::app::chat_journal {

// The record of the noted changes (none when they are empty).
std::optional<std::string> history_record(const std::vector<core::chat::HistoryChange>& changes);
// Replays one record onto the history.
tl::expected<void, util::json::JsonError> apply_history_record(core::chat::History& history, std::string_view text);

// What differs between two states of (part of) the key store: the
// sessions, prekeys and earlier lists `after` holds anew or otherwise, the
// names it no longer holds, and "retired" and "accepted" whole when they
// changed. Sessions and prekeys are compared by the names either side holds.
struct KeysChange {
  ChatKeys put;
  std::vector<std::string> drop_sessions;
  std::vector<std::string> drop_prekeys;
  std::vector<std::string> drop_earlier;
  bool retired = false;
  bool accepted = false;
  bool published = false;

  bool empty() const;
};
KeysChange keys_change(const ChatKeys& before, const ChatKeys& after);
// The record of a change that is not empty.
std::string keys_record(const KeysChange& change);
// Makes the change on the key store, as replaying its record does.
void apply_keys_change(ChatKeys& keys, KeysChange change);
// Replays one record onto the key store.
tl::expected<void, util::json::JsonError> apply_keys_record(ChatKeys& keys, std::string_view text);

}  // namespace vorn::app::chat_journal
