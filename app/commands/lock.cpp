/*
 * Moves the app between having no lock, being locked and being unlocked, and reports the resulting
 * status after each change. Setting, removing and opening a lock hold the guard from
 * app::lock::exclusive() until they return, and the idle check takes the same guard before it
 * closes the app. The key work itself is done by app::lock on the data directory; what it returns
 * is handed to the state, which holds the key in memory.
 */
#include "app/commands/lock.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "app/commands/with_state.hpp"
#include "app/secrets/node_secret.hpp"

namespace vorn::app::commands {

namespace lock {

using app::lock::LockState;
using app::lock::LockStatus;

namespace {

// Setting and removing a lock both build their keychain access here, so they address the same
// keychain and service name.
app::lock::KeychainCopy keychain_copy(const AppState& state) {
  return {state.keychain(), secrets::keychain_service()};
}

}  // namespace

LockStatus lock_status(const AppState& state) {
  return LockStatus{.state = state.lock_state(), .after_minutes = state.lock_settings().after_minutes};
}

// The guard comes before the state test, so no other set, remove or unlock can change the answer
// between the test and engage. state.lock() is not called: setting a lock does not itself close
// the app.
CommandResult<LockStatus> lock_set(AppState& state, std::string_view passphrase) {
  const auto one_at_a_time = app::lock::exclusive();
  if (state.lock_state() != LockState::Off) {
    return tl::unexpected(CommandError(ErrorKind::invalid_input,
                                       "A lock is already set. Remove it first to choose a different passphrase."));
  }
  const auto key = state.vault_key();
  if (!key) {
    return tl::unexpected(CommandError::internal(
        "Vorn hasn't opened its vault yet, so there is no key to protect. Try again in a moment."));
  }
  if (auto engaged = app::lock::engage(state.data_dir(), *key, passphrase, keychain_copy(state)); !engaged) {
    return tl::unexpected(std::move(engaged.error()));
  }
  return lock_status(state);
}

// There is no test of the lock state, so this also works while the app is locked, the passphrase
// being what yields the key. If disengage fails, the command returns before unlock_with and the
// state in memory is left as it was.
CommandResult<LockStatus> lock_remove(AppState& state, std::string_view passphrase) {
  const auto one_at_a_time = app::lock::exclusive();
  auto key = app::lock::disengage(state.data_dir(), passphrase, keychain_copy(state));
  if (!key) return tl::unexpected(std::move(key.error()));
  state.unlock_with(*key);
  return lock_status(state);
}

// Only Off is refused. An app that is already locked goes through state.lock() again.
CommandResult<LockStatus> lock_now(AppState& state) {
  if (state.lock_state() == LockState::Off) {
    return tl::unexpected(
        CommandError(ErrorKind::invalid_input, "There is no lock to close. Set one under Settings → Lock."));
  }
  state.lock();
  return lock_status(state);
}

CommandResult<LockStatus> unlock(AppState& state, std::string_view passphrase) {
  const auto one_at_a_time = app::lock::exclusive();
  auto key = app::lock::open(state.data_dir(), passphrase);
  if (!key) return tl::unexpected(std::move(key.error()));
  state.unlock_with(*key);
  return lock_status(state);
}

// A request for 5000 minutes is stored as 1440, and 0 passes through unchanged. The reply is read
// back from the state, so the caller sees the limited value.
CommandResult<LockStatus> lock_set_idle(AppState& state, std::uint64_t after_minutes) {
  const settings::LockSettings lock{.after_minutes = std::min(after_minutes, MAX_IDLE_MINUTES)};
  if (auto saved = state.save_lock_settings(lock); !saved) return tl::unexpected(std::move(saved.error()));
  return lock_status(state);
}

void lock_touch(AppState& state) { state.touch(); }

bool lock_if_idle(AppState& state, std::uint64_t now_ms) {
  const std::uint64_t after_minutes = state.lock_settings().after_minutes;
  // Tested before the guard, so with the time-out switched off the regular check never waits for a
  // passphrase command.
  if (after_minutes == 0) return false;
  // Waits for a lock being set, removed or opened: an idle lock between
  // their steps would close the app in the middle of one.
  const auto one_at_a_time = app::lock::exclusive();
  // Must come after the guard: the command waited for may have removed the lock or opened it. Off
  // and Locked both leave nothing to close.
  if (state.lock_state() != LockState::Unlocked) return false;
  if (!app::lock::idle_reached(after_minutes, state.idle_ms(now_ms))) return false;
  state.lock();
  return true;
}

}  // namespace lock

// The handlers take the passphrase as their own string because the functions below them accept
// only a view, which must stay valid until the call returns.
void register_lock(Registry& registry) {
  registry.add("lock_status", with_state([](AppState& state) -> CommandResult<app::lock::LockStatus> {
                 return lock::lock_status(state);
               }));
  registry.add("lock_set", with_state([](AppState& state, std::string passphrase) {
                 return lock::lock_set(state, passphrase);
               }),
               arg<std::string>("passphrase"));
  registry.add("lock_remove", with_state([](AppState& state, std::string passphrase) {
                 return lock::lock_remove(state, passphrase);
               }),
               arg<std::string>("passphrase"));
  registry.add("lock_now", with_state([](AppState& state) { return lock::lock_now(state); }));
  registry.add("unlock", with_state([](AppState& state, std::string passphrase) {
                 return lock::unlock(state, passphrase);
               }),
               arg<std::string>("passphrase"));
  registry.add("lock_set_idle", with_state([](AppState& state, std::uint64_t after_minutes) {
                 return lock::lock_set_idle(state, after_minutes);
               }),
               arg<std::uint64_t>("afterMinutes"));
  // The return type is spelled out because lock_touch gives no result and a bare {} has no type to
  // deduce; here it means success without a value.
  registry.add("lock_touch", with_state([](AppState& state) -> CommandResult<void> {
                 lock::lock_touch(state);
                 return {};
               }));
}

}  // namespace vorn::app::commands
