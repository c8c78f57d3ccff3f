// The network thread: binding the sockets, the poll loop that reads them and
// runs what other threads posted, sending datagrams (through the packet hook
// when one is set) and handing what comes in to its connection.

#include "chat/p2p/endpoint_core.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace vorn::chat::p2p::detail {

Core::~Core() {
  // The network thread must have ended before the descriptors it polls are closed and before the
  // credentials its connections use are freed. When start failed, close returns early and whatever
  // was opened is released here.
  close();
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
  for (auto& s : sockets_) ::close(s.fd);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (event_fd_ >= 0) ::close(event_fd_);
  if (timer_fd_ >= 0) ::close(timer_fd_);
}

// Opens the sockets and the poll descriptors and starts the thread last, since run uses all of
// them. On an error it leaves what it opened to the destructor.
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
      // A wildcard IPv6 address is skipped on a host without IPv6, so the default of both families
      // still works there. A specific address that fails is an error.
      if (addr.is_v6() && addr.is_unspecified() && errno == EAFNOSUPPORT) continue;
      return tl::unexpected(
          make_error(ErrorKind::bind, fmt::format("cannot bind {}: {}", addr.to_string(), std::strerror(errno))));
    }
    const int one = 1;
    // Keeps the IPv6 socket from taking IPv4 traffic too, which lets both families bind the same
    // port.
    if (addr.is_v6()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &SOCKET_BUFFER, sizeof SOCKET_BUFFER);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SOCKET_BUFFER, sizeof SOCKET_BUFFER);
    sockaddr_storage sa{};
    const socklen_t len = addr.to_sockaddr(sa);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
      // Saved first because closing the socket may overwrite errno.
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
    // Asks the kernel for the real address, as binding to port 0 lets it choose the port.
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
  // The tag tells run what woke it: 0 for posted commands, 1 for the timer, 2 + i for socket i,
  // and LINK_TAG plus the index for relay links.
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
    // Only the first caller posts the shutdown. From then on deliver_in accepts no new
    // connections.
    if (!closed) {
      closed = true;
      post([this] { shutdown_all(); });
    }
  }
  cv.notify_all();
  // The network thread cannot join itself, so a call made from it only asks for the shutdown.
  if (std::this_thread::get_id() == thread_.get_id()) return;
  std::call_once(joined_, [this] { thread_.join(); });
  std::unique_lock lock(mu);
  // Waits for relay dials still under way, even though the network thread is gone by now.
  cv.wait(lock, [this] { return dialling == 0; });
}

void Core::shutdown_all() {
  accept_queue.clear();
  for (auto& c : std::vector<std::shared_ptr<Conn>>(conns_)) {
    if (c->alive()) {
      // This goes past the packet hook, because a datagram it held back would never leave once the
      // loop stops. It must also come before reap, which destroys the quic object.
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
  // An empty function queues nothing and just wakes the loop, which then runs a whole pass.
  if (fn) commands_.push_back(std::move(fn));
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(event_fd_, &one, sizeof one);
}

// Each pass handles events, then posted commands, then timers, then writes, so that packets answer
// everything learned in that pass. mu is released while waiting in epoll_wait and held for the
// rest, and waiters are notified once the pass is complete.
void Core::run() {
  epoll_event events[16];
  std::unique_lock lock(mu, std::defer_lock);
  while (true) {
    const int n = ::epoll_wait(epoll_fd_, events, 16, -1);
    lock.lock();
    for (int i = 0; i < n; ++i) {
      const auto tag = events[i].data.u64;
      if (tag == 0) {
        // Reading resets the counter; otherwise the level-triggered poll would report it again at
        // once.
        std::uint64_t count = 0;
        [[maybe_unused]] const auto r = ::read(event_fd_, &count, sizeof count);
      } else if (tag == 1) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto r = ::read(timer_fd_, &count, sizeof count);
      } else if (tag >= LINK_TAG) {
        const auto index = static_cast<std::size_t>(tag - LINK_TAG);
        // The link may have gone down through an earlier event of the same batch, and read_link
        // may also lose it, hence the second check before flushing.
        if (index < links.size() && links[index]->state == RelayLink::State::up) {
          auto& link = *links[index];
          if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) read_link(link, now_ns());
          if (link.state == RelayLink::State::up && (events[i].events & EPOLLOUT)) flush_link(link, now_ns());
        }
      } else {
        read_socket(static_cast<std::size_t>(tag - 2));
      }
    }
    // The batch is moved out first because a command may post others, which would disturb the
    // vector being walked. Those run in the next round of this loop.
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
    // Comes last because reading and writing move the deadlines it arms for.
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
    // Only a view into the shared buffer, valid until the next recvfrom; a datagram held for later
    // is therefore copied.
    const util::ByteView data(recv_buf_.data(), static_cast<std::size_t>(n));
    hooked_in(index, *peer, data);
  }
}

void Core::hooked_in(std::size_t sock, const SocketAddr& peer, util::ByteView data) {
  if (!options_.packet_hook) {
    deliver_in(sock, peer, data);
    return;
  }
  // The hook answers with one delay for each copy to deliver. An empty list loses the datagram, a
  // single zero passes it at once, and a zero with a positive delay delivers it now and again
  // later. When held_ is full, a delayed copy is lost. held_seq_ keeps copies due at the same
  // moment in order.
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
  // Relay connections have no socket of their own, so they share a fixed made-up local address for
  // the path ngtcp2 wants.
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
  // Works as in hooked_in, for the outgoing direction.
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

// Finds the connection by the packet's destination identifier; an unknown one may be the start of
// a new connection.
void Core::deliver_in(std::size_t sock, const SocketAddr& from, util::ByteView data) {
  const auto dcid = QuicConn::destination_cid(data);
  if (!dcid) return;
  const auto it = by_cid_.find(cid_key(*dcid));
  if (it == by_cid_.end()) {
    if (!closed) accept_new(sock, from, data);
    return;
  }
  // Copies the pointer, since reading the packet may retire this identifier and erase the table
  // entry.
  const auto c = it->second;
  // No migration: a connection lives on the path it started on.
  if (c->sock != sock || c->remote != from) return;
  read_conn(c, data);
}

}  // namespace vorn::chat::p2p::detail
