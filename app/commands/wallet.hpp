#pragma once

// The wallet page's commands: `wallet_history`, `wallet_overview`,
// `wallet_quote`, `wallet_send`, `wallet_withdraw`, `wallet_deposit_address`
// and `wallet_address_for_name`. Each takes the state's node client (failing
// with the stored error when there is none) and runs the wallet operation of
// the same name on it; the last one also resolves the name's profile with the
// state's profile settings.

#include "app/dispatch/command_registry.hpp"

namespace vorn::app::commands {

void register_wallet(Registry& registry);

}  // namespace vorn::app::commands
