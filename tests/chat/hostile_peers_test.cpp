// The receiving endpoint against peers from several addresses that hold
// places without ever handing over an envelope: handshakes left half open,
// connections that open no stream. An honest sender from another address is
// served all the while. Every hostile loop is bounded in count and in time.

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/chat/support.hpp"

namespace vorn::chat {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using std::chrono::milliseconds;

p2p::Options bound_to(std::array<std::uint8_t, 4> ip, p2p::Limits limits = p2p::testing::short_limits()) {
  auto options = p2p::testing::loopback(limits);
  options.bind = {p2p::SocketAddr::v4(ip, 0)};
  return options;
}

// Sends `count` envelopes one after another; how many were answered "ok".
int honest_sends(const Chat& sender, const p2p::EndpointAddr& to, int count, std::string* last_failure) {
  int delivered = 0;
  for (int i = 0; i < count; ++i) {
    const auto sent = sender.send(to, envelope("honest", "-----BEGIN-----", static_cast<std::uint64_t>(i + 1)));
    if (sent) {
      ++delivered;
    } else {
      *last_failure = sent.error().display();
    }
  }
  return delivered;
}

TEST(HostilePeers, HandshakesLeftHalfOpenFromTwoAddressesLeaveAnHonestSenderServed) {
  p2p::Limits limits = p2p::testing::short_limits();
  limits.max_handshakes = 8;
  limits.handshakes_before_retry = 4;
  auto receiver = start_chat(1, {}, bound_to({127, 0, 0, 1}, limits));
  Reader reader(std::move(receiver.inbox));
  const auto to = address_of(receiver.chat);

  // 2 addresses x 8 peers that send their Initial and drop every answer,
  // dialling again as each attempt times out, for a few seconds.
  const auto attack_until = p2p::Clock::now() + std::chrono::seconds(4);
  std::vector<std::thread> attackers;
  std::atomic<int> attempts{0};
  for (std::uint8_t host = 2; host <= 3; ++host) {
    for (std::uint8_t n = 0; n < 8; ++n) {
      auto options = bound_to({127, 0, 0, host});
      options.packet_hook = [](p2p::Direction direction, const p2p::SocketAddr&, util::ByteView) {
        return direction == p2p::Direction::in ? std::vector<milliseconds>{} : std::vector<milliseconds>{milliseconds(0)};
      };
      auto peer = std::make_shared<p2p::Endpoint>(
          p2p::testing::bind_endpoint(static_cast<std::uint8_t>(100 + host * 10 + n), options, {std::string(ALPN)}));
      attackers.emplace_back([peer, to, attack_until, &attempts] {
        for (int round = 0; round < 20 && p2p::Clock::now() < attack_until; ++round) {
          ++attempts;
          EXPECT_FALSE(peer->connect(to, ALPN));
        }
        peer->close();
      });
    }
  }

  // Once the attack holds what it can, an honest sender from a third
  // address delivers, again and again, while the attack goes on.
  ASSERT_TRUE(eventually([&] { return receiver.chat.endpoint().counts().handshakes >= limits.handshakes_before_retry; }));
  auto sender = start_chat(2, {}, bound_to({127, 0, 0, 4}));
  std::size_t most = 0;
  int delivered = 0;
  std::string failure;
  for (int round = 0; round < 4; ++round) {
    delivered += honest_sends(sender.chat, to, 2, &failure);
    most = std::max(most, receiver.chat.endpoint().counts().handshakes);
    std::this_thread::sleep_for(milliseconds(300));
  }
  EXPECT_EQ(delivered, 8) << failure;
  // What never hears an answer holds no more than the places open to it
  // before the address check, with one honest handshake beside them.
  EXPECT_LE(most, limits.handshakes_before_retry + 1);
  for (auto& t : attackers) t.join();
  EXPECT_GT(attempts.load(), 16);
  // Their places are given up soon after their diallers gave up.
  EXPECT_TRUE(eventually([&] { return receiver.chat.endpoint().counts().handshakes == 0; }));
  EXPECT_EQ(reader.arrived().size(), 8U);
}

TEST(HostilePeers, AHandshakeThatNeverAnswersIsGivenUpWellBeforeItsDiallersLimit) {
  p2p::Limits limits = p2p::testing::short_limits();
  limits.handshake = std::chrono::seconds(10);
  limits.per_direct_address = milliseconds(1000);
  auto receiver = start_chat(1, {}, bound_to({127, 0, 0, 1}, limits));
  auto options = bound_to({127, 0, 0, 2});
  // It dials with the ordinary ten seconds, and hears nothing.
  options.limits.handshake = std::chrono::seconds(10);
  options.limits.per_direct_address = std::chrono::seconds(10);
  options.packet_hook = [](p2p::Direction direction, const p2p::SocketAddr&, util::ByteView) {
    return direction == p2p::Direction::in ? std::vector<milliseconds>{} : std::vector<milliseconds>{milliseconds(0)};
  };
  auto peer = std::make_shared<p2p::Endpoint>(p2p::testing::bind_endpoint(50, options, {std::string(ALPN)}));
  const auto to = address_of(receiver.chat);
  auto dial = std::async(std::launch::async, [peer, to] { return peer->connect(to, ALPN); });
  ASSERT_TRUE(eventually([&] { return receiver.chat.endpoint().counts().handshakes == 1; }));
  const auto held_from = p2p::Clock::now();
  ASSERT_TRUE(eventually([&] { return receiver.chat.endpoint().counts().handshakes == 0; }));
  EXPECT_LT(p2p::Clock::now() - held_from, std::chrono::seconds(6));
  peer->close();
  EXPECT_FALSE(dial.get());
}

TEST(HostilePeers, ConnectionsThatOpenNoStreamAreClosedAndLeaveRoomForAnHonestSender) {
  p2p::Limits limits = p2p::testing::short_limits();
  limits.max_connections = 8;
  limits.max_connections_per_source = 4;
  limits.stream_wait = milliseconds(3000);
  auto receiver = start_chat(1, {}, bound_to({127, 0, 0, 1}, limits));
  Reader reader(std::move(receiver.inbox));
  const auto to = address_of(receiver.chat);
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (std::uint8_t host = 2; host <= 3; ++host) {
    for (std::uint8_t n = 0; n < 4; ++n) {
      peers.push_back(std::make_unique<RawPeer>(static_cast<std::uint8_t>(100 + host * 10 + n), bound_to({127, 0, 0, host})));
    }
  }
  auto sender = start_chat(2, {}, bound_to({127, 0, 0, 4}));

  // Two rounds: the peers take every place and open no stream; their
  // keep-alives would hold them for ever, but the first stream has a
  // deadline; the honest sender then delivers.
  for (int round = 0; round < 2; ++round) {
    // The last round's honest connection, closing, still counts a moment.
    ASSERT_TRUE(eventually([&] { return receiver.chat.endpoint().counts().connections == 0; })) << round;
    std::vector<p2p::Connection> held;
    for (auto& peer : peers) held.push_back(peer->dial(receiver.chat));
    ASSERT_TRUE(eventually([&] { return receiver.chat.endpoint().counts().connections == 8; })) << round;
    const auto refused = sender.chat.send(to, envelope("honest"));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().display(), HasSubstr("too many connections"));
    for (auto& conn : held) {
      ASSERT_TRUE(conn.wait_closed(soon())) << round;
      const auto info = conn.close_info();
      ASSERT_TRUE(info);
      EXPECT_TRUE(info->by_peer);
      EXPECT_EQ(info->reason, "no stream came in time");
    }
    // Once the receiver has let go of them.
    ASSERT_TRUE(eventually([&] { return receiver.chat.endpoint().counts().connections == 0; })) << round;
    const auto sent = sender.chat.send(to, envelope("honest", "-----BEGIN-----", static_cast<std::uint64_t>(round + 1)));
    EXPECT_TRUE(sent) << sent.error().display();
  }
  EXPECT_TRUE(eventually([&] { return reader.arrived().size() == 2; }));
}

// An honest dialler's streams come at once: two envelopes on one
// connection, the second a little after the first reply, are both taken.
TEST(HostilePeers, StreamsThatComeInTimeKeepTheConnection) {
  p2p::Limits limits = p2p::testing::short_limits();
  limits.stream_wait = milliseconds(1000);
  auto receiver = start_chat(1, {}, bound_to({127, 0, 0, 1}, limits));
  Reader reader(std::move(receiver.inbox));
  RawPeer peer(2, bound_to({127, 0, 0, 2}));
  auto conn = peer.dial(receiver.chat);
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(milliseconds(300));
    auto stream = RawPeer::write(conn, frame_of(envelope("bob", "-----BEGIN-----", static_cast<std::uint64_t>(i + 1))));
    EXPECT_EQ(RawPeer::reply(stream), "ok") << i;
  }
  // And then none: the connection is closed.
  ASSERT_TRUE(conn.wait_closed(soon()));
  EXPECT_EQ(conn.close_info()->reason, "no stream came in time");
  EXPECT_EQ(reader.arrived().size(), 2U);
}

}  // namespace
}  // namespace vorn::chat
