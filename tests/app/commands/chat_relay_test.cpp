// Chat through a relay: the relay the user's hub announces and runs is the
// endpoint's home relay, its record names it, and a message whose direct
// path is blocked arrives through it. A relay named in someone else's
// record obeys the private-address rule.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/commands/chat.hpp"
#include "chat/p2p/endpoint.hpp"
#include "chat/p2p/relay.hpp"
#include "chat/records.hpp"
#include "tests/support/chat_fixture.hpp"
#include "tests/support/chat_test.hpp"
#include "tests/support/waiting.hpp"
#include "util/time.hpp"

namespace vorn::app {
namespace {

using util::json::OrderedJson;
using vorn::testing::ChatFixtureOptions;
using vorn::testing::ChatTest;
using vorn::testing::ChatUser;
using vorn::testing::free_loopback_port;
namespace p2p = vorn::chat::p2p;

ChatFixtureOptions relayed() {
  ChatFixtureOptions options;
  options.relay_url = fmt::format("vorn-relay://127.0.0.1:{}", free_loopback_port());
  // Direct paths are blocked: only relay paths carry datagrams.
  options.packet_hook = [](p2p::Direction, const p2p::SocketAddr& peer, util::ByteView) {
    return p2p::is_relay_path(peer) ? std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(0)}
                                    : std::vector<std::chrono::milliseconds>{};
  };
  return options;
}

class ChatRelayTest : public ChatTest {
 protected:
  ChatRelayTest() : ChatTest(relayed()) {}

  p2p::RelayUrl relay() { return *p2p::RelayUrl::parse(*fix_.hub().config().relay_url); }
};

TEST_F(ChatRelayTest, TheHubsRelayIsTheHomeRelayAndCarriesAMessage) {
  ASSERT_EQ(::getenv("VORN_RELAYS"), nullptr);
  EXPECT_EQ(commands::chat::own_relays(alice().state()), std::vector<p2p::RelayUrl>{relay()});
  for (ChatUser* user : {&alice(), &bob()}) {
    const auto chat = user->state().chat();
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->endpoint().home_relay(), relay()) << user->name();
    // Its record names the home relay, and the address read from the record
    // reaches the endpoint through it.
    const auto record = vorn::chat::describe(chat->endpoint(), chat->secret_key(), util::now_ms());
    EXPECT_EQ(record.relay_url, relay().to_string());
    const auto addr = vorn::chat::addr_from_record(record);
    ASSERT_TRUE(addr);
    EXPECT_EQ(addr->relay_urls(), std::vector<p2p::RelayUrl>{relay()});
  }

  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  const auto reply = alice().invoke("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "through the relay"}});
  ASSERT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.body;
  const auto received = bob().received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].endpoint_id, alice().endpoint_id());
  EXPECT_TRUE(fix_.hub().hub().mailboxes()->list("bob", util::now_ms()).empty());
}

TEST_F(ChatRelayTest, ABareIdThatNoOwnRelayKnowsIsUnreachable) {
  const auto chat = alice().state().chat();
  ASSERT_TRUE(chat);
  const p2p::EndpointId id = vorn::chat::generate_secret_key().endpoint_id();
  const auto sent = chat->send(p2p::EndpointAddr(id), core::chat::Envelope{"alice", "ARMOR", 1, std::nullopt});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(),
            vorn::chat::ChatError{vorn::chat::ChatError::Unreachable{"no known address for endpoint " + id.to_string()}});
}

TEST_F(ChatRelayTest, AnotherRecordsRelayOnLoopbackIsRefusedWithoutAllowPrivate) {
  // Bob is also at a relay of his own that alice has never used.
  const auto port = free_loopback_port();
  const auto other_url = *p2p::RelayUrl::parse(fmt::format("vorn-relay://127.0.0.1:{}", port));
  auto other = p2p::relay::Server::start(p2p::SocketAddr::v4({127, 0, 0, 1}, port), other_url);
  ASSERT_TRUE(other) << other.error();
  const auto bobs = bob().state().chat();
  ASSERT_TRUE(bobs);
  bobs->endpoint().set_relays({other_url});
  ASSERT_TRUE(bobs->endpoint().wait_home_relay(p2p::deadline_in(std::chrono::seconds(20))));
  ASSERT_EQ(bobs->endpoint().home_relay(), other_url);

  auto profiles = alice().state().profile_settings();
  profiles.allow_private = false;
  ASSERT_TRUE(alice().state().save_profile_settings(profiles));
  const auto chat = alice().state().chat();
  ASSERT_TRUE(chat);
  p2p::Endpoint endpoint = chat->endpoint();  // another handle of the same endpoint
  // Without own relays only the record's relay is tried.
  endpoint.set_relays({});
  p2p::EndpointAddr to(*p2p::EndpointId::parse(bob().endpoint_id()));
  to.add(other_url);
  const auto refused = endpoint.connect(to, "vorn/dm/1");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find(fmt::format("relay {}: 127.0.0.1:{} is a private address", other_url.to_string(), port)),
            std::string::npos)
      << refused.error().text;

  profiles.allow_private = true;
  ASSERT_TRUE(alice().state().save_profile_settings(profiles));
  auto reached = endpoint.connect(to, "vorn/dm/1");
  ASSERT_TRUE(reached) << reached.error().text;
  reached->close(0, "done");
}

}  // namespace
}  // namespace vorn::app
