#include "chat/chat.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/files/files.hpp"
#include "util/bytes.hpp"
#include "util/log.hpp"

namespace vorn::chat {

namespace {

constexpr std::string_view LOG_TARGET = "vorn_chat";

constexpr std::string_view REPLY_OK = "ok";
constexpr std::string_view REPLY_BUSY = "busy";
constexpr std::string_view REPLY_PAYMENT_REQUIRED = "payment required";
constexpr std::string_view REPLY_NO_SESSION = "no session";
constexpr std::string_view REPLY_MALFORMED = "malformed envelope";
constexpr std::string_view REPLY_TOO_LARGE = "the message is too large";

// A reply is a few bytes; this only bounds a peer that grants no room for it.
constexpr auto REPLY_WRITE_LIMIT = std::chrono::seconds(10);

// What every handler of one endpoint shares.
struct Receiving {
  std::function<bool()> accepting;
  std::chrono::milliseconds answer_wait;
  std::chrono::milliseconds envelope_read;
  std::chrono::milliseconds stream_wait;
};

// The application code of a connection closed because its envelope, or a
// stream at all, did not arrive in time.
constexpr std::uint64_t TOO_SLOW = 1;

// Writes a bare reply and finishes the stream; a failure changes nothing,
// since the handler goes on (or ends) as if it had been written.
void reply(p2p::Stream& stream, std::string_view text) {
  (void)stream.write_all(util::as_bytes(text), p2p::deadline_in(REPLY_WRITE_LIMIT));
  (void)stream.finish();
}

// What became of one stream: the answer was "ok" and the next stream of the
// connection may follow; the connection ends; or its envelope did not
// arrive whole in time and the connection is closed.
enum class Received { next, end, too_slow };

// Whether the read failed for the envelope's deadline.
bool past(p2p::Deadline deadline) { return p2p::Clock::now() >= deadline; }

// One frame from one stream, handed over and answered.
Received receive_one(p2p::Stream& stream, const std::string& remote_id, InboxSender& sender,
                     const Receiving& receiving, const std::function<bool()>& gone) {
  const auto read_until = p2p::deadline_in(receiving.envelope_read);
  const auto head = stream.read_exact(4, read_until);
  if (!head) return past(read_until) ? Received::too_slow : Received::end;
  const std::uint32_t length = (std::uint32_t{(*head)[0]} << 24) | (std::uint32_t{(*head)[1]} << 16) |
                               (std::uint32_t{(*head)[2]} << 8) | std::uint32_t{(*head)[3]};
  if (length > MAX_ENVELOPE_BYTES) {
    reply(stream, REPLY_TOO_LARGE);
    return Received::end;
  }

  // The declared length bounds the body; a shorter one is taken as it is.
  const auto body = stream.read_to_end(length, read_until);
  if (!body) {
    VORN_LOG_DEBUG(LOG_TARGET, "could not read an envelope err={}", body.error().text);
    return past(read_until) ? Received::too_slow : Received::end;
  }
  auto envelope = core::chat::Envelope::from_json_text(util::as_chars(*body));
  if (!envelope) {
    reply(stream, REPLY_MALFORMED);
    VORN_LOG_DEBUG(LOG_TARGET, "malformed envelope err={}", envelope.error().display());
    return Received::end;
  }
  if (receiving.accepting && !receiving.accepting()) {
    reply(stream, REPLY_BUSY);
    return Received::end;
  }

  // The answer follows the outcome: "ok" only once the reader kept it.
  const auto until = p2p::deadline_in(receiving.answer_wait);
  auto [slot, wait] = ReplyWait::make();
  sender.put(Arrival{Incoming{remote_id, std::move(*envelope)}, std::move(slot)}, until, gone);
  const Answer answer = wait.wait(until, gone);
  reply(stream, answer == Answer::ok                 ? REPLY_OK
                : answer == Answer::payment_required ? REPLY_PAYMENT_REQUIRED
                : answer == Answer::no_session       ? REPLY_NO_SESSION
                                                     : REPLY_BUSY);
  return answer == Answer::ok ? Received::next : Received::end;
}

// One incoming connection, its streams one after another.
void handle_connection(InboxSender sender, p2p::Incoming attempt, std::shared_ptr<const Receiving> receiving) {
  auto conn = attempt.handshake();
  if (!conn) {
    VORN_LOG_DEBUG(LOG_TARGET, "a connection was not established err={}", conn.error().text);
    return;
  }
  const std::string remote_id = conn->remote_id().to_string();
  // Once the connection has ended nobody is left to hear an answer.
  const std::function<bool()> gone = [&c = *conn] { return c.close_info().has_value(); };
  while (true) {
    // A stream must come soon: after the handshake, and after each reply.
    const auto until = p2p::deadline_in(receiving->stream_wait);
    auto stream = conn->accept_bi(until);
    if (!stream) {
      if (past(until) && !conn->close_info()) conn->close(TOO_SLOW, "no stream came in time");
      return;
    }
    switch (receive_one(*stream, remote_id, sender, *receiving, gone)) {
      case Received::next: break;
      case Received::end: return;
      case Received::too_slow:
        conn->close(TOO_SLOW, "the envelope did not arrive in time");
        return;
    }
  }
}

// Hands every connection attempt to a handler thread of its own, until the
// endpoint accepts no more.
void accept_connections(InboxSender sender, p2p::Endpoint endpoint, std::shared_ptr<const Receiving> receiving) {
  while (true) {
    auto attempt = endpoint.accept();
    if (!attempt) return;
    try {
      std::thread(handle_connection, sender, std::move(*attempt), receiving).detach();
    } catch (const std::system_error& e) {
      // No thread to spare: the attempt is dropped, which refuses it.
      VORN_LOG_DEBUG(LOG_TARGET, "a connection was not established err={}", e.what());
    }
  }
}

}  // namespace

// ---- Keys ---------------------------------------------------------------------

SecretKey SecretKey::clone() const { return SecretKey(util::ed25519_from_seed(pair_.seed.view())); }

p2p::EndpointId SecretKey::endpoint_id() const { return p2p::EndpointId(pair_.public_key); }

util::ByteArray<64> SecretKey::sign(util::ByteView message) const { return util::ed25519_sign(pair_, message); }

SecretKey generate_secret_key() { return SecretKey(util::ed25519_generate()); }

SecretKey secret_key_from_bytes(std::span<const std::uint8_t, 32> seed) {
  return SecretKey(util::ed25519_from_seed(seed));
}

// ---- Chat ---------------------------------------------------------------------

tl::expected<Chat::Started, ChatError> Chat::start(const SecretKey& key, p2p::Options network, ChatConfig config) {
  auto endpoint = p2p::Endpoint::bind(key.seed(), {std::string(ALPN)}, std::move(network));
  if (!endpoint) return tl::unexpected(ChatError{ChatError::Start{endpoint.error().text}});
  return with_endpoint(std::move(*endpoint), key.clone(), std::move(config));
}

Chat::Started Chat::with_endpoint(p2p::Endpoint endpoint, SecretKey key, ChatConfig config) {
  auto [inbox, sender] = Inbox::make();
  auto receiving = std::make_shared<const Receiving>(Receiving{std::move(config.accepting), config.answer_wait,
                                                               endpoint.limits().envelope_read,
                                                               endpoint.limits().stream_wait});
  // The accept thread runs detached; it ends when the endpoint closes.
  try {
    std::thread(accept_connections, std::move(sender), endpoint, std::move(receiving)).detach();
  } catch (const std::system_error& e) {
    // Without it nothing is received (the sender goes, so the inbox ends at
    // once), but sending still works.
    VORN_LOG_ERROR(LOG_TARGET, "cannot accept connections err={}", e.what());
  }
  return Started{Chat(std::move(endpoint), std::move(key), config.send_limit), std::move(inbox)};
}

std::string Chat::endpoint_id() const { return endpoint_.id().to_string(); }

tl::expected<void, ChatError> Chat::send(const p2p::EndpointAddr& to, const core::chat::Envelope& envelope) const {
  const std::string json = envelope.to_json_text();
  if (json.size() > MAX_ENVELOPE_BYTES) return tl::unexpected(ChatError{ChatError::TooLarge{json.size()}});
  const auto until = p2p::deadline_in(send_limit_);
  const auto not_delivered = [](const p2p::Error& e) {
    return tl::unexpected(ChatError{ChatError::NotDelivered{e.text}});
  };

  p2p::Endpoint endpoint = endpoint_;
  auto conn = endpoint.connect(to, ALPN);
  if (!conn) return tl::unexpected(ChatError{ChatError::Unreachable{conn.error().text}});
  auto stream = conn->open_bi(until);
  if (!stream) return not_delivered(stream.error());

  const auto length = static_cast<std::uint32_t>(json.size());
  const std::array<std::uint8_t, 4> head{static_cast<std::uint8_t>(length >> 24),
                                         static_cast<std::uint8_t>(length >> 16),
                                         static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  if (auto written = stream->write_all(head, until); !written) return not_delivered(written.error());
  if (auto written = stream->write_all(util::as_bytes(json), until); !written) return not_delivered(written.error());
  if (auto finished = stream->finish(); !finished) return not_delivered(finished.error());

  const auto answer = stream->read_to_end(MAX_REPLY_BYTES, until);
  if (!answer) return not_delivered(answer.error());
  conn->close(0, "done");
  const auto text = util::as_chars(*answer);
  if (text == REPLY_OK) return {};
  if (text == REPLY_PAYMENT_REQUIRED) return tl::unexpected(ChatError{ChatError::PaymentRequired{}});
  if (text == REPLY_NO_SESSION) return tl::unexpected(ChatError{ChatError::NoSession{}});
  return tl::unexpected(ChatError{ChatError::NotDelivered{core::files::lossy_utf8(text)}});
}

}  // namespace vorn::chat
