#include "chat/p2p/relay.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/codecs.hpp"
#include "util/crypto.hpp"
#include "util/net.hpp"

namespace vorn::chat::p2p::relay {

std::string hello_text(std::string_view relay_url, util::ByteView challenge) {
  return fmt::format("vorn relay hello v1\nrelay: {}\nchallenge: {}", relay_url, util::hex_encode(challenge));
}

util::Bytes answer(util::ByteView seed32, std::string_view relay_url, util::ByteView challenge) {
  const auto key = util::ed25519_from_seed(seed32);
  const auto text = hello_text(relay_url, challenge);
  const auto sig = util::ed25519_sign(key, util::as_bytes(text));
  util::Bytes out(key.public_key.begin(), key.public_key.end());
  out.insert(out.end(), sig.begin(), sig.end());
  return out;
}

util::Bytes greeting(const util::ByteArray<CHALLENGE_SIZE>& challenge) {
  util::Bytes out(MAGIC.begin(), MAGIC.end());
  out.insert(out.end(), challenge.begin(), challenge.end());
  return out;
}

std::optional<util::ByteArray<CHALLENGE_SIZE>> read_greeting(util::ByteView bytes) {
  if (bytes.size() != GREETING_SIZE || !std::equal(MAGIC.begin(), MAGIC.end(), bytes.begin())) return std::nullopt;
  util::ByteArray<CHALLENGE_SIZE> challenge{};
  std::copy_n(bytes.begin() + MAGIC.size(), CHALLENGE_SIZE, challenge.begin());
  return challenge;
}

std::optional<util::ByteArray<32>> read_answer(util::ByteView bytes, std::string_view relay_url,
                                               util::ByteView challenge) {
  if (bytes.size() != ANSWER_SIZE) return std::nullopt;
  const util::ByteView id = bytes.first(32);
  const util::ByteView sig = bytes.subspan(32, 64);
  if (!util::ed25519_is_valid_public_key(id)) return std::nullopt;
  if (!util::ed25519_verify(id, util::as_bytes(hello_text(relay_url, challenge)), sig)) return std::nullopt;
  util::ByteArray<32> out{};
  std::copy_n(id.begin(), 32, out.begin());
  return out;
}

util::Bytes encode(FrameType type, const util::ByteArray<32>& id, util::ByteView payload) {
  const std::size_t length = 1 + 32 + payload.size();
  util::Bytes out;
  out.reserve(2 + length);
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length & 0xff));
  out.push_back(static_cast<std::uint8_t>(type));
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void FrameReader::feed(util::ByteView data) {
  if (head_ > 0 && head_ * 2 >= buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
}

tl::expected<std::optional<Frame>, std::string> FrameReader::next() {
  const std::size_t have = buf_.size() - head_;
  if (have < 2) return std::nullopt;
  const std::size_t length = (std::size_t{buf_[head_]} << 8) | buf_[head_ + 1];
  if (length < MIN_LENGTH || length > MAX_LENGTH) {
    return tl::unexpected(fmt::format("a frame length of {} is out of bounds", length));
  }
  if (have < 3) return std::nullopt;
  const std::uint8_t type = buf_[head_ + 2];
  if (type < 1 || type > 4) return tl::unexpected(fmt::format("unknown frame type {}", type));
  const std::size_t payload = length - MIN_LENGTH;
  if (type != static_cast<std::uint8_t>(FrameType::datagram) && payload != 0) {
    return tl::unexpected(fmt::format("a frame of type {} carries no payload", type));
  }
  if (type == static_cast<std::uint8_t>(FrameType::datagram) && payload == 0) {
    return tl::unexpected(std::string("an empty datagram"));
  }
  if (have < 2 + length) return std::nullopt;
  Frame f;
  f.type = static_cast<FrameType>(type);
  std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(head_ + 3), 32, f.id.begin());
  const auto start = buf_.begin() + static_cast<std::ptrdiff_t>(head_ + FRAME_HEAD);
  f.payload.assign(start, start + static_cast<std::ptrdiff_t>(payload));
  head_ += 2 + length;
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  }
  return f;
}

// --- Limits -------------------------------------------------------------------

bool set_limit(ServerLimits& limits, std::string_view name, std::uint64_t value) {
  const auto count = [&](std::size_t& field, bool zero_ok = false) {
    if ((value == 0 && !zero_ok) || value > (std::uint64_t{1} << 40)) return false;
    field = static_cast<std::size_t>(value);
    return true;
  };
  const auto time = [&](std::chrono::milliseconds& field) {
    if (value == 0 || value > 24ULL * 3600 * 1000) return false;
    field = std::chrono::milliseconds(static_cast<std::int64_t>(value));
    return true;
  };
  if (name == "max_links") return count(limits.max_links);
  if (name == "max_links_per_source") return count(limits.max_links_per_source);
  if (name == "links_kept_for_newcomers") return count(limits.links_kept_for_newcomers, true);
  if (name == "max_unregistered") return count(limits.max_unregistered);
  if (name == "max_unregistered_per_address") return count(limits.max_unregistered_per_address);
  if (name == "registration") return time(limits.registration);
  if (name == "idle") return time(limits.idle);
  if (name == "send_queue") return count(limits.send_queue);
  if (name == "send_queue_per_source") return count(limits.send_queue_per_source);
  if (name == "send_queue_total") return count(limits.send_queue_total);
  if (name == "socket_send_buffer") return count(limits.socket_send_buffer);
  if (name == "rate") return count(limits.rate);
  if (name == "greeting_grace") return time(limits.greeting_grace);
  if (name == "new_links_burst") return count(limits.new_links_burst);
  if (name == "new_link_interval") return time(limits.new_link_interval);
  return false;
}

// --- The server -------------------------------------------------------------

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Link {
  std::string source;
  // Its network (util::network_of): the crowd that makes room.
  std::string network;
  int fd = -1;
  std::uint64_t serial = 0;
  util::ByteArray<CHALLENGE_SIZE> challenge{};
  SteadyClock::time_point opened;
  SteadyClock::time_point last_heard;
  // The last datagram it sent or was sent: the idlest registered link of a
  // source is the first to make room.
  SteadyClock::time_point last_carried;
  bool registered = false;
  util::ByteArray<32> id{};
  util::Bytes hello;  // the answer while it comes in
  FrameReader reader;
  std::deque<util::Bytes> out;
  std::size_t out_front_sent = 0;
  std::size_t queued = 0;
  bool want_write = false;
  bool closing = false;
  // Token bucket of datagram bytes.
  double tokens = 0;
  SteadyClock::time_point refilled;
};

// What one source holds: its links that have not answered the greeting,
// its registered links, and the bytes queued towards all of them.
struct Holding {
  std::size_t unregistered = 0;
  std::size_t registered = 0;
  std::size_t queued = 0;
  bool empty() const { return unregistered == 0 && registered == 0 && queued == 0; }
};

// What the sources of one network hold together: when a shared bound is
// reached, the network that holds the most makes room.
struct Crowd {
  std::size_t unregistered = 0;
  std::size_t registered = 0;
};

}  // namespace

class Server::Impl {
 public:
  Impl(RelayUrl url, ServerLimits limits) : url_(std::move(url)), url_text_(url_.to_string()), limits_(limits) {}
  ~Impl() {
    stop();
    for (auto& [fd, link] : links_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (event_fd_ >= 0) ::close(event_fd_);
  }

  tl::expected<void, std::string> start(const SocketAddr& listen) {
    listen_fd_ = ::socket(listen.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return tl::unexpected(fmt::format("cannot listen: {}", std::strerror(errno)));
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage sa{};
    const socklen_t len = listen.to_sockaddr(sa);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(listen_fd_, 128) != 0) {
      return tl::unexpected(fmt::format("cannot listen on {}: {}", listen.to_string(), std::strerror(errno)));
    }
    sockaddr_storage got{};
    socklen_t got_len = sizeof got;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&got), &got_len);
    address_ = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&got), got_len).value_or(listen);
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    event_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_fd_ < 0 || event_fd_ < 0) return tl::unexpected(fmt::format("cannot start: {}", std::strerror(errno)));
    add(event_fd_, EPOLLIN);
    add(listen_fd_, EPOLLIN);
    thread_ = std::thread([this] { run(); });
    return {};
  }

  void stop() {
    std::call_once(stopped_, [this] {
      stop_ = true;
      const std::uint64_t one = 1;
      if (event_fd_ >= 0) [[maybe_unused]] auto n = ::write(event_fd_, &one, sizeof one);
      if (thread_.joinable()) thread_.join();
    });
  }

  Counts counts() const {
    std::lock_guard lock(mu_);
    return counts_;
  }

  SocketAddr address_;
  RelayUrl url_;

 private:
  void add(int fd, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  }

  void run() {
    epoll_event events[64];
    while (!stop_) {
      const int n = ::epoll_wait(epoll_fd_, events, 64, 1000);
      const auto now = SteadyClock::now();
      for (int i = 0; i < n && !stop_; ++i) {
        const int fd = events[i].data.fd;
        if (fd == event_fd_) {
          std::uint64_t count = 0;
          [[maybe_unused]] auto r = ::read(event_fd_, &count, sizeof count);
        } else if (fd == listen_fd_) {
          accept_links(now);
        } else {
          const auto it = links_.find(fd);
          if (it == links_.end()) continue;
          auto& link = *it->second;
          if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) read_link(link, now);
          if (!link.closing && (events[i].events & EPOLLOUT)) flush(link);
        }
      }
      sweep(now);
      reap();
    }
  }

  Holding& held_by(const std::string& source) { return holdings_[source]; }

  void forget_if_empty(const std::string& source) {
    const auto it = holdings_.find(source);
    if (it != holdings_.end() && it->second.empty()) holdings_.erase(it);
  }

  // What the network holds by `measure` (nothing when it holds no link).
  template <typename Measure>
  std::size_t crowd_of(const std::string& network, Measure measure) const {
    const auto it = crowds_.find(network);
    return it == crowds_.end() ? 0 : measure(it->second);
  }

  // The network other than `besides` that holds the most by `measure`, and
  // how much; ties go to the first in the map's order.
  template <typename Measure>
  std::pair<const std::string*, std::size_t> greediest(const std::string& besides, Measure measure) const {
    const std::string* best = nullptr;
    std::size_t most = 0;
    for (const auto& [network, crowd] : crowds_) {
      if (network == besides) continue;
      const std::size_t n = measure(crowd);
      if (n > most) {
        best = &network;
        most = n;
      }
    }
    return {best, most};
  }

  // The link of `network` that `better` ranks first among those `eligible`.
  template <typename Eligible, typename Better>
  Link* pick(const std::string& network, Eligible eligible, Better better) {
    Link* best = nullptr;
    for (auto& [fd, link] : links_) {
      if (link->closing || link->network != network || !eligible(*link)) continue;
      if (best == nullptr || better(*link, *best)) best = link.get();
    }
    return best;
  }

  // Whether a link is past its greeting's grace, and so may be closed to
  // make room: until then its client may still be answering.
  bool past_grace(const Link& link, SteadyClock::time_point now) const {
    return now - link.opened >= limits_.greeting_grace;
  }

  // Whether the network may bring one more link now (new_links_burst, one
  // more every new_link_interval); takes it when it may. Networks whose
  // allowance is whole again are forgotten once many are known.
  bool admit_from(const std::string& network, SteadyClock::time_point now) {
    const auto refill = [&](NewLinks& allowance) {
      const auto interval = limits_.new_link_interval;
      const auto back = static_cast<std::size_t>((now - allowance.since) / interval);
      if (back >= allowance.used) {
        allowance.used = 0;
        allowance.since = now;
      } else {
        allowance.used -= back;
        allowance.since += static_cast<std::int64_t>(back) * interval;
      }
    };
    if (new_links_.size() >= FORGET_NETWORKS_AT) {
      for (auto it = new_links_.begin(); it != new_links_.end();) {
        refill(it->second);
        it = it->second.used == 0 ? new_links_.erase(it) : std::next(it);
      }
    }
    auto [it, fresh] = new_links_.try_emplace(network, NewLinks{0, now});
    if (!fresh) refill(it->second);
    if (it->second.used >= limits_.new_links_burst) return false;
    if (it->second.used == 0) it->second.since = now;
    ++it->second.used;
    return true;
  }

  // Room for one more link that has not answered the greeting, from
  // `source` of `network`: at the source's own bound none; when all places
  // are taken, the oldest such link past its grace of the network that
  // holds the most makes room, if that network holds more than this one.
  bool room_unregistered(const std::string& source, const std::string& network, SteadyClock::time_point now) {
    const auto unregistered = [](const Crowd& c) { return c.unregistered; };
    if (held_by(source).unregistered >= limits_.max_unregistered_per_address) return false;
    if (unregistered_ < limits_.max_unregistered) return true;
    const auto [other, most] = greediest(network, unregistered);
    if (other == nullptr || most <= crowd_of(network, unregistered)) return false;
    Link* oldest = pick(
        *other, [&](const Link& l) { return !l.registered && past_grace(l, now); },
        [](const Link& a, const Link& b) { return a.serial < b.serial; });
    if (oldest == nullptr) return false;
    close_link(*oldest);
    return true;
  }

  void accept_links(SteadyClock::time_point now) {
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof peer;
      const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string source = util::source_of(peer);
      std::string network = util::network_of(peer);
      if (!admit_from(network, now) || !room_unregistered(source, network, now)) {
        forget_if_empty(source);
        ::close(fd);
        continue;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const int send_buffer = static_cast<int>(std::min<std::size_t>(limits_.socket_send_buffer, 1 << 30));
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
      auto link = std::make_unique<Link>();
      link->source = std::move(source);
      link->network = std::move(network);
      link->fd = fd;
      link->serial = ++serial_;
      link->challenge = util::random_array<CHALLENGE_SIZE>();
      link->opened = now;
      link->last_heard = now;
      link->last_carried = now;
      link->refilled = now;
      link->tokens = static_cast<double>(limits_.rate);
      auto hello = greeting(link->challenge);
      add(fd, EPOLLIN);
      auto& ref = *link;
      links_[fd] = std::move(link);
      ++held_by(ref.source).unregistered;
      ++crowds_[ref.network].unregistered;
      ++unregistered_;
      queue(ref, std::move(hello), true);
    }
  }

  // Marks the link for closing (reap() lets go of its socket) and gives
  // back at once its place and the bytes queued towards it.
  void close_link(Link& link) {
    if (link.closing) return;
    link.closing = true;
    auto& holding = held_by(link.source);
    auto& crowd = crowds_[link.network];
    if (link.registered) {
      --holding.registered;
      --crowd.registered;
      --registered_;
    } else {
      --holding.unregistered;
      --crowd.unregistered;
      --unregistered_;
    }
    if (crowd.registered == 0 && crowd.unregistered == 0) crowds_.erase(link.network);
    holding.queued -= link.queued;
    queued_ -= link.queued;
    link.queued = 0;
    link.out.clear();
    link.out_front_sent = 0;
    forget_if_empty(link.source);
  }

  // Reads up to `size` of the link's bytes into `into`: how many came, or 0
  // when none did (the link is closed at its end and on an error).
  std::size_t receive(Link& link, std::uint8_t* into, std::size_t size, SteadyClock::time_point now) {
    const auto n = ::recv(link.fd, into, size, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      close_link(link);
      return 0;
    }
    if (n < 0) return 0;
    link.last_heard = now;
    return static_cast<std::size_t>(n);
  }

  // Takes in the answers waiting on the links that have not registered yet.
  // The events are level-triggered: what this leaves is reported again.
  void take_waiting_answers(SteadyClock::time_point now) {
    epoll_event events[64];
    const int n = ::epoll_wait(epoll_fd_, events, 64, 0);
    for (int i = 0; i < n; ++i) {
      const auto it = links_.find(events[i].data.fd);
      if (it == links_.end() || it->second->registered || it->second->closing) continue;
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) take_answer(*it->second, now);
    }
  }

  // Reads what is missing of a link's answer, and no byte past it, and
  // registers the link once the answer is whole.
  void take_answer(Link& link, SteadyClock::time_point now) {
    std::uint8_t buf[ANSWER_SIZE];
    const std::size_t n = receive(link, buf, ANSWER_SIZE - link.hello.size(), now);
    if (n == 0) return;
    link.hello.insert(link.hello.end(), buf, buf + n);
    if (link.hello.size() == ANSWER_SIZE && !register_link(link, now)) close_link(link);
  }

  void read_link(Link& link, SteadyClock::time_point now) {
    std::uint8_t buf[16384];
    // A bounded read per wake-up keeps one busy link from starving the rest.
    for (int round = 0; round < 8 && !link.closing; ++round) {
      const std::size_t n = receive(link, buf, sizeof buf, now);
      if (n == 0) return;
      util::ByteView data(buf, n);
      if (!link.registered) {
        const auto take = std::min(data.size(), ANSWER_SIZE - link.hello.size());
        link.hello.insert(link.hello.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
        data = data.subspan(take);
        if (link.hello.size() < ANSWER_SIZE) continue;
        if (!register_link(link, now)) {
          close_link(link);
          return;
        }
      }
      link.reader.feed(data);
      while (!link.closing) {
        auto frame = link.reader.next();
        if (!frame) {
          close_link(link);
          return;
        }
        if (!*frame) break;
        handle(link, std::move(**frame), now);
      }
    }
  }

  // Room for one more registered link from `source` of `network`: none at
  // the source's own bound; the places kept for newcomers only when the
  // source holds none yet; when those it may take are full, the idlest link
  // past its grace of the network that holds the most makes room, if that
  // network holds more than this one.
  bool room_registered(const std::string& source, const std::string& network, SteadyClock::time_point now) {
    const auto registered = [](const Crowd& c) { return c.registered; };
    const std::size_t own = held_by(source).registered;
    if (own >= limits_.max_links_per_source) return false;
    const std::size_t kept = std::min(limits_.links_kept_for_newcomers, limits_.max_links);
    const std::size_t open = own == 0 ? limits_.max_links : limits_.max_links - kept;
    if (registered_ < open) return true;
    const auto [other, most] = greediest(network, registered);
    if (other == nullptr || most <= crowd_of(network, registered)) return false;
    Link* idlest = pick(
        *other, [&](const Link& l) { return l.registered && past_grace(l, now); },
        [](const Link& a, const Link& b) {
          return a.last_carried != b.last_carried ? a.last_carried < b.last_carried : a.serial < b.serial;
        });
    if (idlest == nullptr) return false;
    close_link(*idlest);
    return true;
  }

  bool register_link(Link& link, SteadyClock::time_point now) {
    const auto id = read_answer(link.hello, url_text_, link.challenge);
    if (!id) return false;
    const auto older = by_id_.find(*id);
    Link* replaced = nullptr;
    if (older != by_id_.end()) {
      const auto it = links_.find(older->second);
      if (it != links_.end() && !it->second->closing) replaced = it->second.get();
    }
    // A newer link of a registered id takes the older one's place, if the
    // older one's source is this one's (a client that moved is a newcomer
    // where it is now).
    if (replaced != nullptr && replaced->source == link.source) {
      close_link(*replaced);
    } else if (!room_registered(link.source, link.network, now)) {
      return false;
    } else if (replaced != nullptr) {
      close_link(*replaced);
    }
    link.id = *id;
    link.registered = true;
    link.last_carried = now;
    link.hello.clear();
    auto& holding = held_by(link.source);
    --holding.unregistered;
    ++holding.registered;
    auto& crowd = crowds_[link.network];
    --crowd.unregistered;
    ++crowd.registered;
    --unregistered_;
    ++registered_;
    by_id_[link.id] = link.fd;
    return true;
  }

  void handle(Link& link, Frame frame, SteadyClock::time_point now) {
    switch (frame.type) {
      case FrameType::ping: queue(link, encode(FrameType::pong, {}), false); return;
      case FrameType::pong: return;
      case FrameType::not_here: close_link(link); return;  // only the relay sends it
      case FrameType::datagram: break;
    }
    const double elapsed = std::chrono::duration<double>(now - link.refilled).count();
    link.refilled = now;
    link.tokens = std::min(static_cast<double>(limits_.rate), link.tokens + elapsed * static_cast<double>(limits_.rate));
    if (link.tokens < static_cast<double>(frame.payload.size())) {
      dropped();
      return;
    }
    link.tokens -= static_cast<double>(frame.payload.size());
    link.last_carried = now;
    auto to = by_id_.find(frame.id);
    if (to == by_id_.end() && unregistered_ > 0) {
      // Its answer may be waiting unread (its link comes later among this
      // round's events, or came in since): a client that registered just
      // before the sender must not be "not here".
      take_waiting_answers(now);
      to = by_id_.find(frame.id);
    }
    const auto target = to == by_id_.end() ? links_.end() : links_.find(to->second);
    if (target == links_.end() || target->second->closing) {
      queue(link, encode(FrameType::not_here, frame.id), false);
      return;
    }
    target->second->last_carried = now;
    queue(*target->second, encode(FrameType::datagram, link.id, frame.payload), false);
  }

  void dropped() {
    std::lock_guard lock(mu_);
    ++counts_.dropped;
  }

  // The link with the most bytes queued towards it: the slowest reader.
  Link* slowest() {
    Link* best = nullptr;
    for (auto& [fd, link] : links_) {
      if (!link->closing && link->queued > 0 && (best == nullptr || link->queued > best->queued)) best = link.get();
    }
    return best;
  }

  // The greeting always goes; every other frame is lost like any datagram
  // (QUIC sends again, a client pings again) when it would pass the bound
  // of its link or of its link's source. When it would pass the bound of
  // all links together, the slowest link is closed first.
  void queue(Link& link, util::Bytes bytes, bool greeting_frame) {
    if (link.closing) return;
    if (!greeting_frame) {
      const std::size_t size = bytes.size();
      if (link.queued + size > limits_.send_queue || held_by(link.source).queued + size > limits_.send_queue_per_source) {
        dropped();
        return;
      }
      while (queued_ + size > limits_.send_queue_total) {
        Link* slow = slowest();
        if (slow == nullptr) break;
        const bool self = slow == &link;
        close_link(*slow);
        if (self) {
          dropped();
          return;
        }
      }
      if (queued_ + size > limits_.send_queue_total) {
        dropped();
        return;
      }
    }
    link.queued += bytes.size();
    held_by(link.source).queued += bytes.size();
    queued_ += bytes.size();
    link.out.push_back(std::move(bytes));
    flush(link);
  }

  void flush(Link& link) {
    while (!link.out.empty()) {
      const auto& front = link.out.front();
      const auto n = ::send(link.fd, front.data() + link.out_front_sent, front.size() - link.out_front_sent,
                            MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        close_link(link);
        return;
      }
      link.out_front_sent += static_cast<std::size_t>(n);
      if (link.out_front_sent == front.size()) {
        link.queued -= front.size();
        held_by(link.source).queued -= front.size();
        queued_ -= front.size();
        link.out.pop_front();
        link.out_front_sent = 0;
      }
    }
    const bool want = !link.out.empty();
    if (want != link.want_write) {
      link.want_write = want;
      epoll_event ev{};
      ev.events = EPOLLIN | (want ? static_cast<std::uint32_t>(EPOLLOUT) : 0u);
      ev.data.fd = link.fd;
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, link.fd, &ev);
    }
  }

  void sweep(SteadyClock::time_point now) {
    for (auto& [fd, link] : links_) {
      if (!link->registered && now - link->opened >= limits_.registration) close_link(*link);
      if (now - link->last_heard >= limits_.idle) close_link(*link);
    }
  }

  void reap() {
    for (auto it = links_.begin(); it != links_.end();) {
      if (!it->second->closing) {
        ++it;
        continue;
      }
      auto& link = *it->second;
      if (link.registered) {
        const auto owner = by_id_.find(link.id);
        if (owner != by_id_.end() && owner->second == link.fd) by_id_.erase(owner);
      }
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, link.fd, nullptr);
      ::close(link.fd);
      it = links_.erase(it);
    }
    std::lock_guard lock(mu_);
    counts_.registered = registered_;
    counts_.unregistered = unregistered_;
    counts_.queued = queued_;
  }

  std::string url_text_;
  ServerLimits limits_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int event_fd_ = -1;
  std::thread thread_;
  std::once_flag stopped_;
  std::atomic<bool> stop_{false};
  std::map<int, std::unique_ptr<Link>> links_;
  std::map<util::ByteArray<32>, int> by_id_;
  // What each source holds, and the sums over all (closing links left out).
  std::unordered_map<std::string, Holding> holdings_;
  // What each network holds, closing links left out.
  std::unordered_map<std::string, Crowd> crowds_;
  // New links each network brought lately (admit_from).
  struct NewLinks {
    std::size_t used = 0;  // taken and not yet given back by the interval
    SteadyClock::time_point since;
  };
  static constexpr std::size_t FORGET_NETWORKS_AT = 4096;
  std::unordered_map<std::string, NewLinks> new_links_;
  std::size_t unregistered_ = 0;
  std::size_t registered_ = 0;
  std::size_t queued_ = 0;
  std::uint64_t serial_ = 0;
  mutable std::mutex mu_;
  Counts counts_;
};

tl::expected<Server, std::string> Server::start(const SocketAddr& listen, const RelayUrl& url, ServerLimits limits) {
  auto impl = std::make_shared<Impl>(url, limits);
  if (auto started = impl->start(listen); !started) return tl::unexpected(started.error());
  Server out;
  out.impl_ = std::move(impl);
  return out;
}

SocketAddr Server::address() const { return impl_->address_; }
const RelayUrl& Server::url() const { return impl_->url_; }
void Server::stop() { impl_->stop(); }
Server::Counts Server::counts() const { return impl_->counts(); }

}  // namespace vorn::chat::p2p::relay
