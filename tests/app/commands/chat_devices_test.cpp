// One name on two devices, through real application states on one fake
// wallet and the real hub server on 127.0.0.1: alice's first device and a
// second one of hers, bob as the peer. Whatever runs, every message bob
// sends is readable on at least one of alice's devices, none is answered as
// delivered that is on none, and the publication from the second device
// says what the first one will read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/chat.hpp"
#include "app/state/state.hpp"
#include "tests/support/chat_fixture.hpp"
#include "tests/support/chat_test.hpp"

namespace vorn::app {
namespace {

namespace chat = commands::chat;
using core::chat::Message;
using util::json::OrderedJson;
using vorn::testing::ChatTest;
using vorn::testing::ChatUser;

class ChatDevicesTest : public ChatTest {
 protected:
  // A message of bob's as it was answered, and what it said.
  struct FromBob {
    std::string id;
    std::string text;
    bool waiting = false;  // answered as left at a hub
  };

  FromBob write_as_bob(std::string_view text) {
    const OrderedJson answer = sent(bob(), "alice", text);
    EXPECT_EQ(answer.value("text", std::string()), text) << answer.dump();
    return FromBob{answer.value("id", std::string()), std::string(text), answer.contains("note")};
  }

  // Whether the device holds the message from bob readable: its id, its
  // text, verified.
  static bool readable_on(ChatUser& device, const FromBob& message) {
    const auto held = messages(device, "bob");
    return std::any_of(held.begin(), held.end(), [&](const Message& m) {
      return !m.from_me && m.id == message.id && m.text == message.text && m.trust.is_verified();
    });
  }

  // No device keeps an entry for a message it could not open.
  void expect_nothing_unopened(ChatUser& device) {
    for (const Message& m : messages(device, "bob")) {
      EXPECT_NE(m.text, chat::UNOPENED_TEXT) << (m.note ? *m.note : std::string());
    }
  }
};

TEST_F(ChatDevicesTest, EveryMessageToANameOnTwoDevicesIsReadableOnOne) {
  ChatUser& first = alice();
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  ASSERT_TRUE(fix_.publish_endpoint(first));
  std::vector<FromBob> from_bob;
  from_bob.push_back(write_as_bob("before the second device"));
  sent(first, "bob", "hello from the first device");

  // The second device publishes: the answer says what the first one keeps
  // reading, and the profile lists both, the second first.
  ChatUser& second = fix_.add_device(first);
  const OrderedJson job = resolved(second, "chat_publish_endpoint", {{"name", "alice"}});
  ASSERT_TRUE(job.contains("other_devices")) << job.dump();
  EXPECT_EQ(job["other_devices"], OrderedJson::array({first.endpoint_id()}));
  EXPECT_EQ(job["devices_note"].get<std::string>(), chat::other_devices_note("alice", 1));
  fix_.mine();

  // Both run: bob's session is with the first device, which gets it
  // straight (the second is not tried).
  std::size_t at_second = second.received().size();
  from_bob.push_back(write_as_bob("both run"));
  EXPECT_TRUE(readable_on(first, from_bob.back()));
  EXPECT_EQ(second.received().size(), at_second);

  // Only the second runs: it holds no key for the session with the first,
  // and says so; bob seals the message anew against its prekey (the one
  // published) and it reads it at once.
  first.stop_endpoint();
  from_bob.push_back(write_as_bob("only the second runs"));
  EXPECT_FALSE(from_bob.back().waiting);
  EXPECT_TRUE(readable_on(second, from_bob.back()));
  first.start_endpoint();

  // Only the first runs: bob's earlier session with it seals it again.
  second.stop_endpoint();
  from_bob.push_back(write_as_bob("only the first runs"));
  EXPECT_TRUE(readable_on(first, from_bob.back()));

  // Neither runs: the mailbox keeps it until the device that can open it
  // collects, whichever collects first.
  first.stop_endpoint();
  from_bob.push_back(write_as_bob("neither runs"));
  EXPECT_TRUE(from_bob.back().waiting);
  second.start_endpoint();
  (void)chat::collect_mail(second.state());
  first.start_endpoint();
  (void)chat::collect_mail(first.state());
  EXPECT_TRUE(readable_on(first, from_bob.back()));

  // Each device writes and bob answers: the answer goes straight to the
  // device that wrote, and the other one never sees it.
  std::size_t at_first = first.received().size();
  sent(second, "bob", "hello from the second device");
  from_bob.push_back(write_as_bob("answer to the second"));
  EXPECT_TRUE(readable_on(second, from_bob.back()));
  EXPECT_EQ(first.received().size(), at_first);
  at_second = second.received().size();
  sent(first, "bob", "the first again");
  from_bob.push_back(write_as_bob("answer to the first"));
  EXPECT_TRUE(readable_on(first, from_bob.back()));
  EXPECT_EQ(second.received().size(), at_second);
  at_first = first.received().size();
  sent(second, "bob", "the second again");
  from_bob.push_back(write_as_bob("answer to the second again"));
  EXPECT_TRUE(readable_on(second, from_bob.back()));
  EXPECT_EQ(first.received().size(), at_first);

  // Whatever is still waiting is collected; then every message is readable
  // on a device, and no device shows one it could not open.
  (void)chat::collect_mail(first.state());
  (void)chat::collect_mail(second.state());
  for (const FromBob& message : from_bob) {
    EXPECT_TRUE(readable_on(first, message) || readable_on(second, message)) << message.text;
  }
  expect_nothing_unopened(first);
  expect_nothing_unopened(second);
  // Bob reads all that alice wrote from either device, verified.
  const auto at_bob = messages(bob(), "alice");
  const auto from_alice = std::count_if(at_bob.begin(), at_bob.end(),
                                        [](const Message& m) { return !m.from_me && m.trust.is_verified(); });
  EXPECT_EQ(from_alice, 4);
}

// Published for this device alone, the profile lists no other device and
// the answer has nothing to say about others; a message sealed for the
// device no longer listed is then asked of its sender again, and read, and
// taken from the hub.
TEST_F(ChatDevicesTest, OnlyThisDeviceListsItAloneAndGetsWhatWasLeftForTheOther) {
  ChatUser& first = alice();
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  ASSERT_TRUE(fix_.publish_endpoint(first));
  write_as_bob("to the first");
  ChatUser& second = fix_.add_device(first);
  ASSERT_TRUE(fix_.publish_endpoint(second));

  first.stop_endpoint();
  second.stop_endpoint();
  const FromBob waiting = write_as_bob("for the first, while it is away");
  EXPECT_TRUE(waiting.waiting);
  second.start_endpoint();
  (void)chat::collect_mail(second.state());
  EXPECT_TRUE(messages(second, "bob").empty());

  const OrderedJson job = resolved(second, "chat_publish_endpoint", {{"name", "alice"}, {"onlyThisDevice", true}});
  EXPECT_FALSE(job.contains("other_devices")) << job.dump();
  EXPECT_FALSE(job.contains("devices_note")) << job.dump();
  fix_.mine();
  EXPECT_EQ(resolved(second, "chat_endpoint_published", {{"name", "alice"}}), OrderedJson(true));

  // Taken from the hub; bob is asked for it, sends it again, and it is
  // read under bob with the id he holds, once.
  (void)chat::collect_mail(second.state());
  EXPECT_TRUE(readable_on(second, waiting));
  EXPECT_TRUE(messages(second, "hub:" + hub()).empty());
  (void)chat::collect_mail(second.state());
  EXPECT_EQ(messages(second, "bob").size(), 1u);
  expect_nothing_unopened(second);
}

// Alice reads on two devices; bob's conversation is with the second, which
// is then lost for good (it never runs again). While the first answers,
// bob's messages are sealed anew for it and read there at once; what was
// left at the hub for the lost one is asked for again once the first lists
// itself alone. Every message is then readable once, on one device.
TEST_F(ChatDevicesTest, WhenTheDeviceAConversationIsWithLeavesTheOtherReadsIt) {
  ChatUser& first = alice();
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  ASSERT_TRUE(fix_.publish_endpoint(first));
  ChatUser& second = fix_.add_device(first);
  ASSERT_TRUE(fix_.publish_endpoint(second));
  std::vector<FromBob> at_second;
  at_second.push_back(write_as_bob("to the device that published last"));
  EXPECT_TRUE(readable_on(second, at_second.back()));
  sent(second, "bob", "from the second device");
  ASSERT_TRUE(fix_.publish_endpoint(first));  // listed first again, with its prekey

  // Both away a moment: the mail waits at the hub for the second.
  first.stop_endpoint();
  second.stop_endpoint();
  const FromBob left = write_as_bob("while both are away");
  EXPECT_TRUE(left.waiting);

  // The second is gone; while it is listed, the first leaves its mail.
  first.start_endpoint();
  (void)chat::collect_mail(first.state());
  EXPECT_FALSE(readable_on(first, left));
  std::vector<FromBob> at_first;
  for (int k = 0; k < 4; ++k) {
    at_first.push_back(write_as_bob("after the second left, " + std::to_string(k)));
    EXPECT_FALSE(at_first.back().waiting) << at_first.back().text;
    EXPECT_TRUE(readable_on(first, at_first.back())) << at_first.back().text;
  }

  // Listed alone, the first asks bob for what was left for the second.
  ASSERT_TRUE(fix_.publish_endpoint(first, /*only_this_device=*/true));
  (void)chat::collect_mail(first.state());
  (void)chat::collect_mail(first.state());
  at_first.push_back(left);
  const auto held = messages(first, "bob");
  for (const FromBob& message : at_first) {
    EXPECT_EQ(std::count_if(held.begin(), held.end(), [&](const Message& m) { return m.id == message.id; }), 1)
        << message.text;
    EXPECT_TRUE(readable_on(first, message)) << message.text;
  }
  for (const FromBob& message : at_second) EXPECT_TRUE(readable_on(second, message)) << message.text;
  expect_nothing_unopened(first);
  EXPECT_TRUE(messages(first, "hub:" + hub()).empty());
}

}  // namespace
}  // namespace vorn::app
