#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace vorn::chat {

// Why the direct-message transport failed. Every variant's display() is the
// whole user-facing message; callers keep it as a reason.
struct ChatError {
  // "cannot start peer-to-peer networking: {text}": binding failed.
  struct Start {
    std::string text;
    bool operator==(const Start&) const = default;
  };
  // "`{text}` is not a valid endpoint id"; the input exactly as passed in.
  struct BadEndpointId {
    std::string text;
    bool operator==(const BadEndpointId&) const = default;
  };
  // "could not reach them: {text}": no connection was made.
  struct Unreachable {
    std::string text;
    bool operator==(const Unreachable&) const = default;
  };
  // "the message could not be delivered: {text}": a stream failure, or the
  // peer's reply when it was anything but "ok".
  struct NotDelivered {
    std::string text;
    bool operator==(const NotDelivered&) const = default;
  };
  // "the message is too large ({size} bytes)": the envelope's JSON text.
  struct TooLarge {
    std::uint64_t size = 0;
    bool operator==(const TooLarge&) const = default;
  };

  // "they charge people they haven't talked to for a message": the peer
  // refused it by its price for strangers.
  struct PaymentRequired {
    bool operator==(const PaymentRequired&) const = default;
  };

  // "their device holds no key that opens it": the peer's device has no
  // session or prekey for the sealed message; one sealed anew against the
  // prekey they publish may open.
  struct NoSession {
    bool operator==(const NoSession&) const = default;
  };

  std::variant<Start, BadEndpointId, Unreachable, NotDelivered, TooLarge, PaymentRequired, NoSession> value;

  std::string display() const;

  bool operator==(const ChatError&) const = default;
};

}  // namespace vorn::chat
