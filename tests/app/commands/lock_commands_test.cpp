/*
 * Exercises the passphrase lock around the vault: setting, closing, opening and removing it, and
 * closing it after idle time. The vault key is in the keychain while the lock is off, and in the
 * lock file once one is set; closing the lock empties the contacts and history held in memory. The
 * directories and the keychain belong to the fixture and outlive each state, so opening a second
 * state acts as a restart. Idle checks take the current time as an argument, so the tests add to
 * the last recorded activity instead of waiting.
 */
#include "app/commands/lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <string>

#include "app/commands/all.hpp"
#include "app/dispatch/command_registry.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/runtime/lifecycle.hpp"
#include "tests/app/state_fixture.hpp"
#include "util/codecs.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace vorn::app {
namespace {

using core::chat::History;
using testing::incoming;
using lock::LockState;
using lock::LockStatus;
using testing::read_text;
using testing::StateTest;

// At 20 characters this is well over the minimum of 12.
constexpr std::string_view kPassphrase = "twelve chars or more";

class LockCommands : public StateTest {
 protected:
  // Reads the vault key's item straight from the test keychain, without going through a state;
  // nullopt means that no key is stored there.
  std::optional<std::string> keychain_item() const {
    return keychain_->peek({SERVICE, std::string(secrets::VAULT_KEY_ACCOUNT)});
  }

  // A state with a contact and a conversation stored in its vault.
  std::shared_ptr<AppState> open_with_data() {
    // open() gives a state whose vault is already open, which the two writes below need. They use
    // EXPECT because ASSERT cannot return from a function with a result.
    auto state = open();
    EXPECT_TRUE(state->follow("alice", true));
    EXPECT_TRUE(state->with_history([](History& h) { h.add("bob", incoming("1")); }));
    return state;
  }

  // The time of the last activity, read back through the state's idle time.
  static std::uint64_t last_activity(const AppState& state) {
    // idle_ms gives the time passed since the last activity, so subtracting it from the probe
    // gives that activity back: with activity at 1000, idle is max - 1000 and the result 1000. The
    // largest possible probe cannot lie before the activity.
    const std::uint64_t probe = std::numeric_limits<std::uint64_t>::max();
    return probe - state.idle_ms(probe);
  }
};

void expect_error(const CommandResult<LockStatus>& result, ErrorKind kind, std::string_view message) {
  // Stops before error() is called on a successful result. It leaves only this helper, so the
  // calling test carries on.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, kind);
  EXPECT_EQ(result.error().message, message);
}

TEST_F(LockCommands, SetLockRestartUnlockAndRemove) {
  std::string key_text;
  {
    auto state = open_with_data();
    // Kept as the reference for the end of the test, where removing the lock has to put back this
    // very key and not a new one.
    key_text = keychain_item().value();
    EXPECT_EQ(commands::lock::lock_status(*state), (LockStatus{LockState::Off, 0}));

    // This passphrase has 11 characters, one below the minimum.
    expect_error(commands::lock::lock_set(*state, "elevenchars"), ErrorKind::invalid_input,
                 "Use at least 12 characters. This is the only thing standing between someone at your machine and "
                 "every conversation in it.");
    // Setting a lock does not close it: the state stays unlocked and its contacts remain readable.
    EXPECT_EQ(commands::lock::lock_set(*state, kPassphrase), (LockStatus{LockState::Unlocked, 0}));
    EXPECT_EQ(keychain_item(), std::nullopt);  // the key is only in the lock file now (and in memory)
    EXPECT_EQ(state->followed(), std::vector<std::string>{"alice"});
    expect_error(commands::lock::lock_set(*state, kPassphrase), ErrorKind::invalid_input,
                 "A lock is already set. Remove it first to choose a different passphrase.");
  }

  // A restart starts locked, with nothing of the vault in memory.
  {
    // The first state went out of scope with the block above, so this one has only what was stored
    // on disk and in the keychain.
    auto state = open();
    EXPECT_EQ(commands::lock::lock_status(*state).state, LockState::Locked);
    EXPECT_FALSE(state->vault_key());
    EXPECT_TRUE(state->followed().empty());
    EXPECT_EQ(keychain_item(), std::nullopt);  // no new key was made

    expect_error(commands::lock::unlock(*state, "not the passphrase"), ErrorKind::wrong_passphrase,
                 "that passphrase doesn't unlock Vorn, or its lock file has been altered");
    EXPECT_EQ(commands::lock::lock_status(*state).state, LockState::Locked);

    // Unlocking reads contacts and history back from the vault, which the next two lines confirm.
    EXPECT_EQ(commands::lock::unlock(*state, kPassphrase), (LockStatus{LockState::Unlocked, 0}));
    EXPECT_EQ(state->followed(), std::vector<std::string>{"alice"});
    EXPECT_EQ(state->history().messages("bob").size(), 1u);

    EXPECT_EQ(commands::lock::lock_now(*state), (LockStatus{LockState::Locked, 0}));
    // Closing a closed lock succeeds and reports the same status, so callers need not ask first.
    EXPECT_EQ(commands::lock::lock_now(*state), (LockStatus{LockState::Locked, 0}));
    EXPECT_TRUE(state->history().conversations().empty());

    // Removing works from "locked" too, and puts the same key back.
    EXPECT_EQ(commands::lock::lock_remove(*state, kPassphrase), (LockStatus{LockState::Off, 0}));
    // The stored vault can be read only with the key it was written with, so the text must be
    // identical.
    EXPECT_EQ(keychain_item(), key_text);
    EXPECT_FALSE(lock::is_set(data_dir()));
    EXPECT_EQ(state->followed(), std::vector<std::string>{"alice"});
  }

  // The next start opens the vault from the keychain with that key.
  auto state = open();
  EXPECT_EQ(commands::lock::lock_status(*state).state, LockState::Off);
  EXPECT_EQ(state->history().messages("bob").size(), 1u);
}

TEST_F(LockCommands, RefusalsThatChangeNothing) {
  {
    auto state = load();  // the keychain step has not run yet
    // The kind is `internal`, not `invalid_input`: the passphrase is fine, but there is no key yet
    // to put under it.
    expect_error(commands::lock::lock_set(*state, kPassphrase), ErrorKind::internal,
                 "Vorn hasn't opened its vault yet, so there is no key to protect. Try again in a moment.");
    EXPECT_FALSE(lock::is_set(data_dir()));
  }
  auto state = open();
  expect_error(commands::lock::lock_now(*state), ErrorKind::invalid_input,
               "There is no lock to close. Set one under Settings → Lock.");
  expect_error(commands::lock::unlock(*state, kPassphrase), ErrorKind::not_found, "There is no lock on this Vorn.");
  expect_error(commands::lock::lock_remove(*state, kPassphrase), ErrorKind::not_found,
               "There is no lock on this Vorn.");
  EXPECT_TRUE(keychain_item().has_value());

  // A keychain that cannot delete the key leaves no lock behind.
  keychain_->set_locked(true);
  // Setting a lock has to take the key out of the keychain, and here that step fails. The command
  // must then undo the lock file, since the key would otherwise still lie open beside a lock that
  // claims to protect it.
  const auto refused = commands::lock::lock_set(*state, kPassphrase);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::internal);
  EXPECT_EQ(refused.error().message.rfind("Cannot take the key out of the keychain, so the lock was not set: ", 0),
            0u);
  keychain_->set_locked(false);
  EXPECT_FALSE(lock::is_set(data_dir()));
  EXPECT_TRUE(keychain_item().has_value());
}

TEST_F(LockCommands, IdleTimeOutIsCappedAndStored) {
  auto state = open();
  // 5000 minutes are cut to 1440, which is 24 hours; the call succeeds and the reply carries the
  // value really in force.
  EXPECT_EQ(commands::lock::lock_set_idle(*state, 5000), (LockStatus{LockState::Off, 1440}));
  EXPECT_NE(read_text(config_dir() / "settings.json").find("1440"), std::string::npos);
  EXPECT_EQ(commands::lock::lock_set_idle(*state, 15), (LockStatus{LockState::Off, 15}));
  // A second state loaded from the same directories shows that the value came from the file and
  // not from memory.
  EXPECT_EQ(AppState::load(config_dir(), data_dir(), keychain_)->lock_settings().after_minutes, 15u);

  testing::block_writes_to(config_dir() / "settings.json");
  const auto failed = commands::lock::lock_set_idle(*state, 30);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ErrorKind::internal);
  EXPECT_EQ(failed.error().message.rfind("cannot save settings: ", 0), 0u) << failed.error().message;
  // After the failed save, memory keeps the 15 minutes that are still in the file, so the two
  // agree.
  EXPECT_EQ(state->lock_settings().after_minutes, 15u);
}

TEST_F(LockCommands, LocksOnceIdleForTheConfiguredMinutes) {
  auto state = open_with_data();
  ASSERT_TRUE(commands::lock::lock_set(*state, kPassphrase));
  commands::lock::lock_touch(*state);
  // Later times are counted from this value, so the test does not depend on how long its own steps
  // take.
  const std::uint64_t last = last_activity(*state);
  ASSERT_GT(last, 0u);

  // Without a time-out nothing locks, however long the idle time.
  EXPECT_FALSE(commands::lock::lock_if_idle(*state, last + 365ull * 24 * 3'600'000));

  ASSERT_TRUE(commands::lock::lock_set_idle(*state, 1));
  // One minute is 60,000 ms. At 59,999 the lock stays open, and at exactly 60,000 it closes, so
  // the limit itself counts as idle.
  EXPECT_FALSE(commands::lock::lock_if_idle(*state, last + 59'999));
  // The times are unsigned, so a plain subtraction would turn -1 into a huge idle time and close
  // the lock at once.
  EXPECT_FALSE(commands::lock::lock_if_idle(*state, last - 1));  // the clock was set back
  EXPECT_EQ(commands::lock::lock_status(*state).state, LockState::Unlocked);

  EXPECT_TRUE(commands::lock::lock_if_idle(*state, last + 60'000));
  EXPECT_EQ(commands::lock::lock_status(*state).state, LockState::Locked);
  EXPECT_TRUE(state->followed().empty());
  // The result tells whether this call closed the lock, not whether it is closed.
  EXPECT_FALSE(commands::lock::lock_if_idle(*state, last + 120'000));  // already locked

  // Activity while locked is recorded but does not unlock.
  commands::lock::lock_touch(*state);
  // Greater or equal, because the clock may still show the same millisecond.
  EXPECT_GE(last_activity(*state), last);
  EXPECT_EQ(commands::lock::lock_status(*state).state, LockState::Locked);
}

TEST_F(LockCommands, WithoutALockTheIdleCheckNeverLocks) {
  auto state = open();
  ASSERT_TRUE(commands::lock::lock_set_idle(*state, 1));
  // Even the largest possible time changes nothing, and the key stays in memory: with no
  // passphrase set there would be no way to open the vault again.
  EXPECT_FALSE(commands::lock::lock_if_idle(*state, std::numeric_limits<std::uint64_t>::max()));
  EXPECT_TRUE(state->vault_key().has_value());
}

TEST_F(LockCommands, TheMailAndIdleTaskLocksThroughTheStateSeam) {
  auto state = open();
  ASSERT_TRUE(commands::lock::lock_set(*state, kPassphrase));
  ASSERT_TRUE(commands::lock::lock_set_idle(*state, 1));

  const BackgroundSteps steps = state_lifecycle().background_steps(state, AppHandle{});
  // The step is a callable that could be empty, so it is tested before it is called.
  ASSERT_TRUE(steps.lock_if_idle);
  const std::uint64_t last = last_activity(*state);
  EXPECT_FALSE(steps.lock_if_idle(last + 1));
  EXPECT_TRUE(steps.lock_if_idle(last + 60'000));
  EXPECT_EQ(state->lock_state(), LockState::Locked);
}

// An idle lock waits for a lock command under way (here: its guard held),
// so it never closes the app between that command's steps.
TEST_F(LockCommands, TheIdleCheckWaitsForALockCommandUnderWay) {
  auto state = open();
  ASSERT_TRUE(commands::lock::lock_set(*state, kPassphrase));
  ASSERT_TRUE(commands::lock::lock_set_idle(*state, 1));
  const std::uint64_t later = last_activity(*state) + 60'000;

  // Declared before the future, so it is destroyed after it. An ASSERT returning early from here
  // would leave the future's destructor waiting for a thread that waits for this guard; the checks
  // up to unlock() are EXPECTs.
  auto guard = app::lock::exclusive();
  // launch::async forces a thread of its own. A deferred call would run only inside get(), and
  // wait_for would then report `deferred` instead of `timeout`.
  auto idle = std::async(std::launch::async, [&] { return commands::lock::lock_if_idle(*state, later); });
  EXPECT_EQ(idle.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(state->lock_state(), LockState::Unlocked);
  // Once the guard is released the waiting check goes on, finds the full minute passed and closes
  // the lock.
  guard.unlock();
  EXPECT_TRUE(idle.get());
  EXPECT_EQ(state->lock_state(), LockState::Locked);
}

// While locked the contacts and history read as empty: the commands that
// would otherwise say there is nothing there say that Vorn is locked.
TEST_F(LockCommands, CommandsOnTheVaultSayThatVornIsLocked) {
  auto state = open_with_data();
  ASSERT_TRUE(commands::lock::lock_set(*state, kPassphrase));
  ASSERT_TRUE(commands::lock::lock_now(*state));
  Dispatcher dispatcher(commands::all(), CommandContext{state});
  const std::string out = (root_ / "bob.txt").string();
  const struct {
    const char* command;
    util::json::Json args;
  } cases[] = {
      {"chat_export", {{"name", "bob"}, {"path", out}}},
      {"contact_trust_current_keys", {{"name", "alice"}}},
  };
  for (const auto& c : cases) {
    const Reply reply = dispatcher.invoke_sync(c.command, c.args.dump());
    // The whole body is compared, so a reply such as "no such conversation" would fail here.
    EXPECT_EQ(reply.body, R"({"kind":"internal","message":"Vorn is locked; unlock it first."})") << c.command;
  }
  // The refusal has to come before the export opens its target, or an empty file would be left
  // behind.
  EXPECT_FALSE(std::filesystem::exists(out));

  // Unlocked, the export goes ahead.
  ASSERT_TRUE(commands::lock::unlock(*state, kPassphrase));
  // The same arguments as in the refused case, so only the lock can explain the difference. The
  // reply is the path written, as a JSON string.
  const Reply exported = dispatcher.invoke_sync("chat_export", cases[0].args.dump());
  EXPECT_EQ(exported.body, util::json::Json(out).dump());
  EXPECT_TRUE(std::filesystem::exists(out));
}

TEST_F(LockCommands, RegisteredWithTheirArguments) {
  auto state = open();
  Registry registry;
  commands::register_lock(registry);
  const CommandContext context{state};
  // Runs the registered handler directly, with no dispatcher in between, so the tests below see
  // its raw outcome: a JSON reply, an ArgumentError or a CommandError.
  const auto call = [&](std::string_view name, std::string_view args) {
    const auto* command = registry.find(name);
    EXPECT_NE(command, nullptr) << name;
    return command->handler(context, util::json::parse_strict(args).value());
  };
  const auto json_of = [](const detail::Outcome& outcome) {
    const auto* json = std::get_if<util::json::OrderedJson>(&outcome);
    return json ? util::json::dump_compact(*json) : std::string("(not a reply)");
  };

  EXPECT_EQ(json_of(call("lock_status", "{}")), R"({"state":"off","after_minutes":0})");
  // The argument is spelt `afterMinutes` but the reply says `after_minutes`; callers depend on
  // both spellings.
  EXPECT_EQ(json_of(call("lock_set_idle", R"({"afterMinutes":5000})")), R"({"state":"off","after_minutes":1440})");
  EXPECT_EQ(json_of(call("lock_touch", "{}")), "null");
  // Negative, of the wrong type and absent: each is refused while the arguments are decoded, so
  // the stored time-out does not change.
  for (const std::string_view bad : {R"({"afterMinutes":-1})", R"({"afterMinutes":"5"})", "{}"}) {
    const auto outcome = call("lock_set_idle", bad);
    EXPECT_TRUE(std::holds_alternative<detail::ArgumentError>(outcome)) << bad;
  }
  EXPECT_TRUE(std::holds_alternative<detail::ArgumentError>(call("unlock", "{}")));
  // The arguments are in order here, so the refusal is a CommandError from the command itself, as
  // no lock is set yet.
  const auto refused = call("lock_now", "{}");
  ASSERT_TRUE(std::holds_alternative<CommandError>(refused));
  EXPECT_EQ(std::get<CommandError>(refused).kind, ErrorKind::invalid_input);
  // The 1440 comes from the accepted call further up: the refused ones left it alone, and setting
  // a lock keeps the time-out.
  EXPECT_EQ(json_of(call("lock_set", R"({"passphrase":"twelve chars or more"})")),
            R"({"state":"unlocked","after_minutes":1440})");
  for (const std::string_view name : {"lock_remove", "lock_now", "unlock"}) EXPECT_TRUE(registry.contains(name));
}

}  // namespace
}  // namespace vorn::app
