#pragma once

// A QUIC endpoint whose identity is an Ed25519 key, over UDP.
//
// One network thread per endpoint owns every connection and TLS session. The
// handles below (Endpoint, Incoming, Connection, Stream) are cheap to copy,
// safe to use from any thread but that one, and their calls block until done
// or until their deadline. Both sides of every connection prove their key:
// the dialling side must find the id it dialled, the accepting side records
// the key it was shown as the remote id. TLS 1.3 and QUIC version 1 only; no
// session tickets, no 0-RTT, no migration.
//
// The last handle of a connection (its Connection, Incoming and Stream
// handles together) dropped closes it once its sent data is acknowledged, or
// after the linger limit. Dropping a Stream finishes what it sends and stops
// what it reads. The last Endpoint handle dropped closes the endpoint.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "chat/p2p/address.hpp"
#include "chat/p2p/endpoint_id.hpp"
#include "chat/p2p/error.hpp"
#include "chat/p2p/options.hpp"
#include "util/bytes.hpp"

namespace vorn::chat::p2p {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline NO_DEADLINE = Deadline::max();
inline Deadline deadline_in(Clock::duration d) { return Clock::now() + d; }

// Whether the address stands for a peer reached through a relay link (the
// addresses of 100::/64 that an endpoint gives each relay and peer).
bool is_relay_path(const SocketAddr& addr);

namespace detail {
class Core;
struct ConnHold;
struct StreamHold;
struct EndpointHold;
}  // namespace detail

// How a connection ended.
struct CloseInfo {
  // True when the peer closed it (its code and reason below), false when it
  // was closed here or timed out.
  bool by_peer = false;
  // The application's code and reason when one closed it with them.
  bool application = false;
  std::uint64_t code = 0;
  std::string reason;
  // The whole story, for people.
  std::string text;
};

class Stream {
 public:
  std::int64_t id() const;

  // Exactly n bytes; fails when the stream ends first (ErrorKind::ended),
  // is reset, or the connection is gone.
  tl::expected<util::Bytes, Error> read_exact(std::size_t n, Deadline deadline = NO_DEADLINE);
  // Everything up to the peer's end of the stream, at most `limit` bytes:
  // more fails with ErrorKind::too_long (and stops the peer's sending).
  tl::expected<util::Bytes, Error> read_to_end(std::size_t limit, Deadline deadline = NO_DEADLINE);
  // Hands all the bytes to the connection, waiting for room while the
  // stream's unacknowledged data fills its window.
  tl::expected<void, Error> write_all(util::ByteView data, Deadline deadline = NO_DEADLINE);
  // Ends the sending direction after what was written.
  tl::expected<void, Error> finish();
  // Abandons the sending direction; the peer's reads fail with the code.
  void reset(std::uint64_t code);

 private:
  friend class Connection;
  std::shared_ptr<detail::ConnHold> conn_;
  std::shared_ptr<detail::StreamHold> stream_;
};

class Connection {
 public:
  // The remote endpoint's key, proven in the handshake.
  const EndpointId& remote_id() const;
  // The application protocol both sides agreed on.
  const std::string& alpn() const;
  // The peer's address.
  SocketAddr remote_address() const;

  // A new bidirectional stream, waiting while the peer allows no more.
  tl::expected<Stream, Error> open_bi(Deadline deadline = NO_DEADLINE);
  // The next bidirectional stream the peer opened.
  tl::expected<Stream, Error> accept_bi(Deadline deadline = NO_DEADLINE);
  // Closes at once with an application code and reason (at most 1024 bytes
  // are sent); unacknowledged data may be lost.
  void close(std::uint64_t code, std::string_view reason);
  // How it ended, once it has.
  std::optional<CloseInfo> close_info() const;
  // Waits until it has ended (false when the deadline came first).
  bool wait_closed(Deadline deadline = NO_DEADLINE) const;

 private:
  friend class Incoming;
  friend class Endpoint;
  std::shared_ptr<detail::ConnHold> conn_;
};

// A connection attempt that reached the endpoint, its handshake under way.
class Incoming {
 public:
  SocketAddr remote_address() const;
  // Waits for the handshake: the connection, or why it failed.
  tl::expected<Connection, Error> handshake(Deadline deadline = NO_DEADLINE);

 private:
  friend class Endpoint;
  std::shared_ptr<detail::ConnHold> conn_;
};

class Endpoint {
 public:
  // Binds the sockets of `options` and starts the network thread. `seed` is
  // the 32-byte Ed25519 seed of the identity; `alpns` the application
  // protocols accepted from dialling peers (1 to 255 bytes each, at least
  // one). Fails with ErrorKind::bind or invalid and a text.
  static tl::expected<Endpoint, Error> bind(util::ByteView seed, std::vector<std::string> alpns, Options options = {});

  const EndpointId& id() const;
  // The bounds it was bound with.
  const Limits& limits() const;
  // The id and the direct addresses: each bound address, or for a wildcard
  // bind the interface addresses of its family without loopback and
  // link-local ones (loopback too when the options say so), with the bound
  // port; then the home relay, the first own relay whose link is up.
  EndpointAddr addressing() const;
  std::optional<RelayUrl> home_relay() const;
  // Replaces the own relays (see Options::relays); links to new ones are
  // dialled at once.
  void set_relays(std::vector<RelayUrl> relays) const;
  // Waits until some own relay is up (false when the deadline came first).
  bool wait_home_relay(Deadline deadline) const;
  // The addresses the sockets are bound to, as the system reports them.
  std::vector<SocketAddr> bound_addresses() const;

  // The next connection attempt; ErrorKind::endpoint_closed once closed.
  tl::expected<Incoming, Error> accept(Deadline deadline = NO_DEADLINE);
  // Dials the endpoint offering `alpn`: each direct address in turn (each
  // for at most the per-address limit, all within the handshake limit),
  // then through the address's relay, then through each own relay (each
  // for at most the per-relay limit). A relay that answers "peer not here"
  // passes to the next. Its own id is never dialled.
  tl::expected<Connection, Error> connect(const EndpointAddr& addr, std::string_view alpn);
  // Closes every connection and stops the network thread; later calls fail
  // with ErrorKind::endpoint_closed.
  void close();
  bool is_closed() const;

  struct Counts {
    std::size_t connections = 0;
    std::size_t handshakes = 0;
  };
  Counts counts() const;

 private:
  EndpointAddr direct_addressing() const;
  std::shared_ptr<detail::EndpointHold> hold_;
};

}  // namespace vorn::chat::p2p
