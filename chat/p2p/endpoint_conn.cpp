// Connections and their streams, on the network thread: ngtcp2's events,
// accepting and dialling, reading and writing packets, closing, draining and
// letting go of what no handle holds any more.

#include "chat/p2p/endpoint_core.hpp"

#include <algorithm>
#include <array>

namespace vorn::chat::p2p::detail {

// Picks the verdict on a finished handshake. The reason for a refusal is kept in refusal, where
// fail_conn later finds the text for the error, and protocol_refused makes it choose the special
// close for a missing protocol. remote_id and alpn are set only after both checks have passed.
bool Conn::on_handshake_completed() {
  const auto selected = quic->alpn();
  const auto& own = core->alpns_;
  // The accepting side takes any protocol on the endpoint's list; the dialling side takes only the
  // exact one it asked for. No selection at all counts as a refusal on both sides.
  const bool ours = selected && (server ? std::find(own.begin(), own.end(), *selected) != own.end()
                                        : *selected == requested_alpn);
  if (!ours) {
    protocol_refused = true;
    refusal = "no application protocol in common";
    return false;
  }
  if (!check.seen) {
    refusal = "the peer presented no certificate";
    return false;
  }
  remote_id = *check.seen;
  alpn = *selected;
  // The accepting side is confirmed once its handshake completes; the
  // dialling side waits for the peer's word that it accepted us too.
  if (server) {
    phase = Phase::established;
    established_once = true;
  }
  return true;
}

void Conn::on_handshake_confirmed() {
  // A non-empty alpn shows that on_handshake_completed accepted the peer, so confirmation alone
  // can't establish a connection whose checks did not pass. On the accepting side the phase has
  // normally moved on already and nothing changes here.
  if (phase == Phase::handshaking && !alpn.empty()) {
    phase = Phase::established;
    established_once = true;
  }
}

void Conn::on_stream_open(std::int64_t id) {
  auto s = std::make_shared<StreamState>(id);
  streams[id] = s;
  // After release nobody is left to take streams from incoming, so both directions are shut at
  // once. The flags make on_stream_data hand back credit for late bytes and keep write_conn from
  // picking the stream.
  if (released) {
    quic->shutdown_read(id, 0);
    quic->shutdown_write(id, 0);
    s->read_stopped = true;
    s->write_reset = true;
    return;
  }
  incoming.push_back(std::move(s));
}

void Conn::on_stream_data(std::int64_t id, util::ByteView data, bool fin) {
  const auto it = streams.find(id);
  if (it == streams.end()) return;
  auto& s = *it->second;
  if (s.read_stopped) {
    // Nobody will read it: give the room back at once.
    s.credit += data.size();
    conn_credit += data.size();
  } else {
    // The read part is cut off only once it makes up at least half the buffer, which keeps the
    // cost of moving bytes in proportion to what was read. With 1000 bytes held, a head of 400
    // moves nothing, while a head of 500 moves the remaining 500 to the front.
    if (s.recv_head > 0 && s.recv_head * 2 >= s.recv.size()) {
      s.recv.erase(s.recv.begin(), s.recv.begin() + static_cast<std::ptrdiff_t>(s.recv_head));
      s.recv_head = 0;
    }
    s.recv.insert(s.recv.end(), data.begin(), data.end());
  }
  if (fin) s.fin_received = true;
}

void Conn::on_stream_acked(std::int64_t id, std::uint64_t end) {
  const auto it = streams.find(id);
  if (it == streams.end()) return;
  auto& s = *it->second;
  // Chunks are freed only when acknowledged as a whole, because ngtcp2 still points into them.
  // With chunks_base 0, chunks of 100 and 50 bytes and acked at 120, the first chunk goes and
  // chunks_base becomes 100; the second stays until acked reaches 150.
  s.acked = std::max(s.acked, end);
  while (!s.chunks.empty() && s.chunks_base + s.chunks.front().size() <= s.acked) {
    s.chunks_base += s.chunks.front().size();
    s.chunks.pop_front();
  }
}

void Conn::on_stream_reset(std::int64_t id, std::uint64_t code) {
  const auto it = streams.find(id);
  if (it == streams.end()) return;
  auto& s = *it->second;
  s.reset_code = code;
  // Discarded bytes still count against the connection's window, so they are given back here. This
  // must come before the buffer is cleared, since unread() is worked out from recv and recv_head.
  conn_credit += s.unread();
  s.recv.clear();
  s.recv_head = 0;
}

void Conn::on_stream_close(std::int64_t id) {
  const auto it = streams.find(id);
  if (it == streams.end()) return;
  // Whoever still shares the StreamState learns from this flag that ngtcp2 is done with it; only
  // the map's reference is dropped, so bytes already received stay with the holder.
  it->second->closed = true;
  streams.erase(it);
}

void Conn::on_new_cid(util::ByteView cid) { core->register_cid(shared_from_this(), cid); }

void Conn::on_retired_cid(util::ByteView cid) {
  // The identifier leaves both the core's lookup table and this connection's own list, which reap
  // walks later.
  core->forget_cid(cid);
  const auto key = cid_key(cid);
  cids.erase(std::remove(cids.begin(), cids.end(), key), cids.end());
}

std::size_t Core::live_count() const {
  return static_cast<std::size_t>(std::count_if(conns_.begin(), conns_.end(), [](const auto& c) {
    // Connections that are closing or draining still count, since they stay in conns_ until their
    // phase is closed.
    return c->phase != Phase::closed;
  }));
}

std::size_t Core::handshake_count() const {
  return static_cast<std::size_t>(std::count_if(conns_.begin(), conns_.end(), [](const auto& c) {
    return c->phase == Phase::handshaking;
  }));
}

void Core::register_cid(const std::shared_ptr<Conn>& c, util::ByteView cid) {
  auto key = cid_key(cid);
  // A repeated identifier goes to the latest connection to register it. The connection keeps its
  // own list of keys so that reap can find its entries without searching the whole table.
  by_cid_[key] = c;
  c->cids.push_back(std::move(key));
}

void Core::forget_cid(util::ByteView cid) { by_cid_.erase(cid_key(cid)); }

namespace {

// The port is left out on purpose of the comparison: one host using many ports counts as a single
// source against the limits.
bool same_source(const SocketAddr& a, const SocketAddr& b) { return a.is_v6() == b.is_v6() && a.ip_bytes() == b.ip_bytes(); }

}  // namespace

std::size_t Core::handshakes_from(const SocketAddr& from) const {
  return static_cast<std::size_t>(std::count_if(conns_.begin(), conns_.end(), [&](const auto& c) {
    return c->server && c->phase == Phase::handshaking && same_source(c->remote, from);
  }));
}

// Gives up the oldest incoming handshake of the source that holds the most,
// if that source holds more than `from` does.
bool Core::make_room_for_handshake(const SocketAddr& from) {
  // Tallies incoming handshakes by address family and IP bytes, the same notion of a source as
  // same_source.
  std::map<std::pair<bool, std::array<std::uint8_t, 16>>, std::size_t> held;
  for (const auto& c : conns_) {
    if (c->server && c->phase == Phase::handshaking) ++held[{c->remote.is_v6(), c->remote.ip_bytes()}];
  }
  const std::size_t own = handshakes_from(from);
  const std::pair<bool, std::array<std::uint8_t, 16>>* greediest = nullptr;
  std::size_t most = 0;
  for (const auto& [source, n] : held) {
    if (n > most) {
      greediest = &source;
      most = n;
    }
  }
  // The newcomer's source must hold strictly fewer handshakes than the greediest. If it holds 3
  // and the greediest holds 5, the oldest of those 5 goes; at 3 against 3, or when the newcomer's
  // source is itself the greediest, nothing is given up.
  if (greediest == nullptr || most <= own) return false;
  std::shared_ptr<Conn> oldest;
  for (const auto& c : conns_) {
    if (!c->server || c->phase != Phase::handshaking) continue;
    if (c->remote.is_v6() != greediest->first || c->remote.ip_bytes() != greediest->second) continue;
    if (!oldest || c->arrived < oldest->arrived) oldest = c;
  }
  if (!oldest) return false;
  // No packet is sent to the loser. Its phase becomes closed at once, so handshake_count falls by
  // one before the new connection is added, while the entry itself stays in conns_ until reap.
  close_now(oldest, make_error(ErrorKind::refused, "the handshake gave its place to another"));
  return true;
}

// Handles a datagram whose destination identifier belongs to no connection. It checks the address
// first, then the limits, and only then allocates a connection, registers its identifiers and
// feeds it the same datagram through read_conn. Up to that point no state is kept for the sender.
void Core::accept_new(std::size_t sock, const SocketAddr& from, util::ByteView data) {
  // Anything that does not parse as an acceptable Initial is ignored without an answer.
  const auto initial = QuicConn::accept(data);
  if (!initial) return;
  const auto& limits = options_.limits;
  const auto refuse = [&](std::string_view why) {
    send_out(sock, from, QuicConn::refuse_initial(initial->version, initial->dcid, initial->scid, why));
  };
  sockaddr_storage remote{};
  const socklen_t remote_len = from.to_sockaddr(remote);
  const Timestamp now = now_ns();

  // A direct address must first show that it hears our answers, once the
  // handshakes under way are many: a Retry costs us nothing to send, and
  // only the Initial that carries its token back takes a place. Relay
  // paths come from a link whose key the relay checked.
  std::optional<util::Bytes> original_dcid;
  // A token is checked however few handshakes are under way, and one that fails is refused rather
  // than answered with another Retry. Success yields the identifier the client used before the
  // Retry, which also marks the address as checked further down.
  if (!initial->token.empty()) {
    original_dcid = QuicConn::check_retry_token(*initial, retry_secret_, reinterpret_cast<const sockaddr*>(&remote),
                                                remote_len, limits.retry_token, now);
    if (!original_dcid) {
      refuse("the address could not be checked");
      return;
    }
  } else if (sock != RELAY_SOCK && handshake_count() >= limits.handshakes_before_retry) {
    send_out(sock, from, QuicConn::retry(*initial, retry_secret_, reinterpret_cast<const sockaddr*>(&remote),
                                         remote_len, now));
    return;
  }

  // Counts only incoming connections still handshaking or established; those closing or draining
  // no longer weigh on their source.
  const auto from_source = std::count_if(conns_.begin(), conns_.end(), [&](const auto& c) {
    return c->server && c->alive() && same_source(c->remote, from);
  });
  // The queue needs its own bound because reap takes a dead connection out of conns_ but not out
  // of accept_queue.
  if (live_count() >= limits.max_connections || accept_queue.size() >= limits.max_connections) {
    refuse("too many connections");
    return;
  }
  if (static_cast<std::size_t>(from_source) >= limits.max_connections_per_source) {
    refuse("too many connections from this address");
    return;
  }
  // Only a sender that returned a valid token may push out another's handshake. The order of the
  // conditions matters, as make_room_for_handshake closes a connection and must run only when the
  // places are really full.
  if (handshake_count() >= limits.max_handshakes && !(original_dcid && make_room_for_handshake(from))) {
    refuse("too many handshakes at once");
    return;
  }
  auto c = std::make_shared<Conn>();
  c->core = this;
  c->server = true;
  c->sock = sock;
  c->remote = from;
  c->arrived = now;
  QuicConn::Setup setup;
  setup.limits = &limits;
  setup.credentials = credentials_;
  setup.alpns = alpns_;
  local_of(sock, setup.path.local, setup.path.local_len);
  setup.path.remote_len = from.to_sockaddr(setup.path.remote);
  setup.loopback = from.is_loopback();
  setup.client_dcid = initial->dcid;
  setup.client_scid = initial->scid;
  setup.version = initial->version;
  // After a Retry the client expects to see its first destination identifier confirmed in the
  // handshake, so that value is passed along with the token.
  if (original_dcid) {
    setup.token = initial->token;
    setup.original_dcid = *original_dcid;
  }
  auto quic = QuicConn::server(setup, *c);
  // Nothing has been registered yet, so on failure the connection simply goes away with its last
  // reference.
  if (!quic) return;
  c->quic = std::move(*quic);
  conns_.push_back(c);
  // The client goes on using the identifier it made up until it learns one of ours. Without this
  // entry a repeated Initial would look like a new connection and be accepted twice.
  register_cid(c, initial->dcid);
  for (const auto& cid : c->quic->source_cids()) register_cid(c, cid);
  // The connection is queued while still handshaking, so whoever takes it from the queue has to
  // look at its phase.
  accept_queue.push_back(c);
  read_conn(c, data);
}

// Sets up the dialling side but sends nothing itself: once the connection is in conns_, write_conn
// produces the first packets. On failure it is marked closed with the reason and never enters
// conns_ or the identifier table.
void Core::start_client(const std::shared_ptr<Conn>& c) {
  QuicConn::Setup setup;
  setup.limits = &options_.limits;
  setup.credentials = credentials_;
  if (options_.offer_alpn) setup.alpns = {c->requested_alpn};
  setup.loopback = c->remote.is_loopback();
  local_of(c->sock, setup.path.local, setup.path.local_len);
  setup.path.remote_len = c->remote.to_sockaddr(setup.path.remote);
  auto quic = QuicConn::client(setup, *c);
  if (!quic) {
    c->phase = Phase::closed;
    c->failure = make_error(ErrorKind::refused, quic.error());
    return;
  }
  c->quic = std::move(*quic);
  // Tells the certificate check which identity was dialled, before any packet from the peer is
  // read. The accepting side leaves this unset, as it learns who called only from the handshake.
  c->check.expected = c->remote_id;
  conns_.push_back(c);
  for (const auto& cid : c->quic->source_cids()) register_cid(c, cid);
}

void Core::read_conn(const std::shared_ptr<Conn>& c, util::ByteView data) {
  if (c->phase == Phase::closing) {
    // Answer whatever still comes with the close again.
    send_out(c->sock, c->remote, c->close_packet);
    return;
  }
  // Packets for a draining or closed connection are dropped silently; only the closing phase
  // answers.
  if (!c->alive()) return;
  // A draining result means the peer closed first, dropped ends the connection with no packet, and
  // failed sends a close that says why.
  switch (c->quic->read(data, now_ns())) {
    case QuicConn::ReadResult::ok: break;
    case QuicConn::ReadResult::draining: enter_draining(c); break;
    case QuicConn::ReadResult::dropped: close_now(c, make_error(ErrorKind::refused, "the connection was dropped")); break;
    case QuicConn::ReadResult::failed: fail_conn(c); break;
  }
}

// Turns a failure into a close packet and an error text. The most specific cause wins: no common
// protocol, then the certificate check, then our own refusal, then the TLS alert, and last
// ngtcp2's error. A failure during the handshake is reported as refused, a later one as closed.
void Core::fail_conn(const std::shared_ptr<Conn>& c) {
  const Timestamp now = now_ns();
  const bool handshaking = c->phase == Phase::handshaking;
  if (c->protocol_refused) {
    enter_closing(c, c->quic->close_refusing_protocol(now), make_error(ErrorKind::refused, c->refusal));
    return;
  }
  std::string text;
  if (!c->check.failure.empty()) {
    text = c->check.failure;
  } else if (!c->refusal.empty()) {
    text = c->refusal;
  } else if (c->quic->last_error_is_crypto()) {
    const auto alert = c->quic->tls_alert();
    text = alert != 0 ? fmt::format("the TLS handshake failed: {}", alert_name(alert)) : "the TLS handshake failed";
  } else {
    text = fmt::format("the connection failed: {}", c->quic->last_error_text());
  }
  enter_closing(c, c->quic->close_with_error(now),
                make_error(handshaking ? ErrorKind::refused : ErrorKind::closed, std::move(text)));
}

void Core::enter_closing(const std::shared_ptr<Conn>& c, util::Bytes packet, Error why) {
  // The first close wins: a second call finds the connection no longer alive and changes neither
  // the stored packet nor the deadline.
  if (!c->alive()) return;
  c->close_packet = std::move(packet);
  send_out(c->sock, c->remote, c->close_packet);
  c->phase = Phase::closing;
  // The closing phase lasts three probe timeouts, so a pto of 100 ms gives 300 ms. Meanwhile
  // read_conn repeats close_packet, in case the peer missed the first copy.
  c->phase_deadline = now_ns() + 3 * c->quic->pto();
  if (!c->failure) c->failure = why;
  if (!c->close_info) c->close_info = CloseInfo{false, false, 0, {}, why.text};
}

// Records why the peer closed and sends nothing back. A failure or close_info already present is
// kept.
void Core::enter_draining(const std::shared_ptr<Conn>& c) {
  const auto peer = c->quic->peer_close();
  CloseInfo info;
  info.by_peer = true;
  info.code = peer.code;
  info.reason = peer.reason;
  const auto with_reason = [&](std::string text) {
    return peer.reason.empty() ? text : fmt::format("{}: {}", text, peer.reason);
  };
  // This has to be read before the phase changes to draining, since it tells a refused handshake
  // from a connection that ended later.
  ErrorKind kind = c->phase == Phase::handshaking ? ErrorKind::refused : ErrorKind::closed;
  if (peer.type == CloseError::Type::application) {
    info.application = true;
    info.text = with_reason(fmt::format("the peer closed the connection with code {}", peer.code));
  } else if (peer.code == TRANSPORT_CONNECTION_REFUSED) {
    kind = ErrorKind::refused;
    info.text = with_reason("the peer refused the connection");
  } else if (peer.code >= 0x100 && peer.code <= 0x1ff) {
    kind = ErrorKind::refused;
    info.text = with_reason("the peer refused the handshake: " + alert_name(peer.code - 0x100));
  } else if (peer.code == 0) {
    info.text = with_reason("the peer closed the connection");
  } else {
    info.text = with_reason(fmt::format("the peer closed the connection with transport error {}", peer.code));
  }
  c->phase = Phase::draining;
  c->phase_deadline = now_ns() + 3 * c->quic->pto();
  if (!c->failure) c->failure = make_error(kind, info.text, info.code);
  if (!c->close_info) c->close_info = info;
}

void Core::close_app(const std::shared_ptr<Conn>& c, std::uint64_t code, std::string_view reason, Error why) {
  if (!c->alive()) return;
  auto packet = c->quic->close_application(code, reason, now_ns());
  // enter_closing fills in a generic close_info only when there is none. Remembering whether one
  // existed keeps the application's code and reason from overwriting an earlier account.
  const bool had_info = c->close_info.has_value();
  enter_closing(c, std::move(packet), std::move(why));
  if (!had_info) {
    c->close_info->application = true;
    c->close_info->code = code;
    c->close_info->reason = std::string(reason);
  }
}

// Ends a connection without telling the peer. It stays in conns_ with its quic object until reap,
// so calling this while walking conns_ is allowed.
void Core::close_now(const std::shared_ptr<Conn>& c, Error why) {
  if (c->phase == Phase::closed) return;
  c->phase = Phase::closed;
  if (!c->failure) c->failure = why;
  if (!c->close_info) c->close_info = CloseInfo{false, false, 0, {}, why.text};
}

// Called when no handle holds the connection any more. Streams nobody took are shut both ways,
// while those handed out earlier are left alone. An unfinished handshake is closed at once; an
// established connection gets a linger deadline instead, leaving time for data still on its way.
void Core::release(const std::shared_ptr<Conn>& c) {
  c->released = true;
  for (auto& s : c->incoming) {
    if (c->quic && c->alive()) {
      c->quic->shutdown_read(s->id, 0);
      c->quic->shutdown_write(s->id, 0);
    }
  }
  c->incoming.clear();
  if (c->phase == Phase::handshaking) {
    close_app(c, 0, "", make_error(ErrorKind::closed, "the connection was closed"));
  } else if (c->phase == Phase::established) {
    c->linger_deadline = now_ns() + static_cast<Timestamp>(
                                        std::chrono::nanoseconds(options_.limits.linger).count());
  }
}

void Core::drop_stream(const std::shared_ptr<Conn>& c, const std::shared_ptr<StreamState>& s) {
  if (!c->alive() || s->closed) return;
  // Dropping a stream ends the sending side with a fin, not a reset, so bytes already written
  // still go out first.
  if (!s->fin_wanted && !s->write_reset && !s->peer_stopped) s->fin_wanted = true;
  // The peer is asked to stop only when there was more to read: not after a reset, nor when its
  // fin has arrived and everything was consumed.
  if (!s->read_stopped && !s->reset_code && !(s->fin_received && s->unread() == 0)) {
    c->quic->shutdown_read(s->id, 0);
    s->read_stopped = true;
  }
  c->conn_credit += s->unread();
  s->recv.clear();
  s->recv_head = 0;
}

// done reports that the command ran, not that it succeeded. On failure out is left as it was, so
// the caller has to look at both, and both must stay valid until then.
void Core::open_stream(const std::shared_ptr<Conn>& c, std::shared_ptr<StreamState>* out, bool* done) {
  *done = true;
  if (!c->alive()) return;
  const auto id = c->quic->open_stream();
  if (!id) return;
  auto s = std::make_shared<StreamState>(*id);
  c->streams[*id] = s;
  *out = std::move(s);
}

void Core::write_conn(const std::shared_ptr<Conn>& c, Timestamp now) {
  if (!c->alive() || !c->quic) return;
  auto& q = *c->quic;
  if (c->phase == Phase::established) {
    for (auto& [id, s] : c->streams) {
      // Credit gathered since the last pass is handed to ngtcp2 in one go before writing, so that
      // window updates can travel in this burst.
      if (s->credit > 0) {
        q.extend_stream(id, s->credit);
        s->credit = 0;
      }
    }
    if (c->conn_credit > 0) {
      q.extend_connection(c->conn_credit);
      c->conn_credit = 0;
    }
  }
  const std::size_t budget = q.max_datagrams_per_burst();
  // Streams that cannot go on in this call. Without the list the loop would pick the same stream
  // again and never finish.
  std::vector<std::int64_t> blocked;
  std::size_t sent = 0;
  while (sent < budget) {
    std::shared_ptr<StreamState> pick;
    if (c->phase == Phase::established) {
      // Streams are tried in order of id, so a lower one with data goes before the higher ones
      // until it is done or blocked.
      for (auto& [id, s] : c->streams) {
        if (s->wants_to_send() && std::find(blocked.begin(), blocked.end(), id) == blocked.end()) {
          pick = s;
          break;
        }
      }
    }
    std::vector<util::ByteView> vecs;
    bool fin = false;
    if (pick) {
      // Collects the unsent part of the chunks without copying. With chunks_base 100, chunks of 50
      // and 80 bytes and sent at 120, it skips 20 bytes and passes the last 30 of the first chunk
      // and all 80 of the second.
      std::uint64_t off = pick->chunks_base;
      for (const auto& chunk : pick->chunks) {
        const std::uint64_t end = off + chunk.size();
        if (end > pick->sent) {
          const auto start = static_cast<std::size_t>(std::max(off, pick->sent) - off);
          vecs.emplace_back(chunk.data() + start, chunk.size() - start);
          if (vecs.size() == MAX_VECS) break;
        }
        off = end;
      }
      fin = pick->fin_wanted && !pick->fin_sent;
    }
    // A stream id of -1 writes what needs no stream, such as handshake data and acknowledgements,
    // so the loop runs even when no stream has anything to send.
    const auto r = q.write(pick ? pick->id : -1, vecs, fin, now);
    if (r.fatal) {
      fail_conn(c);
      return;
    }
    if (pick) {
      if (r.stream_shut) {
        // Either our end is already on its way, or the peer stopped reading.
        if (pick->fin_wanted && pick->sent == pick->written) {
          pick->fin_sent = true;
        } else {
          pick->peer_stopped = true;
        }
        blocked.push_back(pick->id);
        continue;
      }
      // Nothing was taken from this stream, so it sits out the rest of the burst and the others
      // get their turn.
      if (r.consumed < 0) {
        blocked.push_back(pick->id);
        continue;
      }
      pick->sent += static_cast<std::uint64_t>(r.consumed);
      if (fin && pick->sent == pick->written && !r.datagram.empty()) pick->fin_sent = true;
    }
    if (r.datagram.empty()) break;
    send_out(c->sock, c->remote, r.datagram);
    ++sent;
  }
  q.write_done(now);
}

void Core::reap() {
  auto end = std::remove_if(conns_.begin(), conns_.end(), [this](const std::shared_ptr<Conn>& c) {
    if (c->phase != Phase::closed) return false;
    for (const auto& key : c->cids) {
      const auto it = by_cid_.find(key);
      // An identifier may since have been registered by another connection, so an entry is erased
      // only if it still points to this one.
      if (it != by_cid_.end() && it->second == c) by_cid_.erase(it);
    }
    c->cids.clear();
    c->streams.clear();
    // Handles may keep the Conn alive after this and can still read its failure and close_info,
    // but quic is null from here on.
    c->quic.reset();
    return true;
  });
  conns_.erase(end, conns_.end());
}

}  // namespace vorn::chat::p2p::detail
