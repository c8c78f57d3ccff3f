#pragma once

// The four long-lived tasks of the application: the keychain bootstrap (once),
// the mail task (every 60 s), the idle lock (every 5 s) and the identity jobs
// (every 4 s). They
// talk to the front ends only through events and never fail to anyone: each
// step logs its own failures.
//
// The steps themselves belong to other parts of the application (the state,
// the vault and lock, identity jobs, chat). They reach the tasks through
// BackgroundSteps; a step that is empty is not part of this build and is
// skipped, and the events that only it could justify are not sent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "app/runtime/events.hpp"
#include "app/runtime/periodic.hpp"

namespace vorn::app {

inline constexpr std::chrono::seconds MAIL_POLL_PERIOD{60};
inline constexpr std::chrono::seconds IDENTITY_JOBS_PERIOD{4};
// How often the idle lock is checked: on its own timer, so that the lock
// closes within these seconds of its time whatever the mail task is doing.
inline constexpr std::chrono::seconds IDLE_LOCK_PERIOD{5};
// The environment variable that, given a positive whole number of
// milliseconds, sets the mail task's period instead of
// MAIL_POLL_PERIOD: the tests of the programs use it to see that task's work
// without waiting a minute.
inline constexpr const char* MAIL_POLL_VARIABLE = "VORN_MAIL_POLL_MS";
// The mail task re-announces the chat endpoint on every run whose number
// (counted from 1) is a multiple of this.
inline constexpr std::uint64_t ANNOUNCE_EVERY_RUNS = 15;

// The outcome of opening the keychain-held stores.
struct KeychainOpened {
  // An app lock is set: the vault stayed closed and the state is marked locked.
  bool locked = false;
};

struct BackgroundSteps {
  // Keychain bootstrap: reads whether the node uses authentication, opens a
  // new secret store, and (unless an app lock is set) the vault and
  // contacts.vault, all off the UI thread; then installs them with
  // AppState::install_keychain, which, with an app lock set, also marks the
  // state locked in the same hold of the write lock. Fails with the reason
  // when the keychain work did not deliver (nothing is installed then).
  std::function<tl::expected<KeychainOpened, std::string>()> open_keychain;
  // start_chat: starts the peer-to-peer endpoint and returns once it has
  // finished starting (it sends "chat-ready" itself). It may wait (for the
  // first unlock) until the bootstrap is asked to stop.
  std::function<void(std::stop_token)> start_chat;

  // commands::identity::advance_jobs: true when at least one job moved.
  std::function<bool()> advance_jobs;

  // Whether collected mail can be stored now: the vault is open and the
  // application is not locked. Hub mail is acknowledged (deleted at the hub)
  // once collected, so it is only fetched when it can be kept.
  std::function<bool()> mail_can_be_stored;
  // commands::chat::collect_mail: names of the peers whose messages were
  // stored, each once, in the order of first arrival.
  std::function<std::vector<std::string>()> collect_mail;
  // commands::chat::collect_paid: names whose conversation grew, each once.
  std::function<std::vector<std::string>()> collect_paid;
  // commands::lock::lock_if_idle with the current time: true when it locked.
  std::function<bool(std::uint64_t now_ms)> lock_if_idle;
  // commands::chat::announce_endpoint; its outcome is its own business.
  std::function<void()> announce_endpoint;
};

// What the tasks use besides their steps.
struct BackgroundContext {
  BackgroundSteps steps;
  const EventBus* events = nullptr;
  // notify_message of the front door (empty where there is no desktop).
  std::function<void(const std::string& name)> notify_message;
  // How the periodic tasks sleep; the real clock unless a test says otherwise.
  runtime::WaitUntil wait = runtime::wait_until;
  // The mail task's period.
  runtime::Clock::duration mail_period = MAIL_POLL_PERIOD;
  // The idle lock's period.
  runtime::Clock::duration idle_period = IDLE_LOCK_PERIOD;
};

// The mail task's period for a value of MAIL_POLL_VARIABLE (null
// when unset): MAIL_POLL_PERIOD unless it is a positive whole number of
// milliseconds.
runtime::Clock::duration mail_poll_period(const char* given);

// Runs the bootstrap once, on the calling thread; `stop` is handed to
// start_chat. Once the endpoint has started (the vault is open then, unless
// the start gave up), collects hub mail and paid messages once as the mail
// task does, so that what waited while the app was closed comes at once.
void keychain_bootstrap_task(const BackgroundContext& context, std::stop_token stop = {});
// Run until a stop is requested, on the calling thread.
void mail_poll_task(std::stop_token stop, const BackgroundContext& context);
void identity_jobs_task(std::stop_token stop, const BackgroundContext& context);
// Checks the idle lock (steps.lock_if_idle) at the context's idle period and
// sends "locked" when it locked.
void idle_lock_task(std::stop_token stop, const BackgroundContext& context);

// The three tasks on threads of their own, started in the order keychain
// bootstrap, mail and idle, identity jobs. Destroying it asks them to stop
// and waits for them: a sleeping task ends at once, a running step first
// finishes (steps bound their own waits).
class BackgroundTasks {
 public:
  explicit BackgroundTasks(BackgroundContext context);
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  void request_stop();

 private:
  const BackgroundContext context_;
  runtime::TaskThread bootstrap_;
  runtime::TaskThread mail_;
  runtime::TaskThread identity_;
  runtime::TaskThread idle_;
};

}  // namespace vorn::app
