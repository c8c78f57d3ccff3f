#pragma once

// The device's direct-message transport: one QUIC endpoint with an Ed25519
// identity offering the application protocol "vorn/dm/1". Other devices open
// a connection and hand over one envelope per bidirectional stream:
//
//   L (4 bytes, unsigned, big-endian)  the envelope's compact JSON (L bytes)
//
// L is at most 262144. The receiving side answers on the same stream with a
// bare ASCII reply and finishes it: "ok" (kept; the connection stays open for
// the next stream), "busy", "payment required" (refused by the receiver's
// price for strangers), "no session" (no key of the receiver's opens the
// sealed message), "malformed envelope" or "the message is too large"
// (the connection is then dropped), or nothing at all when the frame
// could not be read. The dialling side closes the connection with code 0 and
// "done" once it has read the reply. A connection that opens no stream
// within the endpoint's stream wait (p2p::Limits), after its handshake or
// after a reply, is closed.
//
// Threads: an accept thread per endpoint and a thread per accepted
// connection (the QUIC layer's connection caps bound their number). Every
// envelope received goes, with the id the sender proved in its handshake,
// into the Inbox; its reader's answer is the reply.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "chat/error.hpp"
#include "chat/inbox.hpp"
#include "chat/p2p/endpoint.hpp"
#include "core/chat/envelope.hpp"
#include "util/crypto.hpp"

namespace vorn::chat {

inline constexpr std::string_view ALPN = "vorn/dm/1";
// The largest envelope, in bytes of its JSON text.
inline constexpr std::size_t MAX_ENVELOPE_BYTES = 262'144;
// The most of a reply a sender reads.
inline constexpr std::size_t MAX_REPLY_BYTES = 64;

// An endpoint's Ed25519 secret key, held as its 32-byte seed (zeroed when
// dropped).
class SecretKey {
 public:
  SecretKey clone() const;
  // The seed, as the QUIC layer and the key's storage take it.
  util::ByteView seed() const { return pair_.seed.view(); }
  // The endpoint id this key proves.
  p2p::EndpointId endpoint_id() const;
  util::ByteArray<64> sign(util::ByteView message) const;

 private:
  friend SecretKey generate_secret_key();
  friend SecretKey secret_key_from_bytes(std::span<const std::uint8_t, 32> seed);
  explicit SecretKey(util::Ed25519KeyPair pair) : pair_(std::move(pair)) {}
  util::Ed25519KeyPair pair_;
};

// A fresh key from the system's secure random generator.
SecretKey generate_secret_key();
// The key whose seed the 32 bytes are (the form in which the key is stored).
SecretKey secret_key_from_bytes(std::span<const std::uint8_t, 32> seed);

// What the owner of the transport decides beyond the QUIC layer's options.
struct ChatConfig {
  // Whether envelopes are taken now (for instance: unlocked, vault ready).
  // While it says no, a well-formed envelope is answered "busy" and not
  // queued. Asked on handler threads, so it must be safe to call from any
  // thread. Unset: always.
  std::function<bool()> accepting{};
  // How long a handler waits, from the moment it starts to place an
  // envelope (waiting for room included), for the reader's answer; past
  // it the reply is "busy" and a late answer changes nothing.
  std::chrono::milliseconds answer_wait{20'000};
  // The bound of one send as a whole, above the receiver's wait.
  std::chrono::milliseconds send_limit{30'000};
};

class Chat {
 public:
  struct Started;

  // Binds an endpoint with the key, offering only "vorn/dm/1", and starts
  // its accept thread. Fails with ChatError::Start and the layer's text.
  static tl::expected<Started, ChatError> start(const SecretKey& key, p2p::Options network = {},
                                                ChatConfig config = {});
  // Starts the accept thread on a bound endpoint; never fails. `key` is the
  // one the endpoint was bound with: it signs the endpoint's records.
  static Started with_endpoint(p2p::Endpoint endpoint, SecretKey key, ChatConfig config = {});

  // The own id, 64 lowercase hex digits.
  std::string endpoint_id() const;
  const p2p::Endpoint& endpoint() const { return endpoint_; }
  // The key the endpoint was started with, kept so that its records are
  // signed by the key they name (see describe).
  const SecretKey& secret_key() const { return key_; }

  // Delivers one envelope to the device at `to` over a connection of its
  // own. Succeeds only when the device answers exactly "ok". TooLarge
  // before any network work; every failure to connect (the own id
  // included) is Unreachable; a failure of the stream or any other reply is
  // NotDelivered. Bounded as a whole by ChatConfig::send_limit on top of the
  // layer's handshake limits. Logs nothing; safe to call from any thread.
  tl::expected<void, ChatError> send(const p2p::EndpointAddr& to, const core::chat::Envelope& envelope) const;

  // Closes the endpoint (at exit, in tests): the accept thread and every
  // handler end, and with them the Inbox. Later sends are Unreachable.
  void close() { endpoint_.close(); }

 private:
  Chat(p2p::Endpoint endpoint, SecretKey key, std::chrono::milliseconds send_limit)
      : endpoint_(std::move(endpoint)), key_(std::move(key)), send_limit_(send_limit) {}

  p2p::Endpoint endpoint_;
  SecretKey key_;
  std::chrono::milliseconds send_limit_;
};

struct Chat::Started {
  Chat chat;
  Inbox inbox;
};

}  // namespace vorn::chat
