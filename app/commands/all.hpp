#pragma once

#include "app/dispatch/command_registry.hpp"

namespace vorn::app::commands {

// Fills `registry` with every command of the application. Each area keeps its
// commands in app/commands/<area>.cpp behind one function,
//   void register_<area>(Registry& registry);
// declared in app/commands/<area>.hpp, and adds one call to it in all.cpp.
void register_all(Registry& registry);

// A table holding every command.
Registry all();

}  // namespace vorn::app::commands
