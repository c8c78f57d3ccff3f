#pragma once

// The addresses of endpoints: IP socket addresses, relay URLs, and an
// endpoint address (an id with the ways to reach it). Every text form is read
// back by a strict parser that takes exactly what to_string writes.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/socket.h>

#include "chat/p2p/endpoint_id.hpp"

namespace vorn::chat::p2p {

// An IPv4 or IPv6 address with a port. Ordered IPv4 before IPv6, then by
// address, then by port.
class SocketAddr {
 public:
  SocketAddr() = default;
  static SocketAddr v4(const std::array<std::uint8_t, 4>& ip, std::uint16_t port);
  static SocketAddr v6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port);

  // "a.b.c.d:port" or "[v6]:port" with the address in its canonical form
  // (IPv6 compressed and lowercase as RFC 5952 writes it), a port of 1 to
  // 65535 in decimal without leading zeros, and nothing around it.
  static std::optional<SocketAddr> parse(std::string_view text);
  // From a socket API address (AF_INET or AF_INET6; an IPv6 scope is dropped).
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* addr, socklen_t len);

  bool is_v6() const { return v6_; }
  std::uint16_t port() const { return port_; }
  const std::array<std::uint8_t, 16>& ip_bytes() const { return ip_; }
  bool is_unspecified() const;
  bool is_loopback() const;
  bool is_link_local() const;
  // The same address with another port.
  SocketAddr with_port(std::uint16_t port) const;
  // The address without its port, as a text (for per-source counting, logs).
  std::string ip_text() const;

  std::string to_string() const;
  // Fills `out` and gives the length to pass to the socket API.
  socklen_t to_sockaddr(sockaddr_storage& out) const;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
  friend std::strong_ordering operator<=>(const SocketAddr& a, const SocketAddr& b);

 private:
  bool v6_ = false;
  // IPv4 in the first four bytes, the rest zero.
  std::array<std::uint8_t, 16> ip_{};
  std::uint16_t port_ = 0;
};

// The address of a relay server: "vorn-relay://host:port", the host a
// lowercase DNS name, an IPv4 address or a bracketed IPv6 address, the port 1
// to 65535; no user, path, query or trailing slash.
class RelayUrl {
 public:
  static std::optional<RelayUrl> parse(std::string_view text);

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  std::string to_string() const;

  friend bool operator==(const RelayUrl&, const RelayUrl&) = default;
  friend auto operator<=>(const RelayUrl&, const RelayUrl&) = default;

 private:
  // As written in the URL (an IPv6 host with its brackets).
  std::string host_;
  std::uint16_t port_ = 0;
};

// One way to reach an endpoint. Socket addresses order before relay URLs.
using TransportAddr = std::variant<SocketAddr, RelayUrl>;

// Reads either text form.
std::optional<TransportAddr> parse_transport_addr(std::string_view text);
std::string to_string(const TransportAddr& addr);

// An endpoint's id and an ordered, duplicate-free set of transport addresses.
class EndpointAddr {
 public:
  EndpointAddr() = default;
  explicit EndpointAddr(EndpointId id) : id_(id) {}

  const EndpointId& id() const { return id_; }
  const std::vector<TransportAddr>& addrs() const { return addrs_; }
  // Adds an address unless it is already there; the set stays in order.
  void add(TransportAddr addr);
  std::vector<SocketAddr> direct_addrs() const;
  std::vector<RelayUrl> relay_urls() const;

  friend bool operator==(const EndpointAddr&, const EndpointAddr&) = default;

 private:
  EndpointId id_;
  std::vector<TransportAddr> addrs_;
};

}  // namespace vorn::chat::p2p
