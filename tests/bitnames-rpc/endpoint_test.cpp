#include <gtest/gtest.h>

#include "bitnames-rpc/client.hpp"
#include "bitnames-rpc/config.hpp"
#include "bitnames-rpc/url.hpp"

namespace {

using namespace bitnames;

struct EndpointCase {
  std::string text;
  std::string expected;  // the normalised URL, or the error's display text
};

std::string outcome(std::string_view text) {
  auto url = transport::parse_endpoint(text);
  if (!url) return url.error().display();
  return url->href();
}

TEST(ParseEndpoint, AcceptsAndNormalisesHttpAddresses) {
  const EndpointCase cases[] = {
      {"http://127.0.0.1:8332", "http://127.0.0.1:8332/"},
      {"  http://localhost:8332/ \n", "http://localhost:8332/"},
      {"\thttps://node.example/rpc\r\n", "https://node.example/rpc"},
      {"HTTP://Node.EXAMPLE:8332", "http://node.example:8332/"},
      {"https://example.com:443/", "https://example.com/"},
      {"http://example.com:80", "http://example.com/"},
      {"http://example.com:0080/x", "http://example.com/x"},
      {"http:example.com", "http://example.com/"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"http://[::1]:8332", "http://[::1]:8332/"},
      {"http://[0:0:0:0:0:ffff:7f00:1]/", "http://[::ffff:7f00:1]/"},
      {"http://[2001:db8::1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1./", "http://127.0.0.1/"},
      {"http://B\xc3\xbc" "cher.de", "http://xn--bcher-kva.de/"},
      {"http://xn--BCHER-KVA.de", "http://xn--bcher-kva.de/"},
      // Capital sharp s maps to the sharp s, which stays (no "ss").
      {"http://\xe1\xba\x9e", "http://xn--zca/"},
      {"http://\xc3\x9f", "http://xn--zca/"},
      {"http://stra\xe1\xba\x9e" "e.de/", "http://xn--strae-oqa.de/"},
      {"http://example.com/a^b", "http://example.com/a%5Eb"},
      {"http://my_node.local:1/", "http://my_node.local:1/"},
      {"http://example.com/a/../b/./c/%2e%2E/d?q=1 2#f g", "http://example.com/b/d?q=1%202#f%20g"},
      {"http://example.com/a b/\xc3\xa9", "http://example.com/a%20b/%C3%A9"},
      {"http://user:p@ss:w@example.com/", "http://user:p%40ss%3Aw@example.com/"},
      {"http://a@b@example.com/", "http://a%40b@example.com/"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(ParseEndpoint, RefusesWithTheTextAsTypedAndTheReason) {
  const EndpointCase cases[] = {
      {"", "invalid node endpoint: : relative URL without a base"},
      {"   ", "invalid node endpoint:    : relative URL without a base"},
      {"127.0.0.1:8332", "invalid node endpoint: 127.0.0.1:8332: relative URL without a base"},
      {"node", "invalid node endpoint: node: relative URL without a base"},
      {"/rpc", "invalid node endpoint: /rpc: relative URL without a base"},
      {"localhost:8332",
       "invalid node endpoint: localhost:8332: unsupported scheme `localhost` (use http or https)"},
      {"ftp://example.com",
       "invalid node endpoint: ftp://example.com: unsupported scheme `ftp` (use http or https)"},
      {"file:///etc/passwd",
       "invalid node endpoint: file:///etc/passwd: unsupported scheme `file` (use http or https)"},
      {"Mailto:someone", "invalid node endpoint: Mailto:someone: unsupported scheme `mailto` (use http or https)"},
      {"http://", "invalid node endpoint: http://: empty host"},
      {" https:// ", "invalid node endpoint:  https:// : empty host"},
      {"http://:80/", "invalid node endpoint: http://:80/: empty host"},
      {"http://user@/", "invalid node endpoint: http://user@/: empty host"},
      {"http://host:65536/", "invalid node endpoint: http://host:65536/: invalid port number"},
      {"http://host:8a/", "invalid node endpoint: http://host:8a/: invalid port number"},
      {"http://1.2.3.256/", "invalid node endpoint: http://1.2.3.256/: invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid node endpoint: http://1.2.3.4.5/: invalid IPv4 address"},
      {"http://example.09/", "invalid node endpoint: http://example.09/: invalid IPv4 address"},
      {"http://[::1/", "invalid node endpoint: http://[::1/: invalid IPv6 address"},
      {"http://[1:2:3]/", "invalid node endpoint: http://[1:2:3]/: invalid IPv6 address"},
      {"http://[::1::2]/", "invalid node endpoint: http://[::1::2]/: invalid IPv6 address"},
      {"http://a b/", "invalid node endpoint: http://a b/: invalid domain character"},
      {"http://a<b/", "invalid node endpoint: http://a<b/: invalid domain character"},
      {"http://a%2Fb/", "invalid node endpoint: http://a%2Fb/: invalid domain character"},
      {"http://a%zz/", "invalid node endpoint: http://a%zz/: invalid domain character"},
      {"foo://a b/", "invalid node endpoint: foo://a b/: invalid domain character"},
      {"http://xn--zz.de/", "invalid node endpoint: http://xn--zz.de/: invalid international domain name"},
      {"http://a\xe2\x80\x8d" "b/", "invalid node endpoint: http://a\xe2\x80\x8d" "b/: invalid international domain name"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(ParseEndpoint, RedactsAPasswordInTheQuotedText) {
  EXPECT_EQ(outcome("http://alice:hunter2@:80/"), "invalid node endpoint: http://alice:***@:80/: empty host");
  EXPECT_EQ(outcome("ftp://alice:hunter2@host/"),
            "invalid node endpoint: ftp://alice:***@host/: unsupported scheme `ftp` (use http or https)");
  EXPECT_EQ(outcome("alice:hunter2@host:80"),
            "invalid node endpoint: alice:***@host:80: unsupported scheme `alice` (use http or https)");
  // A password with a character that ends the authority: the text cannot be
  // parsed, and the password still does not show.
  for (const char* text : {"http://alice:hunt/er2@node:8332", "http://alice:hunt?er2@node:8332", "http://alice:hunt#er2@node:8332",
                           "http://alice:hunt\\er2@node:8332"}) {
    const std::string shown = outcome(text);
    EXPECT_EQ(shown.find("hunt"), std::string::npos) << shown;
    EXPECT_NE(shown.find("http://alice:***@node:8332"), std::string::npos) << shown;
  }
  // A user name alone is no secret.
  EXPECT_EQ(outcome("ftp://alice@host/"),
            "invalid node endpoint: ftp://alice@host/: unsupported scheme `ftp` (use http or https)");

  const auto url = transport::parse_endpoint("http://alice:hunter2@node:8332");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "http://alice:hunter2@node:8332/");
  EXPECT_EQ(url->redacted_href(), "http://alice:***@node:8332/");
  EXPECT_EQ(url->href_without_credentials(), "http://node:8332/");
}

TEST(ClientConfig, TakesTheDefaults) {
  const auto config = ClientConfig::create(" http://127.0.0.1:8332 ");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->endpoint.href(), "http://127.0.0.1:8332/");
  EXPECT_TRUE(std::holds_alternative<auth::None>(config->auth));
  EXPECT_EQ(config->timeout, std::chrono::seconds(10));
  EXPECT_EQ(config->max_body_bytes, 67108864u);

  const auto refused = ClientConfig::create("ftp://x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<Error::InvalidEndpoint>());
  EXPECT_EQ(refused.error().display(), "invalid node endpoint: ftp://x: unsupported scheme `ftp` (use http or https)");
}

TEST(ClientConfig, ConnectTimeOutIsAtMostFiveSeconds) {
  using std::chrono::seconds;
  EXPECT_EQ(transport::connect_timeout_for(seconds(3)), seconds(3));
  EXPECT_EQ(transport::connect_timeout_for(seconds(5)), seconds(5));
  EXPECT_EQ(transport::connect_timeout_for(seconds(10)), seconds(5));
  EXPECT_EQ(transport::connect_timeout_for(seconds(300)), seconds(5));
}

TEST(RpcClient, BuildsFromAConfiguration) {
  auto config = ClientConfig::create("https://node.example:8443/rpc");
  ASSERT_TRUE(config);
  const auto client = RpcClient::create(std::move(*config));
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->config().endpoint.href(), "https://node.example:8443/rpc");
  EXPECT_EQ((*client)->endpoint_text(), "https://node.example:8443/rpc");
}

}  // namespace
