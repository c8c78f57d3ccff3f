#include <future>
#include <mutex>
#include <random>

#include <gtest/gtest.h>

#include "tests/chat/p2p/support.hpp"

namespace vorn::chat::p2p {
namespace {

using namespace testing;
using std::chrono::milliseconds;

// Drops 10 % of the datagrams, duplicates 5 % and holds 10 % back so that
// later ones overtake them; seeded, so a run can be repeated.
PacketHook lossy(unsigned seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng](Direction, const SocketAddr&, util::ByteView) -> std::vector<milliseconds> {
    std::uniform_int_distribution<int> percent(0, 99);
    const int roll = percent(*rng);
    if (roll < 10) return {};
    if (roll < 15) return {milliseconds(0), milliseconds(2)};
    if (roll < 25) return {milliseconds(1 + percent(*rng) % 4)};
    return {milliseconds(0)};
  };
}

TEST(Lossy, FramesOf256KiBArriveIntactBothWays) {
  auto server_options = loopback();
  server_options.packet_hook = lossy(1);
  auto client_options = loopback();
  client_options.packet_hook = lossy(2);
  auto server = bind_endpoint(1, server_options);
  auto client = bind_endpoint(2, client_options);
  constexpr std::size_t FRAME = 256 * 1024;
  constexpr int ROUNDS = 2;

  // The accepting side answers each frame with a frame of its own.
  auto served = std::async(std::launch::async, [&server]() -> tl::expected<int, Error> {
    auto conn = server.accept(soon())->handshake(soon());
    if (!conn) return tl::unexpected(conn.error());
    int answered = 0;
    for (int round = 0; round < ROUNDS; ++round) {
      auto stream = conn->accept_bi(soon());
      if (!stream) return tl::unexpected(stream.error());
      auto body = stream->read_to_end(FRAME, soon());
      if (!body) return tl::unexpected(body.error());
      if (*body != pattern(FRAME, static_cast<std::uint8_t>(round))) return answered;
      auto sent = stream->write_all(pattern(FRAME, static_cast<std::uint8_t>(100 + round)), soon());
      if (!sent) return tl::unexpected(sent.error());
      if (auto f = stream->finish(); !f) return tl::unexpected(f.error());
      ++answered;
    }
    conn->wait_closed(soon());
    return answered;
  });

  auto conn = client.connect(server.addressing(), ALPN);
  ASSERT_TRUE(conn) << conn.error().text;
  for (int round = 0; round < ROUNDS; ++round) {
    auto stream = conn->open_bi(soon());
    ASSERT_TRUE(stream) << stream.error().text;
    ASSERT_TRUE(stream->write_all(pattern(FRAME, static_cast<std::uint8_t>(round)), soon()));
    ASSERT_TRUE(stream->finish());
    const auto answer = stream->read_to_end(FRAME, soon());
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer, pattern(FRAME, static_cast<std::uint8_t>(100 + round)));
  }
  conn->close(0, "done");
  const auto answered = served.get();
  ASSERT_TRUE(answered) << answered.error().text;
  EXPECT_EQ(*answered, ROUNDS);
}

}  // namespace
}  // namespace vorn::chat::p2p
