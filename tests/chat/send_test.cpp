// The sending side of the direct-message transport, against a raw receiving
// peer and against a second endpoint of our own.

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/chat/support.hpp"

namespace vorn::chat {
namespace {

using namespace testing;

// What a raw receiving peer saw of one delivery.
struct Seen {
  // The length as declared in the prefix, kept apart from the body so that a test can compare both
  // with the text sent.
  std::uint32_t length = 0;
  std::string body;
  std::optional<p2p::CloseInfo> close;
};

// Takes one connection and one stream, reads the frame to the end of the
// stream, answers `reply` and waits for the dialling side to close.
std::future<std::optional<Seen>> serve_once(p2p::Endpoint& endpoint, std::string reply) {
  // Runs on its own thread because send blocks until the reply comes. The endpoint is captured by
  // reference and must outlive the task; the future from std::async waits in its destructor, which
  // keeps this true even when an ASSERT leaves the test early. A step that fails yields nullopt.
  return std::async(std::launch::async, [&endpoint, reply = std::move(reply)]() -> std::optional<Seen> {
    auto attempt = endpoint.accept(soon());
    if (!attempt) return std::nullopt;
    auto conn = attempt->handshake(soon());
    if (!conn) return std::nullopt;
    auto stream = conn->accept_bi(soon());
    if (!stream) return std::nullopt;
    auto head = stream->read_exact(4, soon());
    if (!head) return std::nullopt;
    Seen seen;
    // The prefix is big-endian: bytes 00 01 02 03 give 66051. Each byte is widened before its
    // shift, so a high first byte does not run into the sign bit of an int.
    seen.length = (std::uint32_t{(*head)[0]} << 24) | (std::uint32_t{(*head)[1]} << 16) |
                  (std::uint32_t{(*head)[2]} << 8) | std::uint32_t{(*head)[3]};
    // Exactly one frame, then the end of the stream.
    auto body = stream->read_to_end(seen.length, soon());
    if (!body) return std::nullopt;
    seen.body = std::string(util::as_chars(*body));
    (void)stream->write_all(util::as_bytes(reply), soon());
    (void)stream->finish();
    // close_info is read after this wait, since the code and reason are known only once the other
    // side has closed.
    conn->wait_closed(soon());
    seen.close = conn->close_info();
    return seen;
  });
}

TEST(Send, TheReplyDecidesTheOutcome) {
  struct Case {
    const char* what;
    std::string reply;
    std::optional<std::string> failure;  // none: delivered
  };
  // Only the exact bytes "ok" count as delivered, and any other reply is quoted in the error. 64
  // bytes still fit and 65 do not. In the last case the lone ff, the cut-off pair e2 82, then c0
  // and af each become one U+FFFD, four in all.
  const Case cases[] = {
      {"ok", "ok", std::nullopt},
      {"capitals", "OK", "the message could not be delivered: OK"},
      {"a line feed after it", "ok\n", "the message could not be delivered: ok\n"},
      {"no reply", "", "the message could not be delivered: "},
      {"busy", "busy", "the message could not be delivered: busy"},
      {"64 bytes", std::string(64, 'x'), "the message could not be delivered: " + std::string(64, 'x')},
      {"65 bytes", std::string(65, 'x'), "the message could not be delivered: the stream holds more than 64 bytes"},
      {"invalid UTF-8", "o\xffk\xe2\x82!\xc0\xaf", "the message could not be delivered: o\uFFFDk\uFFFD!\uFFFD\uFFFD"},
  };
  auto [chat, inbox] = start_chat(1);
  auto receiver = p2p::testing::bind_endpoint(3, loopback(), {std::string(ALPN)});
  const auto sent = envelope("alice", "sealed text", 1700000000000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The receiving task starts before send, which would otherwise wait for a peer that nobody
    // serves.
    auto seen = serve_once(receiver, c.reply);
    const auto result = chat.send(receiver.addressing(), sent);
    if (c.failure) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(std::holds_alternative<ChatError::NotDelivered>(result.error().value));
      EXPECT_EQ(result.error().display(), *c.failure);
    } else {
      EXPECT_TRUE(result) << result.error().display();
    }
    // Waits for the task to end, so the next case never has two tasks accepting on the same
    // receiver.
    const auto got = seen.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->length, sent.to_json_text().size());
    EXPECT_EQ(got->body, sent.to_json_text());
    ASSERT_TRUE(got->close);
    if (c.reply.size() <= MAX_REPLY_BYTES) {
      // Once the reply is read, whatever it says, the close is "done".
      EXPECT_TRUE(got->close->by_peer);
      EXPECT_TRUE(got->close->application);
      EXPECT_EQ(got->close->code, 0u);
      EXPECT_EQ(got->close->reason, "done");
    } else {
      // A reply over the limit is not accepted as read, so the connection must not end with the
      // normal reason.
      EXPECT_NE(got->close->reason, "done");
    }
  }
  receiver.close();
  chat.close();
}

TEST(Send, AnEnvelopeTooLargeOpensNoConnection) {
  auto [chat, inbox] = start_chat(1);
  auto receiver = p2p::testing::bind_endpoint(3, loopback(), {std::string(ALPN)});
  const auto result = chat.send(receiver.addressing(), envelope_of_size(MAX_ENVELOPE_BYTES + 1));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (ChatError{ChatError::TooLarge{262145}}));
  EXPECT_EQ(result.error().display(), "the message is too large (262145 bytes)");
  // The size is checked before dialling: the sender has no connection, and the receiver sees no
  // attempt during a short wait.
  EXPECT_EQ(chat.endpoint().counts().connections, 0u);
  EXPECT_FALSE(receiver.accept(a_while()));
  receiver.close();
  chat.close();
}

TEST(Send, TheLargestEnvelopeReachesAnotherEndpoint) {
  auto [alice, alice_inbox] = start_chat(1);
  auto [bob, bob_inbox] = start_chat(2);
  Reader reader(std::move(bob_inbox));
  // Exactly at the limit of 262144 bytes, one less than the size refused above, so the limit
  // itself is allowed.
  const auto largest = envelope_of_size(MAX_ENVELOPE_BYTES);
  const auto result = alice.send(address_of(bob), largest);
  EXPECT_TRUE(result) << result.error().display();
  const auto arrived = reader.arrived();
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].endpoint_id, alice.endpoint_id());
  EXPECT_EQ(arrived[0].envelope, largest);
  alice.close();
  bob.close();
}

TEST(Send, ReplyOtherThanOkFromAnotherEndpointIsNotDelivered) {
  auto [alice, alice_inbox] = start_chat(1);
  auto [bob, bob_inbox] = start_chat(2);
  // Here a real endpoint turns the Answer into reply bytes, so both sides of the protocol must
  // agree on the word "busy".
  Reader reader(std::move(bob_inbox), Answer::busy);
  const auto result = alice.send(address_of(bob), envelope("alice"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "the message could not be delivered: busy");
  alice.close();
  bob.close();
}

TEST(Send, WithNoWayToTheEndpointItIsUnreachable) {
  auto [chat, inbox] = start_chat(1);
  auto [other, other_inbox] = start_chat(2);
  struct Case {
    const char* what;
    p2p::EndpointAddr to;
  };
  // Neither target can be dialled: the first is the sender itself, and the second names a running
  // endpoint but says nothing of where it is.
  const Case cases[] = {
      {"its own address", address_of(chat)},
      {"an id without addresses", p2p::EndpointAddr(other.endpoint().id())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = chat.send(c.to, envelope("alice"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<ChatError::Unreachable>(result.error().value));
    EXPECT_THAT(result.error().display(), ::testing::StartsWith("could not reach them: "));
  }
  EXPECT_EQ(other_inbox.queued(), 0u);

  chat.close();
  // This address is good and `other` still runs, so the closed sender is what makes it
  // unreachable.
  const auto closed = chat.send(address_of(other), envelope("alice"));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(std::holds_alternative<ChatError::Unreachable>(closed.error().value));
  other.close();
}

}  // namespace
}  // namespace vorn::chat
