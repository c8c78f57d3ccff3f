#pragma once

// Connections that outlive the client that opened them.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bitnames {

// A cache of open HTTP connections that several clients share, so that a
// client built for one request (as profile look-ups and hub calls build
// them) goes out on a connection an earlier client left open to the same
// server instead of opening one of its own. Connections are matched by
// scheme, host and port, as one client matches its own. Any number of
// clients and calls may use one pool at once.
class ConnectionPool {
 public:
  // `idle_reuse`: a kept connection is used again only while it has been
  // idle for less than this; an older one is closed and a new one opened.
  // None: the HTTP library's own limit.
  static std::shared_ptr<ConnectionPool> create(std::optional<std::chrono::seconds> idle_reuse = std::nullopt);

  // The process's pool for clients that reach servers without credentials
  // (hubs, resolvers, name servers) at these pinned addresses (empty:
  // wherever their hosts resolve). Clients pinned to other addresses never
  // share a connection with them, so a connection opened to an address
  // checked for one client is never taken by a client that checked others.
  // A kept connection is reused while idle for under PUBLIC_IDLE_REUSE,
  // well within the 5 s a hub keeps an idle connection open.
  static std::shared_ptr<ConnectionPool> for_public_servers(const std::vector<std::string>& pinned);

  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  std::optional<std::chrono::seconds> idle_reuse() const { return idle_reuse_; }

  // The HTTP library's side, for the client.
  struct Native;
  Native& native() const { return *native_; }

 private:
  ConnectionPool(std::unique_ptr<Native> native, std::optional<std::chrono::seconds> idle_reuse);

  std::unique_ptr<Native> native_;
  std::optional<std::chrono::seconds> idle_reuse_;
};

inline constexpr std::chrono::seconds PUBLIC_IDLE_REUSE{2};

// The most connections a pool keeps, in use and idle together. libcurl keeps
// five, and closes the oldest idle one whenever a call ends past that: a hub
// whose 64 workers call one node at once would then open a new connection
// for nearly every call.
inline constexpr long POOL_CONNECTIONS = 64;

}  // namespace bitnames
