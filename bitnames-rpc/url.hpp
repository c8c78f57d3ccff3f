#pragma once

// A parser for absolute URLs following the WHATWG URL Standard, for the
// addresses of nodes, hubs and resolvers. It covers what an address typed by a
// user can contain: every scheme is recognised, hosts are checked the way the
// standard checks them (IDNA through libidn2, IPv4 in all its historic forms,
// IPv6), and for special schemes (http, https, ws, wss, ftp) the URL is
// normalised and can be written back out. Relative references are not
// supported: there is never a base URL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace bitnames {

// Why a text is not an absolute URL. `describe` gives the wording used in
// error messages.
enum class UrlError {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  Overflow,
};

std::string_view describe(UrlError error);

struct Url {
  std::string scheme;                 // lower case, without the colon
  std::string username;               // percent-encoded
  std::string password;               // percent-encoded
  std::optional<std::string> host;    // serialised host: domain, dotted IPv4 or [IPv6]
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  std::string path;                   // serialised path ("/" for an empty one)
  std::optional<std::string> query;   // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  bool is_special() const;

  // The URL written out in its normalised form.
  std::string href() const;

  // The same, with a password replaced by "***", for messages and logs.
  std::string redacted_href() const;

  // The URL without user name and password, for handing to the HTTP client
  // (credentials travel in their own options).
  std::string href_without_credentials() const;
};

tl::expected<Url, UrlError> parse_url(std::string_view input);

// For a text that may hold a URL with credentials, the same text with
// whatever stands between the first colon of the user information and the
// last "@" replaced by "***". Used when a text that failed to parse is quoted.
std::string redact_url_text(std::string_view text);

// Decodes %XX escapes; malformed escapes are kept as they are.
std::string percent_decode(std::string_view text);

}  // namespace bitnames
