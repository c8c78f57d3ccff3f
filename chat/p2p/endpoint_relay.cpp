// The endpoint's links to relays: dialling and registering (off the network
// thread), reading and writing their frames, keeping them alive, and the
// paths that stand for a peer behind a link in a connection's remote address.
#include "chat/p2p/endpoint_core.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace vorn::chat::p2p {

// Tells the made-up addresses of relay_path from real ones: v6, first byte 0x01, bytes 1 to 7
// zero. Bytes 8 to 15 are not looked at, since relay_path puts the link and a running number
// there. The test must match what relay_path writes.
bool is_relay_path(const SocketAddr& addr) {
  const auto& ip = addr.ip_bytes();
  return addr.is_v6() && ip[0] == 0x01 && std::all_of(ip.begin() + 1, ip.begin() + 8, [](auto b) { return b == 0; });
}

namespace detail {

namespace {

// Dials a relay and registers with it, blocking, without the core's lock.
// Gives the connected, non-blocking socket or why not.
tl::expected<int, std::string> dial_relay(const RelayUrl& url, const util::ByteArray<32>& seed,
                                          const std::function<bool(const SocketAddr&)>& allowed,
                                          Deadline until) {
  std::string host = url.host();
  // A v6 literal stands in brackets in a URL, but getaddrinfo wants it bare: "[::1]" has 5
  // characters, so substr(1, 3) leaves "::1".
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
  // What is left of the one deadline that all the addresses share, so an address that uses it up
  // leaves nothing for those after it. The cap of 60 s keeps the value within poll's int; wait
  // loops, so a later deadline still holds.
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
    // Writable means that the connect has settled, not that it worked; SO_ERROR tells which.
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
      // Asks for no more than the greeting still lacks, so that frames sent right behind it stay
      // in the socket for the link's FrameReader. The greeting may come in pieces, hence the loop.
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

// Replaces the own relays, keeping their order, which home_relay reads as preference. Links
// dropped from the list stay in links and keep running while up, but link_timers no longer dials
// them again. A URL given twice counts once. A link that is down is dialled at once, whatever its
// retry_at says.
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

// The index is the link's position in links, and epoll tags, relay paths and dial threads find the
// link by it, so entries must keep their places. The vector holds pointers, so a reference given
// out stays good when it grows.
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

// Moves a link from down to dialling and leaves the blocking work to a thread. The thread takes
// copies of the URL, index and check, since it dials without the lock. The state test keeps a link
// from being dialled twice at once.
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
    // The thread is detached, so this count, changed under the lock, and cv are how another thread
    // can learn that the dial is over.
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
    // The wait is used before it doubles: with the default limits, failures in a row wait 0.5, 1,
    // 2, 4, 8 and 16 s, then 30 s each time, as 32 is cut to the longest.
    link.retry_at = now + ns_of(link.backoff);
    link.backoff = std::min(link.backoff * 2, options_.limits.relay_backoff_longest);
    return;
  }
  link.state = RelayLink::State::up;
  link.fd = fd;
  link.failure.clear();
  // Nothing of the previous connection may carry over: half a frame left in the reader, or a
  // front_sent that belongs to an old frame, would garble the new stream.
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
  // At most 16 reads of 16 KiB, 256 KiB in all, so one busy link cannot hold up the thread. The
  // link is registered level-triggered, so epoll reports again what is left.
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
      // No value means that the stream can no longer be read as frames, so the link is given up;
      // an empty value means that more bytes are needed.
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

// Control frames pass the queue's cap, so pings and pongs are queued even behind a full load of
// datagrams. The flush may lose the link, so a caller must check the state before it uses the
// socket again.
void Core::queue_link(RelayLink& link, util::Bytes bytes, bool control) {
  if (link.state != RelayLink::State::up) return;
  // A datagram that does not fit is lost like any other; QUIC sends again.
  if (!control && link.queued + bytes.size() > LINK_QUEUE) return;
  link.queued += bytes.size();
  link.out.push_back(std::move(bytes));
  flush_link(link, now_ns());
}

// Sends until the queue is empty or the socket is full. A frame must go out whole before the next:
// if 600 of 1000 bytes went, front_sent is 600 and the next call sends the other 400. queued drops
// by the full 1000 once the frame is done.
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
  // EPOLLOUT is asked for only while something waits; otherwise an idle, writable socket would
  // wake the loop without end.
  if (want != link.want_write) {
    link.want_write = want;
    epoll_event ev{};
    ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
    ev.data.u64 = LINK_TAG + link.index;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, link.fd, &ev);
  }
}

// Gives a peer behind a link the same address each time, and records it both ways so that
// relay_send can turn it back. Bytes 10 and 11 hold the link, 12 to 15 the number, high byte
// first: link 3 and number 258 end in 0, 3, 0, 0, 1, 2.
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

// An address that relay_path did not give out, or a payload over the relay's limit, is dropped
// without a word.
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
      // With the default ping of 30 s a link is given up after 90 s without a byte. It is not
      // dialled again in the same pass, since link_lost puts retry_at ahead of now.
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

}  // namespace detail

}  // namespace vorn::chat::p2p
