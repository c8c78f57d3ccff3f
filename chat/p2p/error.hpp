#pragma once

#include <cstdint>
#include <string>

namespace vorn::chat::p2p {

// What went wrong, for callers that act on it; the text is for people.
enum class ErrorKind {
  bind,             // the endpoint could not be made
  invalid,          // an argument that cannot work (bad key, protocol, address)
  endpoint_closed,  // the endpoint was closed
  refused,          // a connection refused, by us or by the peer, or over a cap
  timed_out,        // a handshake, a direct address or an idle connection ran out of time
  closed,           // the connection was closed (locally or by the peer)
  reset,            // the peer reset the stream or stopped reading it
  too_long,         // more arrived than a read allows
  ended,            // the stream ended before the bytes asked for, or was already finished
  deadline,         // the call's own deadline passed
};

struct Error {
  ErrorKind kind;
  std::string text;
  // The peer's code for `reset` and for `closed` by the peer.
  std::uint64_t code = 0;

  const std::string& display() const { return text; }
};

}  // namespace vorn::chat::p2p
