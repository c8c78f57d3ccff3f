#pragma once

// The node's way of an incoming chat message: a text the recipient's
// wallet decrypts (the sending side's way when the recipient publishes no
// prekey). Sealed messages are opened with the ratchet (sealed.hpp).

#include <string_view>

#include <tl/expected.hpp>

#include "bitnames-rpc/client.hpp"
#include "core/chat/sealed.hpp"
#include "core/notepad/error.hpp"
#include "core/profile/resolve.hpp"

namespace vorn::core::chat {

// The reason an unsigned message carries.
inline constexpr std::string_view NOT_SIGNED = "it isn't signed, so there's no proof of who sent it";

// Decrypts the armored text through the node. A signed text is judged
// against `from` and gets the endpoint note for the judged name and
// `source`; an unsigned one is attributed to `from`, unverified, without a
// note. `to` is the recipient the block's To header names (the caller must
// not trust it for anything that matters). Blocks on the node and on profile
// resolution.
tl::expected<Received, notepad::NotepadError> receive(const bitnames::RpcClient& client,
                                                      const profile::ResolveOptions& options, std::string_view from,
                                                      std::string_view armored, std::string_view source);

}  // namespace vorn::core::chat
