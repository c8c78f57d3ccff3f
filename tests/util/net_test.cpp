/*
 * Checks which addresses share a source key and which share a network key. Each case turns two
 * texts into socket addresses with address_of, then compares the keys for equality without fixing
 * their format.
 */
#include "util/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The family is set only once the text parses, so text that is neither IPv4 nor IPv6 comes back
// with family zero.
sockaddr_storage address_of(const std::string& text) {
  sockaddr_storage address{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    address.ss_family = AF_INET;
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    address.ss_family = AF_INET6;
  }
  return address;
}

// Connections are counted by source (an IPv4 address, an IPv6 /64) and
// crowds by network (IPv4 /24, IPv6 /48); an IPv4 address mapped into IPv6
// counts as itself.
TEST(SourcesAndNetworks, CountAddressesByTheirBlocks) {
  struct Case {
    std::string one;
    std::string other;
    bool same_source;
    bool same_network;
  };
  const std::vector<Case> cases = {
      {"192.0.2.77", "192.0.2.77", true, true},
      {"192.0.2.77", "::ffff:192.0.2.77", true, true},
      {"192.0.2.77", "192.0.2.78", false, true},
      {"192.0.2.77", "192.0.3.77", false, false},
      {"2001:db8:1:2::5", "2001:db8:1:2:ffff::1", true, true},
      {"2001:db8:1:2::5", "2001:db8:1:ffff::5", false, true},
      {"2001:db8:1:2::5", "2001:db8:2:2::5", false, false},
      {"192.0.2.77", "c000:2ff::", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.one + " " + c.other);
    const auto one = address_of(c.one);
    const auto other = address_of(c.other);
    EXPECT_EQ(vorn::util::source_of(one) == vorn::util::source_of(other), c.same_source);
    EXPECT_EQ(vorn::util::network_of(one) == vorn::util::network_of(other), c.same_network);
  }
  // A zeroed address has no IP family and gives an empty key.
  EXPECT_EQ(vorn::util::network_of(sockaddr_storage{}), "");
}

}  // namespace
