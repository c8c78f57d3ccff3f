#pragma once

// Upkeep of the chat key store: a fresh prekey for one of the user's names,
// published in its profile (`chat_rotate_prekey`), and dropping the ratchet
// session kept for one peer (`chat_reset_session`).

#include <string>
#include <string_view>

#include "app/dispatch/command_registry.hpp"
#include "app/state/state.hpp"
#include "core/profile/publication.hpp"

namespace vorn::app::commands {

void register_chat_prekey(Registry& registry);

namespace chat {

inline constexpr std::string_view NO_RESOLVER_FOR_PREKEY =
    "Set a hosted resolver under Settings → Public profiles first, so the new key can be published.";

// The body of `chat_rotate_prekey`: the name's profile is resolved, a new
// prekey pair made current (the replaced one retired) and stored, then
// published in the profile's "chat" object through the hosted resolver.
// A new pair that cannot be stored (the key store refuses or cannot be
// saved, or the vault has no key) fails with kind internal before anything
// is published, the name's pairs as they were. Without a hosted resolver
// the command fails with kind config and nothing is made; a publication
// that fails puts the name's pairs back as they were. The pair that the
// committed profile publishes stays among the retired pairs, however many
// rotations follow before the new one is committed.
CommandResult<core::profile::ProfilePublish> rotate_prekey(AppState& state, const std::string& name);

// The body of `chat_reset_session`: whether a session kept for exactly
// `name` was removed. False, with nothing written, while the vault is not
// open. Holds the peer's conversation guard, so that a seal or an open in
// flight cannot store the session back afterwards. A refusal of the key
// store (chat-keys.vault unreadable, a failed save) is passed on.
CommandResult<bool> reset_session(AppState& state, const std::string& name);

}  // namespace chat
}  // namespace vorn::app::commands
