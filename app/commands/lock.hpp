#pragma once

// The app lock commands: `lock_status`, `lock_set`, `lock_remove`,
// `lock_now`, `unlock`, `lock_set_idle` and `lock_touch`, and the idle check
// the mail-and-idle task runs every minute.
//
// `lock_set`, `lock_remove` and `unlock` move the vault key between the
// keychain, the lock file and memory in several steps; they run one at a
// time (lock::exclusive), so that no two of them interleave their steps.

#include <cstdint>
#include <string_view>

#include "app/dispatch/command_registry.hpp"
#include "app/secrets/lock.hpp"
#include "app/state/state.hpp"

namespace vorn::app::commands {

// Registers the seven lock commands.
void register_lock(Registry& registry);

namespace lock {

// The longest idle time-out the front end may set: a day.
inline constexpr std::uint64_t MAX_IDLE_MINUTES = 1440;

// The state and idle time-out as they are now.
app::lock::LockStatus lock_status(const AppState& state);

// Seals the vault key in the lock file and takes it out of the keychain.
CommandResult<app::lock::LockStatus> lock_set(AppState& state, std::string_view passphrase);
// Puts the key back into the keychain, deletes the lock file and unlocks.
CommandResult<app::lock::LockStatus> lock_remove(AppState& state, std::string_view passphrase);
// Drops the key, the address book and the history from memory.
CommandResult<app::lock::LockStatus> lock_now(AppState& state);
// Opens the lock file and reloads the vault-backed data with its key.
CommandResult<app::lock::LockStatus> unlock(AppState& state, std::string_view passphrase);
// Stores the idle time-out, at most MAX_IDLE_MINUTES; 0 is never.
CommandResult<app::lock::LockStatus> lock_set_idle(AppState& state, std::uint64_t after_minutes);
// Records user activity now.
void lock_touch(AppState& state);

// Locks an unlocked app whose idle time at `now_ms` has reached the
// configured minutes; true when it locked.
bool lock_if_idle(AppState& state, std::uint64_t now_ms);

}  // namespace lock
}  // namespace vorn::app::commands
