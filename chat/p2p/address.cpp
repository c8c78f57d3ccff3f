/*
 * Converts socket addresses and relay URLs between text, bytes and the socket API, and keeps an
 * endpoint's addresses as a sorted set. The parsers return nullopt when a part does not fit, and
 * SocketAddr::parse and RelayUrl::parse build on the same port and IP helpers. SocketAddr stores
 * both families in one 16-byte array with a family flag, and its ordering feeds the variant
 * ordering that EndpointAddr::add relies on for its search.
 */
#include "chat/p2p/address.hpp"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

namespace vorn::chat::p2p {

namespace {

constexpr std::string_view RELAY_SCHEME = "vorn-relay://";

// 1 to 65535 in decimal, without sign or leading zeros.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five characters at most keep the value at or below 99999, so it cannot overflow 32 bits before
  // the range test: 65535 passes, 65536 is refused. Refusing a leading zero also refuses port 0.
  if (text.empty() || text.size() > 5 || text.front() == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The address when the text is its canonical form, and only then.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  const std::string host(text);
  std::array<std::uint8_t, 4> ip{};
  // inet_pton takes exactly four decimal parts of 0-255 without leading zeros.
  if (inet_pton(AF_INET, host.c_str(), ip.data()) != 1) return std::nullopt;
  return ip;
}

std::string ipv6_text(const std::uint8_t* ip) {
  char out[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, ip, out, sizeof out);
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string host(text);
  std::array<std::uint8_t, 16> ip{};
  if (inet_pton(AF_INET6, host.c_str(), ip.data()) != 1) return std::nullopt;
  // inet_pton accepts several spellings of one address, so the bytes are written out again and
  // compared: `::1` passes, while `0:0:0:0:0:0:0:1` and `2001:DB8::1` are refused.
  if (ipv6_text(ip.data()) != text) return std::nullopt;
  return ip;
}

bool is_dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  bool all_numeric = true;
  std::size_t start = 0;
  // `<=` gives a trailing dot its own empty label: for `a.` start becomes 2, equal to the size,
  // and the label test refuses it. Without a trailing dot start ends one past the size and the
  // loop stops.
  while (start <= host.size()) {
    auto end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const auto label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool digit = c >= '0' && c <= '9';
      if (!digit && !(c >= 'a' && c <= 'z') && c != '-') return false;
      if (!digit) all_numeric = false;
    }
    start = end + 1;
  }
  // A host of digits and dots is an IPv4 address or nothing.
  return !all_numeric;
}

}  // namespace

SocketAddr SocketAddr::v4(const std::array<std::uint8_t, 4>& ip, std::uint16_t port) {
  SocketAddr out;
  // The other twelve bytes stay zero, which equality, ordering and is_unspecified count on.
  std::copy(ip.begin(), ip.end(), out.ip_.begin());
  out.port_ = port;
  return out;
}

SocketAddr SocketAddr::v6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port) {
  SocketAddr out;
  out.v6_ = true;
  out.ip_ = ip;
  out.port_ = port;
  return out;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    // For `[::1]:80` the bracket closes at index 4, so the IP is the 3 characters from index 1 and
    // the port starts at index 6.
    const auto ip = parse_ipv6(text.substr(1, close - 1));
    const auto port = parse_port(text.substr(close + 2));
    if (!ip || !port) return std::nullopt;
    return v6(*ip, *port);
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto ip = parse_ipv4(text.substr(0, colon));
  const auto port = parse_port(text.substr(colon + 1));
  if (!ip || !port) return std::nullopt;
  return v4(*ip, *port);
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* addr, socklen_t len) {
  // The length must cover the family's whole structure before its fields are read; other families
  // and short lengths give nullopt.
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    std::array<std::uint8_t, 4> ip{};
    std::memcpy(ip.data(), &in->sin_addr, 4);
    return v4(ip, ntohs(in->sin_port));
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    std::array<std::uint8_t, 16> ip{};
    std::memcpy(ip.data(), &in6->sin6_addr, 16);
    return v6(ip, ntohs(in6->sin6_port));
  }
  return std::nullopt;
}

bool SocketAddr::is_unspecified() const {
  return std::all_of(ip_.begin(), ip_.end(), [](std::uint8_t b) { return b == 0; });
}

bool SocketAddr::is_loopback() const {
  if (!v6_) return ip_[0] == 127;
  static constexpr std::array<std::uint8_t, 16> LOOPBACK6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip_ == LOOPBACK6;
}

bool SocketAddr::is_link_local() const {
  if (!v6_) return ip_[0] == 169 && ip_[1] == 254;
  // The mask keeps the top two bits of the second byte, which tests for fe80::/10: 0x90 gives 0x80
  // and passes, 0xc0 stays 0xc0 and fails.
  return ip_[0] == 0xfe && (ip_[1] & 0xc0) == 0x80;
}

SocketAddr SocketAddr::with_port(std::uint16_t port) const {
  SocketAddr out = *this;
  out.port_ = port;
  return out;
}

std::string SocketAddr::ip_text() const {
  if (v6_) return ipv6_text(ip_.data());
  return fmt::format("{}.{}.{}.{}", ip_[0], ip_[1], ip_[2], ip_[3]);
}

std::string SocketAddr::to_string() const {
  if (v6_) return fmt::format("[{}]:{}", ip_text(), port_);
  return fmt::format("{}:{}", ip_text(), port_);
}

socklen_t SocketAddr::to_sockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (v6_) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port_);
    std::memcpy(&in6->sin6_addr, ip_.data(), 16);
    return sizeof(sockaddr_in6);
  }
  auto* in = reinterpret_cast<sockaddr_in*>(&out);
  in->sin_family = AF_INET;
  in->sin_port = htons(port_);
  std::memcpy(&in->sin_addr, ip_.data(), 4);
  return sizeof(sockaddr_in);
}

std::strong_ordering operator<=>(const SocketAddr& a, const SocketAddr& b) {
  if (auto c = a.v6_ <=> b.v6_; c != 0) return c;
  if (auto c = a.ip_ <=> b.ip_; c != 0) return c;
  return a.port_ <=> b.port_;
}

std::optional<RelayUrl> RelayUrl::parse(std::string_view text) {
  if (!text.starts_with(RELAY_SCHEME)) return std::nullopt;
  const auto rest = text.substr(RELAY_SCHEME.size());
  std::string_view host;
  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return std::nullopt;
    if (!parse_ipv6(rest.substr(1, close - 1))) return std::nullopt;
    // The brackets stay in the host so that to_string can join host and port again without knowing
    // the kind of host.
    host = rest.substr(0, close + 1);
    port_text = rest.substr(close + 2);
  } else {
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
    if (!parse_ipv4(host) && !is_dns_name(host)) return std::nullopt;
  }
  // parse_port takes digits only, so a path or trailing slash after the port is refused here:
  // `443/` fails.
  const auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  RelayUrl out;
  out.host_ = std::string(host);
  out.port_ = *port;
  return out;
}

std::string RelayUrl::to_string() const { return fmt::format("{}{}:{}", RELAY_SCHEME, host_, port_); }

std::optional<TransportAddr> parse_transport_addr(std::string_view text) {
  if (auto relay = RelayUrl::parse(text)) return TransportAddr(*relay);
  if (auto addr = SocketAddr::parse(text)) return TransportAddr(*addr);
  return std::nullopt;
}

std::string to_string(const TransportAddr& addr) {
  return std::visit([](const auto& a) { return a.to_string(); }, addr);
}

void EndpointAddr::add(TransportAddr addr) {
  // The search needs addrs_ sorted, which holds because addresses enter only here. Variants
  // compare by alternative first, so a relay URL lands after the socket addresses. An address
  // already present is the one lower_bound finds, so one comparison detects a duplicate.
  const auto at = std::lower_bound(addrs_.begin(), addrs_.end(), addr);
  if (at != addrs_.end() && *at == addr) return;
  addrs_.insert(at, std::move(addr));
}

std::vector<SocketAddr> EndpointAddr::direct_addrs() const {
  std::vector<SocketAddr> out;
  for (const auto& a : addrs_) {
    if (const auto* s = std::get_if<SocketAddr>(&a)) out.push_back(*s);
  }
  return out;
}

std::vector<RelayUrl> EndpointAddr::relay_urls() const {
  std::vector<RelayUrl> out;
  for (const auto& a : addrs_) {
    if (const auto* r = std::get_if<RelayUrl>(&a)) out.push_back(*r);
  }
  return out;
}

}  // namespace vorn::chat::p2p
