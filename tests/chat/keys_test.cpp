// Endpoint keys, start-up and the transport's error texts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/chat/support.hpp"

namespace vorn::chat {
namespace {

using namespace testing;

TEST(ChatError, DisplaysItsFixedTexts) {
  // Blanks inside the backquotes stay as given, and sizes print as unsigned 64-bit numbers:
  // 18446744073709551615 is 2^64 - 1, which a signed or narrower count would change.
  const std::pair<ChatError, std::string> cases[] = {
      {ChatError{ChatError::Start{"no socket"}}, "cannot start peer-to-peer networking: no socket"},
      {ChatError{ChatError::BadEndpointId{" abc "}}, "` abc ` is not a valid endpoint id"},
      {ChatError{ChatError::Unreachable{"no answer"}}, "could not reach them: no answer"},
      {ChatError{ChatError::NotDelivered{"busy"}}, "the message could not be delivered: busy"},
      {ChatError{ChatError::TooLarge{262145}}, "the message is too large (262145 bytes)"},
      {ChatError{ChatError::TooLarge{18446744073709551615u}}, "the message is too large (18446744073709551615 bytes)"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

TEST(SecretKey, TheSameBytesGiveTheSameEndpoint) {
  const auto key = key_of(7);
  EXPECT_EQ(key.endpoint_id(), key_of(7).endpoint_id());
  EXPECT_EQ(key.clone().endpoint_id(), key.endpoint_id());
  EXPECT_NE(key.endpoint_id(), key_of(8).endpoint_id());
  // This form of std::equal takes its length from the first range alone, so seed_of(7) must give
  // at least as many bytes as key.seed() holds.
  EXPECT_TRUE(std::equal(key.seed().begin(), key.seed().end(), seed_of(7).begin()));
  EXPECT_NE(generate_secret_key().endpoint_id(), generate_secret_key().endpoint_id());

  auto [chat, inbox] = start_chat(7);
  EXPECT_EQ(chat.endpoint_id(), key.endpoint_id().to_string());
  // MatchesRegex has to match the whole string, so a 65th digit or an uppercase one fails here.
  EXPECT_THAT(chat.endpoint_id(), ::testing::MatchesRegex("[0-9a-f]{64}"));
  chat.close();
}

TEST(Chat, ABindThatFailsIsAStartError) {
  p2p::Options network;
  // A documentation address no interface here holds.
  network.bind = {p2p::SocketAddr::v4({192, 0, 2, 1}, 0)};
  const auto started = Chat::start(key_of(1), network);
  ASSERT_FALSE(started);
  EXPECT_TRUE(std::holds_alternative<ChatError::Start>(started.error().value));
  // Only the prefix is compared, since the rest comes from the failed bind and can differ between
  // systems.
  EXPECT_THAT(started.error().display(), ::testing::StartsWith("cannot start peer-to-peer networking: "));
}

TEST(Chat, AnEndpointBoundElsewhereServesTheSameWay) {
  auto bound = p2p::Endpoint::bind(seed_of(1), {std::string(ALPN)}, loopback());
  ASSERT_TRUE(bound);
  // The key has to come from the same seed the endpoint was bound with, here 1 for both. The next
  // check compares the two ids, as a different key would leave the chat naming one identity while
  // its endpoint proves another.
  auto [bob, bob_inbox] = Chat::with_endpoint(*bound, key_of(1));
  EXPECT_EQ(bob.secret_key().endpoint_id(), bob.endpoint().id());
  auto [alice, alice_inbox] = start_chat(2);
  Reader reader(std::move(bob_inbox));
  EXPECT_TRUE(alice.send(address_of(bob), envelope("alice")));
  ASSERT_EQ(reader.arrived().size(), 1u);
  alice.close();
  bob.close();
}

}  // namespace
}  // namespace vorn::chat
