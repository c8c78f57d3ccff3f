// A send whose hub did not answer, and the reason a refused send gives: a
// message a stalled hub may hold is kept as not confirmed and goes again as
// the same message, which the receiver keeps once; a hub's refusal of a
// message meant to wait there is the reason shown.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/commands/chat.hpp"
#include "hub/limits.hpp"
#include "tests/support/chat_fixture.hpp"
#include "tests/support/chat_test.hpp"
#include "tests/support/waiting.hpp"

namespace vorn::app {
namespace {

namespace chat = commands::chat;
using core::chat::Message;
using util::json::OrderedJson;
using vorn::testing::ChatFixtureOptions;
using vorn::testing::ChatTest;
using vorn::testing::ChatUser;
using vorn::testing::Refusal;

// How many times each text stands in the user's conversation with `peer`.
std::map<std::string, std::size_t> copies(ChatUser& user, std::string_view peer) {
  std::map<std::string, std::size_t> counted;
  for (const Message& message : user.state().conversation_messages(peer)) ++counted[message.text];
  return counted;
}

void collect(ChatUser& user) { (void)user.invoke("chat_collect"); }

// ---- a hub that stalls ------------------------------------------------------------------

// The fixture with vorn-hub run as a program of its own.
ChatFixtureOptions with_hub_program() {
  ChatFixtureOptions options;
  options.hub_program = VORN_BINARY_DIR "/hub/vorn-hub";
  return options;
}

class StalledHubTest : public ChatTest {
 protected:
  StalledHubTest() : ChatTest(with_hub_program()) {}

  static OrderedJson send(ChatUser& from, std::string_view to, std::string_view text,
                          std::optional<std::string> again = std::nullopt) {
    OrderedJson args = {{"from", from.name()}, {"to", to}, {"text", text}};
    if (again) args["again"] = *again;
    return resolved(from, "chat_send", args);
  }
};

TEST_F(StalledHubTest, AMessageAStalledHubMayHoldIsKeptAsNotConfirmedAndSentAgainAsTheSameMessage) {
  // Alice publishes her device and prekey, then is away: what bob sends her
  // is meant to wait at the hub, and the hub is both resolver and mailbox.
  ASSERT_TRUE(fix_.publish_endpoint(alice()));
  alice().stop_endpoint();
  const std::string hub = fix_.hub_url();

  // The hub's process stops with its socket open, as an overloaded hub
  // does; bob sends two messages meanwhile.
  fix_.hub_process().signal(SIGSTOP);
  auto one = std::async(std::launch::async, [&] { return send(bob(), "alice", "one"); });
  auto two = std::async(std::launch::async, [&] { return send(bob(), "alice", "two"); });
  const OrderedJson first = one.get();
  const OrderedJson second = two.get();
  for (const OrderedJson* answer : {&first, &second}) {
    // Answered, not refused: the page shows it as not confirmed and offers
    // to send it again, and bob's history holds it.
    ASSERT_TRUE(answer->contains("unconfirmed")) << answer->dump();
    EXPECT_EQ(answer->value("note", ""), fmt::format(fmt::runtime(chat::NOT_CONFIRMED), hub));
  }
  ASSERT_EQ(copies(bob(), "alice"), (std::map<std::string, std::size_t>{{"one", 1}, {"two", 1}}));
  for (const Message& kept : messages(bob(), "alice")) EXPECT_TRUE(kept.unconfirmed);

  // The hub goes on and stores what it read while stopped; alice collects it.
  fix_.hub_process().signal(SIGCONT);
  ASSERT_TRUE(vorn::testing::eventually([&] {
    collect(alice());
    return copies(alice(), "bob").size() == 2;
  }));

  // The kept envelopes outlive a restart of bob's app.
  bob().reload();
  for (const Message& kept : messages(bob(), "alice")) EXPECT_TRUE(kept.unconfirmed) << kept.text;

  // Sent again, through the hub (which took it already) and then directly
  // (alice is back): the same message each time, which alice keeps once.
  const std::string one_id = first.value("id", "");
  const std::string two_id = second.value("id", "");
  const OrderedJson again_one = send(bob(), "alice", "one", one_id);
  EXPECT_EQ(again_one.value("id", ""), one_id);
  EXPECT_FALSE(again_one.contains("unconfirmed")) << again_one.dump();
  EXPECT_EQ(again_one.value("note", ""), fmt::format("waiting at {} until they collect it", hub));
  collect(alice());
  alice().start_endpoint();
  const OrderedJson again_two = send(bob(), "alice", "two", two_id);
  EXPECT_EQ(again_two.value("id", ""), two_id);
  EXPECT_FALSE(again_two.contains("unconfirmed")) << again_two.dump();
  EXPECT_FALSE(again_two.contains("note")) << again_two.dump();
  collect(alice());
  EXPECT_EQ(copies(alice(), "bob"), (std::map<std::string, std::size_t>{{"one", 1}, {"two", 1}}));
  for (const Message& read : messages(alice(), "bob")) {
    EXPECT_TRUE(read.trust.is_verified()) << read.text << ": " << read.trust.reason();
  }

  // Bob's history holds each once, confirmed, where it stood; a message
  // confirmed already is given as it stands, and one not kept is refused.
  bob().reload();
  const auto held = messages(bob(), "alice");
  ASSERT_EQ(held.size(), 2u);
  EXPECT_TRUE(std::any_of(held.begin(), held.end(), [&](const Message& m) { return m.id.str() == one_id; }));
  EXPECT_TRUE(std::any_of(held.begin(), held.end(), [&](const Message& m) { return m.id.str() == two_id; }));
  for (const Message& message : held) EXPECT_FALSE(message.unconfirmed) << message.text;
  EXPECT_EQ(send(bob(), "alice", "one", one_id).value("id", ""), one_id);
  EXPECT_EQ(copies(bob(), "alice"), (std::map<std::string, std::size_t>{{"one", 1}, {"two", 1}}));
  const Refusal unknown = bob().refused(
      "chat_send", {{"from", "bob"}, {"to", "alice"}, {"text", "one"}, {"again", std::string(32, '0')}});
  EXPECT_EQ(unknown, (Refusal{"invalid_input", std::string(chat::NOTHING_TO_SEND_AGAIN)}));
  collect(alice());
  EXPECT_EQ(copies(alice(), "bob"), (std::map<std::string, std::size_t>{{"one", 1}, {"two", 1}}));
}

// ---- the reason a refused send gives ----------------------------------------------------

class RefusedSendReasonTest : public ChatTest {};

TEST_F(RefusedSendReasonTest, TheHubsRefusalOfAMessageMeantToWaitThereIsTheReasonShown) {
  // Bob's device is away, and his mailbox holds as many of alice's
  // envelopes as one sender may leave.
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  bob().stop_endpoint();
  const std::vector<std::filesystem::path> filled =
      fill_mailbox("bob", "alice", vorn::hub::MAX_ENVELOPES_PER_SENDER);

  // The direct way failed first, but the hub's refusal decided.
  const Refusal refusal =
      alice().refused("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "room for one more?"}});
  EXPECT_EQ(refusal.kind, "chat_undelivered");
  EXPECT_EQ(refusal.message, fmt::format("Couldn't get that to bob: {}: {} envelopes from you already wait in bob's "
                                         "mailbox here, as many as one sender may leave; try again once they collect",
                                         hub(), vorn::hub::MAX_ENVELOPES_PER_SENDER));
  EXPECT_TRUE(messages(alice(), "bob").empty());

  // Once bob's mailbox has room, the message sent again waits there and
  // bob reads it, once.
  for (const auto& file : filled) std::filesystem::remove(file);
  const OrderedJson waiting =
      resolved(alice(), "chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "room for one more?"}});
  EXPECT_EQ(waiting.value("note", ""), fmt::format("waiting at {} until they collect it", hub()));
  collect(bob());
  EXPECT_EQ(copies(bob(), "alice"), (std::map<std::string, std::size_t>{{"room for one more?", 1}}));
}

}  // namespace
}  // namespace vorn::app
