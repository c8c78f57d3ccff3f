#pragma once

// The wallet page's commands: `wallet_history`, `wallet_overview`,
// `wallet_quote`, `wallet_send`, `wallet_withdraw` and
// `wallet_deposit_address`. Each takes the state's node client (failing with
// the stored error when there is none) and runs the wallet operation of the
// same name on it.

#include "app/dispatch/command_registry.hpp"

namespace vorn::app::commands {

void register_wallet(Registry& registry);

}  // namespace vorn::app::commands
