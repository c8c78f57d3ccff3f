#pragma once

// The channel commands: `channel_declare` publishes a channel declaration in
// one of the wallet's names' profile documents (sealing a fresh group key to
// every member of a group); `channel_follow`, `channel_unfollow` and
// `channels_followed` keep the follow list of the address book;
// `channel_open` shows a declaration with the own names that may post to it;
// `channel_post` signs a post and hands it to the channel's hubs; and
// `channel_posts` gathers the posts of every hub and judges each one itself.

#include "app/dispatch/command_registry.hpp"

namespace vorn::app::commands {

void register_channels(Registry& registry);

}  // namespace vorn::app::commands
