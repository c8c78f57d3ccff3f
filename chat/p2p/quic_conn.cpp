/*
 * Runs one QUIC connection on ngtcp2, with GnuTLS for the handshake, and does no socket work
 * itself. The caller feeds datagrams to read, sends what write returns, and calls handle_expiry
 * when expiry has come; meanwhile ngtcp2 calls back through Callbacks into the Handler. make
 * creates the ngtcp2 connection first and start_tls then ties the TLS session to it. A failure in
 * read, write or handle_expiry is kept in last_error_, from which close_with_error builds the
 * closing packet. The static functions at the end deal with datagrams that have no connection yet:
 * finding the id, accepting, refusing and Retry.
 */
#include "chat/p2p/quic_conn.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#include <fmt/format.h>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "chat/p2p/tls.hpp"
#include "util/crypto.hpp"

namespace vorn::chat::p2p::detail {

// Hung on the GnuTLS session, as the crypto helper wants it.
struct ConnRef {
  // GnuTLS keeps a bare pointer to this, so it must stay in one place for as long as the session
  // lives; QuicConn holds it by unique_ptr and ends the session first.
  ngtcp2_crypto_conn_ref ref{};
};

namespace {

constexpr std::uint8_t ALERT_NO_APPLICATION_PROTOCOL = 120;

ngtcp2_duration as_ns(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

ngtcp2_path make_path(QuicConn::Path& p) {
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&p.local);
  path.local.addrlen = p.local_len;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&p.remote);
  path.remote.addrlen = p.remote_len;
  return path;
}

void fill_random(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  util::random_bytes(std::span<std::uint8_t>(dest, len));
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  // Own ids have one fixed length because a short-header packet does not carry the length;
  // destination_cid relies on CID_LEN to cut the id out.
  cid.datalen = CID_LEN;
  util::random_bytes(std::span<std::uint8_t>(cid.data, CID_LEN));
  return cid;
}

// These are the limits told to the peer. The two bidirectional windows cover streams we open and
// streams the peer opens, and get the same size. Zero unidirectional streams means that a peer
// that opens one breaks the protocol. Migration is ruled out because read gives ngtcp2 the same
// path_ for each datagram.
void fill_params(ngtcp2_transport_params& params, const Limits& limits) {
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = limits.stream_window;
  params.initial_max_stream_data_bidi_remote = limits.stream_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = limits.connection_window;
  params.initial_max_streams_bidi = limits.incoming_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = as_ns(limits.idle);
  params.disable_active_migration = 1;
}

void fill_settings(ngtcp2_settings& settings, const QuicConn::Setup& setup) {
  const Limits& limits = *setup.limits;
  ngtcp2_settings_default(&settings);
  // Must come from the same clock as the timestamps later passed to read, write and handle_expiry,
  // since ngtcp2 measures from it.
  settings.initial_ts = now_ns();
  // The ceilings equal the starting windows in fill_params, so ngtcp2's auto-tuning has no room to
  // grow them.
  settings.max_window = limits.connection_window;
  settings.max_stream_window = limits.stream_window;
  settings.handshake_timeout = as_ns(limits.handshake);
  settings.rand_ctx.native_handle = nullptr;
  settings.max_tx_udp_payload_size = MAX_DATAGRAM;
  if (setup.loopback) {
    settings.max_tx_udp_payload_size = MAX_LOOPBACK_DATAGRAM;
    // Without this ngtcp2 would hold packets to 1200 bytes until path probing had shown that
    // larger ones get through.
    settings.no_tx_udp_payload_size_shaping = 1;
  }
}

}  // namespace

Timestamp now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Timestamp>(ts.tv_sec) * 1'000'000'000ULL + static_cast<Timestamp>(ts.tv_nsec);
}

// The bridge from ngtcp2's C callbacks to the Handler; user_data is the QuicConn that make passed
// in. The callbacks run inside calls such as read and handle_expiry, so a handler must not destroy
// the connection from within one. Zero lets ngtcp2 go on; a false from on_handshake_completed
// makes the running call fail, which read reports as failed.
struct QuicConn::Callbacks {
  static QuicConn& self(void* user_data) { return *static_cast<QuicConn*>(user_data); }

  static int handshake_completed(ngtcp2_conn*, void* ud) {
    return self(ud).handler_->on_handshake_completed() ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }
  static int handshake_confirmed(ngtcp2_conn*, void* ud) {
    self(ud).handler_->on_handshake_confirmed();
    return 0;
  }
  static int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                              void* ud, void*) {
    // The data may be empty when just the end of the stream arrives. No flow-control credit is
    // given back here: the bytes count against both windows until extend_stream and
    // extend_connection are called.
    self(ud).handler_->on_stream_data(id, util::ByteView(data, len), (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    return 0;
  }
  static int acked_stream_data_offset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
    // ngtcp2 reports acknowledged ranges in order and without gaps, so the end of this one says it
    // all: offset 1000 with length 200 means that the first 1200 bytes have arrived and their
    // memory may go.
    self(ud).handler_->on_stream_acked(id, offset + len);
    return 0;
  }
  static int stream_open(ngtcp2_conn* conn, int64_t id, void* ud) {
    if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn, id)) self(ud).handler_->on_stream_open(id);
    return 0;
  }
  static int stream_close(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* ud, void*) {
    self(ud).handler_->on_stream_close(id);
    // A stream the peer opened makes room for the next one.
    if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn, id)) {
      // The limit counts streams over the connection's whole life: starting from 2, the first
      // close raises it to 3, so the peer may again have two open.
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
    return 0;
  }
  static int stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
    self(ud).handler_->on_stream_reset(id, code);
    return 0;
  }
  // More streams and more stream data are both reported as plain credit, without an id, so the
  // handler has to look for itself at what was waiting.
  static int extend_max_streams(ngtcp2_conn*, uint64_t, void* ud) {
    self(ud).handler_->on_credit();
    return 0;
  }
  static int extend_max_stream_data(ngtcp2_conn*, int64_t, uint64_t, void* ud, void*) {
    self(ud).handler_->on_credit();
    return 0;
  }
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    cid->datalen = cidlen;
    util::random_bytes(std::span<std::uint8_t>(cid->data, cidlen));
    util::random_bytes(std::span<std::uint8_t>(token, NGTCP2_STATELESS_RESET_TOKENLEN));
    // The handler hears of each further id as it is made, so that datagrams sent to it can be
    // matched to this connection, and of its retirement below.
    self(ud).handler_->on_new_cid(util::ByteView(cid->data, cid->datalen));
    return 0;
  }
  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    self(ud).handler_->on_retired_cid(util::ByteView(cid->data, cid->datalen));
    return 0;
  }

  // The two sides differ in how the Initial keys come about: a client makes them before it sends,
  // a server when the first Initial arrives. A Retry goes from server to client, so a server needs
  // no handler for it.
  static ngtcp2_callbacks make(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = fill_random;
    cb.handshake_completed = handshake_completed;
    cb.handshake_confirmed = handshake_confirmed;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_open = stream_open;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.extend_max_local_streams_bidi = extend_max_streams;
    cb.extend_max_stream_data = extend_max_stream_data;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    return cb;
  }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return self(ref->user_data).conn_; }

  // GnuTLS calls this during the handshake with nothing but the session, so the connection is
  // found through the pointer start_tls hung on it. Any result but 0 ends the handshake, and so
  // does a session without that pointer.
  static int verify(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    if (ref == nullptr) return GNUTLS_E_CERTIFICATE_ERROR;
    return self(ref->user_data).handler_->on_verify_peer(session);
  }
};

gnutls_certificate_verify_function* QuicConn::verify_function() { return &Callbacks::verify; }

// Needs conn_ to exist already, as the last step hands the session to it. On an early return the
// half-made session is left to the destructor.
tl::expected<void, std::string> QuicConn::start_tls(const Setup& setup) {
  const auto fail = [](std::string_view what, int rv) {
    return tl::unexpected(fmt::format("cannot set up TLS ({}): {}", what, tls::error_text(rv)));
  };
  // With tickets off there is no session to resume. QUIC does not use TLS's EndOfEarlyData
  // message, hence that flag.
  const unsigned flags = (server_ ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT) |
                         GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
  int rv = gnutls_init(&session_, flags);
  if (rv < 0) return fail("init", rv);
  rv = gnutls_priority_set_direct(session_, tls::PRIORITY, nullptr);
  if (rv < 0) return fail("priority", rv);
  rv = server_ ? ngtcp2_crypto_gnutls_configure_server_session(session_)
               : ngtcp2_crypto_gnutls_configure_client_session(session_);
  // This result is not a GnuTLS error code, so error_text has nothing to say about it.
  if (rv != 0) return tl::unexpected(std::string("cannot set up TLS for QUIC"));
  rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, setup.credentials);
  if (rv < 0) return fail("credentials", rv);
  if (server_) gnutls_certificate_server_set_request(session_, GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : setup.alpns) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  }
  if (!protos.empty()) {
    // Flag 0 lets the handshake go on when the two sides share no protocol; alpn then gives
    // nothing, and close_refusing_protocol can end the connection with the fitting alert.
    rv = gnutls_alpn_set_protocols(session_, protos.data(), static_cast<unsigned>(protos.size()), 0);
    if (rv < 0) return fail("application protocols", rv);
  }
  ref_ = std::make_unique<ConnRef>();
  ref_->ref.get_conn = &Callbacks::get_conn;
  ref_->ref.user_data = this;
  gnutls_session_set_ptr(session_, &ref_->ref);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return {};
}

tl::expected<std::unique_ptr<QuicConn>, std::string> QuicConn::client(const Setup& setup, Handler& handler) {
  auto qc = make(setup, handler, false);
  // The default idle time of 30 s gives a keep-alive after 10 s, so one or two lost packets do not
  // end the connection. A server sets none.
  if (qc) ngtcp2_conn_set_keep_alive_timeout((*qc)->conn_, as_ns(setup.limits->idle) / 3);
  return qc;
}

tl::expected<std::unique_ptr<QuicConn>, std::string> QuicConn::server(const Setup& setup, Handler& handler) {
  return make(setup, handler, true);
}

// The QuicConn is made first because ngtcp2 gets its address as user_data and writes the new
// connection straight into conn_. From then on each error return frees what exists through the
// destructor. The handler is held by pointer and must outlive the connection.
tl::expected<std::unique_ptr<QuicConn>, std::string> QuicConn::make(const Setup& setup, Handler& handler,
                                                                    bool server) {
  std::unique_ptr<QuicConn> qc(new QuicConn(setup, handler, server));
  const auto callbacks = Callbacks::make(server);
  ngtcp2_settings settings;
  fill_settings(settings, setup);
  ngtcp2_transport_params params;
  fill_params(params, *setup.limits);
  const ngtcp2_path path = make_path(qc->path_);
  int rv = 0;
  if (server) {
    // The client's first destination id is the original one; its source id
    // is where we send.
    if (!setup.original_dcid.empty()) {
      // After a Retry: the first id is the one the token names, and the
      // Retry's own id (where the client sent this Initial) is told too.
      ngtcp2_cid_init(&params.original_dcid, setup.original_dcid.data(), setup.original_dcid.size());
      // Say the client first sent to id A and the Retry answered with id B: this Initial then goes
      // to B, so original_dcid is A, from the token, and retry_scid is B. The client checks both
      // and drops the handshake if they do not match.
      ngtcp2_cid_init(&params.retry_scid, setup.client_dcid.data(), setup.client_dcid.size());
      params.retry_scid_present = 1;
      settings.token.base = const_cast<uint8_t*>(setup.token.data());
      settings.token.len = setup.token.size();
    } else {
      ngtcp2_cid_init(&params.original_dcid, setup.client_dcid.data(), setup.client_dcid.size());
    }
    ngtcp2_cid dcid{};
    ngtcp2_cid_init(&dcid, setup.client_scid.data(), setup.client_scid.size());
    const ngtcp2_cid scid = random_cid();
    rv = ngtcp2_conn_server_new(&qc->conn_, &dcid, &scid, &path, setup.version, &callbacks, &settings, &params,
                                nullptr, qc.get());
  } else {
    // Stands in until the server's first answer names an id of its own; both sides derive the
    // Initial keys from it.
    const ngtcp2_cid dcid = random_cid();
    const ngtcp2_cid scid = random_cid();
    rv = ngtcp2_conn_client_new(&qc->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                                nullptr, qc.get());
  }
  if (rv != 0) return tl::unexpected(fmt::format("cannot make a connection: {}", ngtcp2_strerror(rv)));
  if (auto ok = qc->start_tls(setup); !ok) return tl::unexpected(ok.error());
  return qc;
}

QuicConn::QuicConn(const Setup& setup, Handler& handler, bool server)
    : handler_(&handler),
      server_(server),
      path_(setup.path),
      max_datagram_(setup.loopback ? MAX_LOOPBACK_DATAGRAM : MAX_DATAGRAM) {}

// Either pointer is null when make failed part-way. The connection goes first, as it holds the
// session as its TLS handle.
QuicConn::~QuicConn() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (session_ != nullptr) gnutls_deinit(session_);
}

// Gives the ids that packets to us may carry. The first comes from random_cid in make and not
// through get_new_connection_id, so on_new_cid does not report it and it has to be asked for here.
std::vector<util::Bytes> QuicConn::source_cids() const {
  std::vector<ngtcp2_cid> cids(ngtcp2_conn_get_num_scid(conn_));
  ngtcp2_conn_get_scid(conn_, cids.data());
  std::vector<util::Bytes> out;
  for (const auto& c : cids) out.emplace_back(c.data, c.data + c.datalen);
  return out;
}

// Draining means that the peer has closed and nothing more may be sent. Dropped means the
// connection should go without a closing packet. Failed leaves the reason in last_error_, so that
// close_with_error can tell the peer.
QuicConn::ReadResult QuicConn::read(util::ByteView datagram, Timestamp ts) {
  const ngtcp2_path path = make_path(path_);
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, nullptr, datagram.data(), datagram.size(), ts);
  if (rv == 0) return ReadResult::ok;
  last_error_ = rv;
  if (rv == NGTCP2_ERR_DRAINING) return ReadResult::draining;
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) return ReadResult::dropped;
  return ReadResult::failed;
}

// Fills at most one datagram; stream -1 sends what is due without stream data. ngtcp2 keeps
// pointers to the data for sending again, so the caller must hold it unchanged until
// on_stream_acked has passed it. The datagram returned is a view of out_ and is overwritten by the
// next write. An empty one means that nothing can go now. A consumed of -1 means that no stream
// frame went in, while 0 can be a frame with just the end of the stream.
QuicConn::WriteResult QuicConn::write(std::int64_t stream, const std::vector<util::ByteView>& data, bool fin,
                                      Timestamp ts) {
  out_.resize(max_datagram_);
  std::vector<ngtcp2_vec> vecs;
  vecs.reserve(data.size());
  for (const auto& d : data) vecs.push_back({const_cast<uint8_t*>(d.data()), d.size()});
  ngtcp2_ssize consumed = -1;
  const uint32_t flags = fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE;
  const auto n = ngtcp2_conn_writev_stream(conn_, nullptr, nullptr, out_.data(), out_.size(), &consumed, flags, stream,
                                           vecs.data(), vecs.size(), ts);
  WriteResult result;
  if (n < 0) {
    // The peer's window for this stream is used up. That is no error: the result stays empty, and
    // on_credit tells when to try again.
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) return result;
    // This stream can take no more, but the connection goes on, so last_error_ is left alone.
    if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      result.stream_shut = true;
      return result;
    }
    last_error_ = static_cast<int>(n);
    result.fatal = true;
    return result;
  }
  result.consumed = consumed;
  result.datagram = util::ByteView(out_.data(), static_cast<std::size_t>(n));
  return result;
}

// Called once the datagrams of a burst are written, so that ngtcp2 can work out when the next
// burst may go.
void QuicConn::write_done(Timestamp ts) {
  // Pacing starts with the handshake done: before any round trip was
  // measured it works from the default estimate of a third of a second and
  // would hold each flight of the handshake back for tens of milliseconds.
  if (ngtcp2_conn_get_handshake_completed(conn_) != 0) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

std::size_t QuicConn::max_datagrams_per_burst() const {
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  // With datagrams of 1200 bytes a quantum of 12000 allows 10. The lower bound lets a connection
  // move on even when the quantum is less than one datagram.
  return std::clamp<std::size_t>(quantum / max_datagram_, 1, 64);
}

Timestamp QuicConn::expiry() const { return ngtcp2_conn_get_expiry(conn_); }

// A true result often means that there is something to send, such as a lost packet's data or a
// probe, so a write should follow. On false the last_error_is functions tell an idle timeout from
// a handshake timeout.
bool QuicConn::handle_expiry(Timestamp ts) {
  const int rv = ngtcp2_conn_handle_expiry(conn_, ts);
  if (rv == 0) return true;
  last_error_ = rv;
  return false;
}

Timestamp QuicConn::pto() const { return ngtcp2_conn_get_pto(conn_); }

bool QuicConn::handshake_completed() const { return ngtcp2_conn_get_handshake_completed(conn_) != 0; }

std::optional<std::string> QuicConn::alpn() const {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session_, &proto) < 0 || proto.size == 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

// Nothing comes back when the peer's stream limit is used up, for one; on_credit is called once it
// is raised.
std::optional<std::int64_t> QuicConn::open_stream() {
  std::int64_t id = -1;
  if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return std::nullopt;
  return id;
}

// Received bytes count against the stream's window and the connection's alike, so both need
// extending. With the stream's alone extended, the connection's would run out and stall all
// streams.
void QuicConn::extend_stream(std::int64_t id, std::uint64_t n) { ngtcp2_conn_extend_max_stream_offset(conn_, id, n); }
void QuicConn::extend_connection(std::uint64_t n) { ngtcp2_conn_extend_max_offset(conn_, n); }
void QuicConn::extend_incoming_streams(std::uint64_t n) { ngtcp2_conn_extend_max_streams_bidi(conn_, n); }
void QuicConn::shutdown_write(std::int64_t id, std::uint64_t code) {
  ngtcp2_conn_shutdown_stream_write(conn_, id, code);
}
void QuicConn::shutdown_read(std::int64_t id, std::uint64_t code) { ngtcp2_conn_shutdown_stream_read(conn_, id, code); }

namespace {

util::Bytes write_close(ngtcp2_conn* conn, const ngtcp2_connection_close_error& ccerr, Timestamp ts) {
  util::Bytes out(MAX_LOOPBACK_DATAGRAM);
  const auto n = ngtcp2_conn_write_connection_close(conn, nullptr, nullptr, out.data(), out.size(), &ccerr, ts);
  if (n <= 0) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

// Gives an empty result when either side has already closed, as do the two functions below, so a
// second close sends nothing. The reason is cut to 1024 bytes.
util::Bytes QuicConn::close_application(std::uint64_t code, std::string_view reason, Timestamp ts) {
  if (ngtcp2_conn_is_in_draining_period(conn_) != 0 || ngtcp2_conn_is_in_closing_period(conn_) != 0) return {};
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), std::min<std::size_t>(reason.size(), 1024));
  return write_close(conn_, ccerr, ts);
}

util::Bytes QuicConn::close_with_error(Timestamp ts) {
  if (ngtcp2_conn_is_in_draining_period(conn_) != 0 || ngtcp2_conn_is_in_closing_period(conn_) != 0) return {};
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  // After a TLS failure the peer gets the TLS alert itself; other library errors are turned into
  // the matching transport code.
  if (last_error_ == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, last_error_, nullptr, 0);
  }
  return write_close(conn_, ccerr, ts);
}

util::Bytes QuicConn::close_refusing_protocol(Timestamp ts) {
  if (ngtcp2_conn_is_in_draining_period(conn_) != 0 || ngtcp2_conn_is_in_closing_period(conn_) != 0) return {};
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  // QUIC carries a TLS alert as transport error 0x100 plus its number, so alert 120 (0x78) reaches
  // the peer as 0x178.
  ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ALERT_NO_APPLICATION_PROTOCOL, nullptr, 0);
  return write_close(conn_, ccerr, ts);
}

CloseError QuicConn::peer_close() const {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  CloseError out;
  switch (ccerr.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION: out.type = CloseError::Type::application; break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE: out.type = CloseError::Type::idle; break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      out.type = CloseError::Type::version_negotiation;
      break;
    default: out.type = CloseError::Type::transport; break;
  }
  out.code = ccerr.error_code;
  // The reason belongs to ngtcp2, so it is copied out and outlives the connection.
  if (ccerr.reason != nullptr) out.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  return out;
}

bool QuicConn::last_error_is_crypto() const { return last_error_ == NGTCP2_ERR_CRYPTO; }
bool QuicConn::last_error_is_idle() const { return last_error_ == NGTCP2_ERR_IDLE_CLOSE; }
bool QuicConn::last_error_is_handshake_timeout() const { return last_error_ == NGTCP2_ERR_HANDSHAKE_TIMEOUT; }
std::string QuicConn::last_error_text() const { return ngtcp2_strerror(last_error_); }

std::uint8_t QuicConn::tls_alert() const { return ngtcp2_conn_get_tls_alert(conn_); }

// Answers an Initial without making a connection. The ids swap places: the client's source becomes
// our destination, and the id it sent to becomes our source. The latter must be exact, since the
// keys of the packet are derived from it.
util::Bytes QuicConn::refuse_initial(std::uint32_t version, util::ByteView client_dcid, util::ByteView client_scid,
                                     std::string_view reason) {
  ngtcp2_cid dcid{};
  ngtcp2_cid scid{};
  ngtcp2_cid_init(&dcid, client_scid.data(), client_scid.size());
  ngtcp2_cid_init(&scid, client_dcid.data(), client_dcid.size());
  util::Bytes out(MAX_DATAGRAM);
  const auto n = ngtcp2_crypto_write_connection_close(out.data(), out.size(), version, &dcid, &scid,
                                                      NGTCP2_CONNECTION_REFUSED,
                                                      reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  if (n <= 0) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<util::Bytes> QuicConn::destination_cid(util::ByteView datagram) {
  // ngtcp2 asserts on an empty buffer (and Debian's build keeps its asserts):
  // an empty datagram, which anyone can send, must not reach it.
  if (datagram.empty()) return std::nullopt;
  ngtcp2_version_cid vc{};
  // Long headers carry the length of the id, short ones do not; for those CID_LEN is taken, the
  // length random_cid gives our ids.
  if (ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), CID_LEN) != 0) return std::nullopt;
  return util::Bytes(vc.dcid, vc.dcid + vc.dcidlen);
}

std::optional<QuicConn::Initial> QuicConn::accept(util::ByteView datagram) {
  if (datagram.empty()) return std::nullopt;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) return std::nullopt;
  if (hd.version != NGTCP2_PROTO_VER_V1) return std::nullopt;
  Initial out;
  out.dcid.assign(hd.dcid.data, hd.dcid.data + hd.dcid.datalen);
  out.scid.assign(hd.scid.data, hd.scid.data + hd.scid.datalen);
  // The parsed token points into the datagram, so it is copied for use after the buffer is gone.
  if (hd.token.len > 0) out.token.assign(hd.token.base, hd.token.base + hd.token.len);
  out.version = hd.version;
  return out;
}

// Keeps no state: the token, made with the secret, holds the client's first id and the time, and
// is bound to the remote address and the new id. The client must send its next Initial to that id
// with the token. An empty result means that no packet could be made.
util::Bytes QuicConn::retry(const Initial& initial, util::ByteView secret, const sockaddr* remote,
                            socklen_t remote_len, Timestamp ts) {
  ngtcp2_cid client_dcid{};
  ngtcp2_cid client_scid{};
  ngtcp2_cid_init(&client_dcid, initial.dcid.data(), initial.dcid.size());
  ngtcp2_cid_init(&client_scid, initial.scid.data(), initial.scid.size());
  const ngtcp2_cid retry_scid = random_cid();
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  const auto token_len = ngtcp2_crypto_generate_retry_token(
      token.data(), secret.data(), secret.size(), initial.version, reinterpret_cast<const ngtcp2_sockaddr*>(remote),
      remote_len, &retry_scid, &client_dcid, ts);
  if (token_len < 0) return {};
  util::Bytes out(MAX_DATAGRAM);
  const auto n = ngtcp2_crypto_write_retry(out.data(), out.size(), initial.version, &client_scid, &retry_scid,
                                           &client_dcid, token.data(), static_cast<std::size_t>(token_len));
  if (n <= 0) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The counterpart of retry; it needs the same secret and clock. The token must come from the same
// remote address, in an Initial sent to the Retry's id, and within the timeout. It gives back the
// client's first id, which make expects as original_dcid.
std::optional<util::Bytes> QuicConn::check_retry_token(const Initial& initial, util::ByteView secret,
                                                        const sockaddr* remote, socklen_t remote_len,
                                                        std::chrono::milliseconds timeout, Timestamp ts) {
  // The first byte tells a Retry token from other kinds, which count here as no token at all.
  if (initial.token.empty() || initial.token.front() != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return std::nullopt;
  ngtcp2_cid dcid{};
  ngtcp2_cid_init(&dcid, initial.dcid.data(), initial.dcid.size());
  ngtcp2_cid odcid{};
  if (ngtcp2_crypto_verify_retry_token(&odcid, initial.token.data(), initial.token.size(), secret.data(),
                                       secret.size(), initial.version,
                                       reinterpret_cast<const ngtcp2_sockaddr*>(remote), remote_len, &dcid,
                                       as_ns(timeout), ts) != 0) {
    return std::nullopt;
  }
  return util::Bytes(odcid.data, odcid.data + odcid.datalen);
}

}  // namespace vorn::chat::p2p::detail
