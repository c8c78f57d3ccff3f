#pragma once

// The profile commands: `resolve_profile` shows a name's public record and
// its profile document with the verdict on where the document came from;
// `publish_profile` publishes a document under one of the wallet's names and
// keeps the publication job in the book of own names; `save_profile_settings`
// stores the hosted resolver and the private-address switch; and
// `new_receive_address` asks the wallet for a fresh address to put into a
// document's payment map.

#include "app/dispatch/command_registry.hpp"

namespace vorn::app::commands {

void register_profiles(Registry& registry);

}  // namespace vorn::app::commands
