/*
 * Runs two QUIC endpoints in one process over loopback and checks what a stream and its connection
 * report to each side. A test typically opens a stream on the dialling side, writes, then accepts
 * and reads it on the other side; a QUIC peer learns of a stream only when something is sent on
 * it, so the write comes before the accept. Failures come back as values, and the tests compare
 * their kind, code and text. The deadlines passed to the waits bound a run that goes wrong.
 */
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/chat/p2p/support.hpp"

namespace vorn::chat::p2p {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// A connected pair: the dialling side's connection and the accepting side's.
struct Pair {
  // Members are destroyed in reverse order, so with the endpoints declared first both connections
  // go before the endpoints that made them.
  Endpoint server;
  Endpoint client;
  Connection dialled;
  Connection accepted;
};

// A handshake needs both ends to make progress at once, so the accept runs on its own thread while
// this one dials. The lambda borrows `server`, which is why get() has to come before the function
// returns.
Pair connect_pair(Limits limits = {}) {
  auto server = bind_endpoint(1, loopback(limits));
  auto client = bind_endpoint(2, loopback(limits));
  auto accepted = std::async(std::launch::async, [&server] { return server.accept(soon())->handshake(soon()); });
  auto dialled = client.connect(server.addressing(), ALPN);
  auto there = accepted.get();
  if (!dialled || !there) ADD_FAILURE() << "no connection";
  return Pair{server, client, *dialled, *there};
}

TEST(Stream, ReadExactTakesFramesAndFailsOnAnEarlyEnd) {
  auto pair = connect_pair();
  auto out = pair.dialled.open_bi(soon());
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->write_all(util::Bytes{0, 0, 0, 3, 'a', 'b', 'c', 'x'}, soon()));
  ASSERT_TRUE(out->finish());
  auto in = pair.accepted.accept_bi(soon());
  ASSERT_TRUE(in);
  EXPECT_EQ(*in->read_exact(4, soon()), (util::Bytes{0, 0, 0, 3}));
  EXPECT_EQ(*in->read_exact(3, soon()), (util::Bytes{'a', 'b', 'c'}));
  // Of the eight bytes written, 4 and then 3 have been taken, so only the 'x' is left before the
  // end. Asking for 2 therefore fails and reports 1 of 2.
  const auto rest = in->read_exact(2, soon());
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().kind, ErrorKind::ended);
  EXPECT_EQ(rest.error().text, "the stream ended after 1 of 2 bytes");
  // Finishing twice is refused.
  const auto again = out->finish();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "the stream is already finished");
}

TEST(Stream, ReadToEndPastItsLimitFails) {
  auto pair = connect_pair();
  auto out = pair.dialled.open_bi(soon());
  ASSERT_TRUE(out);
  // 65 is the smallest size over the limit of 64. With the 64-byte body further down it pins the
  // boundary from both sides.
  ASSERT_TRUE(out->write_all(pattern(65, 1), soon()));
  ASSERT_TRUE(out->finish());
  auto in = pair.accepted.accept_bi(soon());
  ASSERT_TRUE(in);
  const auto body = in->read_to_end(64, soon());
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, ErrorKind::too_long);
  EXPECT_EQ(body.error().text, "the stream holds more than 64 bytes");

  // Exactly the limit is fine.
  auto out2 = pair.dialled.open_bi(soon());
  ASSERT_TRUE(out2);
  // This goes over the same connection, so it also shows that the overrun spoiled only its own
  // stream. The other salt keeps bytes of the first body from passing for this one.
  ASSERT_TRUE(out2->write_all(pattern(64, 2), soon()));
  ASSERT_TRUE(out2->finish());
  auto in2 = pair.accepted.accept_bi(soon());
  ASSERT_TRUE(in2);
  const auto body2 = in2->read_to_end(64, soon());
  ASSERT_TRUE(body2) << body2.error().text;
  EXPECT_EQ(*body2, pattern(64, 2));
}

TEST(Stream, AResetReachesTheReader) {
  auto pair = connect_pair();
  auto out = pair.dialled.open_bi(soon());
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->write_all(pattern(100, 3), soon()));
  auto in = pair.accepted.accept_bi(soon());
  ASSERT_TRUE(in);
  // Taking all 100 bytes first means the reset is the only thing left for read_to_end to meet.
  ASSERT_TRUE(in->read_exact(100, soon()));
  out->reset(7);
  const auto body = in->read_to_end(1000, soon());
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, ErrorKind::reset);
  EXPECT_EQ(body.error().code, 7u);
  EXPECT_EQ(body.error().text, "the peer reset the stream with code 7");
}

TEST(Stream, CodeAndReasonReachThePeer) {
  auto pair = connect_pair();
  // The accept may already be blocked when the close arrives, or may start after it. Both orders
  // have to give the same error.
  auto waiting = std::async(std::launch::async, [&] { return pair.accepted.accept_bi(soon()); });
  pair.dialled.close(42, "that is all");
  const auto stream = waiting.get();
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind, ErrorKind::closed);
  EXPECT_EQ(stream.error().code, 42u);
  EXPECT_EQ(stream.error().text, "the peer closed the connection with code 42: that is all");
  const auto info = pair.accepted.close_info();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->by_peer);
  EXPECT_TRUE(info->application);
  EXPECT_EQ(info->code, 42u);
  EXPECT_EQ(info->reason, "that is all");
  const auto own = pair.dialled.close_info();
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->by_peer);
  EXPECT_EQ(own->code, 42u);
  // The pair still holds both connection handles here, so a count of zero shows that closing alone
  // releases a connection.
  EXPECT_TRUE(drains(pair.server));
  EXPECT_TRUE(drains(pair.client));
}

TEST(Stream, DataWrittenBeforeTheLastHandleIsDroppedArrives) {
  auto server = bind_endpoint(1);
  auto client = bind_endpoint(2);
  // Errors are returned as values because the ASSERT macros work only in functions returning void.
  auto received = std::async(std::launch::async, [&server]() -> tl::expected<util::Bytes, Error> {
    auto conn = server.accept(soon())->handshake(soon());
    if (!conn) return tl::unexpected(conn.error());
    auto stream = conn->accept_bi(soon());
    if (!stream) return tl::unexpected(stream.error());
    return stream->read_to_end(1 << 20, soon());
  });
  // 204,800 bytes cannot leave in one UDP datagram, yet stay below the reader's limit of
  // 1,048,576.
  const auto sent = pattern(200 * 1024, 4);
  {
    auto conn = client.connect(server.addressing(), ALPN);
    ASSERT_TRUE(conn) << conn.error().text;
    auto stream = conn->open_bi(soon());
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->write_all(sent, soon()));
    // Neither finished nor closed: both handles go now.
  }
  // Success means the reader saw a regular end of stream, although finish() was never called.
  const auto body = received.get();
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(*body, sent);
  EXPECT_TRUE(drains(client));
  EXPECT_TRUE(drains(server));
}

TEST(Stream, APeerMayKeepOnlyTwoStreamsOpenTowardsUs) {
  auto pair = connect_pair();
  // Keeping the handles here stops the first two streams from ending while the third is tried.
  std::vector<Stream> open;
  for (int i = 0; i < 2; ++i) {
    auto s = pair.dialled.open_bi(soon());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->write_all(util::Bytes{static_cast<std::uint8_t>(i)}, soon()));
    open.push_back(*s);
  }
  // The third waits for room, which only the peer's accepting gives.
  auto third = pair.dialled.open_bi(deadline_in(std::chrono::milliseconds(300)));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind, ErrorKind::deadline);
  // Once the accepting side is done with one, the next can be opened.
  // Either stream may be handed over first: the byte it carries says which.
  auto in = pair.accepted.accept_bi(soon());
  ASSERT_TRUE(in);
  for (auto& s : open) ASSERT_TRUE(s.finish());
  const auto got = in->read_to_end(10, soon());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  ASSERT_LT((*got)[0], open.size());
  // A bidirectional stream frees its place only when both directions are over. The dialling side's
  // finish() ended one, this ends the other, and the read below takes that end on the matching
  // handle: a byte of 1 picks open[1].
  ASSERT_TRUE(in->finish());
  ASSERT_TRUE(open[(*got)[0]].read_to_end(10, soon()));
  auto next = pair.dialled.open_bi(soon());
  EXPECT_TRUE(next) << next.error().text;
}

}  // namespace
}  // namespace vorn::chat::p2p
