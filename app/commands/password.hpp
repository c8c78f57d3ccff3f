#pragma once

// The notepad's password commands: `notepad_encrypt_password` seals a text
// (signed first as one of the wallet's names, when asked) under a password;
// `notepad_decrypt_password` opens such a message and shows the check of a
// signature found inside.

#include "app/dispatch/command_registry.hpp"

namespace vorn::app::commands {

void register_password(Registry& registry);

}  // namespace vorn::app::commands
