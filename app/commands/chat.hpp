#pragma once

// The chat commands and the chat service's routines that the background
// tasks and the endpoint's start call.
//
// Endpoint publishing (chat_endpoint.cpp): `chat_publish_endpoint` writes this
// device's endpoint id, the user's hubs and the name's prekey into the name's
// profile document and publishes it through the hosted resolver;
// `chat_endpoint_published` tells whether the published profile lists this
// device; announce_endpoint sends the device's signed endpoint record to the
// user's hubs.
//
// Allowances, settings and hubs (chat.cpp): `chat_allow`, `chat_disallow`,
// `save_chat_settings` and `hub_info`.
//
// No lock of the state is held while the node, a resolver or a hub is
// contacted.

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "app/dispatch/command_registry.hpp"
#include "app/state/state.hpp"
#include "core/hub/records.hpp"
#include "core/profile/publication.hpp"

namespace vorn::app::commands {

void register_chat(Registry& registry);

namespace chat {

// ---- texts ------------------------------------------------------------------------

inline constexpr std::string_view OFFLINE = "Peer-to-peer networking hasn't started yet.";
inline constexpr std::string_view NO_RESOLVER =
    "Set a hosted resolver under Settings → Public profiles first, so people can find your endpoint.";
// The lead of a prekey or session that could not be stored.
inline constexpr std::string_view CANNOT_SAVE_CHAT_KEYS = "cannot save chat keys: ";
// Why a vault without a key cannot keep chat keys.
inline constexpr std::string_view NO_VAULT_KEY =
    "the keychain gave Vorn no vault key, so nothing can be kept on this device";

// ---- endpoint publishing ----------------------------------------------------------

// The body of `chat_publish_endpoint`: the publication job of the name's
// profile with this device's endpoint, the user's hubs and the name's
// prekey. The prekey is stored before anything is published; a prekey that
// cannot be stored is never published.
CommandResult<core::profile::ProfilePublish> publish_endpoint_for(AppState& state, const std::string& name,
                                                                  bool only_this_device);

// The body of `chat_endpoint_published`.
CommandResult<bool> endpoint_published(AppState& state, const std::string& name);

// Sends a freshly signed record of the running endpoint to every hub of the
// chat settings, one after another, and gives how many took it. The record
// is signed with the key the endpoint runs with; nothing is read from or
// written to chat-key.vault. Never fails: each hub's failure is logged at
// debug level.
std::size_t announce_endpoint(AppState& state);

// ---- hubs -------------------------------------------------------------------------

// The body of `hub_info`: the hub's description of itself. An address that is
// no usable hub address is kind config; every failure of the call is kind
// unreachable.
CommandResult<core::hub::HubInfo> hub_info(std::string_view url);

}  // namespace chat
}  // namespace vorn::app::commands
