/*
 * Builds compact binary keys from socket addresses: the family picks the struct to view the
 * storage as, then leading address bytes are copied in network order.
 */
#include "util/net.hpp"

#include <netinet/in.h>

namespace vorn::util {

std::string source_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    return std::string(reinterpret_cast<const char*>(&v4->sin_addr), 4);
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    const auto* bytes = reinterpret_cast<const char*>(&v6->sin6_addr);
    // A mapped address (::ffff:a.b.c.d) holds its IPv4 part in bytes 12 to 15, so it yields the
    // same key as the AF_INET branch.
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return std::string(bytes + 12, 4);
    return std::string(bytes, 8) + "/64";
  }
  return {};
}

std::string network_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    return std::string(reinterpret_cast<const char*>(&v4->sin_addr), 3) + "/24";
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    const auto* bytes = reinterpret_cast<const char*>(&v6->sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return std::string(bytes + 12, 3) + "/24";
    // Six address bytes plus the suffix make 9, against 6 for an IPv4 network, so the two kinds
    // cannot collide.
    return std::string(bytes, 6) + "/48";
  }
  return {};
}

}  // namespace vorn::util
