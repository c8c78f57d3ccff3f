#pragma once

#include <string>
#include <variant>

#include "bitnames-rpc/error.hpp"

namespace vorn::core::hub {

// Why talking to a hub failed. Every variant's display() is the whole
// user-facing message; callers show it or wrap it in an error of their own.
struct HubError {
  // "`{address}` is not a usable hub address"; the address trimmed.
  struct BadAddress {
    std::string address;
    bool operator==(const BadAddress&) const = default;
  };
  // "cannot reach the hub at {url} ({detail})": every failure of a call or
  // of its reply other than the hub's own error answer. `unanswered`: the
  // time-out passed with no answer, so the hub may have done what it was
  // asked (a stalled hub takes a request it reads later).
  struct Unreachable {
    std::string url;
    std::string detail;
    bool unanswered = false;
    bool operator==(const Unreachable&) const = default;
  };
  // The hub answered with an error; shows the hub's message alone.
  struct Remote {
    std::string url;
    std::string message;
    bool operator==(const Remote&) const = default;
  };
  // "no BitName called `{name}` is registered"; the name as passed in.
  struct UnknownName {
    std::string name;
    bool operator==(const UnknownName&) const = default;
  };
  // "`{name}` publishes no signing key, so it can't prove itself to a hub"
  struct NoSigningKey {
    std::string name;
    bool operator==(const NoSigningKey&) const = default;
  };
  // The node failed while signing a request; shows the node error's own text.
  struct Rpc {
    bitnames::Error error;
    // The same failure: the same kind of node error with the same text.
    bool operator==(const Rpc& other) const;
  };

  std::variant<BadAddress, Unreachable, Remote, UnknownName, NoSigningKey, Rpc> value;

  std::string display() const;

  bool operator==(const HubError&) const = default;
};

// An endpoint id text that names no usable Ed25519 key. `text` is the input
// exactly as it was passed in, untrimmed.
struct BadEndpointId {
  std::string text;

  // "`{text}` is not a valid endpoint id"
  std::string display() const;

  bool operator==(const BadEndpointId&) const = default;
};

}  // namespace vorn::core::hub
