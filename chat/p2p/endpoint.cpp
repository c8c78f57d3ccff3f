// The endpoint's public handles: `Endpoint`, `Incoming`, `Connection` and
// `Stream`. They wait on the core's condition for what the network thread
// does, and post their own work to it.
#include "chat/p2p/endpoint.hpp"

#include <algorithm>

#include <ifaddrs.h>
#include <netinet/in.h>

#include "chat/p2p/endpoint_core.hpp"

namespace vorn::chat::p2p {

namespace detail {

// --- Holds: the last handle of a thing does its clean-up ---------------------

struct EndpointHold {
  explicit EndpointHold(std::shared_ptr<Core> c) : core(std::move(c)) {}
  EndpointHold(const EndpointHold&) = delete;
  EndpointHold& operator=(const EndpointHold&) = delete;
  // `Endpoint::close` may already have run when the last handle goes, so `Core::close` has to
  // accept a second call.
  ~EndpointHold() { core->close(); }
  std::shared_ptr<Core> core;
};

// Copies of `Connection`, `Incoming` and `Stream` share one hold, so its destructor runs once,
// when the last of them is gone.
struct ConnHold {
  ConnHold(std::shared_ptr<Core> c, std::shared_ptr<Conn> cn) : core(std::move(c)), conn(std::move(cn)) {}
  ConnHold(const ConnHold&) = delete;
  ConnHold& operator=(const ConnHold&) = delete;
  std::shared_ptr<Core> core;
  std::shared_ptr<Conn> conn;
  // Takes the core's mutex, a plain `std::mutex`, so the last handle must not be dropped by a
  // thread that already holds it. The destructor body runs before the members are destroyed, which
  // keeps `core` alive through the lock and the post.
  ~ConnHold() {
    std::lock_guard lock(core->mu);
    if (core->closed) return;
    // The job shares ownership of the connection, which therefore outlives this hold until the job
    // has run. The core is passed as a plain pointer and gets no such protection.
    core->post([core = core.get(), conn = conn] { core->release(conn); });
  }
};

struct StreamHold {
  StreamHold(std::shared_ptr<Core> c, std::shared_ptr<Conn> cn, std::shared_ptr<StreamState> st)
      : core(std::move(c)), conn(std::move(cn)), state(std::move(st)) {}
  StreamHold(const StreamHold&) = delete;
  StreamHold& operator=(const StreamHold&) = delete;
  std::shared_ptr<Core> core;
  std::shared_ptr<Conn> conn;
  std::shared_ptr<StreamState> state;
  // `Stream` declares `conn_` before `stream_`, so destroying a stream drops this hold first. When
  // both are the last of their kind, `drop_stream` is posted ahead of the connection's `release`;
  // swapping those members would reverse that.
  ~StreamHold() {
    std::lock_guard lock(core->mu);
    if (core->closed) return;
    core->post([core = core.get(), conn = conn, state = state] { core->drop_stream(conn, state); });
  }
};

namespace {

// Waits on the core's condition until `ready` or the deadline; false when
// the deadline came first.
template <typename Pred>
bool wait_for(std::unique_lock<std::mutex>& lock, Core& core, Deadline deadline, Pred ready) {
  // `NO_DEADLINE` is the clock's largest value. Taking the untimed wait keeps it out of any time
  // arithmetic.
  if (deadline == NO_DEADLINE) {
    core.cv.wait(lock, ready);
    return true;
  }
  return core.cv.wait_until(lock, deadline, ready);
}

Error deadline_passed() { return make_error(ErrorKind::deadline, "timed out"); }

// Call with the core's mutex held. The most specific cause wins: the connection's recorded
// failure, then the closed endpoint, then a general text.
Error conn_failure(const Core& core, const Conn& c) {
  if (c.failure) return *c.failure;
  if (core.closed) return closed_endpoint();
  return make_error(ErrorKind::closed, "the connection was closed");
}

}  // namespace

}  // namespace detail

using detail::Conn;
using detail::Core;
using detail::Phase;
using detail::StreamState;

// --- Stream ------------------------------------------------------------------

std::int64_t Stream::id() const { return stream_->state->id; }

// Bytes are taken only when all n are there. With n = 4, two unread bytes and the end received,
// the call fails with "2 of 4 bytes" and leaves both in the buffer for a smaller read. With n = 0
// the wait ends at once.
tl::expected<util::Bytes, Error> Stream::read_exact(std::size_t n, Deadline deadline) {
  auto& core = *conn_->core;
  auto& c = *conn_->conn;
  auto& s = *stream_->state;
  std::unique_lock lock(core.mu);
  const bool ready = detail::wait_for(lock, core, deadline, [&] {
    return s.unread() >= n || s.fin_received || s.reset_code || s.read_stopped || !c.alive() || core.closed;
  });
  // Causes of failure are consulted only when bytes are short or reading was stopped, so data
  // already buffered is handed out even after a reset, a lost connection or a passed deadline. The
  // order of the checks decides which cause is reported when several hold.
  if (s.unread() < n || s.read_stopped) {
    if (s.reset_code) {
      return tl::unexpected(detail::make_error(
          ErrorKind::reset, fmt::format("the peer reset the stream with code {}", *s.reset_code), *s.reset_code));
    }
    if (s.read_stopped) return tl::unexpected(detail::make_error(ErrorKind::ended, "the stream is no longer read"));
    if (s.fin_received) {
      return tl::unexpected(
          detail::make_error(ErrorKind::ended, fmt::format("the stream ended after {} of {} bytes", s.unread(), n)));
    }
    if (!ready) return tl::unexpected(detail::deadline_passed());
    return tl::unexpected(detail::conn_failure(core, c));
  }
  const auto begin = s.recv.begin() + static_cast<std::ptrdiff_t>(s.recv_head);
  util::Bytes out(begin, begin + static_cast<std::ptrdiff_t>(n));
  // The buffer is not shortened here; `recv_head` moves past the bytes taken. The same count is
  // credited to the stream and to the connection, and the wake lets the network thread act on it.
  s.recv_head += n;
  s.credit += n;
  c.conn_credit += n;
  core.wake();
  return out;
}

// Needs the peer's end of stream, so exactly `limit` unread bytes without it keep the call
// waiting. With a limit of 10, ten bytes and the end succeed, while an eleventh byte fails whether
// or not the end has come.
tl::expected<util::Bytes, Error> Stream::read_to_end(std::size_t limit, Deadline deadline) {
  auto& core = *conn_->core;
  auto& c = *conn_->conn;
  auto& s = *stream_->state;
  std::unique_lock lock(core.mu);
  const bool ready = detail::wait_for(lock, core, deadline, [&] {
    return s.unread() > limit || s.fin_received || s.reset_code || s.read_stopped || !c.alive() || core.closed;
  });
  // Unlike `read_exact`, a reset fails the call even when bytes are buffered, because the stream
  // can no longer be complete.
  if (s.reset_code) {
    return tl::unexpected(detail::make_error(
        ErrorKind::reset, fmt::format("the peer reset the stream with code {}", *s.reset_code), *s.reset_code));
  }
  if (s.read_stopped) return tl::unexpected(detail::make_error(ErrorKind::ended, "the stream is no longer read"));
  if (s.unread() > limit) {
    const auto conn = conn_->conn;
    const auto state = stream_->state;
    // Set before the lock is released, so later reads fail with `ended` without waiting for the
    // posted job to run.
    s.read_stopped = true;
    // The discarded bytes still count against the window shared by the whole connection, so they
    // are credited there, but not to the stream, which is read no further. This must come before
    // the buffer is cleared, while `unread()` still gives their number.
    c.conn_credit += s.unread();
    s.recv.clear();
    s.recv_head = 0;
    core.post([conn, state] {
      // The connection or the stream may have ended between the post and this moment, so both are
      // tested again here. The captured shared pointers keep the two objects alive until then.
      if (conn->alive() && !state->closed) conn->quic->shutdown_read(state->id, 0);
    });
    return tl::unexpected(
        detail::make_error(ErrorKind::too_long, fmt::format("the stream holds more than {} bytes", limit)));
  }
  // Tested after the wait and ahead of any connection failure: once the end has arrived the data
  // is complete, and it is returned even if the connection has since gone.
  if (!s.fin_received) {
    if (!ready) return tl::unexpected(detail::deadline_passed());
    return tl::unexpected(detail::conn_failure(core, c));
  }
  // Starts at `recv_head`, so bytes taken by earlier `read_exact` calls are left out.
  util::Bytes out(s.recv.begin() + static_cast<std::ptrdiff_t>(s.recv_head), s.recv.end());
  s.credit += out.size();
  c.conn_credit += out.size();
  s.recv.clear();
  s.recv_head = 0;
  core.wake();
  return out;
}

// Queues the data in pieces that fit the window. With a window of 100 and 250 bytes, the first
// pass queues 100; when 60 of them are acknowledged the next queues 60, leaving 90. Success means
// the bytes are queued, not that the peer has them, and after a failure partway the earlier pieces
// stay queued.
tl::expected<void, Error> Stream::write_all(util::ByteView data, Deadline deadline) {
  auto& core = *conn_->core;
  auto& c = *conn_->conn;
  auto& s = *stream_->state;
  const std::uint64_t window = core.options().limits.stream_window;
  std::unique_lock lock(core.mu);
  while (true) {
    // Covers the same stop conditions as the wait below. Keep the two in step: if the wait could
    // end for a reason not listed here, the room computed further down could be zero or wrap
    // around.
    const auto stopped = [&]() -> std::optional<Error> {
      if (s.peer_stopped) return detail::make_error(ErrorKind::reset, "the peer stopped reading the stream");
      if (s.write_reset) return detail::make_error(ErrorKind::ended, "the stream was reset");
      if (s.fin_wanted) return detail::make_error(ErrorKind::ended, "the stream is already finished");
      if (!c.alive() || core.closed) return detail::conn_failure(core, c);
      return std::nullopt;
    };
    // Tested before the empty case, so writing nothing to a finished or reset stream still reports
    // the error.
    if (auto e = stopped()) return tl::unexpected(*e);
    if (data.empty()) return {};
    const bool ready = detail::wait_for(lock, core, deadline, [&] {
      return s.written - s.acked < window || s.peer_stopped || s.write_reset || s.fin_wanted || !c.alive() ||
             core.closed;
    });
    // The lock was released during the wait, so the stream may have been stopped meanwhile. That
    // cause is reported ahead of the deadline.
    if (auto e = stopped()) return tl::unexpected(*e);
    if (!ready) return tl::unexpected(detail::deadline_passed());
    // Cannot underflow: getting here means the wait succeeded and no stop condition holds, so the
    // unacknowledged bytes are below the window. The room is at least 1, and each pass makes
    // progress.
    const auto room = static_cast<std::size_t>(window - (s.written - s.acked));
    const auto take = std::min(room, data.size());
    s.chunks.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    s.written += take;
    data = data.subspan(take);
    core.wake();
  }
}

// Records the wish to end and wakes the network thread, without waiting for queued data to be sent
// or acknowledged. A second call fails, as does any later `write_all`.
tl::expected<void, Error> Stream::finish() {
  auto& core = *conn_->core;
  auto& c = *conn_->conn;
  auto& s = *stream_->state;
  std::lock_guard lock(core.mu);
  if (s.fin_wanted) return tl::unexpected(detail::make_error(ErrorKind::ended, "the stream is already finished"));
  if (s.write_reset) return tl::unexpected(detail::make_error(ErrorKind::ended, "the stream was reset"));
  if (s.peer_stopped) return tl::unexpected(detail::make_error(ErrorKind::reset, "the peer stopped reading the stream"));
  if (!c.alive() || core.closed) return tl::unexpected(detail::conn_failure(core, c));
  s.fin_wanted = true;
  core.wake();
  return {};
}

void Stream::reset(std::uint64_t code) {
  auto& core = *conn_->core;
  std::lock_guard lock(core.mu);
  auto& s = *stream_->state;
  // The first reset decides the code; later ones are ignored. A stream that was finished but is
  // not yet closed can still be reset, since `fin_wanted` is not tested.
  if (core.closed || s.write_reset || s.closed) return;
  // Set here rather than in the job, so that writes and `finish` fail from this moment on.
  s.write_reset = true;
  core.post([conn = conn_->conn, state = stream_->state, code] {
    if (conn->alive() && !state->closed) conn->quic->shutdown_write(state->id, code);
  });
}

// --- Connection --------------------------------------------------------------

const EndpointId& Connection::remote_id() const { return conn_->conn->remote_id; }
const std::string& Connection::alpn() const { return conn_->conn->alpn; }
SocketAddr Connection::remote_address() const { return conn_->conn->remote; }

// The network thread does the opening while this thread waits. The deadline is consulted only
// after an attempt gave no stream, so even a deadline already past allows one try.
tl::expected<Stream, Error> Connection::open_bi(Deadline deadline) {
  auto& core = *conn_->core;
  auto& c = *conn_->conn;
  std::unique_lock lock(core.mu);
  while (true) {
    if (!c.alive() || core.closed) return tl::unexpected(detail::conn_failure(core, c));
    std::shared_ptr<StreamState> opened;
    bool done = false;
    // Taken before the attempt is posted. If the peer grants more streams between the failed
    // attempt and the wait below, the epoch already differs and the loop retries at once instead
    // of sleeping through the change.
    const auto epoch = c.credit_epoch;
    core.post([&core, conn = conn_->conn, &opened, &done] { core.open_stream(conn, &opened, &done); });
    core.cv.wait(lock, [&] { return done || core.closed; });
    if (opened) {
      Stream out;
      out.conn_ = conn_;
      out.stream_ = std::make_shared<detail::StreamHold>(conn_->core, conn_->conn, std::move(opened));
      return out;
    }
    // The wait ended without the job having run, which leaves the closing of the core as the only
    // cause.
    if (!done) return tl::unexpected(detail::closed_endpoint());
    // The attempt ran but produced no stream. A change of epoch or the end of the connection
    // finishes this wait, and the top of the loop tells the two apart.
    const bool ready = detail::wait_for(lock, core, deadline,
                                        [&] { return c.credit_epoch != epoch || !c.alive() || core.closed; });
    if (!ready) return tl::unexpected(detail::deadline_passed());
  }
}

tl::expected<Stream, Error> Connection::accept_bi(Deadline deadline) {
  auto& core = *conn_->core;
  auto& c = *conn_->conn;
  std::unique_lock lock(core.mu);
  const bool ready =
      detail::wait_for(lock, core, deadline, [&] { return !c.incoming.empty() || !c.alive() || core.closed; });
  // Streams that arrived before the connection ended are still read.
  if (!c.incoming.empty()) {
    Stream out;
    out.conn_ = conn_;
    out.stream_ =
        std::make_shared<detail::StreamHold>(conn_->core, conn_->conn, c.incoming.front());
    // Popped after the hold has been built from the front entry, so the state has an owner
    // throughout.
    c.incoming.pop_front();
    return out;
  }
  if (!ready) return tl::unexpected(detail::deadline_passed());
  return tl::unexpected(detail::conn_failure(core, c));
}

// Returns before the connection has ended; `wait_closed` waits for that. Does nothing once the
// endpoint is closed.
void Connection::close(std::uint64_t code, std::string_view reason) {
  auto& core = *conn_->core;
  std::lock_guard lock(core.mu);
  if (core.closed) return;
  // The reason is copied into the job because the caller's view may be gone by the time it runs.
  core.post([&core, conn = conn_->conn, code, reason = std::string(reason)] {
    core.close_app(conn, code, reason, detail::make_error(ErrorKind::closed, "the connection was closed"));
  });
}

std::optional<CloseInfo> Connection::close_info() const {
  std::lock_guard lock(conn_->core->mu);
  return conn_->conn->close_info;
}

// A closed endpoint counts as an ended connection, so true does not promise that `close_info`
// holds a value.
bool Connection::wait_closed(Deadline deadline) const {
  auto& core = *conn_->core;
  auto& c = *conn_->conn;
  std::unique_lock lock(core.mu);
  return detail::wait_for(lock, core, deadline, [&] { return !c.alive() || core.closed; });
}

// --- Incoming ----------------------------------------------------------------

SocketAddr Incoming::remote_address() const { return conn_->conn->remote; }

tl::expected<Connection, Error> Incoming::handshake(Deadline deadline) {
  auto& core = *conn_->core;
  auto& c = *conn_->conn;
  std::unique_lock lock(core.mu);
  const bool ready =
      detail::wait_for(lock, core, deadline, [&] { return c.phase != Phase::handshaking || core.closed; });
  // Looks at whether the handshake ever succeeded, not at the present phase. A connection that was
  // established and has already ended is still handed over, so the streams it delivered can be
  // accepted. The result shares the hold with this `Incoming`.
  if (c.established_once) {
    Connection out;
    out.conn_ = conn_;
    return out;
  }
  if (!ready) return tl::unexpected(detail::deadline_passed());
  return tl::unexpected(detail::conn_failure(core, c));
}

// --- Endpoint ----------------------------------------------------------------

tl::expected<Endpoint, Error> Endpoint::bind(util::ByteView seed, std::vector<std::string> alpns, Options options) {
  if (seed.size() != 32) return tl::unexpected(detail::make_error(ErrorKind::invalid, "an endpoint key must be 32 bytes"));
  if (alpns.empty()) return tl::unexpected(detail::make_error(ErrorKind::invalid, "no application protocol"));
  // TLS carries each protocol name behind a one-byte length and forbids empty names, hence 1 to
  // 255.
  for (const auto& a : alpns) {
    if (a.empty() || a.size() > 255) {
      return tl::unexpected(detail::make_error(ErrorKind::invalid, "an application protocol must be 1 to 255 bytes"));
    }
  }
  if (options.bind.empty()) return tl::unexpected(detail::make_error(ErrorKind::invalid, "no address to bind"));
  auto identity = tls::Identity::from_seed(seed);
  if (!identity) return tl::unexpected(detail::make_error(ErrorKind::bind, identity.error()));
  // Copied out first, because `options` is moved into the core on the next line.
  auto relays = options.relays;
  auto core = std::make_shared<Core>(std::move(*identity), std::move(alpns), std::move(options));
  core->set_seed(seed);
  // The hold is made further down, so a failed start returns without `Core::close` being called
  // from here.
  if (auto started = core->start(); !started) return tl::unexpected(started.error());
  {
    std::lock_guard lock(core->mu);
    core->set_relays(std::move(relays));
    core->wake();
  }
  Endpoint out;
  out.hold_ = std::make_shared<detail::EndpointHold>(std::move(core));
  return out;
}

// The reference points into the core and is valid only while some handle keeps that core alive.
const EndpointId& Endpoint::id() const { return hold_->core->identity().id(); }

const Limits& Endpoint::limits() const { return hold_->core->options().limits; }

std::vector<SocketAddr> Endpoint::bound_addresses() const {
  std::vector<SocketAddr> out;
  for (const auto& s : hold_->core->sockets()) out.push_back(s.bound);
  return out;
}

EndpointAddr Endpoint::addressing() const {
  EndpointAddr out = direct_addressing();
  // `home_relay` locks the core's mutex itself, so this method must not be called with it held.
  if (auto home = home_relay()) out.add(*home);
  return out;
}

EndpointAddr Endpoint::direct_addressing() const {
  const auto& core = *hold_->core;
  EndpointAddr out(id());
  bool wildcard = false;
  for (const auto& s : core.sockets()) {
    // A wildcard address is of no use to a peer. It is noted here and replaced by interface
    // addresses below; specific addresses are added as they are.
    if (s.bound.is_unspecified()) {
      wildcard = true;
    } else {
      out.add(s.bound);
    }
  }
  if (!wildcard) return out;
  ifaddrs* list = nullptr;
  // On failure the specific addresses gathered so far are still returned.
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // `getifaddrs` may list interfaces that have no address.
    if (i->ifa_addr == nullptr) continue;
    const socklen_t len = i->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    const auto addr = SocketAddr::from_sockaddr(i->ifa_addr, len);
    if (!addr || addr->is_link_local() || addr->is_unspecified()) continue;
    if (addr->is_loopback() && !core.options().addressing_includes_loopback) continue;
    for (const auto& s : core.sockets()) {
      if (s.bound.is_unspecified() && s.bound.is_v6() == addr->is_v6()) out.add(addr->with_port(s.bound.port()));
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<RelayUrl> Endpoint::home_relay() const {
  std::lock_guard lock(hold_->core->mu);
  return hold_->core->home_relay();
}

void Endpoint::set_relays(std::vector<RelayUrl> relays) const {
  auto& core = *hold_->core;
  std::lock_guard lock(core.mu);
  // On a closed endpoint the new list is dropped without an error.
  if (core.closed) return;
  core.set_relays(std::move(relays));
  core.wake();
}

bool Endpoint::wait_home_relay(Deadline deadline) const {
  auto& core = *hold_->core;
  std::unique_lock lock(core.mu);
  return detail::wait_for(lock, core, deadline, [&] { return core.home_relay().has_value(); });
}

tl::expected<Incoming, Error> Endpoint::accept(Deadline deadline) {
  auto& core = *hold_->core;
  std::unique_lock lock(core.mu);
  const bool ready = detail::wait_for(lock, core, deadline, [&] { return !core.accept_queue.empty() || core.closed; });
  // Tested before the queue, so attempts still queued when the endpoint closes are not handed out.
  // `accept_bi` does the opposite and drains its queue first.
  if (core.closed) return tl::unexpected(detail::closed_endpoint());
  if (!ready) return tl::unexpected(detail::deadline_passed());
  Incoming out;
  out.conn_ = std::make_shared<detail::ConnHold>(hold_->core, core.accept_queue.front());
  core.accept_queue.pop_front();
  return out;
}

// Tries one path at a time and returns the first connection whose handshake succeeds. Failures are
// collected as text for the final error, while a closed endpoint or a reached limit ends the whole
// call at once.
tl::expected<Connection, Error> Endpoint::connect(const EndpointAddr& addr, std::string_view alpn) {
  auto& core = *hold_->core;
  const auto& limits = core.options().limits;
  if (alpn.empty() || alpn.size() > 255) {
    return tl::unexpected(detail::make_error(ErrorKind::invalid, "an application protocol must be 1 to 255 bytes"));
  }
  if (addr.id() == id()) return tl::unexpected(detail::make_error(ErrorKind::refused, "cannot dial the own endpoint"));
  const auto direct = addr.direct_addrs();
  // Shared by all direct addresses. With, say, 10 s here and 3 s per address, four silent
  // addresses get 3, 3, 3 and 1 s. The relays that follow are not bound by it.
  const Deadline overall = deadline_in(limits.handshake);
  std::vector<std::string> failures;
  // Stays true while every recorded failure is a time-out; one failure of another kind makes the
  // final error `refused`.
  bool all_timed_out = true;
  for (const auto& target : direct) {
    const auto fail = [&](Error e) {
      if (e.kind != ErrorKind::timed_out) all_timed_out = false;
      failures.push_back(fmt::format("{}: {}", target.to_string(), e.text));
    };
    // Dropping the hold takes the core's lock, so it is declared ahead of
    // the lock: on every way out of here the lock goes first.
    std::shared_ptr<detail::ConnHold> hold;
    std::unique_lock lock(core.mu);
    if (core.closed) return tl::unexpected(detail::closed_endpoint());
    const auto& sockets = core.sockets();
    const auto sock = std::find_if(sockets.begin(), sockets.end(),
                                   [&](const detail::Socket& s) { return s.bound.is_v6() == target.is_v6(); });
    if (sock == sockets.end()) {
      fail(detail::make_error(ErrorKind::refused, "no socket of this address family"));
      continue;
    }
    // Returns instead of trying the next address, because the limit is the endpoint's and not the
    // target's.
    if (core.live_count() >= limits.max_connections) {
      return tl::unexpected(detail::make_error(ErrorKind::refused, "too many connections"));
    }
    if (core.handshake_count() >= limits.max_handshakes) {
      return tl::unexpected(detail::make_error(ErrorKind::refused, "too many handshakes at once"));
    }
    auto c = std::make_shared<Conn>();
    c->core = &core;
    c->sock = static_cast<std::size_t>(sock - sockets.begin());
    c->remote = target;
    c->remote_id = addr.id();
    c->requested_alpn = std::string(alpn);
    hold = std::make_shared<detail::ConnHold>(hold_->core, c);
    core.post([&core, c] { core.start_client(c); });
    const Deadline until = std::min(overall, deadline_in(limits.per_direct_address));
    const bool ready = detail::wait_for(lock, core, until, [&] { return c->phase != Phase::handshaking || core.closed; });
    // Tested ahead of closure and time-out, so a handshake that succeeded wins over either.
    if (c->established_once) {
      Connection out;
      out.conn_ = std::move(hold);
      return out;
    }
    if (core.closed) return tl::unexpected(detail::closed_endpoint());
    if (!ready) {
      // Posted before the hold is dropped, so this close is queued ahead of the `release` posted
      // by the hold's destructor.
      core.post([&core, c] { core.close_now(c, detail::make_error(ErrorKind::timed_out, "no answer")); });
      fail(detail::make_error(ErrorKind::timed_out, "no answer"));
    } else {
      fail(detail::conn_failure(core, *c));
    }
    lock.unlock();
    hold.reset();
    if (Clock::now() >= overall) break;
  }

  // Then the relays: the address's own, then ours.
  std::vector<RelayUrl> relays = addr.relay_urls();
  {
    std::lock_guard lock(core.mu);
    for (const auto index : core.own_links) {
      const auto& url = core.links[index]->url;
      // The address's own relays keep their place in front, and a relay found in both lists is
      // tried once.
      if (std::find(relays.begin(), relays.end(), url) == relays.end()) relays.push_back(url);
    }
  }
  std::size_t not_here = 0;
  for (const auto& url : relays) {
    const auto fail = [&](Error e) {
      if (e.kind != ErrorKind::timed_out) all_timed_out = false;
      failures.push_back(fmt::format("relay {}: {}", url.to_string(), e.text));
    };
    // One deadline covers both waiting for the link and the handshake through it, so a slow link
    // leaves less time for the handshake.
    const Deadline until = deadline_in(limits.per_relay);
    std::shared_ptr<detail::ConnHold> hold;  // ahead of the lock, as above
    std::unique_lock lock(core.mu);
    if (core.closed) return tl::unexpected(detail::closed_endpoint());
    auto& link = core.link_for(url);
    if (link.state == detail::RelayLink::State::down) {
      core.start_dial(link);
      core.wake();
    }
    // Read after `start_dial`, so that only a later change ends the wait. Without this test, a
    // dial that fails would hold the call until the deadline.
    const auto attempts = link.attempts;
    detail::wait_for(lock, core, until, [&] {
      return link.state == detail::RelayLink::State::up || link.attempts != attempts || core.closed;
    });
    if (core.closed) return tl::unexpected(detail::closed_endpoint());
    if (link.state != detail::RelayLink::State::up) {
      // A link still dialling counts as a time-out; otherwise the link's own failure text is
      // reported.
      fail(link.state == detail::RelayLink::State::dialling
               ? detail::make_error(ErrorKind::timed_out, "no answer")
               : detail::make_error(ErrorKind::refused, link.failure));
      continue;
    }
    if (core.live_count() >= limits.max_connections) {
      return tl::unexpected(detail::make_error(ErrorKind::refused, "too many connections"));
    }
    if (core.handshake_count() >= limits.max_handshakes) {
      return tl::unexpected(detail::make_error(ErrorKind::refused, "too many handshakes at once"));
    }
    const auto peer = addr.id().bytes();
    // Clears a mark left by an earlier attempt. If it stayed, the wait below would end at once and
    // report the peer absent before this attempt had an answer.
    link.not_here.erase(peer);
    auto c = std::make_shared<Conn>();
    c->core = &core;
    c->sock = detail::RELAY_SOCK;
    c->remote = core.relay_path(link.index, peer);
    c->remote_id = addr.id();
    c->requested_alpn = std::string(alpn);
    hold = std::make_shared<detail::ConnHold>(hold_->core, c);
    core.post([&core, c] { core.start_client(c); });
    const bool ready = detail::wait_for(lock, core, until, [&] {
      return c->phase != Phase::handshaking || link.not_here.count(peer) > 0 || core.closed;
    });
    if (c->established_once) {
      Connection out;
      out.conn_ = std::move(hold);
      return out;
    }
    if (core.closed) return tl::unexpected(detail::closed_endpoint());
    // Still handshaking means that the wait ended by the relay's answer or by the deadline. The
    // mark is tested first, so an answer arriving just at the deadline counts as absence. A
    // connection that failed by itself takes the other branch.
    if (c->phase == Phase::handshaking) {
      const bool absent = link.not_here.count(peer) > 0;
      auto why = absent ? detail::make_error(ErrorKind::refused, "peer not here")
                        : detail::make_error(ErrorKind::timed_out, "no answer");
      core.post([&core, c, why] { core.close_now(c, why); });
      if (absent) ++not_here;
      fail(why);
    } else {
      fail(detail::conn_failure(core, *c));
    }
    (void)ready;
    lock.unlock();
    hold.reset();
  }

  // For an address holding nothing but an id, when every relay tried reported the peer absent. Two
  // relays both answering so give 2 == 2; with no relays at all it is 0 == 0. If one of two timed
  // out, 1 and 2 differ and the collected failures are listed instead.
  if (addr.addrs().empty() && not_here == failures.size()) {
    return tl::unexpected(detail::make_error(
        ErrorKind::refused, fmt::format("no known address for endpoint {}", addr.id().to_string())));
  }
  std::string text;
  for (const auto& f : failures) text += (text.empty() ? "" : "; ") + f;
  return tl::unexpected(detail::make_error(all_timed_out ? ErrorKind::timed_out : ErrorKind::refused,
                                           fmt::format("could not connect to {}: {}", addr.id().to_string(), text)));
}

void Endpoint::close() { hold_->core->close(); }

bool Endpoint::is_closed() const {
  std::lock_guard lock(hold_->core->mu);
  return hold_->core->closed;
}

Endpoint::Counts Endpoint::counts() const {
  auto& core = *hold_->core;
  std::lock_guard lock(core.mu);
  // Both numbers are read under one lock, so they describe the same moment.
  return Counts{core.live_count(), core.handshake_count()};
}

}  // namespace vorn::chat::p2p
