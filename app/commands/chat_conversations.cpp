#include "app/commands/chat_conversations.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/commands/contact_status.hpp"
#include "app/commands/paths.hpp"
#include "app/commands/paymail.hpp"
#include "app/commands/with_state.hpp"
#include "core/chat/routing.hpp"
#include "core/chat/transcript.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace vorn::app::commands {

namespace chat {

namespace {

using core::chat::History;
using core::chat::Message;
using util::json::OrderedJson;

constexpr std::string_view CHAT_CONVERSATIONS_LOG_TARGET = "vorn_lib::commands::chat";

template <class T>
OrderedJson json_list(const std::vector<T>& items) {
  OrderedJson out = OrderedJson::array();
  for (const T& item : items) out.push_back(item.to_json());
  return out;
}

// Sets aside the ids of the messages received in a conversation about to
// be deleted, so that the same messages handed on again (a hub that keeps
// them, or puts a mailbox back from a copy) are not taken in again.
CommandResult<void> remember_received(AppState& state, std::string_view peer, std::span<const Message> messages) {
  std::vector<std::string> ids;
  for (const Message& message : messages) {
    if (!message.from_me) ids.push_back(message.id.str());
  }
  if (ids.empty()) return {};
  auto kept = state.change_marks<ForgottenIds>([&](ForgottenIds& forgotten) { return forgotten.add_all(ids); });
  if (!kept) {
    VORN_LOG_ERROR(CHAT_CONVERSATIONS_LOG_TARGET, "cannot save forgotten messages err={}", kept.error().message);
    return tl::make_unexpected(CommandError::internal(fmt::format(
        "The messages from {} could not be set aside for good, so the conversation is kept: {}", peer,
        kept.error().message)));
  }
  return {};
}

// Marks the peer in one of the lists of names (WrittenTo, HeardFrom).
template <class T>
CommandResult<void> mark_name(AppState& state, std::string_view name) {
  return state.change_marks<T>([&](T& names) { return names.add(name); });
}

OrderedJson text_or_null(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// The operating system's words for a failed write, without the path.
std::string write_reason(const util::FileError& error) {
  return error.code ? error.code.message() : error.message;
}

}  // namespace

OrderedJson ChatOverview::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["endpoint_id"] = text_or_null(endpoint_id);
  out["error"] = text_or_null(error);
  out["conversations"] = json_list(conversations);
  out["unread"] = unread;
  return out;
}

OrderedJson Conversation::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["name"] = name;
  out["messages"] = json_list(messages);
  out["endpoints"] = endpoints;
  out["hubs"] = hubs;
  out["contact"] = core::identity::to_json(contact);
  out["unreachable"] = text_or_null(unreachable);
  out["profile_unread"] = profile_unread;
  return out;
}

std::string Conversation::to_json_text() const {
  std::size_t estimate = name.size() + 256;
  for (const Message& message : messages) estimate += message.text.size() + message.id.size() + 96;
  std::string out;
  out.reserve(estimate);
  out += "{\"name\":";
  util::json::append_quoted(out, name);
  out += ",\"messages\":[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += ',';
    messages[i].append_json_text(out);
  }
  out += "],\"endpoints\":";
  out += util::json::dump_compact(OrderedJson(endpoints));
  out += ",\"hubs\":";
  out += util::json::dump_compact(OrderedJson(hubs));
  out += ",\"contact\":";
  out += util::json::dump_compact(core::identity::to_json(contact));
  out += ",\"unreachable\":";
  out += util::json::dump_compact(text_or_null(unreachable));
  out += profile_unread ? ",\"profile_unread\":true}" : ",\"profile_unread\":false}";
  return out;
}

ChatOverview overview(const AppState& state) {
  ChatStatus status = state.chat_status();
  ChatOverview out{.endpoint_id = std::move(status.endpoint_id), .error = std::move(status.error)};
  state.read_history([&](const History& history) {
    out.conversations = history.summaries();
    out.unread = history.unread_total();
  });
  return out;
}

CommandResult<Conversation> open_conversation(AppState& state, const std::string& name) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  const auto options = state.profile_settings().resolve_options();
  const settings::ChatSettings chat = state.chat_settings();

  Conversation out{.name = name};
  // No lock of the state is held while the peer's profile is looked up.
  auto routing = core::chat::routing_for(**client, name, options);
  if (routing) {
    out.endpoints = std::move(routing->endpoints);
    out.hubs = chat.hubs_for(routing->hubs);
    if (out.endpoints.empty() && !(chat.use_mailbox && !out.hubs.empty())) {
      if (routing->unread) {
        // Nothing says the name publishes no endpoint: its profile was not read.
        out.profile_unread = true;
        out.unreachable = routing->unread->empty()
                              ? fmt::format("The profile of {} could not be read, so Vorn can't tell how to reach them.",
                                            name)
                              : fmt::format("The profile of {} could not be read ({}), so Vorn can't tell how to reach them.",
                                            name, *routing->unread);
      } else {
        out.unreachable = fmt::format("{} hasn't set up chat: their BitName publishes no endpoint.", name);
      }
    }
  } else {
    out.hubs = chat.hubs_for({});
    out.unreachable = routing.error().display();
  }

  auto read = state.with_history([&](History& history) {
    history.mark_read(name);
    const auto messages = history.messages(name);
    return std::vector<Message>(messages.begin(), messages.end());
  });
  if (read) {
    out.messages = std::move(*read);
  } else {
    // Nothing can be stored now: the conversation is shown as it stands.
    VORN_LOG_DEBUG(CHAT_CONVERSATIONS_LOG_TARGET, "conversation shown without marking it read err={}", read.error().message);
    out.messages = state.conversation_messages(name);
  }

  out.contact = contact_status_for(state, name);
  return out;
}

// Searching reads every message, which takes longer than copying them: it
// works on a copy, so that a message arriving meanwhile waits only for the
// copy.
std::vector<core::chat::Found> search(const AppState& state, std::string_view query) {
  return state.history().search(query, SEARCH_LIMIT);
}

CommandResult<std::string> export_conversation(const AppState& state, const std::string& name,
                                               const std::string& path, const std::optional<std::string>& me) {
  // An output like every other: nothing but a regular file is replaced.
  if (auto checked = paths::output_file(path); !checked) return tl::make_unexpected(std::move(checked.error()));
  // Locked, the history reads as empty: say why rather than that it is.
  if (auto refused = state.vault_refusal()) return tl::make_unexpected(std::move(*refused));
  const std::vector<Message> messages = state.conversation_messages(name);
  if (messages.empty()) return tl::make_unexpected(CommandError(ErrorKind::not_found, std::string(NOTHING_TO_EXPORT)));
  const std::string text = core::chat::transcript(name, me, messages);
  // The temporary sibling is the chosen name with ".tmp" appended, so that it
  // never stands for another file the user keeps beside it. A transcript is
  // private: readable by the user alone.
  const util::AtomicWriteOptions options{.mode = 0600, .temp_path = path + ".tmp"};
  if (auto written = util::write_atomic(path, text, options); !written) {
    return tl::make_unexpected(
        CommandError(ErrorKind::file_io, std::string(CANNOT_WRITE_EXPORT) + write_reason(written.error())));
  }
  return path;
}

CommandResult<void> forget(AppState& state, const std::string& name) {
  const auto guard = state.session_guard(name);
  // Its paid messages are still in the wallet: set aside first, so that no
  // collection brings them back.
  const std::vector<Message> held = state.conversation_messages(name);
  if (auto kept = remember_forgotten_paid(state, name, held); !kept) {
    return tl::make_unexpected(std::move(kept.error()));
  }
  // What was received stays deleted.
  if (auto kept = remember_received(state, name, held); !kept) return tl::make_unexpected(std::move(kept.error()));
  // The peer stays one the user has written to, and one that wrote to the
  // user (who is then no stranger to them).
  if (std::any_of(held.begin(), held.end(), [](const Message& message) { return message.from_me; })) {
    if (auto marked = mark_name<WrittenTo>(state, name); !marked) return tl::make_unexpected(std::move(marked.error()));
  }
  if (std::any_of(held.begin(), held.end(),
                  [](const Message& message) { return !message.from_me && message.trust.is_verified(); })) {
    if (auto marked = mark_name<HeardFrom>(state, name); !marked) return tl::make_unexpected(std::move(marked.error()));
  }
  std::vector<Message> removed;
  if (auto forgot = state.with_history([&](History& history) {
        const auto held = history.messages(name);
        removed.assign(held.begin(), held.end());
        (void)history.forget(name);
      });
      !forgot) {
    return tl::make_unexpected(std::move(forgot.error()));
  }
  // One that a collection stored meanwhile goes with them.
  if (auto late = remember_forgotten_paid(state, name, removed); !late) {
    VORN_LOG_ERROR(CHAT_CONVERSATIONS_LOG_TARGET, "a paid message may come back err={} name={}", late.error().message,
                   name);
  }
  if (auto late = remember_received(state, name, removed); !late) {
    VORN_LOG_ERROR(CHAT_CONVERSATIONS_LOG_TARGET, "a message may come back err={} name={}", late.error().message, name);
  }
  return state.with_chat_keys([&](ChatKeys& keys) { (void)keys.let_go_sessions(name); });
}

}  // namespace chat

namespace {

using util::json::OrderedJson;

CommandResult<OrderedJson> chat_overview(AppState& state) { return chat::overview(state).to_json(); }

// A long conversation is answered as text written straight from its
// messages, not through a JSON tree.
CommandResult<JsonText> chat_open(AppState& state, const std::string& name) {
  auto conversation = chat::open_conversation(state, name);
  if (!conversation) return tl::make_unexpected(std::move(conversation.error()));
  return JsonText{conversation->to_json_text()};
}

CommandResult<OrderedJson> chat_search(AppState& state, const std::string& query) {
  OrderedJson out = OrderedJson::array();
  for (const auto& found : chat::search(state, query)) out.push_back(found.to_json());
  return out;
}

CommandResult<std::string> chat_export(AppState& state, const std::string& name, const std::string& path,
                                       const std::optional<std::string>& me) {
  return chat::export_conversation(state, name, path, me);
}

CommandResult<void> chat_forget(AppState& state, const std::string& name) { return chat::forget(state, name); }

}  // namespace

void register_chat_conversations(Registry& registry) {
  registry.add("chat_overview", with_state(chat_overview));
  registry.add("chat_open", with_state(chat_open), arg<std::string>("name"));
  registry.add("chat_search", with_state(chat_search), arg<std::string>("query"));
  registry.add("chat_export", with_state(chat_export), arg<std::string>("name"), arg<std::string>("path"),
               arg<std::optional<std::string>>("me"));
  registry.add("chat_forget", with_state(chat_forget), arg<std::string>("name"));
}

}  // namespace vorn::app::commands
