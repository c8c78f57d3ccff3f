// Publishing the chat endpoint: the profile's "chat" object with this
// device's endpoint, the user's hubs and the name's prekey, and the signed
// endpoint record sent to the user's hubs.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/chat.hpp"
#include "app/commands/clock.hpp"
#include "app/commands/own_names.hpp"
#include "app/dispatch/error_conversions.hpp"
#include "app/state/state.hpp"
#include "chat/chat.hpp"
#include "chat/records.hpp"
#include "core/chat/routing.hpp"
#include "core/hub/client.hpp"
#include "core/profile/publish.hpp"
#include "core/profile/resolve.hpp"
#include "core/ratchet/session.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vorn::app::commands::chat {

namespace {

namespace profile = core::profile;
using util::json::Json;

constexpr std::string_view LOG_TARGET = "vorn_lib::commands::chat";
constexpr std::string_view ENDPOINT_PUT = "vorn_endpoint_put";

CommandError cannot_save_chat_keys(std::string_view reason) {
  return CommandError::internal(std::string(CANNOT_SAVE_CHAT_KEYS) + std::string(reason));
}

// The name's current prekey, made and stored on first use. A prekey that
// could not be stored would open nothing that is sealed to it, so it is
// never handed out: a refusal of the key store (locked, chat-keys.vault
// unreadable, a failed save) and a vault without a key both fail.
CommandResult<core::ratchet::KeyPair> stored_prekey(AppState& state, const std::string& name) {
  auto pair = state.with_chat_keys([&](ChatKeys& keys) { return keys.prekey(name); });
  if (!pair) return tl::make_unexpected(cannot_save_chat_keys(pair.error().message));
  if (!state.vault_key()) return tl::make_unexpected(cannot_save_chat_keys(NO_VAULT_KEY));
  return std::move(*pair);
}

}  // namespace

CommandResult<profile::ProfilePublish> publish_endpoint_for(AppState& state, const std::string& name,
                                                            bool only_this_device) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  const ChatHandle endpoint = state.chat();
  if (!endpoint) return tl::make_unexpected(CommandError(ErrorKind::chat_offline, std::string(OFFLINE)));

  const settings::ProfileSettings profiles = state.profile_settings();
  const std::vector<std::string> hubs = state.chat_settings().own_hubs();

  auto resolved = profile::resolve(**client, name, profiles.resolve_options());
  if (!resolved) return tl::make_unexpected(to_command_error(resolved.error()));

  const Json start = resolved->document ? *resolved->document : Json::object();
  Json document = core::chat::with_chat(start, endpoint->endpoint_id(), hubs, only_this_device);

  auto prekey = stored_prekey(state, name);
  if (!prekey) return tl::make_unexpected(std::move(prekey.error()));
  document = core::chat::with_prekey(document, core::ratchet::key_hex(prekey->public_key));

  if (!profiles.resolver_url || util::is_blank(*profiles.resolver_url)) {
    return tl::make_unexpected(CommandError(ErrorKind::config, std::string(NO_RESOLVER)));
  }
  const profile::Hosting hosting{profile::Hosting::Resolver{*profiles.resolver_url}};
  auto job = profile::publish(**client, name, document, hosting, now_ms());
  if (!job) return tl::make_unexpected(to_command_error(job.error()));

  remember_own(state, job->name);
  state.with_names([&job](names::NameBook& book) {
    if (auto saved = book.put_profile_job(*job); !saved) {
      VORN_LOG_WARN(LOG_TARGET, "cannot save profile job err={}", saved.error().display());
    }
  });
  (void)announce_endpoint(state);
  return std::move(*job);
}

CommandResult<bool> endpoint_published(AppState& state, const std::string& name) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  const ChatHandle endpoint = state.chat();
  if (!endpoint) return false;
  auto resolved = profile::resolve(**client, name, state.profile_settings().resolve_options());
  if (!resolved) return tl::make_unexpected(to_command_error(resolved.error()));
  if (!resolved->document) return false;
  const std::string own = endpoint->endpoint_id();
  const auto listed = core::chat::endpoints_of(*resolved->document);
  return std::find(listed.begin(), listed.end(), own) != listed.end();
}

std::size_t announce_endpoint(AppState& state) {
  const std::vector<std::string> hubs = state.chat_settings().own_hubs();
  const ChatHandle endpoint = state.chat();
  if (!endpoint || hubs.empty()) return 0;

  // Signed with the key the endpoint runs with, so the record names the
  // endpoint that proves it, whatever chat-key.vault holds (or, while the
  // vault is closed, cannot give).
  const core::hub::EndpointRecord record =
      vorn::chat::describe(endpoint->endpoint(), endpoint->secret_key(), now_ms());
  if (record.addresses.empty() && !record.relay_url) return 0;

  const Json params = Json::array({record.to_json_value()});
  std::size_t took = 0;
  for (const std::string& address : hubs) {
    auto hub = core::hub::Hub::create(address);
    if (!hub) continue;
    auto put = hub->call<void>(ENDPOINT_PUT, params);
    if (!put) {
      VORN_LOG_DEBUG(LOG_TARGET, "cannot publish where we are err={} hub={}", put.error().display(), address);
      continue;
    }
    ++took;
  }
  return took;
}

}  // namespace vorn::app::commands::chat
