#pragma once

// One QUIC connection and its TLS session: the only code that speaks the
// ngtcp2 0.x API, so that its next version changes this file alone. It runs
// on the endpoint's network thread and knows nothing of sockets or handles:
// packets go in and out as bytes, events go to a Handler.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <sys/socket.h>
#include <tl/expected.hpp>

#include "chat/p2p/options.hpp"
#include "util/bytes.hpp"

struct ngtcp2_conn;

namespace vorn::chat::p2p::detail {

struct ConnRef;

// Nanoseconds on the monotonic clock.
using Timestamp = std::uint64_t;
Timestamp now_ns();

inline constexpr std::size_t CID_LEN = 16;
inline constexpr std::size_t MAX_DATAGRAM = 1452;
// On a loopback path the MTU is known to be 64 KiB: datagrams there may be
// this large.
inline constexpr std::size_t MAX_LOOPBACK_DATAGRAM = 16384;

// Why a connection ended, as ngtcp2 reports a received or sent close.
struct CloseError {
  enum class Type { transport, application, idle, version_negotiation } type = Type::transport;
  std::uint64_t code = 0;
  std::string reason;
};

class QuicConn {
 public:
  // Called from inside ngtcp2's callbacks, on the network thread.
  class Handler {
   public:
    virtual ~Handler() = default;
    // The TLS handshake completed; false refuses the connection (the
    // application protocol is not ours).
    virtual bool on_handshake_completed() = 0;
    // The handshake is confirmed: the peer accepted us too.
    virtual void on_handshake_confirmed() = 0;
    virtual int on_verify_peer(gnutls_session_t session) = 0;
    virtual void on_stream_open(std::int64_t id) = 0;
    virtual void on_stream_data(std::int64_t id, util::ByteView data, bool fin) = 0;
    // Everything up to `end` was acknowledged.
    virtual void on_stream_acked(std::int64_t id, std::uint64_t end) = 0;
    virtual void on_stream_reset(std::int64_t id, std::uint64_t code) = 0;
    virtual void on_stream_close(std::int64_t id) = 0;
    // More streams may be opened, or a stream may send more.
    virtual void on_credit() = 0;
    virtual void on_new_cid(util::ByteView cid) = 0;
    virtual void on_retired_cid(util::ByteView cid) = 0;
  };

  struct Path {
    sockaddr_storage local{};
    socklen_t local_len = 0;
    sockaddr_storage remote{};
    socklen_t remote_len = 0;
  };

  struct Setup {
    const Limits* limits = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    // Offered by the dialling side (one) or accepted by the accepting side.
    std::vector<std::string> alpns;
    Path path;
    // The accepting side: the client's Initial header fields.
    util::ByteView client_dcid;
    util::ByteView client_scid;
    std::uint32_t version = 0;
    // The accepting side, after a Retry: the token the Initial carried
    // (checked) and the client's first destination id that it names.
    util::ByteView token;
    util::ByteView original_dcid;
    // Both ends on this host.
    bool loopback = false;
  };

  // Both fail with a plain text.
  static tl::expected<std::unique_ptr<QuicConn>, std::string> client(const Setup& setup, Handler& handler);
  static tl::expected<std::unique_ptr<QuicConn>, std::string> server(const Setup& setup, Handler& handler);
  ~QuicConn();
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

  // The connection IDs this side answers to right now.
  std::vector<util::Bytes> source_cids() const;

  enum class ReadResult { ok, draining, failed, dropped };
  // Feeds one datagram. `failed` leaves the reason in last_error() and wants
  // close_with_error(); `draining` means the peer closed (see peer_close()).
  ReadResult read(util::ByteView datagram, Timestamp ts);
  // The next datagram to send; empty when there is nothing (or congestion
  // or pacing holds it back). `stream` is the stream whose data to include
  // (-1 for none) with `data` and `fin`; `consumed` tells how much of it went in.
  struct WriteResult {
    util::ByteView datagram;
    std::int64_t consumed = -1;  // -1: the stream could not take data now
    bool stream_shut = false;    // the stream takes no more (finished or reset)
    bool fatal = false;
  };
  WriteResult write(std::int64_t stream, const std::vector<util::ByteView>& data, bool fin, Timestamp ts);
  void write_done(Timestamp ts);
  std::size_t max_datagrams_per_burst() const;

  Timestamp expiry() const;
  // false: the connection is over (idle or handshake time-out), see last_error().
  bool handle_expiry(Timestamp ts);
  Timestamp pto() const;

  bool handshake_completed() const;
  bool is_server() const { return server_; }
  // The selected application protocol, if any.
  std::optional<std::string> alpn() const;

  // Opens a bidirectional stream: its id, or nothing when the peer allows
  // no more right now.
  std::optional<std::int64_t> open_stream();
  void extend_stream(std::int64_t id, std::uint64_t n);
  void extend_connection(std::uint64_t n);
  void extend_incoming_streams(std::uint64_t n);
  void shutdown_write(std::int64_t id, std::uint64_t code);
  void shutdown_read(std::int64_t id, std::uint64_t code);

  // The terminal datagram: an application close with code and reason, or
  // the close that fits last_error() (a TLS alert, a protocol error). Empty
  // when nothing can be sent (draining, nothing to say).
  util::Bytes close_application(std::uint64_t code, std::string_view reason, Timestamp ts);
  util::Bytes close_with_error(Timestamp ts);
  util::Bytes close_refusing_protocol(Timestamp ts);

  // What the peer said when it closed.
  CloseError peer_close() const;
  // The library's error from the last failed call, and the TLS alert that
  // came with it (0 when none).
  int last_error() const { return last_error_; }
  bool last_error_is_crypto() const;
  bool last_error_is_idle() const;
  bool last_error_is_handshake_timeout() const;
  std::string last_error_text() const;
  std::uint8_t tls_alert() const;

  gnutls_session_t session() const { return session_; }
  // The certificate verify function for the credentials of QUIC sessions:
  // it hands each peer certificate to the connection's Handler.
  static gnutls_certificate_verify_function* verify_function();

  // Builds the refusal of a connection attempt without making a connection.
  static util::Bytes refuse_initial(std::uint32_t version, util::ByteView client_dcid, util::ByteView client_scid,
                                    std::string_view reason);

  struct Initial {
    util::Bytes dcid;
    util::Bytes scid;
    util::Bytes token;
    std::uint32_t version = 0;
  };
  // A Retry answering the Initial from `remote`: its token, sealed with
  // `secret`, names the address and the client's first destination id.
  static util::Bytes retry(const Initial& initial, util::ByteView secret, const sockaddr* remote,
                           socklen_t remote_len, Timestamp ts);
  // The client's first destination id that the Initial's token names, when
  // the token is one of our Retries', for this address, not older than
  // `timeout`.
  static std::optional<util::Bytes> check_retry_token(const Initial& initial, util::ByteView secret,
                                                       const sockaddr* remote, socklen_t remote_len,
                                                       std::chrono::milliseconds timeout, Timestamp ts);
  // The packet's destination connection ID, whatever its type; nothing for
  // what is no QUIC packet of a version we speak.
  static std::optional<util::Bytes> destination_cid(util::ByteView datagram);
  // The fields of a client's first Initial packet, if it is one.
  static std::optional<Initial> accept(util::ByteView datagram);

 private:
  struct Callbacks;
  QuicConn(const Setup& setup, Handler& handler, bool server);
  static tl::expected<std::unique_ptr<QuicConn>, std::string> make(const Setup& setup, Handler& handler, bool server);
  tl::expected<void, std::string> start_tls(const Setup& setup);

  ::ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  Handler* handler_ = nullptr;
  std::unique_ptr<ConnRef> ref_;
  bool server_ = false;
  int last_error_ = 0;
  Path path_;
  std::size_t max_datagram_ = MAX_DATAGRAM;
  util::Bytes out_;
};

}  // namespace vorn::chat::p2p::detail
