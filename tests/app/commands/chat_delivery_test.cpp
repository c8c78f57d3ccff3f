// Delivery on the chat fixture, where it used to go wrong: messages after
// the receiver dropped its session, the reasons a failed send gives, the
// note on collected mail, the activity of name updates, the refusals of a
// locked app, and a device that cannot be reached.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/chat.hpp"
#include "app/state/state.hpp"
#include "chat/chat.hpp"
#include "core/hub/client.hpp"
#include "core/hub/texts.hpp"
#include "hub/mailbox.hpp"
#include "tests/app/temp_files.hpp"
#include "tests/support/sanitizers.hpp"
#include "tests/support/chat_fixture.hpp"
#include "tests/support/chat_test.hpp"
#include "tests/support/waiting.hpp"
#include "util/codecs.hpp"
#include "util/crypto.hpp"
#include "util/time.hpp"

namespace vorn::app {
namespace {

namespace chat = commands::chat;
using core::chat::Envelope;
using core::chat::Message;
using util::json::Json;
using util::json::OrderedJson;
using vorn::testing::ChatTest;
using vorn::testing::ChatUser;
using vorn::testing::Refusal;

// A link to a server on 127.0.0.1 that carries what the server sends at
// 2 Mbit/s (what the client sends goes at once): one thread per
// connection, each ending when either side closes or the link is dropped.
class SlowLink {
 public:
  static constexpr std::size_t BYTES_PER_SECOND = 2'000'000 / 8;

  explicit SlowLink(int server_port) : server_port_(server_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~SlowLink() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& carrier : carriers_) carrier.join();
    if (listener_ >= 0) ::close(listener_);
  }
  SlowLink(const SlowLink&) = delete;
  SlowLink& operator=(const SlowLink&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The longest that one connection carried the server's bytes.
  std::chrono::milliseconds longest_reply() const { return std::chrono::milliseconds(longest_ms_.load()); }

 private:
  void accept_all() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      carriers_.emplace_back([this, client] { carry(client); });
    }
  }

  void carry(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(server_port_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(server);
      ::close(client);
      return;
    }
    // Slices of 10 ms at the link's rate.
    constexpr std::size_t SLICE = BYTES_PER_SECOND / 100;
    std::vector<char> buffer(64 * 1024);
    std::optional<std::chrono::steady_clock::time_point> first_reply_byte;
    auto last_reply_byte = std::chrono::steady_clock::now();
    bool open = true;
    while (open && !stop_) {
      pollfd both[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(both, 2, 50) <= 0) continue;
      if (both[0].revents != 0) {
        const ssize_t got = ::recv(client, buffer.data(), buffer.size(), 0);
        open = got > 0 && ::send(server, buffer.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL) == got;
      }
      if (open && both[1].revents != 0) {
        const ssize_t got = ::recv(server, buffer.data(), SLICE, 0);
        open = got > 0 && ::send(client, buffer.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL) == got;
        if (got > 0) {
          const auto now = std::chrono::steady_clock::now();
          if (!first_reply_byte) first_reply_byte = now;
          last_reply_byte = now;
          std::this_thread::sleep_for(std::chrono::milliseconds(10) * static_cast<std::size_t>(got) / SLICE);
        }
      }
    }
    if (first_reply_byte) {
      const auto carried =
          std::chrono::duration_cast<std::chrono::milliseconds>(last_reply_byte - *first_reply_byte).count();
      auto longest = longest_ms_.load();
      while (carried > longest && !longest_ms_.compare_exchange_weak(longest, carried)) {
      }
    }
    ::close(server);
    ::close(client);
  }

  int server_port_ = 0;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> longest_ms_{0};
  std::thread acceptor_;
  std::vector<std::thread> carriers_;  // touched by the acceptor only, joined after it
};

class ChatDeliveryTest : public ChatTest {
 protected:
  Refusal send_refused(ChatUser& from, std::string_view to, std::string_view text) {
    return from.refused("chat_send", {{"from", from.name()}, {"to", to}, {"text", text}});
  }

  // An address on 127.0.0.1 where nothing answers.
  static std::string nobody() { return "http://127.0.0.1:" + std::to_string(vorn::testing::free_loopback_port()); }
};

// ---- a receiver that dropped its session ---------------------------------------------

// Bob resets his session with alice before she has heard back from him: her
// next message still carries the keys of her first one and opens; an exact
// replay of that first one is refused: once the history lost it, it is kept
// as an entry that says so instead of vanishing, and once bob deleted the
// conversation, it stays deleted.
TEST_F(ChatDeliveryTest, AfterAResetTheSendersNextFirstFlightMessageOpens) {
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  ASSERT_TRUE(fix_.publish_endpoint(alice()));
  sent(alice(), "bob", "one");
  ASSERT_EQ(bob().received().size(), 1u);
  const vorn::chat::Incoming first = bob().received().back();

  const Reply reset = bob().invoke("chat_reset_session", {{"name", "alice"}});
  ASSERT_EQ(reset.body, "true");
  sent(alice(), "bob", "two");
  auto held = messages(bob(), "alice");
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[1].text, "two");
  EXPECT_TRUE(held[1].trust.is_verified()) << held[1].trust.reason();
  sent(alice(), "bob", "three");
  ASSERT_EQ(messages(bob(), "alice").size(), 3u);

  // The first message again: the history holds it.
  EXPECT_EQ(chat::receive_envelope(bob().state(), first, alice().endpoint_id()),
            ReceiveOutcome::of(ReceiveOutcome::Kind::duplicate));
  // Lost from the history with the session, it would start the session
  // again: refused, but kept in sight, unverified.
  ASSERT_TRUE(bob().state().with_history([](core::chat::History& history) { (void)history.forget("alice"); }));
  ASSERT_TRUE(bob().state().with_chat_keys([](ChatKeys& keys) { (void)keys.drop_sessions("alice"); }));
  EXPECT_EQ(chat::receive_envelope(bob().state(), first, alice().endpoint_id()), ReceiveOutcome::stored("alice"));
  held = messages(bob(), "alice");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].text, chat::UNOPENED_TEXT);
  EXPECT_FALSE(held[0].trust.is_verified());
  ASSERT_TRUE(held[0].note);
  EXPECT_TRUE(held[0].note->starts_with(chat::REPLAYED_FIRST)) << *held[0].note;
  // Deleted by bob, it stays deleted.
  ASSERT_EQ(bob().invoke("chat_forget", {{"name", "alice"}}).outcome, Reply::Outcome::resolved);
  EXPECT_EQ(chat::receive_envelope(bob().state(), first, alice().endpoint_id()),
            ReceiveOutcome::of(ReceiveOutcome::Kind::duplicate));
  EXPECT_TRUE(messages(bob(), "alice").empty());
}

// Carol and bob talk; bob forgets carol. Carol's next message is sealed to a
// session bob keeps only for opening her messages: it opens, and so does
// everything after it, once bob writes again on a session of his own.
TEST_F(ChatDeliveryTest, AMessageToAForgottenSessionOpens) {
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  ASSERT_TRUE(fix_.publish_endpoint(carol()));
  sent(carol(), "bob", "hi bob");
  sent(bob(), "carol", "hi carol");
  sent(carol(), "bob", "how are you");
  ASSERT_EQ(messages(bob(), "carol").size(), 3u);

  ASSERT_EQ(bob().invoke("chat_forget", {{"name", "carol"}}).outcome, Reply::Outcome::resolved);
  const OrderedJson next = sent(carol(), "bob", "are you there?");
  EXPECT_FALSE(next.contains("note")) << next.dump();  // delivered directly
  auto held = messages(bob(), "carol");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].id, next["id"].get<std::string>());
  EXPECT_EQ(held[0].text, "are you there?");
  EXPECT_TRUE(held[0].trust.is_verified()) << held[0].trust.reason();
  EXPECT_EQ(bob().state().history().unread_total(), 1u);

  sent(bob(), "carol", "yes, here");
  sent(carol(), "bob", "good");
  held = messages(bob(), "carol");
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held[2].text, "good");
  EXPECT_TRUE(held[2].trust.is_verified()) << held[2].trust.reason();
}

// An envelope names its sender in a field that proves nothing. One that
// cannot be opened is kept as an entry of the conversation with that name
// only when the way it came proves the name: a device the name lists. Carol's
// device cannot put one into bob's conversation with alice: it is told to
// leave it at a hub, and what a hub hands on (it may give any name) is kept
// under the hub.
TEST_F(ChatDeliveryTest, AnUnopenedEntryIsFiledOnlyUnderANameItsWayProves) {
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  ASSERT_TRUE(fix_.publish_endpoint(alice()));
  sent(alice(), "bob", "hi bob");
  ASSERT_EQ(messages(bob(), "alice").size(), 1u);

  std::uint64_t at = util::now_ms();
  const auto as_alice = [&](std::string_view text) { return Envelope{"alice", std::string(text), ++at, std::nullopt}; };

  // Over the real transport, from carol's device: not taken.
  const auto to_bob = chat::dial_addr({{hub(), false}}, bob().endpoint_id(), true);
  ASSERT_TRUE(to_bob) << to_bob.error();
  const ChatHandle carols = carol().state().chat();
  ASSERT_TRUE(carols);
  EXPECT_FALSE(carols->send(*to_bob, as_alice("not a message at all")));
  EXPECT_EQ(bob().outcomes().back(), ReceiveOutcome::of(ReceiveOutcome::Kind::retry_later));
  EXPECT_EQ(messages(bob(), "alice").size(), 1u);

  struct Case {
    std::string_view what;
    std::string source;
    ReceiveOutcome outcome;
  };
  const ReceiveOutcome retry = ReceiveOutcome::of(ReceiveOutcome::Kind::retry_later);
  const ReceiveOutcome kept = ReceiveOutcome::stored("alice");
  const std::string by_hub = "hub:" + hub();
  for (const Case& c : std::vector<Case>{{"from a device alice does not list", carol().endpoint_id(), retry},
                                         {"from a device alice lists", alice().endpoint_id(), kept},
                                         {"collected from a hub", by_hub, ReceiveOutcome::stored(by_hub)}}) {
    SCOPED_TRACE(c.what);
    const std::size_t held = messages(bob(), c.outcome.name.empty() ? "alice" : c.outcome.name).size();
    vorn::chat::Incoming incoming;
    incoming.envelope = as_alice(std::string("still not a message, ") + std::string(c.what));
    EXPECT_EQ(chat::receive_envelope(bob().state(), incoming, c.source), c.outcome);
    const auto now = messages(bob(), c.outcome.name.empty() ? "alice" : c.outcome.name);
    if (c.outcome.kind == ReceiveOutcome::Kind::stored) {
      ASSERT_EQ(now.size(), held + 1);
      EXPECT_EQ(now.back().text, chat::UNOPENED_TEXT);
    } else {
      EXPECT_EQ(now.size(), held);
    }
  }
  EXPECT_EQ(messages(bob(), "alice").size(), 2u);
}

// Every message a receiver that lost its session is answered for is
// readable once there.
class ChatRecoverTest : public ChatDeliveryTest {
 protected:
  // A message as its sender was answered.
  struct Sent {
    std::string id;
    std::string text;
    bool waiting = false;  // answered as left at a hub
  };

  static Sent write(ChatUser& from, std::string_view to, std::string_view text) {
    const OrderedJson answer = sent(from, to, text);
    EXPECT_EQ(answer.value("text", std::string()), text) << answer.dump();
    return Sent{answer.value("id", std::string()), std::string(text), answer.contains("note")};
  }

  // How many times the user holds the message readable, from `peer`,
  // verified, under its id: once is right.
  static std::size_t readable(ChatUser& user, std::string_view peer, const Sent& message) {
    const auto held = messages(user, peer);
    return static_cast<std::size_t>(std::count_if(held.begin(), held.end(), [&](const Message& m) {
      return !m.from_me && m.id == message.id && m.text == message.text && m.trust.is_verified();
    }));
  }

  // No conversation of the user holds an entry for a message it could not open.
  static void expect_nothing_unopened(ChatUser& user) {
    const core::chat::History history = user.state().history();
    for (const auto& [name, conversation] : history.conversations()) {
      for (const Message& m : conversation.messages) {
        EXPECT_NE(m.text, chat::UNOPENED_TEXT) << name << ": " << (m.note ? *m.note : std::string());
      }
    }
  }

  // The device loses every session it held with `peer`, the ones kept for
  // opening too.
  static void lose_sessions(ChatUser& user, std::string_view peer) {
    ASSERT_TRUE(user.state().with_chat_keys([&](ChatKeys& keys) { (void)keys.drop_sessions(peer); }));
  }
};

// Bob forgets, or resets, the conversation while alice keeps writing: her
// next messages open without either of them doing anything, his reply
// starts a new session, and hers after it open on that one.
TEST_F(ChatRecoverTest, WhatThePeerWritesAfterAForgetOrAResetOpens) {
  ASSERT_TRUE(fix_.publish_endpoint(alice()));
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  std::vector<Sent> to_bob;
  std::vector<Sent> to_alice;
  for (const std::string_view how : {"chat_forget", "chat_reset_session", "chat_forget"}) {
    SCOPED_TRACE(how);
    to_bob.push_back(write(alice(), "bob", std::string("before ") + std::string(how)));
    to_alice.push_back(write(bob(), "alice", std::string("answer before ") + std::string(how)));
    ASSERT_EQ(bob().invoke(how, {{"name", "alice"}}).outcome, Reply::Outcome::resolved);

    to_bob.push_back(write(alice(), "bob", "still there?"));
    to_bob.push_back(write(alice(), "bob", "hello?"));
    to_alice.push_back(write(bob(), "alice", std::string("yes, after ") + std::string(how)));
    to_bob.push_back(write(alice(), "bob", std::string("on the new session after ") + std::string(how)));
    for (std::size_t k = to_bob.size() - 3; k < to_bob.size(); ++k) {
      EXPECT_FALSE(to_bob[k].waiting) << to_bob[k].text;
      EXPECT_EQ(readable(bob(), "alice", to_bob[k]), 1u) << to_bob[k].text;
    }
    EXPECT_EQ(readable(alice(), "bob", to_alice.back()), 1u);
  }
  expect_nothing_unopened(bob());
  expect_nothing_unopened(alice());
  // What bob has not forgotten since is there once.
  EXPECT_EQ(readable(bob(), "alice", to_bob.back()), 1u);
  for (const Sent& message : to_alice) EXPECT_EQ(readable(alice(), "bob", message), 1u) << message.text;
}

// Bob's device holds no key for alice's conversation any more (what it kept
// for opening has ended too). Delivered directly, her message is refused for
// want of a key and sealed anew at once; left at the hub, it is kept as an
// entry, alice's app is asked for it and sends it again, and the message
// takes the place of the entry, under alice and with the id she holds.
TEST_F(ChatRecoverTest, AMessageNoKeyOpensIsSealedAnewOrAskedForAgain) {
  ASSERT_TRUE(fix_.publish_endpoint(alice()));
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  std::vector<Sent> to_bob;
  to_bob.push_back(write(alice(), "bob", "hi bob"));
  write(bob(), "alice", "hi alice");

  lose_sessions(bob(), "alice");
  to_bob.push_back(write(alice(), "bob", "directly, to a device without the key"));
  EXPECT_FALSE(to_bob.back().waiting);
  EXPECT_EQ(readable(bob(), "alice", to_bob.back()), 1u);
  const auto outcomes = bob().outcomes();
  ASSERT_GE(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[outcomes.size() - 2], ReceiveOutcome::of(ReceiveOutcome::Kind::no_session));
  write(bob(), "alice", "got it");  // her session has heard back: no prekey in what follows

  bob().stop_endpoint();
  to_bob.push_back(write(alice(), "bob", "left at the hub, one"));
  to_bob.push_back(write(alice(), "bob", "left at the hub, two"));
  EXPECT_TRUE(to_bob.back().waiting);
  lose_sessions(bob(), "alice");
  bob().start_endpoint();
  (void)chat::collect_mail(bob().state());
  (void)chat::collect_mail(bob().state());
  for (const Sent& message : to_bob) EXPECT_EQ(readable(bob(), "alice", message), 1u) << message.text;
  EXPECT_TRUE(messages(bob(), "hub:" + hub()).empty());
  expect_nothing_unopened(bob());
  // Neither the request nor what was sent again is a message of alice's
  // history: she holds what she wrote, once.
  const auto at_alice = messages(alice(), "bob");
  EXPECT_EQ(std::count_if(at_alice.begin(), at_alice.end(), [](const Message& m) { return m.from_me; }), 4);

  // A request in carol's name for what alice sent bob asks nothing of her.
  const std::size_t at_carol = carol().received().size();
  write(carol(), "alice", std::string(chat::SEND_AGAIN) + to_bob.back().id + "\n");
  EXPECT_EQ(carol().received().size(), at_carol);
  EXPECT_TRUE(messages(alice(), "carol").empty());
}

// ---- the reasons a send gives -------------------------------------------------------

TEST_F(ChatDeliveryTest, AHubOrResolverThatIsDownIsNamedAsSuch) {
  const std::string gone = nobody();
  const Reply info = alice().invoke("hub_info", {{"url", gone}});
  EXPECT_NE(info.body.find("cannot reach the hub at " + gone), std::string::npos) << info.body;
  EXPECT_EQ(info.body.find("BitNames node"), std::string::npos) << info.body;

  // Bob publishes an endpoint, but alice's resolver is down: his profile
  // could not be read, which is not that he publishes nothing.
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  set_chat(alice(), {hub()}, false);
  auto profiles = alice().state().profile_settings();
  profiles.resolver_url = gone;
  profiles.allow_private = false;  // nor is the name's own server on loopback asked
  ASSERT_TRUE(alice().state().save_profile_settings(profiles));
  const Refusal refusal = send_refused(alice(), "bob", "hello?");
  EXPECT_EQ(refusal.kind, "chat_undelivered");
  EXPECT_TRUE(refusal.message.starts_with("Couldn't get that to bob: the profile of bob could not be read"))
      << refusal.message;
  EXPECT_EQ(refusal.message.find("publishes no chat endpoint"), std::string::npos) << refusal.message;
  EXPECT_EQ(refusal.message.find("BitNames node"), std::string::npos) << refusal.message;
}

TEST_F(ChatDeliveryTest, AFullMailboxIsTheReasonGiven) {
  // Bob publishes no endpoint; his mailbox at the hub holds all it may.
  (void)fill_mailbox("bob", "carol", vorn::hub::MAX_ENVELOPES_PER_NAME);
  const Refusal refusal = send_refused(alice(), "bob", "room for one more?");
  EXPECT_EQ(refusal.message, "Couldn't get that to bob: " + hub() +
                                 ": bob's mailbox here is full (256 envelopes); try again once they collect");
}

// Mail through a hub came from no device, so it is never taken for one the
// sender does not list.
TEST_F(ChatDeliveryTest, CollectedMailCarriesNoUnlistedDeviceNote) {
  ASSERT_TRUE(fix_.publish_endpoint(alice()));
  const auto client = alice().state().rpc();
  ASSERT_TRUE(client);
  auto made = chat::compose_for(alice().state(), *client, "alice", "bob", "through the hub");
  ASSERT_TRUE(made) << made.error().message;
  const Envelope envelope{"alice", made->armored, util::now_ms(), std::nullopt};
  auto at_hub = core::hub::Hub::create(hub());
  ASSERT_TRUE(at_hub);
  ASSERT_TRUE(at_hub->deposit(**client, "bob", envelope));

  const Reply collected = bob().invoke("chat_collect");
  EXPECT_EQ(collected.body, R"(["alice"])");
  const auto held = messages(bob(), "alice");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held[0].trust.is_verified()) << held[0].trust.reason();
  EXPECT_FALSE(held[0].note) << *held[0].note;
}

// ---- a slow link -------------------------------------------------------------------

// A mailbox with all the envelopes it may hold comes in one reply that takes
// longer on a 2 Mbit/s link than the hub client's time-out: it still
// arrives, and the mailbox drains in one collection.
TEST_F(ChatDeliveryTest, AFullMailboxDrainsOverASlowLink) {
#if defined(VORN_ASAN)
  GTEST_SKIP() << "the hub's own I/O limit is too short for this volume under AddressSanitizer";
#endif
  const auto client = alice().state().rpc();
  ASSERT_TRUE(client);
  auto made = chat::compose_for(alice().state(), *client, "alice", "bob", "over a slow link");
  ASSERT_TRUE(made) << made.error().message;
  // One sealed message, stored under as many ids as the mailbox holds: the
  // first is read, the others are the same message read already. Each
  // carries 12 KiB of a file this app cannot open.
  const std::string padding = util::base64_encode(util::random_bytes(9 * 1024));
  const std::filesystem::path box = fix_.hub().hub().mailboxes()->box_dir("bob");
  std::filesystem::create_directories(box);
  const std::uint64_t now = util::now_ms();
  for (std::uint64_t k = 0; k < vorn::hub::MAX_ENVELOPES_PER_NAME; ++k) {
    const core::hub::Waiting item{.id = core::hub::envelope_id(made->armored, now + k, padding),
                                  .from = "alice",
                                  .armored = made->armored,
                                  .sent_at_ms = now + k,
                                  .stored_at_ms = now + k,
                                  .attachment = padding};
    testing::write_file(box / (item.id + ".json"), item.to_json_text());
  }
  ASSERT_EQ(fix_.hub().hub().mailboxes()->list("bob", util::now_ms()).size(), vorn::hub::MAX_ENVELOPES_PER_NAME);

  SlowLink link(fix_.hub().port());
  set_chat(bob(), {link.url()}, true);
  const Reply collected = bob().invoke("chat_collect");
  EXPECT_EQ(collected.body, R"(["alice"])");
  EXPECT_EQ(fix_.hub().hub().mailboxes()->list("bob", util::now_ms()).size(), 0u);
  const auto held = messages(bob(), "alice");
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held[0].text, "over a slow link");
  EXPECT_TRUE(held[0].trust.is_verified()) << held[0].trust.reason();
  // The link was as slow as meant: the reply outlasted the time-out.
  EXPECT_GT(link.longest_reply(), std::chrono::milliseconds(10'000));
}

// ---- name updates in the activity feed ----------------------------------------------

TEST_F(ChatDeliveryTest, EarlierNameUpdatesAreNameRowsNotCoinsReceived) {
  ASSERT_TRUE(fix_.publish_endpoint(alice()));
  ASSERT_TRUE(fix_.publish_endpoint(alice()));
  ASSERT_TRUE(fix_.publish_endpoint(alice()));
  const Reply feed = alice().invoke("activity_feed");
  ASSERT_EQ(feed.outcome, Reply::Outcome::resolved) << feed.body;
  const auto parsed = util::json::parse_strict(feed.body);
  ASSERT_TRUE(parsed);
  std::size_t name_rows = 0;
  for (const Json& event : parsed->at("events")) {
    if (event.at("kind") != "wallet") continue;
    EXPECT_FALSE(event.at("detail") == "You received coins" && event.at("sats") == 0) << event.dump();
    if (event.at("detail") == "You paid for a name") ++name_rows;
  }
  EXPECT_GE(name_rows, 3u) << feed.body;
}

// ---- a locked app -------------------------------------------------------------------

TEST_F(ChatDeliveryTest, ResettingASessionWhileLockedIsRefusedAsLocked) {
  bob().lock();
  EXPECT_EQ(bob().refused("chat_reset_session", {{"name", "alice"}}),
            (Refusal{"internal", std::string(AppState::LOCKED)}));
  bob().unlock();
  EXPECT_EQ(bob().invoke("chat_reset_session", {{"name", "alice"}}).body, "false");
}

// ---- a device that cannot be reached ------------------------------------------------

// Bob's device is gone. Alice's first message waits for its dial to fail
// before it goes to the mailbox; the next goes there at once, without a
// packet sent towards him.
TEST_F(ChatDeliveryTest, ADeviceThatCouldNotBeReachedIsNotDialledAgainAtOnce) {
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  bob().stop_endpoint();
  auto sent_out = std::make_shared<std::atomic<std::size_t>>(0);
  alice().set_packet_hook([sent_out](vorn::chat::p2p::Direction direction, const vorn::chat::p2p::SocketAddr&,
                                     util::ByteView) {
    if (direction == vorn::chat::p2p::Direction::out) ++*sent_out;
    return std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(0)};
  });
  alice().stop_endpoint();
  alice().start_endpoint();

  const OrderedJson first = sent(alice(), "bob", "are you there?");
  EXPECT_EQ(first["note"], "waiting at " + hub() + " until they collect it");
  EXPECT_GT(sent_out->load(), 0u);
  sent_out->store(0);
  const OrderedJson second = sent(alice(), "bob", "still there?");
  EXPECT_EQ(second["note"], "waiting at " + hub() + " until they collect it");
  EXPECT_EQ(sent_out->load(), 0u);

  // Back, at the address his new record names: dialled, and reached.
  bob().start_endpoint();
  const OrderedJson third = sent(alice(), "bob", "there you are");
  EXPECT_FALSE(third.contains("note")) << third.dump();
}

TEST(FailedDialsTest, AFailureIsRememberedForItsSpanOnlyAndForgottenOnceReached) {
  chat::FailedDials dials(std::chrono::milliseconds(60'000));
  EXPECT_EQ(dials.recent("e1", 1'000), std::nullopt);
  dials.failed("e1", "could not reach them: no answer", 1'000);
  EXPECT_EQ(dials.recent("e1", 1'000), "could not reach them: no answer");
  EXPECT_EQ(dials.recent("e1", 60'999), "could not reach them: no answer");
  EXPECT_EQ(dials.recent("e1", 61'000), std::nullopt);  // dialled again after the span
  EXPECT_EQ(dials.recent("e2", 1'000), std::nullopt);   // per endpoint
  dials.failed("e2", "could not reach them", 2'000);
  dials.reached("e2");
  EXPECT_EQ(dials.recent("e2", 2'000), std::nullopt);
}

}  // namespace
}  // namespace vorn::app
