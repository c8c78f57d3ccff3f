#pragma once

// The profile commands: `resolve_profile` shows a name's public record and
// its profile document with the verdict on where the document came from.

#include "app/dispatch/command_registry.hpp"

namespace vorn::app::commands {

void register_profiles(Registry& registry);

}  // namespace vorn::app::commands
