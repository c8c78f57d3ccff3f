// Publishing the chat endpoint: the profile's "chat" object with this
// device's endpoint, the user's hubs and the name's prekey, and the signed
// endpoint record sent to the user's hubs.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/commands/chat.hpp"
#include "app/commands/clock.hpp"
#include "app/commands/profiles.hpp"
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

// Reads a name's committed profile document, writes this device's endpoint, the hubs and a prekey
// into it, and publishes the result through the resolver. Once that publish has succeeded, the
// running endpoint is given its relays, and a record of where it can be reached goes to each hub
// that can be used. The announcement can also run without a publish, and a separate check tells
// whether a resolved profile lists this endpoint. Hub failures are logged at debug level or
// skipped, while a failure to read, store or publish the document is returned to the caller.
constexpr std::string_view CHAT_ENDPOINT_LOG_TARGET = "vorn_lib::commands::chat";
constexpr std::string_view ENDPOINT_PUT = "vorn_endpoint_put";
constexpr const char* RELAYS_VARIABLE = "VORN_RELAYS";
// How long an announcement waits for a home relay to name in the record.
constexpr std::chrono::seconds HOME_RELAY_WAIT{3};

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

// Only a count of 1 takes the singular forms: 1 gives "1 other device" and "the other device keeps
// the ones it already has", while 2 gives "2 other devices" and "the other devices keep the ones
// they already have". The arguments are positional, so they must stay in step with the
// placeholders.
std::string other_devices_note(std::string_view name, std::size_t others) {
  return fmt::format(
      "{} also lists {} other {} of yours. Each conversation is read on one device: the one it was started with, "
      "or the one that wrote in it last. Conversations that start from now on come to this device; the other {} "
      "keep{} the ones {} already {}. Publish for this device only to have every conversation come here.",
      name, others, others == 1 ? "device" : "devices", others == 1 ? "device" : "devices", others == 1 ? "s" : "",
      others == 1 ? "it" : "they", others == 1 ? "has" : "have");
}

// Needs both a node client and a running endpoint, and checks them before anything is read or
// stored. `others` may be null; otherwise it is replaced as soon as the endpoint list is built, so
// it can be filled even when a later step fails.
CommandResult<profile::ProfilePublish> publish_endpoint_for(AppState& state, const std::string& name,
                                                            bool only_this_device, std::vector<std::string>* others) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  const ChatHandle endpoint = state.chat();
  if (!endpoint) return tl::make_unexpected(CommandError(ErrorKind::chat_offline, std::string(OFFLINE)));

  // One copy of the profile settings serves both the read of the committed document and the
  // publish below, so a change of settings in between cannot mix two resolvers.
  const settings::ProfileSettings profiles = state.profile_settings();
  const std::vector<std::string> hubs = state.chat_settings().own_hubs();

  const auto start = committed_document(**client, name, profiles.resolve_options());
  if (!start) return tl::make_unexpected(start.error());
  Json document = core::chat::with_chat(*start, endpoint->endpoint_id(), hubs, only_this_device);
  if (others != nullptr) {
    // The first listed endpoint is left out: a list of three gives two others. The test for an
    // empty list keeps the start of the range from passing its end.
    const auto listed = core::chat::endpoints_of(document);
    others->assign(listed.begin() + (listed.empty() ? 0 : 1), listed.end());
  }

  // The prekey is stored before the document that names it is published, so that peers never find
  // a prekey whose secret half was not kept.
  auto prekey = stored_prekey(state, name);
  if (!prekey) return tl::make_unexpected(std::move(prekey.error()));
  document = core::chat::with_prekey(document, core::ratchet::key_hex(prekey->public_key));

  if (!profiles.resolver_url || util::is_blank(*profiles.resolver_url)) {
    return tl::make_unexpected(CommandError(ErrorKind::config, std::string(NO_RESOLVER)));
  }
  const profile::Hosting hosting{profile::Hosting::Resolver{*profiles.resolver_url}};
  // A failed publish returns before the announcement. After a successful one the count of hubs
  // reached is dropped, so unreachable hubs do not turn the publish into an error.
  auto job = publish_document(state, **client, name, document, hosting);
  if (!job) return tl::make_unexpected(std::move(job.error()));
  (void)announce_endpoint(state);
  return std::move(*job);
}

// False means that no endpoint runs, that the name has no document, or that the document does not
// list this endpoint. A missing node client or a failed lookup is an error instead, so that "could
// not tell" is not taken for "not published".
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

// Relays named by the hubs come first, in the order of the settings, then those of the environment
// variable. Each hub is asked in turn, and one that fails adds nothing.
std::vector<vorn::chat::p2p::RelayUrl> own_relays(AppState& state) {
  std::vector<vorn::chat::p2p::RelayUrl> out;
  const auto take = [&](std::string_view text, std::string_view from) {
    const auto url = vorn::chat::p2p::RelayUrl::parse(util::trim(text));
    if (!url) {
      VORN_LOG_DEBUG(CHAT_ENDPOINT_LOG_TARGET, "not a relay address relay={} from={}", text, from);
      return;
    }
    // Duplicates are found by comparing parsed addresses, not their text, and the first occurrence
    // keeps its place.
    if (std::find(out.begin(), out.end(), *url) == out.end()) out.push_back(*url);
  };
  for (const std::string& address : state.chat_settings().own_hubs()) {
    auto hub = core::hub::Hub::create(address);
    if (!hub) continue;
    auto info = hub->info();
    if (!info) {
      VORN_LOG_DEBUG(CHAT_ENDPOINT_LOG_TARGET, "cannot ask a hub for its relay err={} hub={}", info.error().display(), address);
      continue;
    }
    if (info->relay_url) take(*info->relay_url, address);
  }
  if (const char* listed = std::getenv(RELAYS_VARIABLE)) {
    std::string_view rest = listed;
    while (!rest.empty()) {
      // With "a,,b" the passes see "a", an empty item that is skipped, and "b". Without a comma
      // left, `substr(0, npos)` takes the whole rest and the loop ends; after a trailing comma the
      // rest is already empty.
      const auto comma = rest.find(',');
      const auto item = rest.substr(0, comma);
      if (!util::is_blank(item)) take(item, RELAYS_VARIABLE);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return out;
}

// Gives the number of hubs that took the record. Zero covers no running endpoint, no hubs, nothing
// to announce, and a failure at every hub.
std::size_t announce_endpoint(AppState& state) {
  const ChatHandle endpoint = state.chat();
  if (!endpoint) return 0;
  auto relays = own_relays(state);
  // Noted before the list is moved away on the next line. Without relays there is no home relay to
  // wait for.
  const bool some = !relays.empty();
  // The relays are set before the check for hubs, so those of the environment variable apply even
  // when no hub is configured.
  endpoint->endpoint().set_relays(std::move(relays));
  // The wait comes before the record is described, so that a home relay found in time can be named
  // in it. Its result is ignored: after the deadline the record is made with what is known.
  if (some) (void)endpoint->endpoint().wait_home_relay(vorn::chat::p2p::deadline_in(HOME_RELAY_WAIT));
  const std::vector<std::string> hubs = state.chat_settings().own_hubs();
  if (hubs.empty()) return 0;

  // Signed with the key the endpoint runs with, so the record names the
  // endpoint that proves it, whatever chat-key.vault holds (or, while the
  // vault is closed, cannot give).
  const core::hub::EndpointRecord record =
      vorn::chat::describe(endpoint->endpoint(), endpoint->secret_key(), now_ms());
  // Either a direct address or a relay is enough; a record with neither would tell a peer nothing
  // about how to connect.
  if (record.addresses.empty() && !record.relay_url) return 0;

  // The record is signed once, and the same parameters go to every hub.
  const Json params = Json::array({record.to_json_value()});
  std::size_t took = 0;
  for (const std::string& address : hubs) {
    auto hub = core::hub::Hub::create(address);
    if (!hub) continue;
    auto put = hub->call<void>(ENDPOINT_PUT, params);
    if (!put) {
      VORN_LOG_DEBUG(CHAT_ENDPOINT_LOG_TARGET, "cannot publish where we are err={} hub={}", put.error().display(), address);
      // One hub's failure does not keep the record from the hubs after it.
      continue;
    }
    ++took;
  }
  return took;
}

}  // namespace vorn::app::commands::chat
