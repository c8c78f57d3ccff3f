// URLs: whatever the parser takes, its written form parses to the same URL
// and writes the same text again, and the redacted form holds no password.

#include "bitnames-rpc/config.hpp"
#include "bitnames-rpc/url.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vorn::fuzz::text(data, size);

  if (auto url = bitnames::parse_url(input)) {
    const std::string href = url->href();
    auto again = bitnames::parse_url(href);
    VORN_FUZZ_CHECK(again);
    VORN_FUZZ_CHECK(again->href() == href);
    VORN_FUZZ_CHECK(again->scheme == url->scheme && again->host == url->host && again->port == url->port &&
                    again->path == url->path && again->query == url->query && again->fragment == url->fragment &&
                    again->username == url->username && again->password == url->password);
    // The redacted form is the same URL with "***" for its password (the
    // password's text may still stand elsewhere in it, in the path say).
    if (!url->password.empty()) {
      auto redacted = bitnames::parse_url(url->redacted_href());
      VORN_FUZZ_CHECK(redacted);
      VORN_FUZZ_CHECK(redacted->password == "***" && redacted->username == url->username &&
                      redacted->host == url->host && redacted->path == url->path && redacted->query == url->query);
    }
    (void)url->href_without_credentials();
  }
  (void)bitnames::transport::parse_endpoint(input);
  (void)bitnames::redact_url_text(input);
  (void)bitnames::percent_decode(input);
  return 0;
}
