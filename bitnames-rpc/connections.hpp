#pragma once

// Connections that outlive the client that opened them.

#include <chrono>
#include <cstddef>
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
// clients and calls may use one pool at once: each call borrows a cache of
// connections of its own for its time, since libcurl (7.88) does not support
// one connection cache used by calls on several threads at once.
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

// The most caches a pool keeps while no call holds them: as many calls at
// once (a hub's 64 workers calling one node) each find one, with its open
// connection, when they come again.
inline constexpr std::size_t POOL_CACHES = 64;
// The most connections one cache keeps open, idle and in use together: the
// one its last call used (a call of a shared pool to another server closes
// the one it found there).
inline constexpr long CACHE_CONNECTIONS = 1;
// A cache no call has taken for this long is closed with its connection
// when the next call ends.
inline constexpr std::chrono::seconds CACHE_IDLE_LIMIT{30};

}  // namespace bitnames
