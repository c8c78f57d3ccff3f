// Two real `vorn-bridge` apps chatting directly on loopback while one of them
// is killed with SIGKILL again and again: during a send, during a receive and
// during a fold of the chat journals. After every kill the app is started
// again on its folder, and every message whose send was answered is in both
// histories exactly once, with its id and text, and the conversation goes on
// both ways.
//
// The apps keep their vault key in the Secret Service, so that a restarted
// app opens its vault again by itself: the case runs only inside
// scripts/with-session (as ctest runs the suites), whose keyring is a
// throw-away one.
//
// VORN_BRIDGE_KILLS sets the number of kills (the default is CI's size);
// VORN_BRIDGE_KILL_SEED the seed of the moments chosen.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "tests/support/bridge_app.hpp"
#include "tests/support/sanitizers.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_node.hpp"
#include "tests/support/running_hub.hpp"
#include "util/json.hpp"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;
using KillClock = std::chrono::steady_clock;
using util::json::Json;

#if defined(VORN_ASAN)
constexpr int CI_KILLS = 24;
#else
constexpr int CI_KILLS = 60;
#endif

int kills_wanted() {
  if (const char* given = std::getenv("VORN_BRIDGE_KILLS")) {
    const int n = std::atoi(given);
    if (n > 0 && n <= 10'000) return n;
  }
  return CI_KILLS;
}

// A journal is folded once it holds this many bytes: every few messages.
constexpr const char* FOLD_BYTES = "3000";

// The file events of one folder, read through inotify.
class KillFolderEvents {
 public:
  explicit KillFolderEvents(const std::filesystem::path& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0) {
      watching_ = ::inotify_add_watch(fd_, dir.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_DELETE) >= 0;
    }
  }
  ~KillFolderEvents() {
    if (fd_ >= 0) ::close(fd_);
  }
  KillFolderEvents(const KillFolderEvents&) = delete;
  KillFolderEvents& operator=(const KillFolderEvents&) = delete;

  bool watching() const { return watching_; }

  // Waits until `count` events have matched `wanted`, or `deadline` passed;
  // whether they did.
  bool wait(const std::function<bool(std::uint32_t, std::string_view)>& wanted, int count, KillClock::time_point deadline) {
    alignas(inotify_event) char buffer[16 * 1024];
    while (count > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - KillClock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; n > 0 && at < n && count > 0;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
        if (wanted(event->mask, name)) --count;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return true;
  }

 private:
  int fd_;
  bool watching_ = false;
};

bool is_journal(std::string_view name) {
  return name == "chat.journal" || name == "chat-keys.journal" || name == "chat.journal-next" ||
         name == "chat-keys.journal-next";
}

// The moments of a fold, as the folder shows them: the new vault file
// begun, put in place, and the journal it took in removed (or replaced by
// the one that took the changes made meanwhile).
enum class FoldStep { vault_written, vault_in_place, journal_replaced };

bool is_fold_step(FoldStep step, std::uint32_t mask, std::string_view name) {
  switch (step) {
    case FoldStep::vault_written:
      return (mask & IN_CREATE) && (name == "chat.tmp" || name == "chat-keys.tmp");
    case FoldStep::vault_in_place:
      return (mask & IN_MOVED_TO) && (name == "chat.vault" || name == "chat-keys.vault");
    case FoldStep::journal_replaced:
      return (mask & (IN_DELETE | IN_MOVED_TO)) && (name == "chat.journal" || name == "chat-keys.journal");
  }
  return false;
}

enum class Moment { send, receive, fold };

const char* moment_name(Moment moment) {
  switch (moment) {
    case Moment::send: return "send";
    case Moment::receive: return "receive";
    case Moment::fold: return "fold";
  }
  return "?";
}

// A message whose send was answered.
struct Answered {
  int from = 0;
  std::string id;
  std::string text;
};

class BridgeKill : public ::testing::Test {
 protected:
  static constexpr std::array<const char*, 2> NAMES = {"alice", "bob"};
  static constexpr const char* TOKEN = "kill-test-token";

  void SetUp() override {
    if (std::getenv("VORN_IN_SESSION") == nullptr) {
      GTEST_SKIP() << "needs the throw-away Secret Service of scripts/with-session";
    }
    auto hub_node = bitnames::ClientConfig::create(hub_wallet_.url());
    ASSERT_TRUE(hub_node);
    hub_ = std::make_unique<RunningHub>(std::move(*hub_node));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(wallets_[i]->seed_new_phrase());
      ASSERT_TRUE(wallets_[i]->register_name(NAMES[i]));
      const auto dir = root_.path() / NAMES[i];
      std::filesystem::create_directories(dir / "config");
      const Json settings = {
          {"node", {{"url", wallets_[i]->url()}, {"mainchain_url", ""}}},
          {"profiles", {{"resolver_url", hub_->url()}, {"allow_private", true}}},
          {"chat", {{"hubs", {hub_->url()}}, {"use_mailbox", false}}},
      };
      std::ofstream(dir / "config" / "settings.json") << settings.dump();
    }
    chain_->mine_block();
    for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(start(i));
    for (int i = 0; i < 2; ++i) {
      BridgeAnswer published;
      for (const auto until = KillClock::now() + 30s; KillClock::now() < until;) {
        published = apps_[i]->call("chat_publish_endpoint", {{"name", NAMES[i]}, {"onlyThisDevice", false}});
        if (published.ok()) break;
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_TRUE(published.ok()) << published.text() << apps_[i]->log();
    }
    chain_->mine_block();
  }

  // Starts app `i` on its folder and waits until its endpoint runs and the
  // hub holds where it now listens.
  void start(int i) {
    apps_[i].reset();
    apps_[i] = std::make_unique<BridgeApp>(BridgeApp::Options{
        .program = std::filesystem::path(VORN_BINARY_DIR) / "app" / "vorn-bridge",
        .dir = root_.path() / NAMES[i],
        .token = TOKEN,
        .args = {"--chat-listen", "127.0.0.1:0"},
        .env = {{"VORN_JOURNAL_FOLD_BYTES", FOLD_BYTES},
                {"VORN_LOG", std::getenv("VORN_LOG") != nullptr ? std::getenv("VORN_LOG") : "info"},
                {"HOME", root_.path().string()}}});
    ASSERT_TRUE(apps_[i]->started()) << apps_[i]->log();
    std::string endpoint;
    for (const auto until = KillClock::now() + 30s; endpoint.empty() && KillClock::now() < until;) {
      const auto overview = apps_[i]->call("chat_overview").json();
      if (overview.is_object() && overview["endpoint_id"].is_string()) {
        endpoint = overview["endpoint_id"].get<std::string>();
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    ASSERT_FALSE(endpoint.empty()) << apps_[i]->log();
    Json addresses;
    for (const auto until = KillClock::now() + 30s; KillClock::now() < until;) {
      addresses = endpoint_addresses(endpoint);
      if (addresses.is_array() && !addresses.empty() && addresses != announced_[i]) break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(addresses.is_array() && !addresses.empty() && addresses != announced_[i])
        << addresses.dump() << apps_[i]->log();
    announced_[i] = addresses;
  }

  // Every start's log of app `i`, oldest first.
  std::string logs(int i) const {
    std::string all;
    for (int n = 1;; ++n) {
      std::ifstream in(root_.path() / fmt::format("{}.{}.log", NAMES[i], n));
      if (!in) return all;
      all += fmt::format("---- start {}\n", n) + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }

  // The addresses of the endpoint's record at the hub (null: none).
  Json endpoint_addresses(const std::string& endpoint) const {
    httplib::Client client("127.0.0.1", hub_->port());
    client.set_read_timeout(10s);
    const Json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "vorn_endpoint_get"}, {"params", {endpoint}}};
    const auto res = client.Post("/", request.dump(), "application/json");
    if (!res) return nullptr;
    const Json body = Json::parse(res->body, nullptr, false);
    if (!body.is_object() || !body.contains("result") || !body["result"].is_object()) return nullptr;
    return body["result"].value("addresses", Json());
  }

  // Every answered message is in both histories once, with its id and
  // text; nothing is stored twice; what arrived was sealed and verified.
  void check_histories(const std::vector<Answered>& answered) {
    std::array<std::map<std::string, std::vector<Json>>, 2> by_id;
    for (int i = 0; i < 2; ++i) {
      const BridgeAnswer opened = apps_[i]->call("chat_open", {{"name", NAMES[1 - i]}});
      ASSERT_TRUE(opened.ok()) << opened.text() << apps_[i]->log();
      const Json conversation = opened.json();
      ASSERT_TRUE(conversation.is_object() && conversation["messages"].is_array()) << opened.text();
      for (const Json& message : conversation["messages"]) {
        by_id[i][message["id"].get<std::string>()].push_back(message);
        if (!message["from_me"].get<bool>()) {
          EXPECT_TRUE(message["sealed"].get<bool>()) << message.dump();
          EXPECT_EQ(message["trust"], "verified") << message.dump();
        }
      }
      for (const auto& [id, copies] : by_id[i]) EXPECT_EQ(copies.size(), 1u) << NAMES[i] << " holds " << id << " twice";
    }
    for (const Answered& sent : answered) {
      for (int i = 0; i < 2; ++i) {
        const auto found = by_id[i].find(sent.id);
        ASSERT_NE(found, by_id[i].end()) << NAMES[i] << " lost \"" << sent.text << "\" (" << sent.id << ")\n"
                                         << logs(i);
        const Json& message = found->second.front();
        EXPECT_EQ(message["text"], sent.text);
        EXPECT_EQ(message["from_me"].get<bool>(), i == sent.from) << message.dump();
      }
    }
  }

  // Sends from `from` until told to stop; what was answered goes to
  // `answered`. A send cancelled (its peer was killed) is not answered.
  void send_until(int from, int round, const std::atomic<bool>& stop, BridgeCallCancel& cancel,
                  std::vector<Answered>& answered, std::mutex& mu) {
    const BridgeApp& app = *apps_[from];
    for (int n = 0; n < 500 && !stop.load(); ++n) {
      const std::string text = fmt::format("round {} message {} from {}", round, n, NAMES[from]);
      const BridgeAnswer sent =
          app.call("chat_send", {{"from", NAMES[from]}, {"to", NAMES[1 - from]}, {"text", text}}, 30s, &cancel);
      if (!sent.ok()) return;  // the kill came: this one counts as not sent
      const std::lock_guard lock(mu);
      answered.push_back({from, sent.json()["id"].get<std::string>(), text});
    }
  }

  ScratchDir root_{"vorn-kill-"};
  std::shared_ptr<FakeChain> chain_ = std::make_shared<FakeChain>();
  FakeNode hub_wallet_{chain_};
  std::array<std::unique_ptr<FakeNode>, 2> wallets_ = {std::make_unique<FakeNode>(chain_),
                                                       std::make_unique<FakeNode>(chain_)};
  std::unique_ptr<RunningHub> hub_;
  std::array<std::unique_ptr<BridgeApp>, 2> apps_;
  std::array<Json, 2> announced_;
};

TEST_F(BridgeKill, EveryAnsweredMessageOutlivesKillsDuringSendsReceivesAndFolds) {
  const int kills = kills_wanted();
  unsigned seed = std::random_device{}();
  if (const char* given = std::getenv("VORN_BRIDGE_KILL_SEED")) seed = static_cast<unsigned>(std::strtoul(given, nullptr, 10));
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("VORN_BRIDGE_KILL_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };

  std::vector<Answered> answered;
  std::mutex mu;
  std::map<std::string, int> missed;  // rounds whose moment never came, by moment
  const auto started = KillClock::now();
  for (int round = 0; round < kills; ++round) {
    // Every moment in both directions; at a fold the one killed is the
    // sender or the receiver in turn.
    const Moment moment = static_cast<Moment>(round % 3);
    const int from = (round / 3) % 2;
    const int victim = moment == Moment::send      ? from
                       : moment == Moment::receive ? 1 - from
                                                   : ((round / 6) % 2 == 0 ? from : 1 - from);
    SCOPED_TRACE(fmt::format("kill {}: {} of {}, {} sending", round, moment_name(moment), NAMES[victim], NAMES[from]));

    KillFolderEvents events(apps_[victim]->data_dir());
    ASSERT_TRUE(events.watching());
    std::atomic<bool> stop = false;
    BridgeCallCancel cancel;
    std::thread sender([&] { send_until(from, round, stop, cancel, answered, mu); });

    bool came = false;
    const auto deadline = KillClock::now() + 20s;
    if (moment == Moment::fold) {
      const auto step = static_cast<FoldStep>(pick(0, 2));
      came = events.wait([&](std::uint32_t mask, std::string_view name) { return is_fold_step(step, mask, name); }, 1,
                         deadline);
    } else {
      came = events.wait([](std::uint32_t mask, std::string_view name) { return (mask & IN_MODIFY) && is_journal(name); },
                         pick(1, 6), deadline);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(pick(0, 400)));
    apps_[victim]->kill();
    if (!came) ++missed[moment_name(moment)];
    stop = true;
    // A send to the killed app waits for it in vain; one of the killed app
    // ends with it.
    cancel.cancel();
    sender.join();

    ASSERT_NO_FATAL_FAILURE(start(victim));
    ASSERT_NO_FATAL_FAILURE(check_histories(answered));
    EXPECT_EQ(apps_[victim]->log().find("cannot read"), std::string::npos) << apps_[victim]->log();
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(KillClock::now() - started);
  std::cout << fmt::format("{} kills, {} answered messages, in {} ms\n", kills, answered.size(), took.count());
  // Each moment came before the guard ran out: the kills hit what they aimed at.
  EXPECT_TRUE(missed.empty()) << "missed: send " << missed["send"] << ", receive " << missed["receive"] << ", fold "
                              << missed["fold"];

  // The sessions still open both ways, and a clean stop (which folds) and
  // start keep everything. A send to an app killed above may still be
  // under way: both start afresh first.
  for (int i = 0; i < 2; ++i) {
    apps_[i]->kill();
    ASSERT_NO_FATAL_FAILURE(start(i));
  }
  for (int from = 0; from < 2; ++from) {
    const std::string text = fmt::format("after the kills, from {}", NAMES[from]);
    const BridgeAnswer sent = apps_[from]->call("chat_send", {{"from", NAMES[from]}, {"to", NAMES[1 - from]}, {"text", text}});
    ASSERT_TRUE(sent.ok()) << sent.text() << apps_[from]->log();
    answered.push_back({from, sent.json()["id"].get<std::string>(), text});
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(apps_[i]->stop(), 0) << apps_[i]->log();
    // The stop folded the journals into the vault files.
    for (const char* journal : {"chat.journal", "chat-keys.journal"}) {
      EXPECT_FALSE(std::filesystem::exists(apps_[i]->data_dir() / journal)) << NAMES[i] << " " << journal;
    }
    ASSERT_NO_FATAL_FAILURE(start(i));
  }
  ASSERT_NO_FATAL_FAILURE(check_histories(answered));
}

// Alice locks and unlocks her app again and again while three sends of hers
// are under way at all times: every send answered as sent is in her own
// history after the unlock (and in bob's); a send may be refused while she
// is locked, and then it is not answered as sent.
TEST_F(BridgeKill, EverySendAnsweredAsSentKeepsItsCopyThroughLocks) {
  constexpr const char* PASSPHRASE = "a passphrase long enough for the lock";
  constexpr int LOCKS = 5;
  constexpr int SENDERS = 3;
  const BridgeAnswer set = apps_[0]->call("lock_set", {{"passphrase", PASSPHRASE}});
  ASSERT_TRUE(set.ok()) << set.text() << apps_[0]->log();

  std::vector<Answered> answered;
  std::mutex mu;
  std::atomic<bool> stop = false;
  std::atomic<int> refused = 0;
  std::map<std::string, int> reasons;
  std::vector<std::thread> senders;
  for (int s = 0; s < SENDERS; ++s) {
    senders.emplace_back([&, s] {
      // Bounded in count; a refused send waits a little before the next.
      for (int n = 0; n < 2000 && !stop.load(); ++n) {
        const std::string text = fmt::format("sender {} message {} from alice", s, n);
        const BridgeAnswer sent = apps_[0]->call("chat_send", {{"from", NAMES[0]}, {"to", NAMES[1]}, {"text", text}}, 60s);
        if (!sent.ok()) {
          {
            const std::lock_guard lock(mu);
            ++reasons[sent.body.substr(0, 200)];
          }
          ++refused;
          std::this_thread::sleep_for(50ms);
          continue;
        }
        const std::lock_guard lock(mu);
        answered.push_back({0, sent.json()["id"].get<std::string>(), text});
      }
    });
  }
  std::mt19937 random(std::random_device{}());
  const auto answered_count = [&] {
    const std::lock_guard lock(mu);
    return answered.size();
  };
  for (int round = 0; round < LOCKS; ++round) {
    // A few sends get through between two locks.
    const std::size_t before = answered_count();
    for (const auto until = KillClock::now() + 20s; answered_count() < before + 3 && KillClock::now() < until;) {
      std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
    const BridgeAnswer locked = apps_[0]->call("lock_now", Json::object(), 60s);
    ASSERT_TRUE(locked.ok()) << locked.text() << apps_[0]->log();
    const BridgeAnswer unlocked = apps_[0]->call("unlock", {{"passphrase", PASSPHRASE}}, 60s);
    ASSERT_TRUE(unlocked.ok()) << unlocked.text() << apps_[0]->log();
  }
  stop = true;
  for (auto& sender : senders) sender.join();
  std::cout << fmt::format("{} locks, {} sends answered as sent, {} refused\n", LOCKS, answered.size(), refused.load());
  for (const auto& [reason, count] : reasons) std::cout << fmt::format("  refused {} time(s): {}\n", count, reason);
  ASSERT_GE(answered.size(), static_cast<std::size_t>(LOCKS * 3));
  ASSERT_NO_FATAL_FAILURE(check_histories(answered));
  EXPECT_EQ(apps_[0]->log().find("a delivered message is not in the history"), std::string::npos) << apps_[0]->log();
}

// A stop asked while a send dials a peer that was just killed ends the
// bridge promptly: the send is cut short, not waited for.
TEST_F(BridgeKill, AStopDuringASendToAPeerJustKilledEndsPromptly) {
  apps_[1]->kill();
  BridgeAnswer sent;
  std::thread sender([&] {
    sent = apps_[0]->call("chat_send", {{"from", NAMES[0]}, {"to", NAMES[1]}, {"text", "to nobody there"}}, 60s);
  });
  std::this_thread::sleep_for(1s);  // the send dials where bob was
  const auto asked = KillClock::now();
  const auto status = apps_[0]->stop(60s);
  const auto took = KillClock::now() - asked;
  sender.join();
  EXPECT_EQ(status, 0) << apps_[0]->log();
  EXPECT_LT(took, 20s) << apps_[0]->log();
  // Cut short, the send says it did not get there.
  EXPECT_NE(sent.body.find("chat_undelivered"), std::string::npos) << sent.status << " " << sent.body;
}

}  // namespace
}  // namespace vorn::testing
