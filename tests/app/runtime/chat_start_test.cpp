#include "app/runtime/chat_start.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "app/commands/lock.hpp"
#include "app/secrets/keychain.hpp"
#include "app/secrets/node_secret.hpp"
#include "app/secrets/vault.hpp"
#include "app/state/state.hpp"
#include "tests/app/temp_files.hpp"
#include "tests/chat/support.hpp"

namespace vorn::app {
namespace {

using Kind = ReceiveOutcome::Kind;
using Log = std::vector<std::string>;
using testing::LogCapture;
using testing::TempDir;
using vorn::chat::ChatError;
using vorn::chat::testing::envelope;
using vorn::chat::testing::eventually;

constexpr std::string_view PASSPHRASE = "correct horse battery staple";

// A gate the test opens: what waits at it goes on once it is open.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// One application's data root, keychain and state, with its chat endpoint
// started through start_chat. Its events, notifications and the calls of
// the chat service's steps (recording stand-ins) go into one log, so that
// their order shows.
class Peer {
 public:
  Peer(const std::filesystem::path& root, std::shared_ptr<secrets::MemoryKeychain> keychain = nullptr)
      : root_(root), keychain_(keychain ? std::move(keychain) : std::make_shared<secrets::MemoryKeychain>()) {
    subscription_ = bus_.subscribe([this](std::string_view name, const std::string& payload) {
      note("event " + std::string(name) + " " + payload);
    });
  }
  ~Peer() { stop(); }

  std::filesystem::path config_dir() const { return root_ / "config"; }
  std::filesystem::path data_dir() const { return root_ / "data"; }
  const std::shared_ptr<secrets::MemoryKeychain>& keychain() const { return keychain_; }

  // A state as the application has it once its keychain is open.
  AppState& create() {
    state_ = AppState::create(config_dir(), data_dir(), secrets::SecretStore::open(keychain_),
                              vault::Vault::open(keychain_), keychain_);
    return *state_;
  }
  // A state as start-up builds it, through the keychain bootstrap's step.
  AppState& load_and_open_keychain() {
    state_ = AppState::load(config_dir(), data_dir(), keychain_);
    state_->install_keychain(state_->open_keychain());
    return *state_;
  }
  AppState& state() { return *state_; }

  // The chat service's stand-in steps: the receive step answers with the
  // outcome set last; the announce step waits at `gate` when one is given.
  ChatSteps steps(Gate* gate = nullptr) {
    ChatSteps steps;
    steps.receive_envelope = [this](AppState&, const vorn::chat::Incoming& incoming, std::string_view source) {
      note("receive " + std::string(source) + " " + incoming.endpoint_id + " " + incoming.envelope.from);
      std::lock_guard lock(mu_);
      return outcome_;
    };
    steps.announce_endpoint = [this, gate](AppState&) -> std::size_t {
      note("announce");
      if (gate) gate->wait();
      return 0;
    };
    return steps;
  }

  ChatStartOptions options(std::chrono::milliseconds answer_wait = std::chrono::seconds(20)) const {
    ChatStartOptions options;
    options.network = vorn::chat::testing::loopback();
    options.answer_wait = answer_wait;
    return options;
  }

  void start(std::optional<ChatSteps> chat = std::nullopt, std::optional<ChatStartOptions> how = std::nullopt) {
    start_chat({}, state_, handle(), chat ? *chat : steps(), how ? *how : options());
  }
  // The same on a thread of its own (the keychain bootstrap's, in the
  // application), for a start that waits.
  void start_in_background(ChatSteps chat, ChatStartOptions how) {
    starter_ = std::jthread([this, chat = std::move(chat), how = std::move(how)](std::stop_token stop) {
      start_chat(std::move(stop), state_, handle(), chat, how);
    });
  }

  // The exit path: the endpoint closed and the tasks joined, then the
  // bootstrap's thread.
  void stop() {
    if (state_) state_->end_tasks();
    if (starter_.joinable()) {
      starter_.request_stop();
      starter_.join();
    }
  }

  void answer_with(ReceiveOutcome outcome) {
    std::lock_guard lock(mu_);
    outcome_ = std::move(outcome);
  }

  Log log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  void clear_log() {
    std::lock_guard lock(mu_);
    log_.clear();
  }
  std::size_t count(const std::string& entry) const {
    const Log all = log();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), entry));
  }

  std::string id() { return state_->chat_status().endpoint_id.value_or(""); }
  vorn::chat::p2p::EndpointAddr address() { return state_->chat()->endpoint().addressing(); }

  tl::expected<void, ChatError> send_to(Peer& other, std::string from) {
    return state_->chat()->send(other.address(), envelope(std::move(from)));
  }

 private:
  AppHandle handle() {
    return AppHandle{&bus_, [this](const std::string& name) { note("notify " + name); }};
  }
  void note(std::string entry) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(entry));
  }

  std::filesystem::path root_;
  std::shared_ptr<secrets::MemoryKeychain> keychain_;
  EventBus bus_;
  EventBus::Subscription subscription_;
  mutable std::mutex mu_;
  Log log_;
  ReceiveOutcome outcome_ = ReceiveOutcome::stored("alice");
  std::shared_ptr<AppState> state_;
  std::jthread starter_;
};

const ChatError BUSY{ChatError::NotDelivered{"busy"}};

class ChatStartTest : public ::testing::Test {
 protected:
  TempDir dir_;
  Peer a_{dir_.path() / "a"};
  Peer b_{dir_.path() / "b"};
};

TEST_F(ChatStartTest, EachOutcomeOfTheReceiveStepIsTheSendersAnswer) {
  a_.create();
  b_.create();
  a_.start();
  b_.start();
  const std::string a_id = a_.id();
  ASSERT_EQ(a_id.size(), 64u);
  EXPECT_EQ(b_.log(), (Log{"event chat-ready null", "announce"}));
  b_.clear_log();

  struct Case {
    ReceiveOutcome outcome;
    std::string from;
    std::optional<ChatError> failure;
  };
  // The stored case last: whatever an earlier case were to announce would
  // stand in the log before the later ones.
  const std::vector<Case> cases = {
      {ReceiveOutcome::of(Kind::duplicate), "dan", std::nullopt},
      {ReceiveOutcome::of(Kind::dropped), "eve", std::nullopt},
      {ReceiveOutcome::of(Kind::unreadable), "frank", std::nullopt},
      {ReceiveOutcome::of(Kind::retry_later), "grace", BUSY},
      {ReceiveOutcome::of(Kind::unpaid), "heidi", ChatError{ChatError::PaymentRequired{}}},
      {ReceiveOutcome::stored("alice"), "alice", std::nullopt},
  };
  Log expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    b_.answer_with(c.outcome);
    const auto sent = a_.send_to(b_, c.from);
    if (c.failure) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error(), *c.failure);
      if (c.failure == BUSY) {
        EXPECT_EQ(sent.error().display(), "the message could not be delivered: busy");
      }
    } else {
      EXPECT_TRUE(sent) << sent.error().display();
    }
    // The source is the id A proved in its handshake.
    expected.push_back("receive " + a_id + " " + a_id + " " + c.from);
  }
  expected.push_back("notify alice");
  expected.push_back("event chat-message \"alice\"");
  EXPECT_TRUE(eventually([&] { return b_.log().size() >= expected.size(); }));
  EXPECT_EQ(b_.log(), expected);
}

TEST_F(ChatStartTest, ALockedReceiverAnswersBusyWithoutTakingTheEnvelope) {
  a_.create();
  b_.create();
  a_.start();
  b_.start();
  b_.clear_log();

  b_.state().lock();
  const auto sent = a_.send_to(b_, "alice");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), BUSY);
  EXPECT_EQ(b_.log(), Log{});
}

TEST_F(ChatStartTest, WithoutAReceiveStepEveryEnvelopeIsBusy) {
  a_.create();
  b_.create();
  a_.start();
  b_.start(ChatSteps{});
  EXPECT_EQ(b_.log(), Log{"event chat-ready null"});  // no announce step: none made
  const auto sent = a_.send_to(b_, "alice");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), BUSY);
}

TEST_F(ChatStartTest, TheFirstStartStoresTheKeyAndTheNextUsesIt) {
  const auto key_file = b_.data_dir() / "chat-key.vault";
  b_.create();
  EXPECT_FALSE(std::filesystem::exists(key_file));
  b_.start();
  EXPECT_TRUE(std::filesystem::exists(key_file));
  const std::string first = b_.id();
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(b_.state().chat_status().error, std::nullopt);
  b_.stop();

  Peer again(dir_.path() / "b", b_.keychain());
  again.create();
  again.start();
  EXPECT_EQ(again.id(), first);
  EXPECT_EQ(again.log(), (Log{"event chat-ready null", "announce"}));
}

TEST_F(ChatStartTest, WithoutAKeyThereIsNoEndpoint) {
  const auto key_file = b_.data_dir() / "chat-key.vault";
  std::filesystem::create_directories(b_.data_dir());
  testing::write_file(key_file, "not a vault file");
  b_.create();
  b_.start();

  const ChatStatus status = b_.state().chat_status();
  EXPECT_EQ(status.endpoint_id, std::nullopt);
  EXPECT_EQ(status.error, std::string(NO_CHAT_KEY_STORE));
  EXPECT_EQ(b_.state().chat(), nullptr);
  EXPECT_EQ(b_.log(), Log{});  // no "chat-ready", no announcement
  EXPECT_EQ(testing::read_whole(key_file), "not a vault file");
}

TEST_F(ChatStartTest, ABindFailureIsLoggedAndItsTextKept) {
  a_.create();
  a_.start();
  b_.create();
  ChatStartOptions taken = b_.options();
  taken.network.bind = a_.state().chat()->endpoint().bound_addresses();

  LogCapture logs;
  b_.start(std::nullopt, taken);
  const ChatStatus status = b_.state().chat_status();
  EXPECT_EQ(status.endpoint_id, std::nullopt);
  ASSERT_TRUE(status.error);
  EXPECT_EQ(status.error->rfind("cannot start peer-to-peer networking: ", 0), 0u) << *status.error;
  EXPECT_NE(logs.text().find("ERROR vorn_lib: peer-to-peer networking did not start err=" + *status.error),
            std::string::npos)
      << logs.text();
  EXPECT_EQ(b_.log(), Log{});
}

TEST_F(ChatStartTest, WithAnAppLockTheEndpointWaitsForTheUnlock) {
  const auto key_file = b_.data_dir() / "chat-key.vault";
  ASSERT_TRUE(commands::lock::lock_set(b_.create(), PASSPHRASE));
  b_.stop();

  // The next start: the vault stays closed until the passphrase opens it.
  Peer locked(dir_.path() / "b", b_.keychain());
  AppState& state = locked.load_and_open_keychain();
  ASSERT_EQ(state.lock_state(), lock::LockState::Locked);
  const std::size_t keychain_changes = locked.keychain()->changes();
  locked.start_in_background(locked.steps(), locked.options());
  EXPECT_TRUE(eventually([&] { return state.chat_status().error.has_value(); }));
  EXPECT_EQ(state.chat_status().error, std::string(NO_CHAT_KEY_STORE));
  EXPECT_EQ(state.chat(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(key_file));
  EXPECT_EQ(locked.keychain()->changes(), keychain_changes);
  EXPECT_EQ(locked.log(), Log{});

  // The unlock answers at once; the endpoint starts on the waiting thread.
  ASSERT_TRUE(commands::lock::unlock(state, PASSPHRASE));
  EXPECT_TRUE(eventually([&] { return locked.count("announce") == 1; }));
  ASSERT_NE(state.chat(), nullptr);
  EXPECT_EQ(state.chat_status().error, std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(key_file));
  // The endpoint runs with the key now stored in chat-key.vault.
  const auto stored = state.chat_secret_key();
  ASSERT_TRUE(stored);
  const auto stored_id =
      vorn::chat::secret_key_from_bytes(std::span<const std::uint8_t, 32>(stored->data(), stored->size()))
          .endpoint_id()
          .to_string();
  EXPECT_EQ(locked.id(), stored_id);

  // Locking and unlocking again starts nothing more.
  ASSERT_TRUE(commands::lock::lock_now(state));
  ASSERT_TRUE(commands::lock::unlock(state, PASSPHRASE));
  EXPECT_EQ(locked.id(), stored_id);
  EXPECT_EQ(locked.log(), (Log{"event chat-ready null", "announce"}));

  // Once started, it takes envelopes like any other.
  a_.create();
  a_.start();
  EXPECT_TRUE(a_.send_to(locked, "alice"));
}

TEST_F(ChatStartTest, AStopEndsTheWaitForTheUnlock) {
  ASSERT_TRUE(commands::lock::lock_set(b_.create(), PASSPHRASE));
  b_.stop();
  Peer locked(dir_.path() / "b", b_.keychain());
  AppState& state = locked.load_and_open_keychain();
  locked.start_in_background(locked.steps(), locked.options());
  EXPECT_TRUE(eventually([&] { return state.chat_status().error.has_value(); }));
  locked.stop();  // joins the waiting thread
  EXPECT_EQ(state.chat(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(locked.data_dir() / "chat-key.vault"));
}

TEST_F(ChatStartTest, AnEnvelopeWaitsThroughTheAnnouncementWithinTheBound) {
  a_.create();
  a_.start();
  b_.create();
  Gate announced;
  b_.start_in_background(b_.steps(&announced), b_.options(std::chrono::milliseconds(1500)));
  ASSERT_TRUE(eventually([&] { return b_.count("announce") == 1; }));

  // Nobody takes it within the bound: the sender hears "busy".
  const auto late = a_.send_to(b_, "late");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), BUSY);

  // One that arrives while the announcement still runs is answered once
  // the receiver has stored it.
  ASSERT_TRUE(vorn::chat::p2p::testing::drains(b_.state().chat()->endpoint()));
  auto in_time = std::async(std::launch::async, [&] { return a_.send_to(b_, "in time"); });
  EXPECT_TRUE(eventually([&] { return b_.state().chat()->endpoint().counts().connections > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(b_.count("receive " + a_.id() + " " + a_.id() + " in time"), 0u);
  announced.open();
  const auto sent = in_time.get();
  EXPECT_TRUE(sent) << sent.error().display();

  // The late one was still in the channel: it is taken first (its copy from
  // the sender's mailbox fallback is a duplicate later).
  const std::string from_a = "receive " + a_.id() + " " + a_.id() + " ";
  EXPECT_TRUE(eventually([&] { return b_.log().size() >= 8; }));
  EXPECT_EQ(b_.log(), (Log{"event chat-ready null", "announce", from_a + "late", "notify alice",
                           "event chat-message \"alice\"", from_a + "in time", "notify alice",
                           "event chat-message \"alice\""}));
}

TEST_F(ChatStartTest, AtExitTheEndpointClosesAndNothingWaitingIsAcknowledged) {
  a_.create();
  a_.start();
  b_.create();
  Gate announced;
  b_.start_in_background(b_.steps(&announced), b_.options());
  ASSERT_TRUE(eventually([&] { return b_.count("announce") == 1; }));

  // Waiting in the channel while the announcement runs, when the exit comes.
  auto waiting = std::async(std::launch::async, [&] { return a_.send_to(b_, "alice"); });
  EXPECT_TRUE(eventually([&] { return b_.state().chat()->endpoint().counts().connections > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto address = b_.address();
  b_.state().end_tasks();
  EXPECT_FALSE(waiting.get());
  // The start, let go, hands its receiver over too late: it is ended at once.
  announced.open();
  b_.stop();
  EXPECT_EQ(b_.state().task_count(), 0u);
  EXPECT_EQ(b_.count("receive " + a_.id() + " " + a_.id() + " alice"), 0u);

  const auto after = a_.state().chat()->send(address, envelope("alice"));
  ASSERT_FALSE(after);
  EXPECT_TRUE(std::holds_alternative<ChatError::Unreachable>(after.error().value)) << after.error().display();
}

}  // namespace
}  // namespace vorn::app
