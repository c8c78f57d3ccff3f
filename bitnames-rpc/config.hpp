#pragma once

// How a JSON-RPC client is described: where it sends, how it authenticates,
// how long a request may take and how large a reply may be.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "bitnames-rpc/error.hpp"
#include "bitnames-rpc/url.hpp"

namespace bitnames {

class ConnectionPool;

namespace auth {
// No Authorization header.
struct None {};
// HTTP basic authentication (RFC 7617); an empty password still sends the
// user and the colon.
struct Basic {
  std::string user;
  std::string password;
};
// "Authorization: Bearer <token>" (RFC 6750).
struct Bearer {
  std::string token;
};
}  // namespace auth

// The password and the token are secrets: nothing in the client logs them or
// puts them into an error text.
using Auth = std::variant<auth::None, auth::Basic, auth::Bearer>;

inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{10'000};
inline constexpr std::uint64_t DEFAULT_MAX_BODY_BYTES = 64ULL * 1024 * 1024;

struct ClientConfig {
  // The endpoint exactly as transport::parse_endpoint returned it; requests
  // go to this URL unchanged.
  Url endpoint;
  Auth auth = auth::None{};
  // From connecting until the whole reply has been read.
  std::chrono::milliseconds timeout = DEFAULT_TIMEOUT;
  // With a value, a reply may take longer than `timeout` while it keeps
  // arriving: the exchange then fails once no byte came for `timeout`, or
  // when it has taken this long in all. For replies that can be large on a
  // slow link (a hub's full mailbox).
  std::optional<std::chrono::milliseconds> longest_while_arriving{};
  // The largest reply body accepted; a body of exactly this size is fine.
  std::uint64_t max_body_bytes = DEFAULT_MAX_BODY_BYTES;
  // How an integer literal beyond the 64-bit range in a reply is read: by
  // default it makes the reply unreadable, so node amounts and ids stay
  // exact; clients fetching profile documents, whose numbers are doubles
  // anyway, read it as the nearest double.
  bool wide_integers_as_double = false;
  // IP addresses ("192.0.2.7", "2001:db8::7", without brackets) at which
  // the endpoint's host is reached instead of looking its name up again:
  // for a host whose addresses were checked before the client was built,
  // so that a second, different answer cannot move the connection. A
  // pinned client also ignores the proxy settings of the environment (a
  // proxy would look the host up itself). Empty: the HTTP client resolves
  // the host and honours the environment as usual.
  std::vector<std::string> pinned_addresses{};
  // Where the client keeps the connections its calls leave open: by
  // default a pool of its own, gone with it; a shared one (see
  // ConnectionPool) outlives the client.
  std::shared_ptr<ConnectionPool> connections{};

  // A configuration for the endpoint text with the defaults above, or the
  // InvalidEndpoint error of transport::parse_endpoint.
  static tl::expected<ClientConfig, Error> create(std::string_view endpoint);
};

namespace transport {

// Validates an endpoint text: white space around it is ignored, it must be an
// absolute http or https URL with a host. Error messages quote the text as it
// was passed in (with a password in it redacted). Also used to check
// addresses the user types before they are saved.
tl::expected<Url, Error> parse_endpoint(std::string_view text);

// The connect time-out used for a request time-out: at most 5 seconds.
std::chrono::milliseconds connect_timeout_for(std::chrono::milliseconds timeout);

// The text unchanged when it has at most `limit` characters (Unicode scalar
// values), else its first `limit` characters and "…".
std::string truncate(std::string_view text, std::size_t limit);

}  // namespace transport
}  // namespace bitnames
