/*
 * Runs the background tasks on the calling thread against steps made of lambdas, and checks what
 * they call, send and log, and in which order. A test fills a BackgroundSteps, Recorder::context
 * wraps it with a wait that lets a set number of runs through, and the task returns once that wait
 * says no. Steps, bus events and notifications all write to the recorder's one list, which is then
 * compared whole, so a missing, extra or misplaced entry fails the test. Log output goes to a
 * string stream of the fixture. The period tests use a wait of their own that stores the
 * deadlines, so no test sleeps.
 */
#include "app/runtime/background.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "util/log.hpp"

namespace {

using vorn::app::BackgroundContext;
using vorn::app::BackgroundSteps;
using vorn::app::EventBus;
using vorn::app::KeychainOpened;
using vorn::app::runtime::Clock;

// Records, in one list, the events sent, the notifications shown and the
// steps called, so the tests can check their order.
class Recorder {
 public:
  explicit Recorder(const EventBus& bus) : bus_(bus) {}
  // The context keeps pointers to this recorder and its bus, so it must not outlive them. A step
  // that is left unset stays unset in the context, which several tests rely on.
  BackgroundContext context(BackgroundSteps steps, int runs = 1) {
    BackgroundContext c;
    c.steps = std::move(steps);
    c.events = &bus_;
    c.notify_message = [this](const std::string& name) { log.push_back("notify " + name); };
    // Lets `runs` ticks through, then stops the task.
    c.wait = [waits = std::make_shared<int>(0), runs](std::stop_token, Clock::time_point) {
      // The old count is compared, so with runs = 1 the first call sees 0 < 1 and lets one run
      // through, and the second sees 1 < 1 and ends the task. The counter sits behind a shared_ptr
      // so that copies of this function go on counting together instead of each starting from 0.
      return (*waits)++ < runs;
    };
    return c;
  }
  void note(std::string what) { log.push_back(std::move(what)); }

  std::vector<std::string> log;

 private:
  const EventBus& bus_;
};

// Fixture with a fresh bus, recorder and log stream for each test. The member order matters:
// recorder_ is built from bus_, and subscription_, declared last, is destroyed before the recorder
// its callback writes to.
class BackgroundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink keeps a reference to logged_, so TearDown sets the log up anew while the stream
    // still exists.
    vorn::util::log::init("info", std::make_shared<spdlog::sinks::ostream_sink_mt>(logged_));
    subscription_ = bus_.subscribe([this](std::string_view name, const std::string& payload) {
      recorder_.note("event " + std::string(name) + " " + payload);
    });
  }
  void TearDown() override { vorn::util::log::init(std::nullopt); }

  std::ostringstream logged_;
  EventBus bus_;
  Recorder recorder_{bus_};
  EventBus::Subscription subscription_;
};

using Log = std::vector<std::string>;

TEST_F(BackgroundTest, BootstrapAnnouncesTheKeychainThenStartsChat) {
  for (const bool locked : {false, true}) {
    recorder_.log.clear();
    BackgroundSteps steps;
    steps.open_keychain = [&]() -> tl::expected<KeychainOpened, std::string> {
      recorder_.note("open_keychain");
      return KeychainOpened{.locked = locked};
    };
    steps.start_chat = [&](std::stop_token) { recorder_.note("start_chat"); };
    vorn::app::keychain_bootstrap_task(recorder_.context(std::move(steps)));
    // A locked keychain adds its own event ahead of keychain-ready; chat is started in both cases,
    // after the events.
    if (locked) {
      EXPECT_EQ(recorder_.log, (Log{"open_keychain", "event locked null", "event keychain-ready null",
                                    "start_chat"}));
    } else {
      EXPECT_EQ(recorder_.log, (Log{"open_keychain", "event keychain-ready null", "start_chat"}));
    }
  }
  EXPECT_EQ(logged_.str(), "");
}

TEST_F(BackgroundTest, FailedBootstrapSendsNothingLogsAnErrorAndStillStartsChat) {
  // The step can fail in two ways, by returning an error and by throwing. They are logged under
  // different messages, but neither may send keychain-ready or keep start_chat from running.
  const std::function<tl::expected<KeychainOpened, std::string>()> failures[] = {
      [] { return tl::unexpected(std::string("the keychain worker stopped")); },
      []() -> tl::expected<KeychainOpened, std::string> { throw std::runtime_error("boom"); },
  };
  for (const auto& failure : failures) {
    recorder_.log.clear();
    BackgroundSteps steps;
    steps.open_keychain = failure;
    steps.start_chat = [&](std::stop_token) { recorder_.note("start_chat"); };
    vorn::app::keychain_bootstrap_task(recorder_.context(std::move(steps)));
    EXPECT_EQ(recorder_.log, (Log{"start_chat"}));
  }
  // The stream is not cleared between the two passes, so it holds both errors by now.
  const std::string logged = logged_.str();
  EXPECT_NE(logged.find("ERROR vorn_lib::tasks: keychain bootstrap failed err=the keychain worker stopped"),
            std::string::npos) << logged;
  EXPECT_NE(logged.find("ERROR vorn_lib::tasks: background step failed step=open_keychain err=boom"),
            std::string::npos) << logged;
}

// With no step to open the keychain there is no result to report, so keychain-ready must not be
// sent.
TEST_F(BackgroundTest, BootstrapWithoutAKeychainStepClaimsNothing) {
  BackgroundSteps steps;
  steps.start_chat = [&](std::stop_token) { recorder_.note("start_chat"); };
  vorn::app::keychain_bootstrap_task(recorder_.context(std::move(steps)));
  EXPECT_EQ(recorder_.log, (Log{"start_chat"}));
}

// Mail that waited while the app was closed comes once the endpoint has
// started, not a mail period after the first run found the vault closed.
TEST_F(BackgroundTest, BootstrapCollectsOnceTheEndpointHasStarted) {
  // The storage check guards collect_mail alone; collect_paid runs either way, and after the mail
  // has been announced.
  for (const bool storable : {true, false}) {
    recorder_.log.clear();
    BackgroundSteps steps;
    steps.open_keychain = [&]() -> tl::expected<KeychainOpened, std::string> { return KeychainOpened{}; };
    steps.start_chat = [&](std::stop_token) { recorder_.note("start_chat"); };
    steps.mail_can_be_stored = [&] { return storable; };
    steps.collect_mail = [&] {
      recorder_.note("collect_mail");
      return std::vector<std::string>{"alice"};
    };
    steps.collect_paid = [&] {
      recorder_.note("collect_paid");
      return std::vector<std::string>{};
    };
    vorn::app::keychain_bootstrap_task(recorder_.context(std::move(steps)));
    if (storable) {
      EXPECT_EQ(recorder_.log, (Log{"event keychain-ready null", "start_chat", "collect_mail", "notify alice",
                                    "event chat-message \"alice\"", "collect_paid"}));
    } else {
      EXPECT_EQ(recorder_.log, (Log{"event keychain-ready null", "start_chat", "collect_paid"}));
    }
  }
}

TEST_F(BackgroundTest, MailRunAnnouncesEachNameNotificationFirst) {
  // The name bob comes from both collecting steps and is announced twice: names are not merged
  // across them. The mail names are all announced before collect_paid is called.
  BackgroundSteps steps;
  steps.mail_can_be_stored = [] { return true; };
  steps.collect_mail = [&] {
    recorder_.note("collect_mail");
    return std::vector<std::string>{"alice", "bob", "carol"};
  };
  steps.collect_paid = [&] {
    recorder_.note("collect_paid");
    return std::vector<std::string>{"bob"};
  };
  // The idle lock is not this task's: it runs on its own timer.
  steps.lock_if_idle = [&](std::uint64_t) {
    recorder_.note("lock_if_idle");
    return true;
  };
  vorn::app::mail_poll_task({}, recorder_.context(std::move(steps)));
  EXPECT_EQ(recorder_.log,
            (Log{"collect_mail", "notify alice", "event chat-message \"alice\"", "notify bob",
                 "event chat-message \"bob\"", "notify carol", "event chat-message \"carol\"",
                 "collect_paid", "notify bob", "event chat-message \"bob\""}));
}

TEST_F(BackgroundTest, TheIdleLockRunsOnItsOwnTimerAndSaysWhenItLocked) {
  // One answer per run: only the third is true, so a single locked event is expected, right after
  // the third call. The collect_paid step is set to show that this task leaves it alone, as it is
  // absent from the expected log.
  const bool locked[] = {false, false, true, false};
  std::vector<std::uint64_t> asked_at;
  BackgroundSteps steps;
  steps.collect_paid = [&] {
    recorder_.note("collect_paid");
    return std::vector<std::string>{};
  };
  steps.lock_if_idle = [&](std::uint64_t now) {
    recorder_.note("lock_if_idle");
    asked_at.push_back(now);
    // The time was pushed just above, so the first call reads index 0. The array must hold at
    // least as many answers as the context allows runs.
    return locked[asked_at.size() - 1];
  };
  vorn::app::idle_lock_task({}, recorder_.context(std::move(steps), 4));
  EXPECT_EQ(recorder_.log,
            (Log{"lock_if_idle", "lock_if_idle", "lock_if_idle", "event locked null", "lock_if_idle"}));
  ASSERT_EQ(asked_at.size(), 4u);
  EXPECT_GT(asked_at[0], 1'700'000'000'000u);  // milliseconds since the epoch
  // A build without the lock has no task to run.
  recorder_.log.clear();
  vorn::app::idle_lock_task({}, recorder_.context(BackgroundSteps{}, 4));
  EXPECT_TRUE(recorder_.log.empty());
}

TEST_F(BackgroundTest, HubMailIsLeftAtTheHubsWhileItCannotBeStored) {
  // A missing check counts the same as one that answers false: mail that might not be storable is
  // not fetched. The lock step is set too, and must not be called from the mail task.
  for (const bool have_check : {false, true}) {
    recorder_.log.clear();
    BackgroundSteps steps;
    if (have_check) steps.mail_can_be_stored = [] { return false; };
    steps.collect_mail = [&] {
      recorder_.note("collect_mail");
      return std::vector<std::string>{"alice"};
    };
    steps.collect_paid = [&] {
      recorder_.note("collect_paid");
      return std::vector<std::string>{};
    };
    steps.lock_if_idle = [&](std::uint64_t) {
      recorder_.note("lock_if_idle");
      return false;
    };
    vorn::app::mail_poll_task({}, recorder_.context(std::move(steps)));
    EXPECT_EQ(recorder_.log, (Log{"collect_paid"}));
  }
}

TEST_F(BackgroundTest, EndpointIsAnnouncedOnEveryFifteenthRunOnly) {
  std::vector<int> announced;
  // The count goes up in collect_paid, so the stored numbers also show that the announcement
  // follows it within a run: made before it, the first entry would be 14 instead of 15. The 46
  // runs go one past the third announcement, at 45.
  int run = 0;
  BackgroundSteps steps;
  steps.collect_paid = [&] {
    ++run;
    return std::vector<std::string>{};
  };
  steps.announce_endpoint = [&] { announced.push_back(run); };
  vorn::app::mail_poll_task({}, recorder_.context(std::move(steps), 46));
  EXPECT_EQ(run, 46);
  EXPECT_EQ(announced, (std::vector<int>{15, 30, 45}));
}

// The throwing step fails in each of the three runs, yet collect_paid after it is still reached
// every time.
TEST_F(BackgroundTest, FailingStepsDoNotEndTheTask) {
  int runs = 0;
  BackgroundSteps steps;
  steps.mail_can_be_stored = [] { return true; };
  steps.collect_mail = []() -> std::vector<std::string> { throw std::runtime_error("hub down"); };
  steps.collect_paid = [&] {
    ++runs;
    return std::vector<std::string>{};
  };
  vorn::app::mail_poll_task({}, recorder_.context(std::move(steps), 3));
  EXPECT_EQ(runs, 3);
  EXPECT_NE(logged_.str().find("step=collect_mail err=hub down"), std::string::npos);
}

TEST_F(BackgroundTest, IdentityJobsSendAnEventOnlyWhenAJobMoved) {
  // True comes in runs 2, 4 and 5, so the event follows exactly those; two moves in a row give two
  // events.
  const bool moved[] = {false, true, false, true, true};
  int run = 0;
  BackgroundSteps steps;
  steps.advance_jobs = [&] {
    recorder_.note("advance_jobs");
    return moved[run++];
  };
  vorn::app::identity_jobs_task({}, recorder_.context(std::move(steps), 5));
  EXPECT_EQ(recorder_.log, (Log{"advance_jobs", "advance_jobs", "event identity-changed null",
                                "advance_jobs", "advance_jobs", "event identity-changed null",
                                "advance_jobs", "event identity-changed null"}));
}

TEST_F(BackgroundTest, PeriodsAreSixtyFiveAndFourSeconds) {
  // The wait accepts two deadlines and refuses the third, which leaves two gaps per task. The gaps
  // are compared exactly, so a deadline must be reckoned from the one before it: taken from the
  // clock after a run, it would drift by the time the run took.
  std::map<std::string, std::vector<Clock::duration>> gaps;
  for (const char* task : {"mail", "idle", "identity"}) {
    std::vector<Clock::time_point> deadlines;
    BackgroundContext c;
    c.wait = [&](std::stop_token, Clock::time_point deadline) {
      deadlines.push_back(deadline);
      return deadlines.size() < 3;
    };
    // The idle task has nothing to do without this step and would not reach its three deadlines.
    // The other two tasks keep their period even with none of their own steps set.
    c.steps.lock_if_idle = [](std::uint64_t) { return false; };
    if (std::string(task) == "mail") {
      vorn::app::mail_poll_task({}, c);
    } else if (std::string(task) == "idle") {
      vorn::app::idle_lock_task({}, c);
    } else {
      vorn::app::identity_jobs_task({}, c);
    }
    ASSERT_EQ(deadlines.size(), 3u);
    gaps[task] = {deadlines[1] - deadlines[0], deadlines[2] - deadlines[1]};
  }
  using namespace std::chrono_literals;
  EXPECT_EQ(gaps["mail"], (std::vector<Clock::duration>{60s, 60s}));
  EXPECT_EQ(gaps["idle"], (std::vector<Clock::duration>{5s, 5s}));
  EXPECT_EQ(gaps["identity"], (std::vector<Clock::duration>{4s, 4s}));
}

// The period the programs take from the environment: a positive whole
// number of milliseconds up to a day, else the minute.
TEST_F(BackgroundTest, MailPeriodComesFromAPositiveNumberOfMillisecondsOnly) {
  using namespace std::chrono_literals;
  // Values out of range fall back to the minute and are not cut to the nearest limit: 86400000 is
  // exactly 24h and is taken, 86400001 gives 60s. The whole text must be digits, so a unit, a sign
  // or a leading space is refused, as is a number too long to fit.
  const struct {
    const char* given;
    Clock::duration period;
  } cases[] = {
      {nullptr, 60s}, {"200", 200ms}, {"1", 1ms}, {"86400000", 24h}, {"86400001", 60s}, {"0", 60s},
      {"", 60s},      {"-5", 60s},    {"5s", 60s}, {" 5", 60s},      {"99999999999999999999999", 60s},
  };
  for (const auto& c : cases) {
    // The null case needs a text of its own here, as a null char pointer must not be streamed.
    EXPECT_EQ(vorn::app::mail_poll_period(c.given), c.period) << (c.given ? c.given : "(unset)");
  }
  // The task runs at the context's period.
  std::vector<Clock::time_point> deadlines;
  // One accepted deadline and one refused are enough for a single gap, which must be the 250ms set
  // here in place of the minute.
  BackgroundContext context;
  context.mail_period = 250ms;
  context.wait = [&](std::stop_token, Clock::time_point deadline) {
    deadlines.push_back(deadline);
    return deadlines.size() < 2;
  };
  vorn::app::mail_poll_task({}, context);
  ASSERT_EQ(deadlines.size(), 2u);
  EXPECT_EQ(deadlines[1] - deadlines[0], 250ms);
}

}  // namespace
