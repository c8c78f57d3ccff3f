#include "app/commands/chat_prekey.hpp"

#include <utility>

#include "app/commands/chat.hpp"
#include "app/commands/profiles.hpp"
#include "app/commands/with_state.hpp"
#include "app/dispatch/error_conversions.hpp"
#include "core/chat/routing.hpp"
#include "core/profile/publish.hpp"
#include "core/profile/resolve.hpp"
#include "core/ratchet/session.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vorn::app::commands {

namespace chat {

namespace {

namespace profile = core::profile;
using util::json::Json;

}  // namespace

CommandResult<profile::ProfilePublish> rotate_prekey(AppState& state, const std::string& name) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  const settings::ProfileSettings profiles = state.profile_settings();
  const auto start = committed_document(**client, name, profiles.resolve_options());
  if (!start) return tl::make_unexpected(start.error());
  // A rotation that cannot be published is not made: the pair in use stays
  // the one that new contacts find.
  if (!profiles.resolver_url || util::is_blank(*profiles.resolver_url)) {
    return tl::make_unexpected(CommandError(ErrorKind::config, std::string(NO_RESOLVER_FOR_PREKEY)));
  }

  // A pair that is not kept would open nothing sealed to it: it is never
  // made current, let alone published.
  if (state.vault_is_open() && !state.vault_key()) return tl::make_unexpected(cannot_save_chat_keys(NO_VAULT_KEY));
  // The pair the committed profile publishes is what new contacts seal to
  // until the new one is committed: it is kept among the retired pairs.
  std::optional<core::ratchet::PublicKey> published;
  if (const auto shown = core::chat::prekey_of(*start)) {
    if (auto key = core::ratchet::parse_key(*shown)) published = *key;
  }
  ChatKeys before;
  auto pair = state.with_chat_keys([&](ChatKeys& keys) {
    before = keys;
    return keys.rotate_prekey(name, published);
  });
  if (!pair) return tl::make_unexpected(cannot_save_chat_keys(pair.error().message));

  const Json document = core::chat::with_prekey(*start, core::ratchet::key_hex(pair->public_key));
  const profile::Hosting hosting{profile::Hosting::Resolver{*profiles.resolver_url}};
  auto job = publish_document(state, **client, name, document, hosting);
  if (job) return job;

  // Not published: the pair in use before is the current one again, unless
  // the store moved on meanwhile in the parts the rotation changed.
  auto undone = state.with_chat_keys([&](ChatKeys& keys) {
    const auto current = keys.prekeys.find(name);
    if (current == keys.prekeys.end() || current->second != *pair) return;
    if (const auto was = before.prekeys.find(name); was != before.prekeys.end()) {
      current->second = was->second;
    } else {
      keys.prekeys.erase(current);
    }
    keys.retired = before.retired;
    keys.published = before.published;
  });
  if (!undone) VORN_LOG_ERROR("vorn_lib::state", "cannot save chat keys err={}", undone.error().message);
  return job;
}

CommandResult<bool> reset_session(AppState& state, const std::string& name) {
  const auto guard = state.session_guard(name);
  // Locked, or the keychain not open yet: the key store's own refusal, not
  // an answer that there was nothing to reset.
  return state.with_chat_keys([&](ChatKeys& keys) { return keys.let_go_sessions(name); });
}

}  // namespace chat

namespace {

using util::json::OrderedJson;

CommandResult<OrderedJson> chat_rotate_prekey(AppState& state, const std::string& name) {
  auto job = chat::rotate_prekey(state, name);
  if (!job) return tl::make_unexpected(std::move(job.error()));
  return job->to_json();
}

CommandResult<bool> chat_reset_session(AppState& state, const std::string& name) {
  return chat::reset_session(state, name);
}

}  // namespace

void register_chat_prekey(Registry& registry) {
  registry.add("chat_rotate_prekey", with_state(chat_rotate_prekey), arg<std::string>("name"));
  registry.add("chat_reset_session", with_state(chat_reset_session), arg<std::string>("name"));
}

}  // namespace vorn::app::commands
