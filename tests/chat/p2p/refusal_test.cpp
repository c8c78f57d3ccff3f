#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/chat/p2p/support.hpp"

namespace vorn::chat::p2p {
namespace {

using namespace testing;
using ::testing::HasSubstr;

struct RefusalCase {
  const char* name;
  // How the dialling side differs from a good one.
  std::vector<std::string> server_alpns;
  bool present_certificate;
  bool offer_alpn;
  bool wrong_id;
  const char* client_text;
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, IsRefusedOnBothSidesWithAPlainText) {
  const auto& param = GetParam();
  auto server = bind_endpoint(1, loopback(), param.server_alpns);
  auto options = loopback();
  options.present_certificate = param.present_certificate;
  options.offer_alpn = param.offer_alpn;
  auto client = bind_endpoint(2, options);
  auto accepted = std::async(std::launch::async, [&server] {
    auto incoming = server.accept(soon());
    if (!incoming) return std::optional<Error>(incoming.error());
    auto conn = incoming->handshake(soon());
    if (conn) return std::optional<Error>();
    return std::optional<Error>(conn.error());
  });

  auto target = server.addressing();
  if (param.wrong_id) {
    EndpointAddr other(bind_endpoint(9).id());
    for (const auto& a : target.addrs()) other.add(a);
    target = other;
  }
  auto conn = client.connect(target, ALPN);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, ErrorKind::refused) << conn.error().text;
  EXPECT_THAT(conn.error().text, HasSubstr(param.client_text));

  const auto server_side = accepted.get();
  ASSERT_TRUE(server_side.has_value()) << "the accepting side took the connection";
  EXPECT_FALSE(server_side->text.empty());
  EXPECT_TRUE(drains(server));
  EXPECT_TRUE(drains(client));
}

INSTANTIATE_TEST_SUITE_P(
    Endpoint, Refusal,
    ::testing::Values(
        RefusalCase{"WrongDialledId", {std::string(ALPN)}, true, true, true,
                    "the peer's key is not the dialled endpoint id"},
        RefusalCase{"AnotherAlpn", {"other/1"}, true, true, false, "no application protocol in common"},
        RefusalCase{"NoAlpn", {std::string(ALPN)}, true, false, false, "no application protocol in common"},
        RefusalCase{"NoClientCertificate", {std::string(ALPN)}, false, true, false, "the peer refused the handshake"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Endpoint, NeverDialsItself) {
  auto ep = bind_endpoint(1);
  auto conn = ep.connect(ep.addressing(), ALPN);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, ErrorKind::refused);
  EXPECT_EQ(conn.error().text, "cannot dial the own endpoint");
}

TEST(Endpoint, AClosedEndpointNeitherDialsNorAccepts) {
  auto server = bind_endpoint(1);
  auto client = bind_endpoint(2);
  client.close();
  EXPECT_TRUE(client.is_closed());
  auto conn = client.connect(server.addressing(), ALPN);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, ErrorKind::endpoint_closed);
  EXPECT_EQ(conn.error().text, "the endpoint is closed");

  auto waiting = std::async(std::launch::async, [&server] { return server.accept(soon()); });
  server.close();
  const auto incoming = waiting.get();
  ASSERT_FALSE(incoming);
  EXPECT_EQ(incoming.error().kind, ErrorKind::endpoint_closed);
}

TEST(Endpoint, ClosingTheEndpointEndsItsConnections) {
  auto server = bind_endpoint(1);
  auto client = bind_endpoint(2);
  auto accepted = std::async(std::launch::async, [&server] { return server.accept(soon())->handshake(soon()); });
  auto conn = client.connect(server.addressing(), ALPN);
  ASSERT_TRUE(conn) << conn.error().text;
  auto there = accepted.get();
  ASSERT_TRUE(there);
  client.close();
  auto stream = conn->open_bi(soon());
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind, ErrorKind::endpoint_closed);
  ASSERT_TRUE(there->wait_closed(soon()));
  EXPECT_TRUE(there->close_info()->by_peer);
}

TEST(Endpoint, BindRefusesWhatCannotWork) {
  const auto seed = seed_of(1);
  struct Case {
    util::ByteView seed;
    std::vector<std::string> alpns;
    std::vector<SocketAddr> bind;
    const char* text;
  };
  const std::string long_alpn(256, 'a');
  const Case cases[] = {
      {util::ByteView(seed).first(31), {"a"}, {SocketAddr::v4({127, 0, 0, 1}, 0)}, "an endpoint key must be 32 bytes"},
      {seed, {}, {SocketAddr::v4({127, 0, 0, 1}, 0)}, "no application protocol"},
      {seed, {""}, {SocketAddr::v4({127, 0, 0, 1}, 0)}, "an application protocol must be 1 to 255 bytes"},
      {seed, {long_alpn}, {SocketAddr::v4({127, 0, 0, 1}, 0)}, "an application protocol must be 1 to 255 bytes"},
      {seed, {"a"}, {}, "no address to bind"},
      {seed,
       {"a"},
       {SocketAddr::v4({127, 0, 0, 1}, 0), SocketAddr::v4({127, 0, 0, 2}, 0)},
       "at most one socket per address family"},
  };
  for (const auto& c : cases) {
    Options options;
    options.bind = c.bind;
    auto ep = Endpoint::bind(c.seed, c.alpns, options);
    ASSERT_FALSE(ep) << c.text;
    EXPECT_EQ(ep.error().text, c.text);
  }
  // A port in use.
  auto first = bind_endpoint(1);
  Options options;
  options.bind = first.bound_addresses();
  auto second = Endpoint::bind(seed, {"a"}, options);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::bind);
  EXPECT_THAT(second.error().text, HasSubstr("cannot bind 127.0.0.1:"));
}

}  // namespace
}  // namespace vorn::chat::p2p
