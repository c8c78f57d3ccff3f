#pragma once

// The conversation commands of the chat pages: the conversation list with the
// endpoint's state (`chat_overview`), one conversation with how its peer can
// be reached (`chat_open`), search over every stored message
// (`chat_search`), a conversation written to a text file (`chat_export`)
// and forgetting a conversation with its ratchet session (`chat_forget`).
//
// Names are used exactly as received: the history matches them byte for
// byte. None of these commands sends, receives or talks to a hub; only
// chat_open asks the node (the peer's profile and the contact's status), and
// it holds no lock of the state while it does.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/command_registry.hpp"
#include "app/state/state.hpp"
#include "core/chat/history.hpp"
#include "core/identity/address_book.hpp"
#include "util/json.hpp"

namespace vorn::app::commands {

void register_chat_conversations(Registry& registry);

namespace chat {

inline constexpr std::size_t SEARCH_LIMIT = 50;
inline constexpr std::string_view NOTHING_TO_EXPORT = "There is nothing to export yet.";
inline constexpr std::string_view CANNOT_WRITE_EXPORT = "Cannot write that file: ";

// The conversation list and the endpoint's state.
struct ChatOverview {
  std::optional<std::string> endpoint_id{};          // of the running endpoint
  std::optional<std::string> error{};              // why the last start failed
  std::vector<core::chat::Summary> conversations{};  // newest last message first
  std::uint32_t unread = 0;

  // {"endpoint_id", "error", "conversations", "unread"}
  util::json::OrderedJson to_json() const;
};

// One conversation as chat_open shows it.
struct Conversation {
  std::string name{};  // as the caller passed it
  std::vector<core::chat::Message> messages{};
  std::vector<std::string> endpoints{};  // that the peer publishes
  std::vector<std::string> hubs{};       // that a message to the peer would use
  std::optional<core::identity::ContactStatus> contact{};
  std::optional<std::string> unreachable{};  // why no way to deliver exists
  // The peer's name records a profile that no source gave: what the
  // settings of profiles say (the resolver, local addresses) decides it.
  bool profile_unread = false;

  // {"name", "messages", "endpoints", "hubs", "contact", "unreachable", "profile_unread"}
  util::json::OrderedJson to_json() const;
  // The compact text of to_json(), the messages written without a tree.
  std::string to_json_text() const;
};

// The body of `chat_overview`. The list is read under the state's read lock
// without copying the history.
ChatOverview overview(const AppState& state);

// The body of `chat_open`: fails only without a node client. A failed
// lookup of the peer is answered in "unreachable". The conversation is
// marked read and chat.vault saved; when the state refuses that change
// (locked, the keychain not open yet, chat.vault unreadable, a failed save)
// the messages are answered from a copy and nothing is marked read.
CommandResult<Conversation> open_conversation(AppState& state, const std::string& name);

// The body of `chat_search`: at most SEARCH_LIMIT hits, newest first, found
// in a copy of the history.
std::vector<core::chat::Found> search(const AppState& state, std::string_view query);

// The body of `chat_export`: the transcript written to `path` through a
// temporary sibling that is renamed over it, so that a failed write leaves
// an existing file whole. Gives the path.
CommandResult<std::string> export_conversation(const AppState& state, const std::string& name,
                                               const std::string& path, const std::optional<std::string>& me);

// The body of `chat_forget`: sets the conversation's paid messages aside
// (remember_forgotten_paid) and the ids of its received ones
// (ForgottenIds), keeps the peer as written to (WrittenTo) and heard from
// (HeardFrom) as the conversation shows, removes the conversation, then
// the peer's ratchet session, each in a change of its own. Holds the peer's
// conversation guard throughout, so that a seal or an open in flight cannot
// store the session back afterwards. A refusal of either change is passed on.
CommandResult<void> forget(AppState& state, const std::string& name);

}  // namespace chat
}  // namespace vorn::app::commands
