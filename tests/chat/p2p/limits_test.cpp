#include <atomic>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/chat/p2p/support.hpp"

namespace vorn::chat::p2p {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// A UDP socket on loopback that takes datagrams and never answers.
struct Silent {
  Silent() : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "no silent socket";
    }
    port = ntohs(sa.sin_port);
  }
  Silent(const Silent&) = delete;
  Silent& operator=(const Silent&) = delete;
  ~Silent() { ::close(fd); }
  int fd;
  std::uint16_t port = 0;
};

TEST(Limits, AHandshakeIntoASocketThatNeverAnswersFails) {
  const Silent silent;
  ASSERT_NE(silent.port, 0);

  auto client = bind_endpoint(2, loopback(short_limits()));
  EndpointAddr target(bind_endpoint(1).id());
  target.add(SocketAddr::v4({127, 0, 0, 1}, silent.port));
  const auto conn = client.connect(target, ALPN);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, ErrorKind::timed_out);
  EXPECT_THAT(conn.error().text, HasSubstr(fmt::format("127.0.0.1:{}: no answer", silent.port)));
  EXPECT_TRUE(drains(client));
}

TEST(Limits, ClosingTheEndpointEndsADialThatWaitsForAnAnswer) {
  const Silent silent;
  ASSERT_NE(silent.port, 0);

  // Shared with the threads: a dial that never ends must not leave them
  // with an endpoint gone.
  auto client = std::make_shared<Endpoint>(bind_endpoint(2, loopback()));
  EndpointAddr target(bind_endpoint(1).id());
  target.add(SocketAddr::v4({127, 0, 0, 1}, silent.port));
  auto dialled = std::make_shared<std::promise<tl::expected<Connection, Error>>>();
  auto dial = dialled->get_future();
  // Each thread lets go of the endpoint before it tells: once both told,
  // the endpoint is this test's alone again.
  std::thread([ep = client, target, dialled]() mutable {
    auto conn = ep->connect(target, ALPN);
    ep.reset();
    dialled->set_value(std::move(conn));
  }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the handshake waits for an answer
  auto closed = std::make_shared<std::promise<void>>();
  auto close = closed->get_future();
  std::thread([ep = client, closed]() mutable {
    ep->close();
    ep.reset();
    closed->set_value();
  }).detach();

  const auto until = soon();
  const bool ended = close.wait_until(until) == std::future_status::ready &&
                     dial.wait_until(until) == std::future_status::ready;
  if (!ended) {
    // The dial and the close wait for each other: nothing here can end them.
    ADD_FAILURE() << "closing the endpoint did not end the dial under way";
    std::abort();
  }
  const auto conn = dial.get();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, ErrorKind::endpoint_closed) << conn.error().text;
}

TEST(Limits, EachDirectAddressIsTriedInTurn) {
  auto server = bind_endpoint(1, loopback(short_limits()));
  auto client = bind_endpoint(2, loopback(short_limits()));
  auto accepted = std::async(std::launch::async, [&server] { return server.accept(soon())->handshake(soon()); });
  // An address nobody answers on orders first and is tried first.
  auto target = server.addressing();
  const auto port = server.bound_addresses().front().port();
  target.add(SocketAddr::v4({127, 0, 0, 0}, port));
  ASSERT_EQ(std::get<SocketAddr>(target.addrs().front()), SocketAddr::v4({127, 0, 0, 0}, port));
  const auto conn = client.connect(target, ALPN);
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_EQ(conn->remote_address(), server.bound_addresses().front());
  EXPECT_TRUE(accepted.get());
}

TEST(Limits, ASilentPeerIdlesOut) {
  auto silent = std::make_shared<std::atomic<bool>>(false);
  auto options = loopback(short_limits());
  options.packet_hook = [silent](Direction, const SocketAddr&, util::ByteView) {
    return silent->load() ? std::vector<std::chrono::milliseconds>{}
                          : std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(0)};
  };
  auto server = bind_endpoint(1, options);
  auto client = bind_endpoint(2, loopback(short_limits()));
  auto accepted = std::async(std::launch::async, [&server] { return server.accept(soon())->handshake(soon()); });
  auto conn = client.connect(server.addressing(), ALPN);
  ASSERT_TRUE(conn) << conn.error().text;
  auto there = accepted.get();
  ASSERT_TRUE(there);
  // From now on the server neither hears nor answers anything.
  silent->store(true);
  const auto stream = conn->accept_bi(soon());
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind, ErrorKind::timed_out);
  EXPECT_EQ(stream.error().text, "the connection timed out");
  ASSERT_TRUE(there->wait_closed(soon()));
  EXPECT_EQ(there->close_info()->text, "the connection timed out");
  EXPECT_TRUE(drains(client));
  EXPECT_TRUE(drains(server));
}

TEST(Limits, KeepAlivesHoldAnIdleConnectionOpen) {
  auto server = bind_endpoint(1, loopback(short_limits()));
  auto client = bind_endpoint(2, loopback(short_limits()));
  auto accepted = std::async(std::launch::async, [&server] { return server.accept(soon())->handshake(soon()); });
  auto conn = client.connect(server.addressing(), ALPN);
  ASSERT_TRUE(conn) << conn.error().text;
  auto there = accepted.get();
  ASSERT_TRUE(there);
  // Twice the idle limit with no data: the dialler's keep-alives hold it.
  EXPECT_FALSE(conn->wait_closed(deadline_in(2 * short_limits().idle)));
  auto stream = conn->open_bi(soon());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->write_all(util::Bytes{1, 2, 3}, soon()));
  ASSERT_TRUE(stream->finish());
  auto in = there->accept_bi(soon());
  ASSERT_TRUE(in) << in.error().text;
  EXPECT_EQ(*in->read_to_end(10, soon()), (util::Bytes{1, 2, 3}));
}

TEST(Limits, TheSeventeenthConnectionFromOneAddressIsRefusedAndCountsReturnToZero) {
  // The sixteen are held for the whole test: on a loaded machine a short
  // idle time would let some of them lapse before the seventeenth is tried.
  Limits limits = short_limits();
  limits.idle = std::chrono::seconds(30);
  auto server = bind_endpoint(1, loopback(limits));
  auto client = bind_endpoint(2, loopback(limits));
  std::vector<Connection> held;
  for (int i = 0; i < 16; ++i) {
    auto conn = client.connect(server.addressing(), ALPN);
    ASSERT_TRUE(conn) << i << ": " << conn.error().text;
    held.push_back(*conn);
  }
  EXPECT_EQ(server.counts().connections, 16u);
  EXPECT_EQ(client.counts().connections, 16u);
  const auto refused = client.connect(server.addressing(), ALPN);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::refused);
  EXPECT_THAT(refused.error().text, HasSubstr("the peer refused the connection: too many connections from this address"));

  // Another address of the same host is another source.
  Options other = loopback(limits);
  other.bind = {SocketAddr::v4({127, 0, 0, 2}, 0)};
  auto second = bind_endpoint(3, other);
  EXPECT_TRUE(second.connect(server.addressing(), ALPN));

  held.clear();
  EXPECT_TRUE(drains(client)) << client.counts().connections << " " << client.counts().handshakes;
  EXPECT_TRUE(drains(second));
  // The accepting side never took them: dropping the endpoint's queue is
  // not needed, the dialler's closes end them.
  EXPECT_TRUE(drains(server));
}

TEST(Limits, PastTheConnectionCapADialIsRefusedNotQueued) {
  auto limits = short_limits();
  limits.max_connections = 2;
  auto server = bind_endpoint(1, loopback(short_limits()));
  auto client = bind_endpoint(2, loopback(limits));
  std::vector<Connection> held;
  for (int i = 0; i < 2; ++i) {
    auto conn = client.connect(server.addressing(), ALPN);
    ASSERT_TRUE(conn) << conn.error().text;
    held.push_back(*conn);
  }
  const auto refused = client.connect(server.addressing(), ALPN);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "too many connections");
}

TEST(Limits, PastTheHandshakeCapAnAttemptIsRefused) {
  // The accepting side's answers to the first two diallers are lost, so
  // their handshakes stay open.
  auto limits = short_limits();
  limits.max_handshakes = 2;
  auto options = loopback(limits);
  auto mute = std::make_shared<std::array<std::atomic<std::uint16_t>, 2>>();
  options.packet_hook = [mute](Direction direction, const SocketAddr& peer, util::ByteView) {
    const bool muted = direction == Direction::out && (peer.port() == (*mute)[0] || peer.port() == (*mute)[1]);
    return muted ? std::vector<std::chrono::milliseconds>{}
                 : std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(0)};
  };
  auto server = bind_endpoint(1, options);
  std::vector<Endpoint> clients;
  for (std::uint8_t i = 0; i < 2; ++i) {
    clients.push_back(bind_endpoint(10 + i, loopback(short_limits())));
    (*mute)[i] = clients.back().bound_addresses().front().port();
  }
  std::vector<std::future<tl::expected<Connection, Error>>> dials;
  for (auto& c : clients) {
    dials.push_back(std::async(std::launch::async, [&c, &server] { return c.connect(server.addressing(), ALPN); }));
  }
  // Wait, bounded, until both attempts are in their handshakes.
  for (int i = 0; i < 400 && server.counts().handshakes < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(server.counts().handshakes, 2u);
  auto third = bind_endpoint(20, loopback(short_limits()));
  const auto refused = third.connect(server.addressing(), ALPN);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::refused);
  EXPECT_THAT(refused.error().text, HasSubstr("the peer refused the connection: too many handshakes at once"));
  for (auto& d : dials) EXPECT_FALSE(d.get());
  EXPECT_TRUE(drains(server));
}

TEST(Limits, PastTheHandshakesBeforeRetryAnAttemptFirstProvesItsAddress) {
  // From the first handshake on, every direct attempt is answered with a
  // Retry; the dialler comes back with its token and is served.
  auto limits = short_limits();
  limits.handshakes_before_retry = 0;
  auto options = loopback(limits);
  auto retries = std::make_shared<std::atomic<int>>(0);
  options.packet_hook = [retries](Direction direction, const SocketAddr&, util::ByteView datagram) {
    // A long header whose type bits say Retry.
    if (direction == Direction::out && !datagram.empty() && (datagram[0] & 0xf0) == 0xf0) ++*retries;
    return std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(0)};
  };
  auto server = bind_endpoint(1, options);
  auto client = bind_endpoint(2, loopback(short_limits()));
  for (int i = 0; i < 3; ++i) {
    auto accepted = std::async(std::launch::async, [&server] { return server.accept(soon())->handshake(soon()); });
    auto conn = client.connect(server.addressing(), ALPN);
    ASSERT_TRUE(conn) << conn.error().text;
    auto there = accepted.get();
    ASSERT_TRUE(there) << there.error().text;
    EXPECT_EQ(there->remote_id(), client.id());
    auto stream = conn->open_bi(soon());
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->write_all(util::Bytes{1, 2, 3}, soon()));
    ASSERT_TRUE(stream->finish());
    auto in = there->accept_bi(soon());
    ASSERT_TRUE(in) << in.error().text;
    EXPECT_EQ(*in->read_to_end(10, soon()), (util::Bytes{1, 2, 3}));
  }
  EXPECT_EQ(retries->load(), 3);
}

TEST(Limits, AnIncomingHandshakeIsGivenUpOnceItsDiallerHasGivenUp) {
  // The dialler hears nothing and would wait ten seconds; the accepting
  // side gives the place up a second after a dialler's per-address limit.
  auto limits = short_limits();
  limits.handshake = std::chrono::seconds(10);
  limits.per_direct_address = std::chrono::milliseconds(500);
  auto server = bind_endpoint(1, loopback(limits));
  auto deaf_limits = short_limits();
  deaf_limits.handshake = std::chrono::seconds(10);
  deaf_limits.per_direct_address = std::chrono::seconds(10);
  auto deaf_options = loopback(deaf_limits);
  deaf_options.packet_hook = [](Direction direction, const SocketAddr&, util::ByteView) {
    return direction == Direction::in ? std::vector<std::chrono::milliseconds>{}
                                      : std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(0)};
  };
  auto deaf = std::make_shared<Endpoint>(bind_endpoint(2, deaf_options));
  auto dial = std::async(std::launch::async, [deaf, to = server.addressing()] { return deaf->connect(to, ALPN); });
  for (int i = 0; i < 400 && server.counts().handshakes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(server.counts().handshakes, 1u);
  const auto from = Clock::now();
  EXPECT_TRUE(drains(server));
  EXPECT_LT(Clock::now() - from, std::chrono::seconds(5));
  deaf->close();
  EXPECT_FALSE(dial.get());
}

TEST(Limits, WhenTheHandshakesAreFullAProvenNewcomerTakesThePlaceOfTheGreediestSource) {
  // Two diallers on 127.0.0.1 prove their address and then hear nothing
  // more, so their handshakes stay open and fill the places; a dialler
  // from 127.0.0.2 that proves its own takes the older one's place.
  auto limits = short_limits();
  limits.max_handshakes = 2;
  limits.handshakes_before_retry = 0;
  auto options = loopback(limits);
  auto mute = std::make_shared<std::array<std::atomic<std::uint16_t>, 2>>();
  options.packet_hook = [mute](Direction direction, const SocketAddr& peer, util::ByteView datagram) {
    const bool retry = !datagram.empty() && (datagram[0] & 0xf0) == 0xf0;
    const bool muted = direction == Direction::out && !retry && peer.is_v6() == false &&
                       peer.ip_bytes()[3] == 1 && (peer.port() == (*mute)[0] || peer.port() == (*mute)[1]);
    return muted ? std::vector<std::chrono::milliseconds>{}
                 : std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(0)};
  };
  auto server = bind_endpoint(1, options);
  std::vector<Endpoint> clients;
  for (std::uint8_t i = 0; i < 2; ++i) {
    clients.push_back(bind_endpoint(10 + i, loopback(short_limits())));
    (*mute)[i] = clients.back().bound_addresses().front().port();
  }
  std::vector<std::future<tl::expected<Connection, Error>>> dials;
  for (auto& c : clients) {
    dials.push_back(std::async(std::launch::async, [&c, &server] { return c.connect(server.addressing(), ALPN); }));
    for (int i = 0; i < 400 && server.counts().handshakes < dials.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ASSERT_EQ(server.counts().handshakes, 2u);
  Options other = loopback(short_limits());
  other.bind = {SocketAddr::v4({127, 0, 0, 2}, 0)};
  auto newcomer = bind_endpoint(20, other);
  auto accepted = std::async(std::launch::async, [&server] {
    // The two that gave their places up come first.
    while (true) {
      auto attempt = server.accept(soon());
      if (!attempt) return tl::expected<Connection, Error>(tl::unexpected(attempt.error()));
      auto conn = attempt->handshake(soon());
      if (conn) return conn;
    }
  });
  const auto conn = newcomer.connect(server.addressing(), ALPN);
  ASSERT_TRUE(conn) << conn.error().text;
  const auto there = accepted.get();
  ASSERT_TRUE(there) << there.error().text;
  EXPECT_EQ(there->remote_id(), newcomer.id());
  for (auto& d : dials) EXPECT_FALSE(d.get());
}

}  // namespace
}  // namespace vorn::chat::p2p
