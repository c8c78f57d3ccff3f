#include "chat/p2p/endpoint.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <queue>
#include <condition_variable>
#include <thread>
#include <unordered_map>

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "chat/p2p/quic_conn.hpp"
#include "chat/p2p/relay.hpp"
#include "chat/p2p/tls.hpp"

namespace vorn::chat::p2p {

bool is_relay_path(const SocketAddr& addr) {
  const auto& ip = addr.ip_bytes();
  return addr.is_v6() && ip[0] == 0x01 && std::all_of(ip.begin() + 1, ip.begin() + 8, [](auto b) { return b == 0; });
}

namespace detail {

namespace {

constexpr std::uint64_t NEVER = UINT64_MAX;
constexpr std::size_t MAX_HELD_DATAGRAMS = 8192;
constexpr std::size_t MAX_VECS = 16;
constexpr int SOCKET_BUFFER = 4 * 1024 * 1024;
constexpr std::uint64_t TRANSPORT_CONNECTION_REFUSED = 0x2;
// The "socket" of connections over relay links; their remote address names
// the link and the peer (is_relay_path).
constexpr std::size_t RELAY_SOCK = SIZE_MAX;
constexpr std::uint64_t LINK_TAG = 1u << 20;
constexpr std::size_t LINK_QUEUE = 512 * 1024;

Timestamp ns_of(std::chrono::milliseconds ms) {
  return static_cast<Timestamp>(std::chrono::nanoseconds(ms).count());
}

Error make_error(ErrorKind kind, std::string text, std::uint64_t code = 0) {
  return Error{kind, std::move(text), code};
}

Error closed_endpoint() { return make_error(ErrorKind::endpoint_closed, "the endpoint is closed"); }

std::string cid_key(util::ByteView cid) { return std::string(util::as_chars(cid)); }

std::string alert_name(std::uint64_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return name != nullptr ? std::string(name) : fmt::format("alert {}", alert);
}

}  // namespace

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
  std::map<std::pair<std::size_t, util::ByteArray<32>>, SocketAddr> paths_;
  std::map<SocketAddr, std::pair<std::size_t, util::ByteArray<32>>> path_owners_;
  std::uint32_t next_path_ = 0;

  friend struct Conn;
};

// --- Conn: ngtcp2's events, on the network thread ---------------------------

bool Conn::on_handshake_completed() {
  const auto selected = quic->alpn();
  const auto& own = core->alpns_;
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
  if (phase == Phase::handshaking && !alpn.empty()) {
    phase = Phase::established;
    established_once = true;
  }
}

void Conn::on_stream_open(std::int64_t id) {
  auto s = std::make_shared<StreamState>(id);
  streams[id] = s;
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
  conn_credit += s.unread();
  s.recv.clear();
  s.recv_head = 0;
}

void Conn::on_stream_close(std::int64_t id) {
  const auto it = streams.find(id);
  if (it == streams.end()) return;
  it->second->closed = true;
  streams.erase(it);
}

void Conn::on_new_cid(util::ByteView cid) { core->register_cid(shared_from_this(), cid); }

void Conn::on_retired_cid(util::ByteView cid) {
  core->forget_cid(cid);
  const auto key = cid_key(cid);
  cids.erase(std::remove(cids.begin(), cids.end(), key), cids.end());
}

// --- Core --------------------------------------------------------------------

Core::~Core() {
  close();
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
  for (auto& s : sockets_) ::close(s.fd);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (event_fd_ >= 0) ::close(event_fd_);
  if (timer_fd_ >= 0) ::close(timer_fd_);
}

tl::expected<void, Error> Core::start() {
  auto cred = identity_.credentials(QuicConn::verify_function(), options_.present_certificate);
  if (!cred) return tl::unexpected(make_error(ErrorKind::bind, cred.error()));
  credentials_ = *cred;

  bool have_v4 = false;
  bool have_v6 = false;
  for (const auto& addr : options_.bind) {
    bool& have = addr.is_v6() ? have_v6 : have_v4;
    if (have) return tl::unexpected(make_error(ErrorKind::invalid, "at most one socket per address family"));
    have = true;
    const int family = addr.is_v6() ? AF_INET6 : AF_INET;
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (addr.is_v6() && addr.is_unspecified() && errno == EAFNOSUPPORT) continue;
      return tl::unexpected(
          make_error(ErrorKind::bind, fmt::format("cannot bind {}: {}", addr.to_string(), std::strerror(errno))));
    }
    const int one = 1;
    if (addr.is_v6()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &SOCKET_BUFFER, sizeof SOCKET_BUFFER);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SOCKET_BUFFER, sizeof SOCKET_BUFFER);
    sockaddr_storage sa{};
    const socklen_t len = addr.to_sockaddr(sa);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
      const int err = errno;
      ::close(fd);
      if (addr.is_v6() && addr.is_unspecified() && (err == EADDRNOTAVAIL || err == EAFNOSUPPORT)) continue;
      return tl::unexpected(
          make_error(ErrorKind::bind, fmt::format("cannot bind {}: {}", addr.to_string(), std::strerror(err))));
    }
    Socket s;
    s.fd = fd;
    s.local_len = sizeof s.local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&s.local), &s.local_len);
    s.bound = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&s.local), s.local_len).value_or(addr);
    sockets_.push_back(s);
  }
  if (sockets_.empty()) return tl::unexpected(make_error(ErrorKind::bind, "no socket to bind"));

  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  event_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (epoll_fd_ < 0 || event_fd_ < 0 || timer_fd_ < 0) {
    return tl::unexpected(make_error(ErrorKind::bind, fmt::format("cannot start: {}", std::strerror(errno))));
  }
  const auto add = [&](int fd, std::uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  };
  add(event_fd_, 0);
  add(timer_fd_, 1);
  for (std::size_t i = 0; i < sockets_.size(); ++i) add(sockets_[i].fd, 2 + i);
  thread_ = std::thread([this] { run(); });
  return {};
}

void Core::close() {
  {
    std::lock_guard lock(mu);
    if (!thread_.joinable()) return;
    if (!closed) {
      closed = true;
      post([this] { shutdown_all(); });
    }
  }
  cv.notify_all();
  if (std::this_thread::get_id() == thread_.get_id()) return;
  std::call_once(joined_, [this] { thread_.join(); });
  std::unique_lock lock(mu);
  cv.wait(lock, [this] { return dialling == 0; });
}

void Core::shutdown_all() {
  accept_queue.clear();
  for (auto& c : std::vector<std::shared_ptr<Conn>>(conns_)) {
    if (c->alive()) {
      send_now(c->sock, c->remote, c->quic->close_application(0, "the endpoint closed", now_ns()));
    }
    close_now(c, closed_endpoint());
  }
  reap();
  for (auto& l : links) {
    if (l->fd >= 0) ::close(l->fd);
    l->fd = -1;
    l->state = RelayLink::State::down;
  }
  stop_ = true;
}

void Core::post(std::function<void()> fn) {
  if (fn) commands_.push_back(std::move(fn));
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(event_fd_, &one, sizeof one);
}

std::size_t Core::live_count() const {
  return static_cast<std::size_t>(std::count_if(conns_.begin(), conns_.end(), [](const auto& c) {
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
  by_cid_[key] = c;
  c->cids.push_back(std::move(key));
}

void Core::forget_cid(util::ByteView cid) { by_cid_.erase(cid_key(cid)); }

void Core::run() {
  epoll_event events[16];
  std::unique_lock lock(mu, std::defer_lock);
  while (true) {
    const int n = ::epoll_wait(epoll_fd_, events, 16, -1);
    lock.lock();
    for (int i = 0; i < n; ++i) {
      const auto tag = events[i].data.u64;
      if (tag == 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto r = ::read(event_fd_, &count, sizeof count);
      } else if (tag == 1) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto r = ::read(timer_fd_, &count, sizeof count);
      } else if (tag >= LINK_TAG) {
        const auto index = static_cast<std::size_t>(tag - LINK_TAG);
        if (index < links.size() && links[index]->state == RelayLink::State::up) {
          auto& link = *links[index];
          if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) read_link(link, now_ns());
          if (link.state == RelayLink::State::up && (events[i].events & EPOLLOUT)) flush_link(link, now_ns());
        }
      } else {
        read_socket(static_cast<std::size_t>(tag - 2));
      }
    }
    while (!commands_.empty()) {
      auto batch = std::move(commands_);
      commands_.clear();
      for (auto& fn : batch) fn();
    }
    if (stop_) {
      lock.unlock();
      cv.notify_all();
      return;
    }
    const Timestamp now = now_ns();
    timers(now);
    link_timers(now);
    for (auto& c : std::vector<std::shared_ptr<Conn>>(conns_)) write_conn(c, now);
    reap();
    arm_timer(now);
    lock.unlock();
    cv.notify_all();
  }
}

void Core::read_socket(std::size_t index) {
  // A bounded batch per wake-up; the level-triggered poll brings the rest.
  for (int i = 0; i < 256; ++i) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const auto n = ::recvfrom(sockets_[index].fd, recv_buf_.data(), recv_buf_.size(), 0,
                              reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) return;
    const auto peer = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from), from_len);
    if (!peer) continue;
    const util::ByteView data(recv_buf_.data(), static_cast<std::size_t>(n));
    hooked_in(index, *peer, data);
  }
}

void Core::hooked_in(std::size_t sock, const SocketAddr& peer, util::ByteView data) {
  if (!options_.packet_hook) {
    deliver_in(sock, peer, data);
    return;
  }
  const auto copies = options_.packet_hook(Direction::in, peer, data);
  for (const auto delay : copies) {
    if (delay.count() <= 0) {
      deliver_in(sock, peer, data);
    } else if (held_.size() < MAX_HELD_DATAGRAMS) {
      held_.push(Held{now_ns() + static_cast<Timestamp>(std::chrono::nanoseconds(delay).count()), held_seq_++,
                      Direction::in, sock, peer, util::Bytes(data.begin(), data.end())});
    }
  }
}

void Core::local_of(std::size_t sock, sockaddr_storage& out, socklen_t& len) const {
  if (sock != RELAY_SOCK) {
    out = sockets_[sock].local;
    len = sockets_[sock].local_len;
    return;
  }
  std::array<std::uint8_t, 16> ip{};
  ip[0] = 0x01;
  len = SocketAddr::v6(ip, 1).to_sockaddr(out);
}

void Core::send_out(std::size_t sock, const SocketAddr& to, util::ByteView data) {
  if (data.empty()) return;
  if (!options_.packet_hook) {
    send_now(sock, to, data);
    return;
  }
  const auto copies = options_.packet_hook(Direction::out, to, data);
  for (const auto delay : copies) {
    if (delay.count() <= 0) {
      send_now(sock, to, data);
    } else if (held_.size() < MAX_HELD_DATAGRAMS) {
      held_.push(Held{now_ns() + static_cast<Timestamp>(std::chrono::nanoseconds(delay).count()), held_seq_++,
                      Direction::out, sock, to, util::Bytes(data.begin(), data.end())});
    }
  }
}

void Core::send_now(std::size_t sock, const SocketAddr& to, util::ByteView data) {
  if (data.empty()) return;
  if (sock == RELAY_SOCK) {
    relay_send(to, data);
    return;
  }
  sockaddr_storage sa{};
  const socklen_t len = to.to_sockaddr(sa);
  // A datagram the kernel will not take is lost like any other.
  [[maybe_unused]] const auto n =
      ::sendto(sockets_[sock].fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), len);
}

void Core::deliver_in(std::size_t sock, const SocketAddr& from, util::ByteView data) {
  const auto dcid = QuicConn::destination_cid(data);
  if (!dcid) return;
  const auto it = by_cid_.find(cid_key(*dcid));
  if (it == by_cid_.end()) {
    if (!closed) accept_new(sock, from, data);
    return;
  }
  const auto c = it->second;
  // No migration: a connection lives on the path it started on.
  if (c->sock != sock || c->remote != from) return;
  read_conn(c, data);
}

void Core::accept_new(std::size_t sock, const SocketAddr& from, util::ByteView data) {
  const auto initial = QuicConn::accept(data);
  if (!initial) return;
  const auto& limits = options_.limits;
  std::string refusal;
  const auto from_source = std::count_if(conns_.begin(), conns_.end(), [&](const auto& c) {
    return c->server && c->alive() && c->remote.ip_bytes() == from.ip_bytes() && c->remote.is_v6() == from.is_v6();
  });
  if (live_count() >= limits.max_connections || accept_queue.size() >= limits.max_connections) {
    refusal = "too many connections";
  } else if (handshake_count() >= limits.max_handshakes) {
    refusal = "too many handshakes at once";
  } else if (static_cast<std::size_t>(from_source) >= limits.max_connections_per_source) {
    refusal = "too many connections from this address";
  }
  if (!refusal.empty()) {
    send_out(sock, from, QuicConn::refuse_initial(initial->version, initial->dcid, initial->scid, refusal));
    return;
  }
  auto c = std::make_shared<Conn>();
  c->core = this;
  c->server = true;
  c->sock = sock;
  c->remote = from;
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
  auto quic = QuicConn::server(setup, *c);
  if (!quic) return;
  c->quic = std::move(*quic);
  conns_.push_back(c);
  register_cid(c, initial->dcid);
  for (const auto& cid : c->quic->source_cids()) register_cid(c, cid);
  accept_queue.push_back(c);
  read_conn(c, data);
}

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
  if (!c->alive()) return;
  switch (c->quic->read(data, now_ns())) {
    case QuicConn::ReadResult::ok: break;
    case QuicConn::ReadResult::draining: enter_draining(c); break;
    case QuicConn::ReadResult::dropped: close_now(c, make_error(ErrorKind::refused, "the connection was dropped")); break;
    case QuicConn::ReadResult::failed: fail_conn(c); break;
  }
}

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
  if (!c->alive()) return;
  c->close_packet = std::move(packet);
  send_out(c->sock, c->remote, c->close_packet);
  c->phase = Phase::closing;
  c->phase_deadline = now_ns() + 3 * c->quic->pto();
  if (!c->failure) c->failure = why;
  if (!c->close_info) c->close_info = CloseInfo{false, false, 0, {}, why.text};
}

void Core::enter_draining(const std::shared_ptr<Conn>& c) {
  const auto peer = c->quic->peer_close();
  CloseInfo info;
  info.by_peer = true;
  info.code = peer.code;
  info.reason = peer.reason;
  const auto with_reason = [&](std::string text) {
    return peer.reason.empty() ? text : fmt::format("{}: {}", text, peer.reason);
  };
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
  const bool had_info = c->close_info.has_value();
  enter_closing(c, std::move(packet), std::move(why));
  if (!had_info) {
    c->close_info->application = true;
    c->close_info->code = code;
    c->close_info->reason = std::string(reason);
  }
}

void Core::close_now(const std::shared_ptr<Conn>& c, Error why) {
  if (c->phase == Phase::closed) return;
  c->phase = Phase::closed;
  if (!c->failure) c->failure = why;
  if (!c->close_info) c->close_info = CloseInfo{false, false, 0, {}, why.text};
}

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
  if (!s->fin_wanted && !s->write_reset && !s->peer_stopped) s->fin_wanted = true;
  if (!s->read_stopped && !s->reset_code && !(s->fin_received && s->unread() == 0)) {
    c->quic->shutdown_read(s->id, 0);
    s->read_stopped = true;
  }
  c->conn_credit += s->unread();
  s->recv.clear();
  s->recv_head = 0;
}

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
  std::vector<std::int64_t> blocked;
  std::size_t sent = 0;
  while (sent < budget) {
    std::shared_ptr<StreamState> pick;
    if (c->phase == Phase::established) {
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

void Core::linger_check(const std::shared_ptr<Conn>& c, Timestamp now) {
  if (!c->released || c->phase != Phase::established) return;
  // ngtcp2 lets go of a stream once everything it sent, its end included,
  // was acknowledged (what it reads was stopped when its handle went).
  const bool settled = std::all_of(c->streams.begin(), c->streams.end(), [](const auto& entry) {
    const auto& s = *entry.second;
    return s.write_reset || s.peer_stopped;
  });
  if (settled || now >= c->linger_deadline) {
    close_app(c, 0, "", make_error(ErrorKind::closed, "the connection was closed"));
  }
}

void Core::timers(Timestamp now) {
  while (!held_.empty() && held_.top().due <= now) {
    Held h = held_.top();
    held_.pop();
    if (h.direction == Direction::in) {
      deliver_in(h.sock, h.peer, h.data);
    } else {
      send_now(h.sock, h.peer, h.data);
    }
  }
  for (auto& c : std::vector<std::shared_ptr<Conn>>(conns_)) {
    if (c->phase == Phase::closing || c->phase == Phase::draining) {
      if (now >= c->phase_deadline) close_now(c, *c->failure);
      continue;
    }
    if (!c->alive()) continue;
    if (c->quic->expiry() <= now && !c->quic->handle_expiry(now)) {
      if (c->quic->last_error_is_idle()) {
        close_now(c, make_error(ErrorKind::timed_out, "the connection timed out"));
      } else if (c->quic->last_error_is_handshake_timeout()) {
        close_now(c, make_error(ErrorKind::timed_out, "the handshake timed out"));
      } else {
        fail_conn(c);
      }
      continue;
    }
    linger_check(c, now);
  }
}

void Core::reap() {
  auto end = std::remove_if(conns_.begin(), conns_.end(), [this](const std::shared_ptr<Conn>& c) {
    if (c->phase != Phase::closed) return false;
    for (const auto& key : c->cids) {
      const auto it = by_cid_.find(key);
      if (it != by_cid_.end() && it->second == c) by_cid_.erase(it);
    }
    c->cids.clear();
    c->streams.clear();
    c->quic.reset();
    return true;
  });
  conns_.erase(end, conns_.end());
}

void Core::arm_timer(Timestamp now) {
  Timestamp next = NEVER;
  if (!held_.empty()) next = held_.top().due;
  for (const auto& c : conns_) {
    if (c->phase == Phase::closing || c->phase == Phase::draining) {
      next = std::min(next, c->phase_deadline);
    } else if (c->alive()) {
      next = std::min(next, c->quic->expiry());
      if (c->released) next = std::min(next, c->linger_deadline);
    }
  }
  for (const auto& l : links) {
    if (l->state == RelayLink::State::up) {
      next = std::min(next, l->next_ping);
    } else if (l->state == RelayLink::State::down && l->own) {
      next = std::min(next, l->retry_at);
    }
  }
  itimerspec spec{};
  if (next != NEVER) {
    const Timestamp at = std::max(next, now + 1);
    spec.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000ULL);
    spec.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000ULL);
  }
  ::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}


// --- Relay links ---------------------------------------------------------------

namespace {

// Dials a relay and registers with it, blocking, without the core's lock.
// Gives the connected, non-blocking socket or why not.
tl::expected<int, std::string> dial_relay(const RelayUrl& url, const util::ByteArray<32>& seed,
                                          const std::function<bool(const SocketAddr&)>& allowed,
                                          Deadline until) {
  std::string host = url.host();
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const auto port = std::to_string(url.port());
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return tl::unexpected(fmt::format("cannot resolve {}: {}", host, gai_strerror(rc)));
  }
  std::vector<SocketAddr> addrs;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (auto sa = SocketAddr::from_sockaddr(a->ai_addr, a->ai_addrlen)) {
      if (std::find(addrs.begin(), addrs.end(), *sa) == addrs.end()) addrs.push_back(*sa);
    }
  }
  ::freeaddrinfo(found);
  const auto left_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
  };
  // Waits for the socket; false when the time is up.
  const auto wait = [&](int fd, short events) {
    pollfd p{fd, events, 0};
    while (true) {
      const int ms = left_ms();
      if (ms <= 0) return false;
      const int n = ::poll(&p, 1, ms);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  };
  std::string failure = "no address";
  for (const auto& addr : addrs) {
    // Only the checked address is connected to.
    if (allowed && !allowed(addr)) {
      failure = fmt::format("{} is a private address", addr.to_string());
      continue;
    }
    const int fd = ::socket(addr.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      failure = std::strerror(errno);
      continue;
    }
    const auto give_up = [&](std::string why) {
      ::close(fd);
      failure = std::move(why);
    };
    sockaddr_storage sa{};
    const socklen_t len = addr.to_sockaddr(sa);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 && errno != EINPROGRESS) {
      give_up(fmt::format("{}: {}", addr.to_string(), std::strerror(errno)));
      continue;
    }
    if (!wait(fd, POLLOUT)) {
      give_up(fmt::format("{}: no answer", addr.to_string()));
      continue;
    }
    int err = 0;
    socklen_t err_len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len);
    if (err != 0) {
      give_up(fmt::format("{}: {}", addr.to_string(), std::strerror(err)));
      continue;
    }
    util::Bytes greeting;
    bool ok = true;
    while (greeting.size() < relay::GREETING_SIZE) {
      if (!wait(fd, POLLIN)) {
        ok = false;
        break;
      }
      std::uint8_t buf[relay::GREETING_SIZE];
      const auto n = ::recv(fd, buf, relay::GREETING_SIZE - greeting.size(), 0);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        ok = false;
        break;
      }
      greeting.insert(greeting.end(), buf, buf + n);
    }
    const auto challenge = ok ? relay::read_greeting(greeting) : std::nullopt;
    if (!challenge) {
      give_up(fmt::format("{}: not a relay", addr.to_string()));
      continue;
    }
    const auto reply = relay::answer(seed, url.to_string(), *challenge);
    std::size_t sent = 0;
    while (ok && sent < reply.size()) {
      const auto n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        ok = wait(fd, POLLOUT);
      } else {
        ok = false;
      }
    }
    if (!ok) {
      give_up(fmt::format("{}: the relay closed the link", addr.to_string()));
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  return tl::unexpected(failure);
}

}  // namespace

void Core::set_relays(std::vector<RelayUrl> relays) {
  for (auto& l : links) l->own = false;
  own_links.clear();
  for (const auto& url : relays) {
    auto& link = link_for(url);
    if (std::find(own_links.begin(), own_links.end(), link.index) != own_links.end()) continue;
    link.own = true;
    own_links.push_back(link.index);
    if (link.state == RelayLink::State::down) start_dial(link);
  }
}

RelayLink& Core::link_for(const RelayUrl& url) {
  for (auto& l : links) {
    if (l->url == url) return *l;
  }
  auto link = std::make_unique<RelayLink>();
  link->index = links.size();
  link->url = url;
  link->backoff = options_.limits.relay_backoff_first;
  links.push_back(std::move(link));
  return *links.back();
}

void Core::start_dial(RelayLink& link) {
  if (closed || link.state != RelayLink::State::down) return;
  link.state = RelayLink::State::dialling;
  ++dialling;
  std::function<bool(const SocketAddr&)> allowed;
  if (!link.own) allowed = options_.foreign_relay_allowed;
  const Deadline until = deadline_in(options_.limits.per_relay);
  std::thread([this, index = link.index, url = link.url, allowed = std::move(allowed), until] {
    auto fd = dial_relay(url, seed_, allowed, until);
    std::lock_guard lock(mu);
    if (closed) {
      if (fd) ::close(*fd);
      link_result(index, -1, "the endpoint is closed");
    } else {
      post([this, index, fd = fd.value_or(-1), failure = fd ? std::string() : fd.error()] {
        link_result(index, fd, failure);
      });
    }
    --dialling;
    cv.notify_all();
  }).detach();
}

void Core::link_result(std::size_t index, int fd, std::string failure) {
  auto& link = *links[index];
  ++link.attempts;
  const Timestamp now = now_ns();
  if (fd < 0 || closed) {
    link.state = RelayLink::State::down;
    link.failure = std::move(failure);
    link.retry_at = now + ns_of(link.backoff);
    link.backoff = std::min(link.backoff * 2, options_.limits.relay_backoff_longest);
    return;
  }
  link.state = RelayLink::State::up;
  link.fd = fd;
  link.failure.clear();
  link.reader = relay::FrameReader();
  link.out.clear();
  link.queued = 0;
  link.front_sent = 0;
  link.want_write = false;
  link.last_heard = now;
  link.next_ping = now + ns_of(options_.limits.relay_ping);
  link.backoff = options_.limits.relay_backoff_first;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = LINK_TAG + index;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
}

void Core::link_lost(RelayLink& link, Timestamp now) {
  if (link.fd >= 0) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, link.fd, nullptr);
    ::close(link.fd);
  }
  link.fd = -1;
  link.state = RelayLink::State::down;
  link.failure = "the link was lost";
  link.out.clear();
  link.queued = 0;
  link.retry_at = now + ns_of(link.backoff);
  link.backoff = std::min(link.backoff * 2, options_.limits.relay_backoff_longest);
}

void Core::read_link(RelayLink& link, Timestamp now) {
  std::uint8_t buf[16384];
  for (int round = 0; round < 16 && link.state == RelayLink::State::up; ++round) {
    const auto n = ::recv(link.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      link_lost(link, now);
      return;
    }
    link.last_heard = now;
    link.reader.feed(util::ByteView(buf, static_cast<std::size_t>(n)));
    while (link.state == RelayLink::State::up) {
      auto frame = link.reader.next();
      if (!frame) {
        link_lost(link, now);
        return;
      }
      if (!*frame) break;
      auto& f = **frame;
      switch (f.type) {
        case relay::FrameType::datagram: hooked_in(RELAY_SOCK, relay_path(link.index, f.id), f.payload); break;
        case relay::FrameType::not_here: link.not_here.insert(f.id); break;
        case relay::FrameType::ping: queue_link(link, relay::encode(relay::FrameType::pong, {}), true); break;
        case relay::FrameType::pong: break;
      }
    }
  }
}

void Core::queue_link(RelayLink& link, util::Bytes bytes, bool control) {
  if (link.state != RelayLink::State::up) return;
  // A datagram that does not fit is lost like any other; QUIC sends again.
  if (!control && link.queued + bytes.size() > LINK_QUEUE) return;
  link.queued += bytes.size();
  link.out.push_back(std::move(bytes));
  flush_link(link, now_ns());
}

void Core::flush_link(RelayLink& link, Timestamp now) {
  while (!link.out.empty()) {
    const auto& front = link.out.front();
    const auto n =
        ::send(link.fd, front.data() + link.front_sent, front.size() - link.front_sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      link_lost(link, now);
      return;
    }
    link.front_sent += static_cast<std::size_t>(n);
    if (link.front_sent == front.size()) {
      link.queued -= front.size();
      link.out.pop_front();
      link.front_sent = 0;
    }
  }
  const bool want = !link.out.empty();
  if (want != link.want_write) {
    link.want_write = want;
    epoll_event ev{};
    ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
    ev.data.u64 = LINK_TAG + link.index;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, link.fd, &ev);
  }
}

SocketAddr Core::relay_path(std::size_t link, const util::ByteArray<32>& peer) {
  const auto key = std::make_pair(link, peer);
  if (const auto it = paths_.find(key); it != paths_.end()) return it->second;
  const std::uint32_t n = next_path_++;
  std::array<std::uint8_t, 16> ip{};
  ip[0] = 0x01;
  ip[10] = static_cast<std::uint8_t>(link >> 8);
  ip[11] = static_cast<std::uint8_t>(link);
  ip[12] = static_cast<std::uint8_t>(n >> 24);
  ip[13] = static_cast<std::uint8_t>(n >> 16);
  ip[14] = static_cast<std::uint8_t>(n >> 8);
  ip[15] = static_cast<std::uint8_t>(n);
  const auto addr = SocketAddr::v6(ip, 1);
  paths_[key] = addr;
  path_owners_[addr] = key;
  return addr;
}

void Core::relay_send(const SocketAddr& to, util::ByteView data) {
  const auto it = path_owners_.find(to);
  if (it == path_owners_.end() || data.size() > relay::MAX_PAYLOAD) return;
  auto& link = *links[it->second.first];
  queue_link(link, relay::encode(relay::FrameType::datagram, it->second.second, data), false);
}

void Core::link_timers(Timestamp now) {
  for (auto& l : links) {
    auto& link = *l;
    if (link.state == RelayLink::State::up) {
      if (now - link.last_heard >= 3 * ns_of(options_.limits.relay_ping)) {
        link_lost(link, now);
      } else if (now >= link.next_ping) {
        link.next_ping = now + ns_of(options_.limits.relay_ping);
        queue_link(link, relay::encode(relay::FrameType::ping, {}), true);
      }
    }
    if (link.state == RelayLink::State::down && link.own && now >= link.retry_at) start_dial(link);
  }
}

std::optional<RelayUrl> Core::home_relay() const {
  for (const auto index : own_links) {
    if (links[index]->state == RelayLink::State::up) return links[index]->url;
  }
  return std::nullopt;
}

// --- Holds: the last handle of a thing does its clean-up ---------------------

struct EndpointHold {
  explicit EndpointHold(std::shared_ptr<Core> c) : core(std::move(c)) {}
  EndpointHold(const EndpointHold&) = delete;
  EndpointHold& operator=(const EndpointHold&) = delete;
  ~EndpointHold() { core->close(); }
  std::shared_ptr<Core> core;
};

struct ConnHold {
  ConnHold(std::shared_ptr<Core> c, std::shared_ptr<Conn> cn) : core(std::move(c)), conn(std::move(cn)) {}
  ConnHold(const ConnHold&) = delete;
  ConnHold& operator=(const ConnHold&) = delete;
  std::shared_ptr<Core> core;
  std::shared_ptr<Conn> conn;
  ~ConnHold() {
    std::lock_guard lock(core->mu);
    if (core->closed) return;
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
  if (deadline == NO_DEADLINE) {
    core.cv.wait(lock, ready);
    return true;
  }
  return core.cv.wait_until(lock, deadline, ready);
}

Error deadline_passed() { return make_error(ErrorKind::deadline, "timed out"); }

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

tl::expected<util::Bytes, Error> Stream::read_exact(std::size_t n, Deadline deadline) {
  auto& core = *conn_->core;
  auto& c = *conn_->conn;
  auto& s = *stream_->state;
  std::unique_lock lock(core.mu);
  const bool ready = detail::wait_for(lock, core, deadline, [&] {
    return s.unread() >= n || s.fin_received || s.reset_code || s.read_stopped || !c.alive() || core.closed;
  });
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
  s.recv_head += n;
  s.credit += n;
  c.conn_credit += n;
  core.wake();
  return out;
}

tl::expected<util::Bytes, Error> Stream::read_to_end(std::size_t limit, Deadline deadline) {
  auto& core = *conn_->core;
  auto& c = *conn_->conn;
  auto& s = *stream_->state;
  std::unique_lock lock(core.mu);
  const bool ready = detail::wait_for(lock, core, deadline, [&] {
    return s.unread() > limit || s.fin_received || s.reset_code || s.read_stopped || !c.alive() || core.closed;
  });
  if (s.reset_code) {
    return tl::unexpected(detail::make_error(
        ErrorKind::reset, fmt::format("the peer reset the stream with code {}", *s.reset_code), *s.reset_code));
  }
  if (s.read_stopped) return tl::unexpected(detail::make_error(ErrorKind::ended, "the stream is no longer read"));
  if (s.unread() > limit) {
    const auto conn = conn_->conn;
    const auto state = stream_->state;
    s.read_stopped = true;
    c.conn_credit += s.unread();
    s.recv.clear();
    s.recv_head = 0;
    core.post([conn, state] {
      if (conn->alive() && !state->closed) conn->quic->shutdown_read(state->id, 0);
    });
    return tl::unexpected(
        detail::make_error(ErrorKind::too_long, fmt::format("the stream holds more than {} bytes", limit)));
  }
  if (!s.fin_received) {
    if (!ready) return tl::unexpected(detail::deadline_passed());
    return tl::unexpected(detail::conn_failure(core, c));
  }
  util::Bytes out(s.recv.begin() + static_cast<std::ptrdiff_t>(s.recv_head), s.recv.end());
  s.credit += out.size();
  c.conn_credit += out.size();
  s.recv.clear();
  s.recv_head = 0;
  core.wake();
  return out;
}

tl::expected<void, Error> Stream::write_all(util::ByteView data, Deadline deadline) {
  auto& core = *conn_->core;
  auto& c = *conn_->conn;
  auto& s = *stream_->state;
  const std::uint64_t window = core.options().limits.stream_window;
  std::unique_lock lock(core.mu);
  while (true) {
    const auto stopped = [&]() -> std::optional<Error> {
      if (s.peer_stopped) return detail::make_error(ErrorKind::reset, "the peer stopped reading the stream");
      if (s.write_reset) return detail::make_error(ErrorKind::ended, "the stream was reset");
      if (s.fin_wanted) return detail::make_error(ErrorKind::ended, "the stream is already finished");
      if (!c.alive() || core.closed) return detail::conn_failure(core, c);
      return std::nullopt;
    };
    if (auto e = stopped()) return tl::unexpected(*e);
    if (data.empty()) return {};
    const bool ready = detail::wait_for(lock, core, deadline, [&] {
      return s.written - s.acked < window || s.peer_stopped || s.write_reset || s.fin_wanted || !c.alive() ||
             core.closed;
    });
    if (auto e = stopped()) return tl::unexpected(*e);
    if (!ready) return tl::unexpected(detail::deadline_passed());
    const auto room = static_cast<std::size_t>(window - (s.written - s.acked));
    const auto take = std::min(room, data.size());
    s.chunks.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    s.written += take;
    data = data.subspan(take);
    core.wake();
  }
}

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
  if (core.closed || s.write_reset || s.closed) return;
  s.write_reset = true;
  core.post([conn = conn_->conn, state = stream_->state, code] {
    if (conn->alive() && !state->closed) conn->quic->shutdown_write(state->id, code);
  });
}

// --- Connection --------------------------------------------------------------

const EndpointId& Connection::remote_id() const { return conn_->conn->remote_id; }
const std::string& Connection::alpn() const { return conn_->conn->alpn; }
SocketAddr Connection::remote_address() const { return conn_->conn->remote; }

tl::expected<Stream, Error> Connection::open_bi(Deadline deadline) {
  auto& core = *conn_->core;
  auto& c = *conn_->conn;
  std::unique_lock lock(core.mu);
  while (true) {
    if (!c.alive() || core.closed) return tl::unexpected(detail::conn_failure(core, c));
    std::shared_ptr<StreamState> opened;
    bool done = false;
    const auto epoch = c.credit_epoch;
    core.post([&core, conn = conn_->conn, &opened, &done] { core.open_stream(conn, &opened, &done); });
    core.cv.wait(lock, [&] { return done || core.closed; });
    if (opened) {
      Stream out;
      out.conn_ = conn_;
      out.stream_ = std::make_shared<detail::StreamHold>(conn_->core, conn_->conn, std::move(opened));
      return out;
    }
    if (!done) return tl::unexpected(detail::closed_endpoint());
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
    c.incoming.pop_front();
    return out;
  }
  if (!ready) return tl::unexpected(detail::deadline_passed());
  return tl::unexpected(detail::conn_failure(core, c));
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  auto& core = *conn_->core;
  std::lock_guard lock(core.mu);
  if (core.closed) return;
  core.post([&core, conn = conn_->conn, code, reason = std::string(reason)] {
    core.close_app(conn, code, reason, detail::make_error(ErrorKind::closed, "the connection was closed"));
  });
}

std::optional<CloseInfo> Connection::close_info() const {
  std::lock_guard lock(conn_->core->mu);
  return conn_->conn->close_info;
}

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
  for (const auto& a : alpns) {
    if (a.empty() || a.size() > 255) {
      return tl::unexpected(detail::make_error(ErrorKind::invalid, "an application protocol must be 1 to 255 bytes"));
    }
  }
  if (options.bind.empty()) return tl::unexpected(detail::make_error(ErrorKind::invalid, "no address to bind"));
  auto identity = tls::Identity::from_seed(seed);
  if (!identity) return tl::unexpected(detail::make_error(ErrorKind::bind, identity.error()));
  auto relays = options.relays;
  auto core = std::make_shared<Core>(std::move(*identity), std::move(alpns), std::move(options));
  core->set_seed(seed);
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

const EndpointId& Endpoint::id() const { return hold_->core->identity().id(); }

std::vector<SocketAddr> Endpoint::bound_addresses() const {
  std::vector<SocketAddr> out;
  for (const auto& s : hold_->core->sockets()) out.push_back(s.bound);
  return out;
}

EndpointAddr Endpoint::addressing() const {
  EndpointAddr out = direct_addressing();
  if (auto home = home_relay()) out.add(*home);
  return out;
}

EndpointAddr Endpoint::direct_addressing() const {
  const auto& core = *hold_->core;
  EndpointAddr out(id());
  bool wildcard = false;
  for (const auto& s : core.sockets()) {
    if (s.bound.is_unspecified()) {
      wildcard = true;
    } else {
      out.add(s.bound);
    }
  }
  if (!wildcard) return out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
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
  if (core.closed) return tl::unexpected(detail::closed_endpoint());
  if (!ready) return tl::unexpected(detail::deadline_passed());
  Incoming out;
  out.conn_ = std::make_shared<detail::ConnHold>(hold_->core, core.accept_queue.front());
  core.accept_queue.pop_front();
  return out;
}

tl::expected<Connection, Error> Endpoint::connect(const EndpointAddr& addr, std::string_view alpn) {
  auto& core = *hold_->core;
  const auto& limits = core.options().limits;
  if (alpn.empty() || alpn.size() > 255) {
    return tl::unexpected(detail::make_error(ErrorKind::invalid, "an application protocol must be 1 to 255 bytes"));
  }
  if (addr.id() == id()) return tl::unexpected(detail::make_error(ErrorKind::refused, "cannot dial the own endpoint"));
  const auto direct = addr.direct_addrs();
  const Deadline overall = deadline_in(limits.handshake);
  std::vector<std::string> failures;
  bool all_timed_out = true;
  for (const auto& target : direct) {
    const auto fail = [&](Error e) {
      if (e.kind != ErrorKind::timed_out) all_timed_out = false;
      failures.push_back(fmt::format("{}: {}", target.to_string(), e.text));
    };
    std::unique_lock lock(core.mu);
    if (core.closed) return tl::unexpected(detail::closed_endpoint());
    const auto& sockets = core.sockets();
    const auto sock = std::find_if(sockets.begin(), sockets.end(),
                                   [&](const detail::Socket& s) { return s.bound.is_v6() == target.is_v6(); });
    if (sock == sockets.end()) {
      fail(detail::make_error(ErrorKind::refused, "no socket of this address family"));
      continue;
    }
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
    auto hold = std::make_shared<detail::ConnHold>(hold_->core, c);
    core.post([&core, c] { core.start_client(c); });
    const Deadline until = std::min(overall, deadline_in(limits.per_direct_address));
    const bool ready = detail::wait_for(lock, core, until, [&] { return c->phase != Phase::handshaking || core.closed; });
    if (c->established_once) {
      Connection out;
      out.conn_ = std::move(hold);
      return out;
    }
    if (core.closed) return tl::unexpected(detail::closed_endpoint());
    if (!ready) {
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
      if (std::find(relays.begin(), relays.end(), url) == relays.end()) relays.push_back(url);
    }
  }
  std::size_t not_here = 0;
  for (const auto& url : relays) {
    const auto fail = [&](Error e) {
      if (e.kind != ErrorKind::timed_out) all_timed_out = false;
      failures.push_back(fmt::format("relay {}: {}", url.to_string(), e.text));
    };
    const Deadline until = deadline_in(limits.per_relay);
    std::unique_lock lock(core.mu);
    if (core.closed) return tl::unexpected(detail::closed_endpoint());
    auto& link = core.link_for(url);
    if (link.state == detail::RelayLink::State::down) {
      core.start_dial(link);
      core.wake();
    }
    const auto attempts = link.attempts;
    detail::wait_for(lock, core, until, [&] {
      return link.state == detail::RelayLink::State::up || link.attempts != attempts || core.closed;
    });
    if (core.closed) return tl::unexpected(detail::closed_endpoint());
    if (link.state != detail::RelayLink::State::up) {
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
    link.not_here.erase(peer);
    auto c = std::make_shared<Conn>();
    c->core = &core;
    c->sock = detail::RELAY_SOCK;
    c->remote = core.relay_path(link.index, peer);
    c->remote_id = addr.id();
    c->requested_alpn = std::string(alpn);
    auto hold = std::make_shared<detail::ConnHold>(hold_->core, c);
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
  return Counts{core.live_count(), core.handshake_count()};
}

}  // namespace vorn::chat::p2p
