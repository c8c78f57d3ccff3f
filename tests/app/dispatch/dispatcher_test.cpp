/*
 * Drives the dispatcher with small registries of test commands and checks how a command name and a
 * JSON text of arguments become a Reply. A call goes through name lookup, argument decoding, the
 * body and the writing of its result, and the tests pin the outcome and the exact text for a stop
 * at each of these. The fixture's bodies count their runs, which tells a refused call from one
 * whose body ran. The concurrency tests hold bodies at a Gate or a Rendezvous, so they pass only
 * if calls overlap. The last tests look at the registry alone.
 */
#include "app/dispatch/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/all.hpp"
#include "util/json.hpp"

namespace vorn::app {
namespace {

using util::json::OrderedJson;
using Outcome = Reply::Outcome;

// Long enough that only a deadlock reaches it.
constexpr auto DEADLOCK_GUARD = std::chrono::seconds(60);

struct LockStatus {
  std::string state;
  std::optional<std::uint64_t> after_minutes;
};

// Lets a body return LockStatus directly: the JSON library finds this function by
// argument-dependent lookup, so it has to stay in the same namespace as the struct. A missing
// after_minutes is written as null and not left out.
void to_json(OrderedJson& json, const LockStatus& status) {
  json = OrderedJson::object();
  json["state"] = status.state;
  json["after_minutes"] =
      status.after_minutes ? OrderedJson(*status.after_minutes) : OrderedJson(nullptr);
}

// Commands shaped like some of the application's, with bodies that report
// what they were given.
class DispatcherTest : public ::testing::Test {
 protected:
  // The registry's lambdas capture this, so the fixture must stay in place for as long as
  // dispatcher_ can run them.
  DispatcherTest() : dispatcher_(make_registry(), CommandContext{}) {}

  // Each arg entry gives the JSON key and type of one body parameter, in the order of the
  // parameters after the context. The strings passed to ran must match the command names, because
  // the tests look the counts up by name.
  Registry make_registry() {
    Registry registry;
    registry.add("lock_touch", [this](const CommandContext&) -> CommandResult<void> {
      ran("lock_touch");
      return {};
    });
    // The argument key is afterMinutes but the result's field is after_minutes, so a mix-up of the
    // two spellings shows in the tests.
    registry.add(
        "lock_set_idle",
        [this](const CommandContext&, std::uint64_t after_minutes) -> CommandResult<LockStatus> {
          ran("lock_set_idle");
          return LockStatus{"unlocked", after_minutes};
        },
        arg<std::uint64_t>("afterMinutes"));
    registry.add("lock_status", [this](const CommandContext&) -> CommandResult<LockStatus> {
      ran("lock_status");
      return LockStatus{"off", std::nullopt};
    });
    // Echoes both arguments back, with null for no signature path, so a test can see exactly what
    // was decoded.
    registry.add(
        "file_verify",
        [this](const CommandContext&, std::string path,
               std::optional<std::string> signature_path) -> CommandResult<OrderedJson> {
          ran("file_verify");
          OrderedJson seen = OrderedJson::object();
          seen["path"] = path;
          seen["signature_path"] = signature_path ? OrderedJson(*signature_path) : nullptr;
          return seen;
        },
        arg<std::string>("path"), arg<std::optional<std::string>>("signaturePath"));
    registry.add(
        "chat_send",
        [this](const CommandContext&, std::string from, std::string to,
               std::string text) -> CommandResult<std::string> {
          ran("chat_send");
          return from + ">" + to + ":" + text;
        },
        arg<std::string>("from"), arg<std::string>("to"), arg<std::string>("text"));
    registry.add(
        "notepad_encrypt_many",
        [this](const CommandContext&,
               std::vector<std::string> recipients) -> CommandResult<std::vector<std::string>> {
          ran("notepad_encrypt_many");
          return recipients;
        },
        arg<std::vector<std::string>>("recipients"));
    registry.add(
        "chat_endpoint_published",
        [this](const CommandContext&, std::string) -> CommandResult<bool> {
          ran("chat_endpoint_published");
          return true;
        },
        arg<std::string>("name"));
    // Covers both sides of an optional result: "nobody" gives null and "ab" gives "0fab".
    registry.add(
        "resolve_directory_name",
        [this](const CommandContext&,
               std::string name) -> CommandResult<std::optional<std::string>> {
          ran("resolve_directory_name");
          if (name == "nobody") return std::nullopt;
          return "0f" + name;
        },
        arg<std::string>("name"));
    // Fails with data attached, so the rejection has to carry price_sats as well as the kind and
    // message.
    registry.add("paymail_send", [this](const CommandContext&) -> CommandResult<void> {
      ran("paymail_send");
      return tl::unexpected(CommandError(ErrorKind::payment_required,
                                         "bob charges 500 sats to be written to, and that would send 10",
                                         OrderedJson{{"price_sats", 500}}));
    });
    // zeta comes before alpha on purpose: a writer that sorted keys would swap them.
    registry.add("record_order", [](const CommandContext&) -> CommandResult<OrderedJson> {
      OrderedJson record = OrderedJson::object();
      record["zeta"] = 1;
      record["alpha"] = "é";
      return record;
    });
    // The number's spelling and the unsorted keys would probably change if this text were parsed
    // and written again, so the test can tell it is passed through.
    registry.add("written_record", [](const CommandContext&) -> CommandResult<JsonText> {
      return JsonText{R"({"zeta":1.5e+21,"alpha":{"b":[],"a":null}})"};
    });
    registry.add("throws", [](const CommandContext&) -> CommandResult<void> {
      throw std::runtime_error("boom");
    });
    registry.add("not_utf8", [](const CommandContext&) -> CommandResult<std::string> {
      return std::string("bad \xff byte");
    });
    return registry;
  }

  // Bodies may run on the dispatcher's threads, so the counts are changed and read under the
  // mutex.
  void ran(const std::string& name) {
    std::lock_guard lock(mutex_);
    ++runs_[name];
  }
  // A command that has not run yet reads as 0, because the map's operator[] inserts a zero count.
  int runs(const std::string& name) {
    std::lock_guard lock(mutex_);
    return runs_[name];
  }

  // Declared before dispatcher_ so that they are built first and destroyed last; a body still
  // running while the dispatcher shuts down can then still lock the mutex and count itself.
  std::mutex mutex_;
  std::map<std::string, int> runs_;
  Dispatcher dispatcher_;
};

struct ArgumentCase {
  std::string command;
  std::string args;
  Outcome outcome;
  std::string body;
};

// The wording of each refusal is compared in full. A missing key, a wrong type and a value out of
// range read differently: -1 is an invalid value, "5" an invalid type. The largest u64,
// 18446744073709551615, must come back digit for digit, which a detour through a double would not
// allow. A duplicate key is refused even by a command without arguments; column 10 is the closing
// quote of the second "a".
TEST_F(DispatcherTest, DecodesArgumentsByTheirKeys) {
  const std::string idle = "invalid args `afterMinutes` for command `lock_set_idle`: ";
  const std::vector<ArgumentCase> cases = {
      // a number argument
      {"lock_set_idle", R"({"afterMinutes":5})", Outcome::resolved,
       R"({"state":"unlocked","after_minutes":5})"},
      {"lock_set_idle", R"({"afterMinutes":18446744073709551615})", Outcome::resolved,
       R"({"state":"unlocked","after_minutes":18446744073709551615})"},
      {"lock_set_idle", R"({})", Outcome::invalid_args, idle + "missing field `afterMinutes`"},
      {"lock_set_idle", R"({"afterMinutes":-1})", Outcome::invalid_args,
       idle + "invalid value: integer `-1`, expected u64"},
      {"lock_set_idle", R"({"afterMinutes":"5"})", Outcome::invalid_args,
       idle + "invalid type: string \"5\", expected u64"},
      {"lock_set_idle", R"({"afterMinutes":1.5})", Outcome::invalid_args,
       idle + "invalid type: floating point `1.5`, expected u64"},
      {"lock_set_idle", R"({"afterMinutes":null})", Outcome::invalid_args,
       idle + "invalid type: null, expected u64"},
      // keys are lowerCamelCase and exact; others are ignored
      {"lock_set_idle", R"({"after_minutes":5})", Outcome::invalid_args,
       idle + "missing field `afterMinutes`"},
      {"lock_set_idle", R"({"afterMinutes":7,"extra":[1,2],"AfterMinutes":"x"})",
       Outcome::resolved, R"({"state":"unlocked","after_minutes":7})"},
      // an optional argument: absent and null are the same
      {"file_verify", R"({"path":"/d/a.txt"})", Outcome::resolved,
       R"({"path":"/d/a.txt","signature_path":null})"},
      {"file_verify", R"({"path":"/d/a.txt","signaturePath":null})", Outcome::resolved,
       R"({"path":"/d/a.txt","signature_path":null})"},
      {"file_verify", R"({"path":"/d/a.txt","signaturePath":"/d/a.bnsig"})", Outcome::resolved,
       R"({"path":"/d/a.txt","signature_path":"/d/a.bnsig"})"},
      {"file_verify", R"({"path":"/d/a.txt","signaturePath":7})", Outcome::invalid_args,
       "invalid args `signaturePath` for command `file_verify`: "
       "invalid type: integer `7`, expected a string"},
      {"file_verify", R"({"signaturePath":"/d/a.bnsig"})", Outcome::invalid_args,
       "invalid args `path` for command `file_verify`: missing field `path`"},
      // the first bad argument in the body's order is the one named
      {"chat_send", R"({"from":"alice","to":"bob"})", Outcome::invalid_args,
       "invalid args `text` for command `chat_send`: missing field `text`"},
      {"chat_send", R"({"to":1,"text":2})", Outcome::invalid_args,
       "invalid args `from` for command `chat_send`: missing field `from`"},
      {"chat_send", R"({"from":"alice","to":"bob","text":"hi"})", Outcome::resolved,
       R"("alice>bob:hi")"},
      // a list of strings
      {"notepad_encrypt_many", R"({"recipients":["a","b"]})", Outcome::resolved,
       R"(["a","b"])"},
      {"notepad_encrypt_many", R"({"recipients":["a",1]})", Outcome::invalid_args,
       "invalid args `recipients` for command `notepad_encrypt_many`: "
       "invalid type: integer `1`, expected a string"},
      // the argument object itself
      {"lock_touch", R"([])", Outcome::invalid_args,
       "invalid argument object for command `lock_touch`: invalid type: sequence, expected a map"},
      {"lock_touch", R"({"a":1,"a":2})", Outcome::invalid_args,
       "invalid argument object for command `lock_touch`: duplicate field `a` at line 1 column 10"},
      {"lock_touch", R"({)", Outcome::invalid_args,
       "invalid argument object for command `lock_touch`: "
       "EOF while parsing an object at line 1 column 1"},
      {"lock_touch", R"({})", Outcome::resolved, "null"},
  };
  for (const auto& c : cases) {
    // Several rows use the same command, so the check is on the increase and not on the total.
    const int before = runs(c.command);
    const Reply reply = dispatcher_.invoke_sync(c.command, c.args);
    EXPECT_EQ(reply.outcome, c.outcome) << c.command << " " << c.args << " -> " << reply.body;
    EXPECT_EQ(reply.body, c.body) << c.command << " " << c.args;
    // A refused call never reaches the body.
    EXPECT_EQ(runs(c.command) - before, c.outcome == Outcome::resolved ? 1 : 0)
        << c.command << " " << c.args;
  }
}

TEST_F(DispatcherTest, OnlyTheExactNameSelectsACommand) {
  EXPECT_EQ(dispatcher_.invoke_sync("lock_status", "{}").outcome, Outcome::resolved);
  using namespace std::string_literals;
  // The s suffix matters for "lock_status\0": as a plain literal it would be cut at the zero byte
  // and become the valid name. The others vary case, spaces and length, including prefixes of a
  // real name.
  for (const std::string& name :
       {"Lock_status"s, "lock_status "s, " lock_status"s, "lock"s, "lock_"s, "lock_statuses"s,
        "LOCK_STATUS"s, ""s, "lock_status\0"s, "a_name_longer_than_twenty_six_bytes"s}) {
    // Filled by the callback before dispatch returns, so no waiting is needed; dispatch returns
    // false because no call was started.
    std::optional<Reply> seen;
    // The refusal comes back at once, on the calling thread.
    EXPECT_FALSE(dispatcher_.dispatch(name, "{}", [&](Reply reply) { seen = std::move(reply); }));
    ASSERT_TRUE(seen.has_value()) << name;
    EXPECT_EQ(*seen, (Reply{Outcome::not_found, "Command " + name + " not found"}));
  }
  // The single run is the exact-name call at the top; none of the near misses reached the body.
  EXPECT_EQ(runs("lock_status"), 1);
}

TEST_F(DispatcherTest, ResultsAreWrittenAsJson) {
  EXPECT_EQ(dispatcher_.invoke_sync("lock_status", "{}"),
            (Reply{Outcome::resolved, R"({"state":"off","after_minutes":null})"}));
  // A command without a result still resolves, with null as its text.
  EXPECT_EQ(dispatcher_.invoke_sync("lock_touch", "{}").body, "null");
  EXPECT_EQ(dispatcher_.invoke_sync("chat_endpoint_published", R"({"name":"a"})").body, "true");
  EXPECT_EQ(dispatcher_.invoke_sync("resolve_directory_name", R"({"name":"nobody"})").body,
            "null");
  EXPECT_EQ(dispatcher_.invoke_sync("resolve_directory_name", R"({"name":"ab"})").body,
            R"("0fab")");
  // Records keep their field order; text stays UTF-8.
  EXPECT_EQ(dispatcher_.invoke_sync("record_order", "{}").body, "{\"zeta\":1,\"alpha\":\"é\"}");
  // A record with a writer of its own answers with that text, byte for byte.
  EXPECT_EQ(dispatcher_.invoke_sync("written_record", "{}"),
            (Reply{Outcome::resolved, R"({"zeta":1.5e+21,"alpha":{"b":[],"a":null}})"}));
}

// The rejection's keys are sorted, data first, while successful records keep their own order.
TEST_F(DispatcherTest, BodyFailuresRejectWithTheErrorObject) {
  EXPECT_EQ(dispatcher_.invoke_sync("paymail_send", "{}"),
            (Reply{Outcome::rejected,
                   R"({"data":{"price_sats":500},"kind":"payment_required",)"
                   R"("message":"bob charges 500 sats to be written to, and that would send 10"})"}));
}

// The reply names the command but leaves out the exception's own text, "boom".
TEST_F(DispatcherTest, ABodyThatThrowsFailsAsInternal) {
  EXPECT_EQ(dispatcher_.invoke_sync("throws", "{}"),
            (Reply{Outcome::rejected,
                   R"({"kind":"internal","message":"the command `throws` failed unexpectedly"})"}));
}

// An error message with a bad byte gets a replacement character, but a result with one turns the
// whole call into an internal error, so the caller is not handed changed data.
TEST_F(DispatcherTest, AResultThatIsNotUtf8IsRefusedNotAltered) {
  EXPECT_EQ(
      dispatcher_.invoke_sync("not_utf8", "{}"),
      (Reply{Outcome::rejected,
             R"({"kind":"internal","message":"the result of `not_utf8` could not be written as JSON"})"}));
}

// A gate that bodies wait on, with a guard against a deadlocked test.
class Gate {
 public:
  // Once open, the gate stays open. The flag is set under the mutex so that a waiter cannot miss
  // the change between testing it and going to sleep.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Returns at once if the gate is already open, and false if the guard time runs out first.
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, DEADLOCK_GUARD, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Every caller waits until `count` callers have arrived.
class Rendezvous {
 public:
  // Good for one meeting only: the count is not reset, so later callers pass straight through.
  explicit Rendezvous(int count) : remaining_(count) {}
  // With a count of 3, the first two callers leave 2 and 1 and sleep; the third brings it to 0,
  // wakes them and goes on without sleeping, as its own condition already holds. False means that
  // the others did not arrive within the guard time.
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--remaining_ == 0) changed_.notify_all();
    return changed_.wait_for(lock, DEADLOCK_GUARD, [&] { return remaining_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int remaining_;
};

TEST(DispatcherConcurrencyTest, ASlowCommandDoesNotHoldUpAFastOne) {
  // Declared before the dispatcher, so it outlives a body still waiting on it if an assertion ends
  // the test early.
  Gate gate;
  Registry registry;
  registry.add(
      "chat_send",
      [&](const CommandContext&, std::string) -> CommandResult<bool> { return gate.wait(); },
      arg<std::string>("to"));
  registry.add("lock_touch", [](const CommandContext&) -> CommandResult<void> { return {}; });
  Dispatcher dispatcher(std::move(registry), CommandContext{});

  auto slow = dispatcher.invoke("chat_send", R"({"to":"bob"})");
  auto fast = dispatcher.invoke("lock_touch", "{}");
  // The fast call answers while the slow one is still waiting.
  ASSERT_EQ(fast.wait_for(DEADLOCK_GUARD), std::future_status::ready);
  EXPECT_EQ(fast.get().body, "null");
  // A zero wait only polls: the slow call must still be pending, or the fast answer would prove
  // nothing about overlap.
  EXPECT_NE(slow.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  gate.open();
  ASSERT_EQ(slow.wait_for(DEADLOCK_GUARD), std::future_status::ready);
  EXPECT_EQ(slow.get().body, "true");
}

TEST(DispatcherConcurrencyTest, ManyCallsOfOneCommandRunTogether) {
  // Each call finishes only once all of them are running at the same time, as
  // node calls that block until their time-out would be.
  constexpr int CALLS = 48;
  Rendezvous together(CALLS);
  Registry registry;
  registry.add(
      "chat_open",
      [&](const CommandContext&, std::string name) -> CommandResult<std::string> {
        // Reached if fewer than 48 bodies run at once: those that did arrive time out and reject,
        // and the comparison below fails instead of the test hanging.
        if (!together.arrive_and_wait()) return tl::unexpected(CommandError::internal("alone"));
        return name;
      },
      arg<std::string>("name"));
  Dispatcher dispatcher(std::move(registry), CommandContext{});

  std::vector<std::future<Reply>> calls;
  // Start all the calls before waiting on one; waiting inside this loop would leave the first body
  // without its partners. For i = 3 the arguments are {"name":"n3"} and the expected body is "n3"
  // with its quotes.
  for (int i = 0; i < CALLS; ++i) {
    calls.push_back(dispatcher.invoke("chat_open", R"({"name":"n)" + std::to_string(i) + "\"}"));
  }
  for (int i = 0; i < CALLS; ++i) {
    ASSERT_EQ(calls[i].wait_for(DEADLOCK_GUARD), std::future_status::ready);
    EXPECT_EQ(calls[i].get(), (Reply{Outcome::resolved, "\"n" + std::to_string(i) + "\""}));
  }
}

TEST(DispatcherConcurrencyTest, DestroyingTheDispatcherAnswersEveryStartedCall) {
  // Lives outside the inner block because callbacks may still add to it while the dispatcher is
  // being destroyed, and is atomic because they may run on several threads.
  std::atomic<int> answered = 0;
  {
    Registry registry;
    registry.add("lock_touch", [](const CommandContext&) -> CommandResult<void> { return {}; });
    // The end of this block destroys the dispatcher with calls possibly still queued. The
    // destructor has to finish them and their callbacks before it returns, or the count below
    // would fall short of 100.
    Dispatcher dispatcher(std::move(registry), CommandContext{}, 2);
    for (int i = 0; i < 100; ++i) {
      EXPECT_TRUE(dispatcher.dispatch("lock_touch", "{}", [&](Reply reply) {
        if (reply.resolved()) ++answered;
      }));
    }
  }
  EXPECT_EQ(answered, 100);
}

// Command names in the application's table must be 6 to 26 bytes long, both ends included.
TEST(RegistryTest, TheApplicationTableHoldsOnlyBuiltCommands) {
  const Registry table = commands::all();
  for (const auto name : table.names()) {
    EXPECT_GE(name.size(), 6u) << name;
    EXPECT_LE(name.size(), 26u) << name;
  }
}

TEST(RegistryDeathTest, ANameRegisteredTwiceStopsTheProcess) {
  // In this style the child process runs the test binary afresh instead of carrying on from a bare
  // fork, which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child process, so the stop does not end the test run; the text is
  // matched against what the child writes to stderr.
  EXPECT_DEATH(
      {
        Registry registry;
        auto body = [](const CommandContext&) -> CommandResult<void> { return {}; };
        registry.add("lock_now", body);
        registry.add("lock_now", body);
      },
      "command `lock_now` is registered twice");
}

}  // namespace
}  // namespace vorn::app
