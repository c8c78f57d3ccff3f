// The network thread's timer: datagrams the packet hook held back, the
// connections' expiry and closing periods, and released connections that
// linger until what they sent is acknowledged. One timerfd is armed for the
// earliest of them.

#include "chat/p2p/endpoint_core.hpp"

#include <algorithm>

#include <sys/timerfd.h>

namespace vorn::chat::p2p::detail {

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
  const Timestamp given_up = incoming_handshake_limit();
  for (auto& c : std::vector<std::shared_ptr<Conn>>(conns_)) {
    if (c->phase == Phase::closing || c->phase == Phase::draining) {
      if (now >= c->phase_deadline) close_now(c, *c->failure);
      continue;
    }
    if (!c->alive()) continue;
    if (c->server && c->phase == Phase::handshaking && c->sock != RELAY_SOCK && now >= c->arrived + given_up) {
      // Its dialler has given up on this address by now, if it ever heard.
      close_now(c, make_error(ErrorKind::timed_out, "the handshake timed out"));
      continue;
    }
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

void Core::arm_timer(Timestamp now) {
  Timestamp next = NEVER;
  if (!held_.empty()) next = held_.top().due;
  for (const auto& c : conns_) {
    if (c->phase == Phase::closing || c->phase == Phase::draining) {
      next = std::min(next, c->phase_deadline);
    } else if (c->alive()) {
      next = std::min(next, c->quic->expiry());
      if (c->server && c->phase == Phase::handshaking && c->sock != RELAY_SOCK) {
        next = std::min(next, c->arrived + incoming_handshake_limit());
      }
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

}  // namespace vorn::chat::p2p::detail
