/*
 * Checks how socket addresses, relay URLs and endpoint ids are read and written, how they are
 * ordered, and which addresses an endpoint reports for itself. The parsing tests come in two
 * halves: accepted text must be written back unchanged, and near misses must be refused, so that
 * one address has one spelling. The set of an endpoint's addresses relies on the ordering to sort
 * its entries and on equality to drop repeats. The last test binds real sockets, so its results
 * depend partly on the interfaces of the host.
 */
#include <gtest/gtest.h>

#include "chat/p2p/address.hpp"
#include "tests/chat/p2p/support.hpp"

namespace vorn::chat::p2p {
namespace {

TEST(SocketAddr, ReadsBackWhatItWritesAndNothingElse) {
  for (const char* text : {"1.2.3.4:5", "127.0.0.1:65535", "0.0.0.0:1", "[::1]:443", "[2001:db8::1]:8080",
                           "[fe80::1:2]:1", "[::ffff:1.2.3.4]:9"}) {
    const auto addr = SocketAddr::parse(text);
    ASSERT_TRUE(addr) << text;
    EXPECT_EQ(addr->to_string(), text);
  }
  // Several of these name a real address in a second spelling: 080 and 01 carry leading zeros,
  // [0:0::1] is not the shortest form and DB8 is uppercase. Ports 0 and 65536 lie just outside the
  // accepted range of 1 to 65535.
  for (const char* text : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:0", "1.2.3.4:65536", "1.2.3.4:080", "1.2.3.4:+80",
                           "01.2.3.4:80", "1.2.3:80", "1.2.3.4.5:80", " 1.2.3.4:80", "1.2.3.4:80 ", "::1:80",
                           "[::1]", "[::1]:", "[::1]80", "[0:0::1]:80", "[::1%1]:80", "[2001:DB8::1]:80",
                           "[1.2.3.4]:80", "host:80", "1.2.3.4:8a"}) {
    EXPECT_FALSE(SocketAddr::parse(text)) << text;
  }
}

TEST(SocketAddr, OrdersIpv4BeforeIpv6ThenAddressThenPort) {
  const auto a = *SocketAddr::parse("9.9.9.9:9");
  const auto b = *SocketAddr::parse("10.0.0.1:1");
  const auto c = *SocketAddr::parse("10.0.0.1:2");
  const auto d = *SocketAddr::parse("[::1]:1");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
}

TEST(RelayUrl, ReadsBackWhatItWritesAndNothingElse) {
  for (const char* text : {"vorn-relay://relay.example.org:443", "vorn-relay://a:1", "vorn-relay://127.0.0.1:7000",
                           "vorn-relay://[::1]:7000", "vorn-relay://x-1.y2:65535"}) {
    const auto url = RelayUrl::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->to_string(), text);
  }
  // Uppercase in the scheme or host is refused, not folded. A host such as 1.2.3 is refused too,
  // although its characters would suit a name.
  for (const char* text : {"", "vorn-relay://", "vorn-relay://host", "vorn-relay://host:", "vorn-relay://host:0",
                           "vorn-relays://host:443", "VORN-RELAY://host:443", "vorn-relay://Host:443",
                           "vorn-relay://host:443/", "vorn-relay://user@host:443", "vorn-relay://host:443?x",
                           "vorn-relay://-host:443", "vorn-relay://host-:443", "vorn-relay://a..b:443",
                           "vorn-relay://host.:443", "vorn-relay://1.2.3:443", "vorn-relay://[::1:443",
                           "vorn-relay://[0::1]:443", "vorn-relay://ho_st:443", "http://host:443",
                           " vorn-relay://host:443"}) {
    EXPECT_FALSE(RelayUrl::parse(text)) << text;
  }
}

TEST(EndpointId, IsSixtyFourLowercaseHexDigitsOfAValidKey) {
  // The endpoint is a temporary that is gone after this statement; the test goes on with its own
  // copy of the id.
  const auto id = testing::bind_endpoint(1).id();
  const auto text = id.to_string();
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(EndpointId::parse(text), id);
  std::string upper = text;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // An id that happened to hold only the digits 0 to 9 would have no uppercase form, and parsing
  // it would rightly succeed.
  if (upper != text) {
    EXPECT_FALSE(EndpointId::parse(upper));
  }
  EXPECT_FALSE(EndpointId::parse(" " + text));
  EXPECT_FALSE(EndpointId::parse(text.substr(1)));
  EXPECT_FALSE(EndpointId::parse(std::string(64, 'g')));
  // 32 bytes that are no point of the curve.
  EXPECT_FALSE(EndpointId::parse("02" + std::string(62, '0')));
}

TEST(EndpointAddr, IsAnOrderedSetWithoutDuplicates) {
  EndpointAddr addr(testing::bind_endpoint(1).id());
  // Six additions with two repeats leave four entries: three direct addresses in socket address
  // order, then the relay, whatever order they were added in.
  for (const char* text : {"vorn-relay://r:1", "[::1]:5", "10.0.0.1:2", "10.0.0.1:2", "9.9.9.9:9", "vorn-relay://r:1"}) {
    addr.add(*parse_transport_addr(text));
  }
  std::vector<std::string> texts;
  for (const auto& a : addr.addrs()) texts.push_back(to_string(a));
  EXPECT_EQ(texts, (std::vector<std::string>{"9.9.9.9:9", "10.0.0.1:2", "[::1]:5", "vorn-relay://r:1"}));
  EXPECT_EQ(addr.direct_addrs().size(), 3u);
  EXPECT_EQ(addr.relay_urls().size(), 1u);
}

TEST(Addressing, IsTheBoundAddressOrTheInterfacesOfAWildcard) {
  auto bound = testing::bind_endpoint(1);
  const auto own = bound.addressing();
  EXPECT_EQ(own.id(), bound.id());
  ASSERT_EQ(own.addrs().size(), 1u);
  EXPECT_EQ(std::get<SocketAddr>(own.addrs().front()), bound.bound_addresses().front());

  Options wildcard;
  wildcard.bind = {SocketAddr::v4({0, 0, 0, 0}, 0)};
  auto any = testing::bind_endpoint(2, wildcard);
  // Port 0 asks the system to pick a port, so the real one has to be read back from the bound
  // socket before it can be compared.
  const auto port = any.bound_addresses().front().port();
  ASSERT_NE(port, 0);
  // On a host with no interface but loopback the list may be empty, and this loop then checks
  // nothing.
  for (const auto& a : any.addressing().direct_addrs()) {
    EXPECT_FALSE(a.is_loopback()) << a.to_string();
    EXPECT_FALSE(a.is_link_local()) << a.to_string();
    EXPECT_EQ(a.port(), port);
  }
  wildcard.addressing_includes_loopback = true;
  // A new endpoint gets a port of its own, so the port read above can't be reused for this check.
  auto with_loopback = testing::bind_endpoint(3, wildcard);
  const auto listed = with_loopback.addressing().direct_addrs();
  const auto loopback_port = with_loopback.bound_addresses().front().port();
  EXPECT_NE(std::find(listed.begin(), listed.end(), SocketAddr::v4({127, 0, 0, 1}, loopback_port)), listed.end());
}

}  // namespace
}  // namespace vorn::chat::p2p
