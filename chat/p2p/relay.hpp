#pragma once

// Relays: "vorn relay v1", a small protocol over TCP that carries the QUIC
// datagrams of endpoints that cannot reach each other directly, and the
// relay server. A relay sees only QUIC packets: it can drop or delay them,
// never read or forge them (both ends still prove their keys to each other).
//
// The link: the relay sends "VRELAY1" and a 32-byte random challenge; the
// client answers with its endpoint id (32 bytes) and the Ed25519 signature
// (64 bytes) of `hello_text(relay url, challenge)`. A good answer registers
// the id to that link; a newer link of the same id replaces the older one,
// which is closed. Then both sides send frames:
//
//   u16 length (big-endian, the bytes after it) | u8 type | 32-byte id | payload
//
// Type 1 carries one datagram (towards the relay the id is its destination,
// from the relay its source); 2 answers a datagram whose destination is not
// registered here ("peer not here", the id of that destination); 3 and 4
// are ping and pong (a zero id, no payload). A length, type or payload out of
// bounds closes the link.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "chat/p2p/address.hpp"
#include "chat/p2p/endpoint_id.hpp"
#include "chat/p2p/relay_limits.hpp"
#include "util/bytes.hpp"

namespace vorn::chat::p2p::relay {

inline constexpr std::string_view MAGIC = "VRELAY1";
inline constexpr std::size_t CHALLENGE_SIZE = 32;
inline constexpr std::size_t GREETING_SIZE = MAGIC.size() + CHALLENGE_SIZE;
inline constexpr std::size_t ANSWER_SIZE = 32 + 64;
inline constexpr std::size_t MAX_PAYLOAD = 1452;
inline constexpr std::size_t FRAME_HEAD = 2 + 1 + 32;
// The smallest and largest values of a frame's length field.
inline constexpr std::size_t MIN_LENGTH = 1 + 32;
inline constexpr std::size_t MAX_LENGTH = 1 + 32 + MAX_PAYLOAD;

enum class FrameType : std::uint8_t { datagram = 1, not_here = 2, ping = 3, pong = 4 };

struct Frame {
  FrameType type = FrameType::datagram;
  util::ByteArray<32> id{};
  util::Bytes payload;
};

// What the client signs: "vorn relay hello v1\nrelay: {url}\nchallenge: {hex}".
std::string hello_text(std::string_view relay_url, util::ByteView challenge);

// The relay's greeting: MAGIC, then the challenge.
util::Bytes greeting(const util::ByteArray<CHALLENGE_SIZE>& challenge);
// The challenge of a greeting; none when `bytes` is not GREETING_SIZE bytes
// that begin with MAGIC.
std::optional<util::ByteArray<CHALLENGE_SIZE>> read_greeting(util::ByteView bytes);

// The client's answer to a greeting (the id and the signature).
util::Bytes answer(util::ByteView seed32, std::string_view relay_url, util::ByteView challenge);
// The endpoint id an answer proves: ANSWER_SIZE bytes, a valid Ed25519 key
// and its signature of `hello_text(relay_url, challenge)`; none otherwise.
std::optional<util::ByteArray<32>> read_answer(util::ByteView bytes, std::string_view relay_url,
                                               util::ByteView challenge);

util::Bytes encode(FrameType type, const util::ByteArray<32>& id, util::ByteView payload = {});

// Takes frames out of a byte stream. A frame out of bounds is an error
// (the link is then closed), whatever follows it.
class FrameReader {
 public:
  void feed(util::ByteView data);
  // The next whole frame, nullopt when more bytes are needed.
  tl::expected<std::optional<Frame>, std::string> next();
  std::size_t buffered() const { return buf_.size() - head_; }

 private:
  util::Bytes buf_;
  std::size_t head_ = 0;
};

class Server {
 public:
  // Listens on `listen` and serves links on a thread of its own until the
  // last handle goes or stop(). `url` is the relay's own address, which
  // clients sign (so that an answer for one relay is no use at another).
  static tl::expected<Server, std::string> start(const SocketAddr& listen, const RelayUrl& url,
                                                 ServerLimits limits = {});
  SocketAddr address() const;
  const RelayUrl& url() const;
  void stop();

  struct Counts {
    std::size_t registered = 0;
    std::size_t unregistered = 0;
    std::uint64_t dropped = 0;  // datagrams dropped for a full queue or the rate
    std::size_t queued = 0;     // bytes queued towards all links
  };
  Counts counts() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorn::chat::p2p::relay
