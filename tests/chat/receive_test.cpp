// The receiving side of the direct-message transport, fed by a raw peer.

#include <atomic>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/app/temp_files.hpp"
#include "tests/chat/support.hpp"

namespace vorn::chat {
namespace {

using namespace testing;
using app::testing::LogCapture;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Receive, TheLargestEnvelopeIsKeptAndOneByteMoreIsRefusedUnread) {
  auto [chat, inbox] = start_chat(1);
  RawPeer peer(2);
  auto conn = peer.dial(chat);

  const auto largest = envelope_of_size(MAX_ENVELOPE_BYTES);
  // The reply is held back until the arrival is answered, so the write must not wait for it; it is
  // read only after ok().
  auto first = RawPeer::write(conn, frame_of(largest));
  auto arrival = inbox.next(soon());
  ASSERT_TRUE(arrival);
  EXPECT_EQ(arrival->incoming.envelope, largest);
  arrival->reply.ok();
  EXPECT_EQ(RawPeer::reply(first), "ok");

  // Only the length goes out and the stream stays open: the answer comes
  // without the body ever being waited for.
  auto second = RawPeer::write(conn, length_prefix(MAX_ENVELOPE_BYTES + 1), false);
  EXPECT_EQ(RawPeer::reply(second), "the message is too large");
  EXPECT_EQ(inbox.queued(), 0u);
  chat.close();
}

TEST(Receive, FramesThatDoNotReadGetTheirFixedOutcome) {
  const std::string json = envelope("alice").to_json_text();
  struct Case {
    const char* what;
    util::Bytes bytes;
    // None means that the stream yields no reply at all, which is different from an error text.
    std::optional<std::string> reply;
    // A piece of text the log must contain. None demands that nothing from "vorn_chat" is logged.
    std::optional<std::string> log;
  };
  // A declared length 100 above the body still gives "ok", because the end of the stream ends the
  // body too. One below leaves a byte over, and that gets no reply, only a log line. One to three
  // bytes do not fill the four-byte length and end in silence, while a complete length of 0 is
  // answered as malformed. The remaining cases have a correct length and fail in the JSON, where
  // anything after the first object also counts as an error.
  const Case cases[] = {
      {"a declared length above the body", frame(json, static_cast<std::uint32_t>(json.size() + 100)), "ok", {}},
      {"a body longer than its length", frame(json, static_cast<std::uint32_t>(json.size() - 1)), {},
       "could not read an envelope err="},
      {"a length of 0", length_prefix(0), "malformed envelope", "malformed envelope err="},
      {"one byte", util::Bytes{0}, {}, {}},
      {"two bytes", util::Bytes{0, 0}, {}, {}},
      {"three bytes", util::Bytes{0, 0, 1}, {}, {}},
      {"a key given twice", frame(R"({"from":"a","from":"a","armored":"x","sent_at_ms":1})"), "malformed envelope",
       "malformed envelope err=duplicate field `from`"},
      {"a negative time", frame(R"({"from":"a","armored":"x","sent_at_ms":-1})"), "malformed envelope",
       "malformed envelope err="},
      {"no time", frame(R"({"from":"a","armored":"x"})"), "malformed envelope",
       "malformed envelope err=missing field `sent_at_ms`"},
      {"two objects", frame(json + json), "malformed envelope", "malformed envelope err="},
      {"a NUL and another envelope after it", frame(json + std::string(1, '\0') + json), "malformed envelope",
       "malformed envelope err=trailing characters"},
      {"invalid UTF-8", frame("{\"from\":\"\xff\",\"armored\":\"x\",\"sent_at_ms\":1}"), "malformed envelope",
       "malformed envelope err="},
      {"an array of two", frame(R"(["a","x"])"), "malformed envelope", "malformed envelope err="},
  };
  auto [chat, inbox] = start_chat(1);
  // The reader now owns the inbox. The loop below never answers an arrival itself, so the "ok" of
  // the first case depends on the reader.
  Reader reader(std::move(inbox));
  RawPeer peer(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture for each case keeps lines from an earlier one from satisfying or spoiling
    // the checks.
    LogCapture logs;
    auto conn = peer.dial(chat);
    auto stream = RawPeer::write(conn, c.bytes);
    EXPECT_EQ(RawPeer::reply(stream), c.reply);
    if (c.log) {
      // The log line may come after the reply, and some cases have no reply to wait for, so the
      // text is polled.
      EXPECT_TRUE(eventually([&] { return logs.text().find(*c.log) != std::string::npos; })) << logs.text();
      EXPECT_THAT(logs.text(), HasSubstr("vorn_chat"));
    } else {
      EXPECT_THAT(logs.text(), Not(HasSubstr("vorn_chat")));
    }
  }
  // Only the first case gets as far as the inbox; the other twelve leave nothing there.
  ASSERT_EQ(reader.arrived().size(), 1u);
  EXPECT_EQ(reader.arrived()[0].envelope, envelope("alice"));
  chat.close();
}

// Peers that stop in the middle of an envelope (their keep-alives still
// coming) are closed once the envelope's time is up, and the next
// connection from the same place is served.
TEST(Receive, AnEnvelopeThatStopsHalfwayClosesItsConnection) {
  auto network = loopback();
  network.limits.envelope_read = std::chrono::milliseconds(300);
  auto [chat, inbox] = start_chat(1, {}, network);
  Reader reader(std::move(inbox));
  RawPeer peer(2);
  const util::Bytes whole = frame_of(envelope("alice"));
  // The cuts fall inside the length (after one and two bytes), right after it with no body yet,
  // and one byte short of the whole frame.
  const std::vector<util::Bytes> cut = {
      util::Bytes{0},
      util::Bytes{0, 0},
      util::Bytes(whole.begin(), whole.begin() + 4),
      util::Bytes(whole.begin(), whole.end() - 1),
  };
  // Both handles are kept so that the peer does not end anything itself: a close seen below has to
  // come from the chat side. The streams are also left unfinished, since an end of stream would
  // count as the end of the body instead of a stall.
  std::vector<p2p::Connection> held;
  std::vector<p2p::Stream> streams;
  for (const auto& bytes : cut) {
    held.push_back(peer.dial(chat));
    streams.push_back(RawPeer::write(held.back(), bytes, false));
  }
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(held[i].wait_closed(soon())) << i;

  auto conn = peer.dial(chat);
  auto stream = RawPeer::write(conn, whole);
  EXPECT_EQ(RawPeer::reply(stream), "ok");
  // The one arrival is the whole envelope. Not even the frame lacking a single byte was passed on.
  EXPECT_EQ(reader.arrived().size(), 1u);
  chat.close();
}

TEST(Receive, TheStreamsOfOneConnectionAreTakenOneAfterTheOther) {
  auto [chat, inbox] = start_chat(1);
  RawPeer peer(2);
  auto conn = peer.dial(chat);
  auto first = RawPeer::write(conn, frame_of(envelope("first")));
  auto one = inbox.next(soon());
  ASSERT_TRUE(one);
  EXPECT_EQ(one->incoming.envelope.from, "first");
  // The second stream opens while the first is still being handled.
  auto second = RawPeer::write(conn, frame_of(envelope("second")));
  // Nothing is answered before the reader answers, and the second stream is
  // not read until the first has been.
  EXPECT_EQ(RawPeer::reply(first, a_while()), std::nullopt);
  // On a passing run this waits its full time, because it checks that nothing comes.
  EXPECT_FALSE(inbox.next(a_while()));
  one->reply.ok();
  // The same stream is read a second time: the earlier empty result was a wait that ran out, and
  // it used up no reply.
  EXPECT_EQ(RawPeer::reply(first), "ok");

  auto two = inbox.next(soon());
  ASSERT_TRUE(two);
  EXPECT_EQ(two->incoming.envelope.from, "second");
  two->reply.ok();
  EXPECT_EQ(RawPeer::reply(second), "ok");
  chat.close();
}

TEST(Receive, TheReaderAnswerIsTheReply) {
  struct Case {
    const char* what;
    std::optional<Answer> answer;  // none: the slot is dropped unanswered
    std::string reply;
  };
  // A sender cannot tell a reader that says busy from one that drops the slot, as both give
  // "busy".
  const Case cases[] = {
      {"ok", Answer::ok, "ok"},
      {"busy", Answer::busy, "busy"},
      {"dropped unanswered", std::nullopt, "busy"},
  };
  auto [chat, inbox] = start_chat(1);
  RawPeer peer(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = peer.dial(chat);
    auto stream = RawPeer::write(conn, frame_of(envelope("alice")));
    {
      auto arrival = inbox.next(soon());
      ASSERT_TRUE(arrival);
      if (c.answer) {
        // The first answer is followed by its opposite, ok by busy and busy by ok, so an overwrite
        // would show in both cases.
        arrival->reply.answer(*c.answer);
        // A second answer changes nothing.
        arrival->reply.answer(*c.answer == Answer::ok ? Answer::busy : Answer::ok);
      } else {
        // Destroying the arrival takes its reply slot with it, and that is what sends "busy".
        arrival.reset();
      }
    }
    EXPECT_EQ(RawPeer::reply(stream), c.reply);
  }
  chat.close();
}

TEST(Receive, TheIdIsTheOneProvenInTheHandshake) {
  auto [chat, inbox] = start_chat(1);
  RawPeer peer(2);
  auto conn = peer.dial(chat);
  // The envelope names the id of key 9, while the connection belongs to another peer.
  const auto someone_else = key_of(9).endpoint_id().to_string();
  auto stream = RawPeer::write(conn, frame_of(envelope(someone_else)));
  auto arrival = inbox.next(soon());
  ASSERT_TRUE(arrival);
  // The id is that of the connection, whatever the envelope says. The false `from` is passed on
  // unchanged and not refused, so code behind the inbox must not take it as proof of the sender.
  EXPECT_EQ(arrival->incoming.endpoint_id, peer.id());
  EXPECT_EQ(arrival->incoming.envelope.from, someone_else);
  arrival->reply.ok();
  EXPECT_EQ(RawPeer::reply(stream), "ok");
  chat.close();
}

TEST(Receive, TheSixtyFifthEnvelopeWaitsForRoom) {
  auto network = loopback();
  // All 65 connections come from one address, so the limit per source has to be above 65 for the
  // inbox to be what holds the last one back.
  network.limits.max_connections_per_source = 80;
  // The lambdas below capture `inbox` by an init-capture: clang 14 cannot
  // capture a structured binding itself.
  auto [chat, inbox] = start_chat(1, {}, network);
  RawPeer peer(2);
  // Each envelope needs its own connection: the streams of one connection are taken in turn, so a
  // single one could never fill the inbox.
  std::vector<p2p::Connection> conns;
  std::vector<p2p::Stream> streams;
  for (int i = 0; i < 65; ++i) {
    // Connections are served independently, so without this wait an earlier envelope could be the
    // one left outside. Waiting for a full inbox makes number 64 the one that has to wait.
    if (i == 64) {
      ASSERT_TRUE(eventually([&inbox = inbox] { return inbox.queued() == INBOX_CAPACITY; }));
    }
    conns.push_back(peer.dial(chat));
    streams.push_back(RawPeer::write(conns.back(), frame_of(envelope(std::to_string(i)))));
  }
  // A full inbox makes the sender wait and does not answer "busy". The unchanged count on the next
  // line shows that the envelope is not queued either.
  EXPECT_EQ(RawPeer::reply(streams.back(), a_while()), std::nullopt);
  EXPECT_EQ(inbox.queued(), INBOX_CAPACITY);

  // Once one is taken the last one gets in, and its answer reaches it.
  std::set<std::string> taken;
  auto one = inbox.next(soon());
  ASSERT_TRUE(one);
  taken.insert(one->incoming.envelope.from);
  one->reply.ok();
  // Taking one leaves 63, and the waiting envelope brings the count back to 64 without anything
  // new being sent.
  EXPECT_TRUE(eventually([&inbox = inbox] { return inbox.queued() == INBOX_CAPACITY; }));
  // The set counts distinct senders, so the loop ends only when all 65 have come; a repeated one
  // would not help.
  while (taken.size() < 65) {
    auto next = inbox.next(soon());
    ASSERT_TRUE(next);
    taken.insert(next->incoming.envelope.from);
    next->reply.ok();
  }
  EXPECT_TRUE(taken.contains("64"));
  for (auto& stream : streams) EXPECT_EQ(RawPeer::reply(stream), "ok");
  chat.close();
}

TEST(Receive, AnAnswerTooLateIsBusyAndChangesNothing) {
  ChatConfig config;
  config.answer_wait = std::chrono::milliseconds(300);
  auto [chat, inbox] = start_chat(1, config);
  RawPeer peer(2);
  auto conn = peer.dial(chat);
  auto stream = RawPeer::write(conn, frame_of(envelope("alice")));
  auto arrival = inbox.next(soon());
  ASSERT_TRUE(arrival);
  // The slot is still held here, so this "busy" comes from the answer time running out and not
  // from a dropped arrival.
  EXPECT_EQ(RawPeer::reply(stream), "busy");
  arrival->reply.ok();
  // After "busy" the connection is dropped: nothing more is read from it.
  EXPECT_TRUE(conn.wait_closed(soon()));
  EXPECT_FALSE(inbox.next(a_while()));
  chat.close();
}

TEST(Receive, BusyWhenTheReaderIsGone) {
  auto [chat, inbox] = start_chat(1);
  { auto gone = std::move(inbox); }
  // The inbox was moved into a local that is already destroyed, so the reading end is gone before
  // the peer dials.
  RawPeer peer(2);
  auto conn = peer.dial(chat);
  auto stream = RawPeer::write(conn, frame_of(envelope("alice")));
  EXPECT_EQ(RawPeer::reply(stream), "busy");
  chat.close();
}

TEST(Receive, BusyAndNothingQueuedWhileTheCheckSaysNo) {
  // Atomic because the check may run on another thread than the one that flips it. It is declared
  // before the chat so that it outlives the callback holding a reference to it.
  std::atomic<bool> open{false};
  ChatConfig config;
  config.accepting = [&open] { return open.load(); };
  auto [chat, inbox] = start_chat(1, config);
  RawPeer peer(2);
  {
    auto conn = peer.dial(chat);
    auto stream = RawPeer::write(conn, frame_of(envelope("alice")));
    EXPECT_EQ(RawPeer::reply(stream), "busy");
    EXPECT_EQ(inbox.queued(), 0u);
  }
  open = true;
  // A new connection is dialled after the refusal. That "bob" is the first to come out also shows
  // that "alice" was not queued late.
  auto conn = peer.dial(chat);
  auto stream = RawPeer::write(conn, frame_of(envelope("bob")));
  auto arrival = inbox.next(soon());
  ASSERT_TRUE(arrival);
  EXPECT_EQ(arrival->incoming.envelope.from, "bob");
  arrival->reply.ok();
  EXPECT_EQ(RawPeer::reply(stream), "ok");
  chat.close();
}

TEST(Receive, ClosingTheEndpointEndsTheInbox) {
  auto [chat, inbox] = start_chat(1);
  RawPeer peer(2);
  auto conn = peer.dial(chat);
  auto stream = RawPeer::write(conn, frame_of(envelope("alice")));
  // Without this wait the close could overtake the envelope, and there would be nothing queued to
  // take afterwards.
  ASSERT_TRUE(eventually([&inbox = inbox] { return inbox.queued() == 1; }));
  chat.close();
  // What was queued is still taken; then the channel ends, once its handler
  // has stopped waiting for an answer nobody could hear.
  auto arrival = inbox.next(soon());
  ASSERT_TRUE(arrival);
  EXPECT_EQ(arrival->incoming.envelope.from, "alice");
  // An empty result could also mean that the deadline passed; ended() tells the two apart.
  EXPECT_FALSE(inbox.next(soon()));
  EXPECT_TRUE(inbox.ended());
}

}  // namespace
}  // namespace vorn::chat
