/*
 * Runs two real endpoints against each other over loopback: one accepts on a background thread
 * while the test dials from its own. The first test sends bodies of growing size through new
 * streams of one connection, then follows the close to the accepting side. The second sends
 * malformed datagrams from a plain UDP socket before a normal dial.
 */
#include <future>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/chat/p2p/support.hpp"

namespace vorn::chat::p2p {
namespace {

using namespace testing;

// Accepts one connection and answers every stream with its bytes reversed,
// until the peer closes.
std::future<tl::expected<Connection, Error>> serve_one(Endpoint& server) {
  // The thread holds the server by reference, so the endpoint must outlive the future. A future
  // from std::async waits in its destructor, so declaring it after the server is enough even when
  // an assertion leaves the test early.
  return std::async(std::launch::async, [&server]() -> tl::expected<Connection, Error> {
    auto incoming = server.accept(soon());
    if (!incoming) return tl::unexpected(incoming.error());
    auto conn = incoming->handshake(soon());
    if (!conn) return tl::unexpected(conn.error());
    while (true) {
      auto stream = conn->accept_bi(soon());
      // This is the normal way out: the peer's close makes the wait fail, and the connection is
      // still returned so the caller can look at how it ended.
      if (!stream) break;
      auto body = stream->read_to_end(1 << 20, soon());
      if (!body) break;
      std::reverse(body->begin(), body->end());
      if (!stream->write_all(*body, soon()) || !stream->finish()) break;
    }
    return *conn;
  });
}

TEST(Endpoint, TwoEndpointsExchangeFramesBothWaysWithBothIdsProven) {
  auto server = bind_endpoint(1);
  auto client = bind_endpoint(2);
  auto served = serve_one(server);

  auto conn = client.connect(server.addressing(), ALPN);
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_EQ(conn->remote_id(), server.id());
  EXPECT_EQ(conn->alpn(), ALPN);
  for (std::size_t size : {std::size_t{1}, std::size_t{1000}, std::size_t{256 * 1024}}) {
    auto stream = conn->open_bi(soon());
    ASSERT_TRUE(stream) << stream.error().text;
    // The cast keeps the low byte, so the three sizes start their patterns from 1, 232 (1000 - 3 *
    // 256) and 0.
    const auto sent = pattern(size, static_cast<std::uint8_t>(size));
    ASSERT_TRUE(stream->write_all(sent, soon()));
    // The server reads to the end of the stream before it answers; without the finish both sides
    // would wait until their deadlines.
    ASSERT_TRUE(stream->finish());
    auto back = stream->read_to_end(1 << 20, soon());
    ASSERT_TRUE(back) << back.error().text;
    // The first byte of the reply is the last one sent, so a right answer shows that the whole
    // body arrived in order.
    EXPECT_EQ(*back, util::Bytes(sent.rbegin(), sent.rend()));
  }
  conn->close(0, "done");
  auto accepted = served.get();
  ASSERT_TRUE(accepted) << accepted.error().text;
  EXPECT_EQ(accepted->remote_id(), client.id());
  ASSERT_TRUE(accepted->wait_closed(soon()));
  const auto info = accepted->close_info();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->by_peer);
  EXPECT_TRUE(info->application);
  EXPECT_EQ(info->code, 0u);
  EXPECT_EQ(info->reason, "done");
  EXPECT_TRUE(drains(server));
  EXPECT_TRUE(drains(client));
}

// Anyone can send an endpoint any datagram: an empty one, a byte, the start
// of a long header cut short. Each is dropped, and the endpoint still takes
// a good connection after them.
TEST(Endpoint, EmptyAndStrayDatagramsAreDropped) {
  auto server = bind_endpoint(1);
  auto client = bind_endpoint(2);
  const auto targets = server.addressing().direct_addrs();
  ASSERT_FALSE(targets.empty());
  for (const auto& target : targets) {
    sockaddr_storage to{};
    const socklen_t len = target.to_sockaddr(to);
    const int fd = ::socket(to.ss_family, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    for (const util::Bytes& junk : {util::Bytes{}, util::Bytes{0x00}, util::Bytes{0xc0}, util::Bytes{0xc0, 0, 0, 0, 1}}) {
      // An empty datagram is valid in UDP, and sendto then returns 0, which equals the size of the
      // junk.
      EXPECT_EQ(::sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), len),
                static_cast<ssize_t>(junk.size()));
    }
    ::close(fd);
  }
  // Accepting starts only after the junk was sent, so a stray datagram taken for a connection
  // attempt would be first in line and fail the handshake here.
  auto served = serve_one(server);
  auto conn = client.connect(server.addressing(), ALPN);
  ASSERT_TRUE(conn) << conn.error().text;
  conn->close(0, "done");
  ASSERT_TRUE(served.get());
  EXPECT_TRUE(drains(server));
  EXPECT_TRUE(drains(client));
}

}  // namespace
}  // namespace vorn::chat::p2p
