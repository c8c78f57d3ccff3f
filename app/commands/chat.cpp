#include "app/commands/chat.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/with_state.hpp"
#include "app/dispatch/error_conversions.hpp"
#include "app/state/state.hpp"
#include "core/hub/client.hpp"
#include "core/identity/address_book.hpp"
#include "core/notepad/name.hpp"

namespace vorn::app::commands {

namespace chat {

CommandResult<core::hub::HubInfo> hub_info(std::string_view url) {
  auto hub = core::hub::Hub::create(url);
  if (!hub) return tl::make_unexpected(CommandError(ErrorKind::config, hub.error().display()));
  auto info = hub->info();
  if (!info) return tl::make_unexpected(CommandError(ErrorKind::unreachable, info.error().display()));
  return std::move(*info);
}

}  // namespace chat

namespace {

using core::identity::AddressBook;
using core::identity::Allowance;
using util::json::OrderedJson;

// The allowance changes go through the address-book operation, which refuses
// (and changes nothing) before the keychain is open, while locked, when
// contacts.vault could not be read and when its save fails. A name is
// allowed only when it passes the name rules every name command applies.
CommandResult<void> chat_allow(AppState& state, const std::string& name, bool once) {
  const auto cleaned = core::notepad::clean_name(name);
  if (!cleaned) return tl::make_unexpected(to_command_error(cleaned.error()));
  return state.update_contacts(
      [&](AddressBook& book) { book.allow(*cleaned, once ? Allowance::once : Allowance::always); });
}

CommandResult<void> chat_disallow(AppState& state, const std::string& name) {
  return state.update_contacts([&](AddressBook& book) { (void)book.disallow(name); });
}

// A refused save announces nothing; the reply is read back afterwards.
CommandResult<OrderedJson> save_chat_settings(AppState& state, settings::ChatSettings chat) {
  if (auto saved = state.save_chat_settings(std::move(chat)); !saved) {
    return tl::make_unexpected(std::move(saved.error()));
  }
  (void)chat::announce_endpoint(state);
  return state.chat_settings().to_json();
}

CommandResult<OrderedJson> chat_publish_endpoint(AppState& state, const std::string& name,
                                                 std::optional<bool> only_this_device) {
  std::vector<std::string> others;
  auto job = chat::publish_endpoint_for(state, name, only_this_device.value_or(false), &others);
  if (!job) return tl::make_unexpected(std::move(job.error()));
  OrderedJson answer = job->to_json();
  // The user learns here what the devices the profile still lists will
  // read from now on, and may publish for this device alone instead.
  if (!others.empty()) {
    answer["other_devices"] = others;
    answer["devices_note"] = chat::other_devices_note(name, others.size());
  }
  return answer;
}

CommandResult<bool> chat_endpoint_published(AppState& state, const std::string& name) {
  return chat::endpoint_published(state, name);
}

CommandResult<OrderedJson> chat_send(AppState& state, const std::string& from, const std::string& to,
                                     const std::string& text, const std::optional<std::string>& again) {
  auto sent = chat::send_message(state, from, to, text,
                                 again ? std::optional<std::string_view>(*again) : std::nullopt);
  if (!sent) return tl::make_unexpected(std::move(sent.error()));
  return sent->to_json();
}

CommandResult<OrderedJson> chat_send_file(AppState& state, const std::string& from, const std::string& to,
                                          const std::string& path) {
  auto sent = chat::send_file(state, from, to, path);
  if (!sent) return tl::make_unexpected(std::move(sent.error()));
  return sent->to_json();
}

// Never fails: nothing new, or nothing collectable now, is [].
CommandResult<std::vector<std::string>> chat_collect(AppState& state) { return chat::collect_mail(state); }

// Talks to the hub named and nothing else: no state is read.
CommandResult<OrderedJson> hub_info(const CommandContext&, const std::string& url) {
  auto info = chat::hub_info(url);
  if (!info) return tl::make_unexpected(std::move(info.error()));
  return info->to_json();
}

}  // namespace

void register_chat(Registry& registry) {
  registry.add("chat_send", with_state(chat_send), arg<std::string>("from"), arg<std::string>("to"),
               arg<std::string>("text"), arg<std::optional<std::string>>("again"));
  registry.add("chat_send_file", with_state(chat_send_file), arg<std::string>("from"), arg<std::string>("to"),
               arg<std::string>("path"));
  registry.add("chat_collect", with_state(chat_collect));
  registry.add("hub_info", hub_info, arg<std::string>("url"));
  registry.add("chat_publish_endpoint", with_state(chat_publish_endpoint), arg<std::string>("name"),
               arg<std::optional<bool>>("onlyThisDevice"));
  registry.add("chat_endpoint_published", with_state(chat_endpoint_published), arg<std::string>("name"));
  registry.add("chat_allow", with_state(chat_allow), arg<std::string>("name"), arg<bool>("once"));
  registry.add("chat_disallow", with_state(chat_disallow), arg<std::string>("name"));
  registry.add("save_chat_settings", with_state(save_chat_settings), arg<settings::ChatSettings>("chat"));
}

}  // namespace vorn::app::commands
