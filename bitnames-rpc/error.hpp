#pragma once

// The one error type of the node client. Every failure of building a client,
// of a call and of the typed node methods is one of seven kinds; `display`
// gives the complete message for the user.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

namespace bitnames {

using Json = nlohmann::json;

struct Error {
  // The text is not a usable http or https URL, or the HTTP client could not
  // be built.
  struct InvalidEndpoint {
    std::string message;
  };
  // The HTTP client failed for a reason other than a time-out. `endpoint` is
  // the endpoint written out with any password redacted.
  struct Unreachable {
    std::string endpoint;
    std::string detail;
  };
  // The configured time-out (or the connect time-out) elapsed.
  struct Timeout {
    std::string endpoint;
    std::chrono::milliseconds timeout;
  };
  // The reply had status 401 or 403.
  struct Unauthorized {
    std::uint16_t status;
  };
  // A status outside 2xx with no JSON-RPC error object; `body` is cut to 300
  // characters.
  struct Http {
    std::uint16_t status;
    std::string body;
  };
  // The reply carried a JSON-RPC error object. `data` is kept but never shown.
  struct Rpc {
    std::string method;
    std::int64_t code;
    std::string message;
    std::optional<Json> data;
  };
  // Anything else, with its message.
  struct Other {
    std::string message;
  };

  using Kind = std::variant<InvalidEndpoint, Unreachable, Timeout, Unauthorized, Http, Rpc, Other>;
  Kind kind;

  // Errors are built straight from their kinds: `return Error::Other{"…"};`.
  template <class K>
    requires(!std::is_same_v<K, Error> && std::is_constructible_v<Kind, K>)
  Error(K k) : kind(std::move(k)) {}  // NOLINT(google-explicit-constructor)

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind);
  }
  template <class K>
  const K* get_if() const {
    return std::get_if<K>(&kind);
  }

  // The complete message for the user.
  std::string display() const;
  // The same failure of a call to another kind of server that speaks this
  // protocol (a hub, a resolver): `server` ("hub", "resolver") stands where
  // the node is named.
  std::string display_for(std::string_view server) const;
  // What went wrong without naming the server, for a text that names it
  // already: the transport's own detail, "no answer within 10s",
  // "HTTP 500: …"; the node's error answer and the rest as display() has them.
  std::string cause() const;

  // A JSON-RPC error object saying that the node's wallet has no seed yet.
  bool is_missing_seed() const;
  // A JSON-RPC error object saying that the wallet does not hold a key.
  bool is_unknown_wallet_key() const;
};

// Convenience for building an Error::Other.
inline Error other_error(std::string message) { return Error::Other{std::move(message)}; }

}  // namespace bitnames
