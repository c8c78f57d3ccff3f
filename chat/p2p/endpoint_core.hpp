// The endpoint's insides, shared by its files and by no one else: the state
// of a connection and of a stream, the relay links, and `Core`, which owns
// the sockets and runs every connection on one network thread. Everything in
// `Core` is touched with `mu` held; the members marked for the network thread
// run only there.
//
// `Core`'s members are defined by what they do:
//   endpoint_loop.cpp     the sockets, the poll loop and the posted commands
//   endpoint_conn.cpp     connections and their streams
//   endpoint_timers.cpp   the timer: held datagrams, expiry, lingering
//   endpoint_relay.cpp    the links to relays and the paths through them
//   endpoint.cpp          the public handles over all of it
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <queue>
#include <set>
#include <thread>
#include <unordered_map>

#include <sys/socket.h>

#include <fmt/format.h>

#include "chat/p2p/endpoint.hpp"
#include "chat/p2p/quic_conn.hpp"
#include "chat/p2p/relay.hpp"
#include "chat/p2p/tls.hpp"
#include "util/crypto.hpp"

namespace vorn::chat::p2p::detail {

inline constexpr std::uint64_t NEVER = UINT64_MAX;
inline constexpr std::size_t MAX_HELD_DATAGRAMS = 8192;
inline constexpr std::size_t MAX_VECS = 16;
inline constexpr int SOCKET_BUFFER = 4 * 1024 * 1024;
inline constexpr std::uint64_t TRANSPORT_CONNECTION_REFUSED = 0x2;
// The "socket" of connections over relay links; their remote address names
// the link and the peer (is_relay_path).
inline constexpr std::size_t RELAY_SOCK = SIZE_MAX;
inline constexpr std::uint64_t LINK_TAG = 1u << 20;
inline constexpr std::size_t LINK_QUEUE = 512 * 1024;

inline Timestamp ns_of(std::chrono::milliseconds ms) {
  return static_cast<Timestamp>(std::chrono::nanoseconds(ms).count());
}

inline Error make_error(ErrorKind kind, std::string text, std::uint64_t code = 0) {
  return Error{kind, std::move(text), code};
}

inline Error closed_endpoint() { return make_error(ErrorKind::endpoint_closed, "the endpoint is closed"); }

inline std::string cid_key(util::ByteView cid) { return std::string(util::as_chars(cid)); }

inline std::string alert_name(std::uint64_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return name != nullptr ? std::string(name) : fmt::format("alert {}", alert);
}

enum class Phase { handshaking, established, closing, draining, closed };

struct StreamState {
  explicit StreamState(std::int64_t stream_id) : id(stream_id) {}
  std::int64_t id;

  // Receiving: the unread bytes are recv[recv_head..].
  util::Bytes recv;
  std::size_t recv_head = 0;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;
  bool read_stopped = false;
  // Consumed bytes not yet given back to the peer as flow-control credit.
  std::uint64_t credit = 0;

  // Sending: chunks kept until acknowledged (ngtcp2 refers to them).
  std::deque<util::Bytes> chunks;
  std::uint64_t chunks_base = 0;
  std::uint64_t written = 0;
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  bool write_reset = false;
  // The peer asked us to stop sending (ngtcp2 then resets what we send).
  bool peer_stopped = false;

  // ngtcp2 is done with the stream.
  bool closed = false;

  std::size_t unread() const { return recv.size() - recv_head; }
  bool wants_to_send() const {
    return !write_reset && !peer_stopped && !closed && (sent < written || (fin_wanted && !fin_sent));
  }
};

class Core;

struct RelayLink {
  enum class State { down, dialling, up };
  std::size_t index = 0;
  RelayUrl url;
  bool own = false;
  State state = State::down;
  int fd = -1;
  relay::FrameReader reader;
  std::deque<util::Bytes> out;
  std::size_t front_sent = 0;
  std::size_t queued = 0;
  bool want_write = false;
  Timestamp next_ping = NEVER;
  Timestamp last_heard = 0;
  Timestamp retry_at = 0;
  std::chrono::milliseconds backoff{0};
  std::uint64_t attempts = 0;
  std::string failure;
  // Peers the relay said are not there, since they were last dialled.
  std::set<util::ByteArray<32>> not_here;
};

struct Conn : QuicConn::Handler, std::enable_shared_from_this<Conn> {
  Core* core = nullptr;
  std::unique_ptr<QuicConn> quic;
  bool server = false;
  std::size_t sock = 0;
  SocketAddr remote;
  Phase phase = Phase::handshaking;
  tls::PeerCheck check;
  std::string requested_alpn;  // the dialling side
  std::string refusal;         // why our side refused the handshake
  bool protocol_refused = false;
  EndpointId remote_id;
  std::string alpn;
  std::optional<Error> failure;
  std::optional<CloseInfo> close_info;
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming;
  std::vector<std::string> cids;
  util::Bytes close_packet;
  Timestamp phase_deadline = NEVER;
  Timestamp linger_deadline = NEVER;
  bool released = false;
  // The handshake succeeded (it may have ended since).
  bool established_once = false;
  // The accepting side: when the attempt arrived.
  Timestamp arrived = 0;
  std::uint64_t conn_credit = 0;
  std::uint64_t credit_epoch = 0;

  bool alive() const { return phase == Phase::handshaking || phase == Phase::established; }

  // Handler
  bool on_handshake_completed() override;
  void on_handshake_confirmed() override;
  int on_verify_peer(gnutls_session_t session) override { return tls::check_peer(session, check); }
  void on_stream_open(std::int64_t id) override;
  void on_stream_data(std::int64_t id, util::ByteView data, bool fin) override;
  void on_stream_acked(std::int64_t id, std::uint64_t end) override;
  void on_stream_reset(std::int64_t id, std::uint64_t code) override;
  void on_stream_close(std::int64_t id) override;
  void on_credit() override { ++credit_epoch; }
  void on_new_cid(util::ByteView cid) override;
  void on_retired_cid(util::ByteView cid) override;
};

struct Socket {
  int fd = -1;
  SocketAddr bound;
  sockaddr_storage local{};
  socklen_t local_len = 0;
};

struct Held {
  Timestamp due;
  std::uint64_t seq;
  Direction direction;
  std::size_t sock;
  SocketAddr peer;
  util::Bytes data;
  bool operator>(const Held& other) const { return due != other.due ? due > other.due : seq > other.seq; }
};

class Core {
 public:
  Core(tls::Identity identity, std::vector<std::string> alpns, Options options)
      : identity_(std::move(identity)), alpns_(std::move(alpns)), options_(std::move(options)) {}
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  tl::expected<void, Error> start();
  void close();

  // All below with mu held.
  void post(std::function<void()> fn);
  void wake() { post({}); }

  mutable std::mutex mu;
  std::condition_variable cv;
  bool closed = false;

  const tls::Identity& identity() const { return identity_; }
  const Options& options() const { return options_; }
  const std::vector<Socket>& sockets() const { return sockets_; }
  std::size_t live_count() const;
  std::size_t handshake_count() const;

  std::deque<std::shared_ptr<Conn>> accept_queue;

  // Relay links, with mu held (from any thread).
  void set_seed(util::ByteView seed) { std::copy_n(seed.begin(), 32, seed_.begin()); }
  void set_relays(std::vector<RelayUrl> relays);
  RelayLink& link_for(const RelayUrl& url);
  void start_dial(RelayLink& link);
  std::optional<RelayUrl> home_relay() const;
  SocketAddr relay_path(std::size_t link, const util::ByteArray<32>& peer);
  std::vector<std::unique_ptr<RelayLink>> links;
  std::vector<std::size_t> own_links;
  std::size_t dialling = 0;

  // Network thread.
  void register_cid(const std::shared_ptr<Conn>& c, util::ByteView cid);
  void forget_cid(util::ByteView cid);
  void start_client(const std::shared_ptr<Conn>& c);
  void close_app(const std::shared_ptr<Conn>& c, std::uint64_t code, std::string_view reason, Error why);
  void close_now(const std::shared_ptr<Conn>& c, Error why);
  void release(const std::shared_ptr<Conn>& c);
  void drop_stream(const std::shared_ptr<Conn>& c, const std::shared_ptr<StreamState>& s);
  void open_stream(const std::shared_ptr<Conn>& c, std::shared_ptr<StreamState>* out, bool* done);

 private:
  void run();
  void read_socket(std::size_t index);
  void deliver_in(std::size_t sock, const SocketAddr& from, util::ByteView data);
  void send_out(std::size_t sock, const SocketAddr& to, util::ByteView data);
  void send_now(std::size_t sock, const SocketAddr& to, util::ByteView data);
  void accept_new(std::size_t sock, const SocketAddr& from, util::ByteView data);
  std::size_t handshakes_from(const SocketAddr& from) const;
  // How long an incoming handshake over a direct address may take.
  Timestamp incoming_handshake_limit() const {
    return ns_of(options_.limits.per_direct_address) + ns_of(std::chrono::milliseconds(1000));
  }
  bool make_room_for_handshake(const SocketAddr& from);
  void read_conn(const std::shared_ptr<Conn>& c, util::ByteView data);
  void fail_conn(const std::shared_ptr<Conn>& c);
  void enter_closing(const std::shared_ptr<Conn>& c, util::Bytes packet, Error why);
  void enter_draining(const std::shared_ptr<Conn>& c);
  void write_conn(const std::shared_ptr<Conn>& c, Timestamp now);
  void timers(Timestamp now);
  void linger_check(const std::shared_ptr<Conn>& c, Timestamp now);
  void reap();
  void arm_timer(Timestamp now);
  void shutdown_all();
  void hooked_in(std::size_t sock, const SocketAddr& peer, util::ByteView data);
  void local_of(std::size_t sock, sockaddr_storage& out, socklen_t& len) const;
  void link_result(std::size_t index, int fd, std::string failure);
  void link_lost(RelayLink& link, Timestamp now);
  void read_link(RelayLink& link, Timestamp now);
  void queue_link(RelayLink& link, util::Bytes bytes, bool control);
  void flush_link(RelayLink& link, Timestamp now);
  void relay_send(const SocketAddr& to, util::ByteView data);
  void link_timers(Timestamp now);

  tls::Identity identity_;
  std::vector<std::string> alpns_;
  Options options_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  std::vector<Socket> sockets_;
  int epoll_fd_ = -1;
  int event_fd_ = -1;
  int timer_fd_ = -1;
  std::thread thread_;
  std::once_flag joined_;
  bool stop_ = false;
  std::vector<std::function<void()>> commands_;
  std::unordered_map<std::string, std::shared_ptr<Conn>> by_cid_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held_;
  std::uint64_t held_seq_ = 0;
  util::Bytes recv_buf_ = util::Bytes(65536);
  util::ByteArray<32> seed_{};
  // Seals the tokens of our Retries; made afresh with each endpoint.
  util::ByteArray<32> retry_secret_ = util::random_array<32>();
  std::map<std::pair<std::size_t, util::ByteArray<32>>, SocketAddr> paths_;
  std::map<SocketAddr, std::pair<std::size_t, util::ByteArray<32>>> path_owners_;
  std::uint32_t next_path_ = 0;

  friend struct Conn;
};

}  // namespace vorn::chat::p2p::detail
