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

// --- The server -------------------------------------------------------------

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Link {
  std::string source;
  int fd = -1;
  std::uint64_t serial = 0;
  util::ByteArray<CHALLENGE_SIZE> challenge{};
  SteadyClock::time_point opened;
  SteadyClock::time_point last_heard;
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

  std::size_t unregistered() const {
    return static_cast<std::size_t>(
        std::count_if(links_.begin(), links_.end(), [](const auto& e) { return !e.second->registered; }));
  }

  std::size_t unregistered_from(const std::string& source) const {
    return static_cast<std::size_t>(std::count_if(links_.begin(), links_.end(), [&](const auto& e) {
      return !e.second->registered && !e.second->closing && e.second->source == source;
    }));
  }

  void accept_links(SteadyClock::time_point now) {
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof peer;
      const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string source = util::source_of(peer);
      if (unregistered() >= limits_.max_unregistered || links_.size() >= limits_.max_links + limits_.max_unregistered ||
          unregistered_from(source) >= limits_.max_unregistered_per_address) {
        ::close(fd);
        continue;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto link = std::make_unique<Link>();
      link->source = std::move(source);
      link->fd = fd;
      link->serial = ++serial_;
      link->challenge = util::random_array<CHALLENGE_SIZE>();
      link->opened = now;
      link->last_heard = now;
      link->refilled = now;
      link->tokens = static_cast<double>(limits_.rate);
      auto hello = greeting(link->challenge);
      add(fd, EPOLLIN);
      auto& ref = *link;
      links_[fd] = std::move(link);
      queue(ref, std::move(hello), true);
    }
  }

  void close_link(Link& link) { link.closing = true; }

  void read_link(Link& link, SteadyClock::time_point now) {
    std::uint8_t buf[16384];
    // A bounded read per wake-up keeps one busy link from starving the rest.
    for (int round = 0; round < 8 && !link.closing; ++round) {
      const auto n = ::recv(link.fd, buf, sizeof buf, 0);
      if (n == 0) {
        close_link(link);
        return;
      }
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) close_link(link);
        return;
      }
      link.last_heard = now;
      util::ByteView data(buf, static_cast<std::size_t>(n));
      if (!link.registered) {
        const auto take = std::min(data.size(), ANSWER_SIZE - link.hello.size());
        link.hello.insert(link.hello.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
        data = data.subspan(take);
        if (link.hello.size() < ANSWER_SIZE) continue;
        if (!register_link(link)) {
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

  bool register_link(Link& link) {
    const auto id = read_answer(link.hello, url_text_, link.challenge);
    if (!id) return false;
    link.id = *id;
    const auto older = by_id_.find(link.id);
    if (older != by_id_.end()) {
      const auto it = links_.find(older->second);
      if (it != links_.end()) close_link(*it->second);
    } else if (by_id_.size() >= limits_.max_links) {
      return false;
    }
    link.registered = true;
    link.hello.clear();
    by_id_[link.id] = link.fd;
    return true;
  }

  void handle(Link& link, Frame frame, SteadyClock::time_point now) {
    switch (frame.type) {
      case FrameType::ping: queue(link, encode(FrameType::pong, {}), true); return;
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
    const auto to = by_id_.find(frame.id);
    if (to == by_id_.end() || links_.find(to->second) == links_.end() || links_[to->second]->closing) {
      queue(link, encode(FrameType::not_here, frame.id), false);
      return;
    }
    queue(*links_[to->second], encode(FrameType::datagram, link.id, frame.payload), false);
  }

  void dropped() {
    std::lock_guard lock(mu_);
    ++counts_.dropped;
  }

  // Control frames always go; datagrams beyond the queue's bound are lost
  // like any other (QUIC sends them again).
  void queue(Link& link, util::Bytes bytes, bool control) {
    if (link.closing) return;
    if (!control && link.queued + bytes.size() > limits_.send_queue) {
      dropped();
      return;
    }
    link.queued += bytes.size();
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
    counts_.registered = by_id_.size();
    counts_.unregistered = unregistered();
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
