/*
 * Keeps slow or idle connections off the worker threads of an httplib server. The listener hands
 * accepted sockets to the gate, whose single watching thread polls them until a request head is
 * complete; only then does a pool thread serve that one request. Afterwards the socket goes back
 * to the watcher, to await another request or be drained, or is closed. A socket belongs to either
 * the watcher or one worker, and returns through a mutex-guarded list and an eventfd that wakes
 * the poll.
 */
#include "app/bridge/gated_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/runtime/thread_pool.hpp"

namespace vorn::app::bridge {
namespace {

using Clock = std::chrono::steady_clock;

// Set while this thread serves a request: whether its connection is to close
// after the answer.
thread_local bool* closing_after_answer = nullptr;

void close_socket(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Where the head ends, if it has: a blank line after the header lines.
bool head_complete(const std::string& bytes) {
  // Searches the whole buffer each time, so a blank line split over two reads, such as \r\n\r and
  // then \n, is still found. Body bytes after it do no harm.
  return bytes.find("\r\n\r\n") != std::string::npos || bytes.find("\n\n") != std::string::npos;
}

int wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n >= 0 || errno != EINTR) return n;
  }
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// A connection's socket, read first from the bytes the gate already took;
// nothing more is read once `read_deadline` has passed.
class GatedStream final : public httplib::Stream {
 public:
  GatedStream(int fd, std::string taken, Clock::time_point read_deadline)
      : fd_(fd), buffer_(std::move(taken)), read_deadline_(read_deadline) {}

  bool is_readable() const override {
    if (offset_ < buffer_.size()) return true;
    // Rounded up, so 0.3 ms left waits 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(read_deadline_ - Clock::now());
    return left.count() > 0 && wait_for(fd_, POLLIN, std::min<std::chrono::milliseconds>(left, IO_TIMEOUT)) > 0;
  }
  bool is_writable() const override { return wait_for(fd_, POLLOUT, IO_TIMEOUT) > 0; }

  ssize_t read(char* into, size_t size) override {
    if (offset_ < buffer_.size()) {
      // Hands out only buffered bytes, even if fewer than asked: with 10 left and size 4096 it
      // returns 10, and the next call goes to the socket.
      const std::size_t n = std::min(size, buffer_.size() - offset_);
      std::memcpy(into, buffer_.data() + offset_, n);
      offset_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!is_readable()) return -1;
    for (;;) {
      const ssize_t n = ::recv(fd_, into, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  ssize_t write(const char* from, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE.
      const ssize_t n = ::send(fd_, from, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

  // What was read past the request just served (a pipelined next one).
  std::string leftover() && { return buffer_.substr(std::min(offset_, buffer_.size())); }

 private:
  int fd_;
  std::string buffer_;
  std::size_t offset_ = 0;
  Clock::time_point read_deadline_;
};

// Runs each task at once on the listener's thread: the gate takes the
// connection without blocking.
class InlineQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> task) override { task(); }
  void shutdown() override {}
};

}  // namespace

class GatedServer::Gate {
  struct Waiting {
    int fd;
    std::string bytes;
    // Set once on arrival and not moved by incoming bytes, so sending one byte at a time gains no
    // time.
    Clock::time_point deadline;
    bool draining = false;  // answered: only waiting for the client to close
  };

 public:
  Gate(GatedServer& server, std::size_t workers)
      : server_(server), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        workers_(std::in_place, runtime::ThreadPool::Options{.name = "vorn-bridge", .max_threads = workers}),
        thread_([this] { watch(); }) {}

  ~Gate() { close(); }

  // A connection to watch until its next head is in.
  void admit(int fd, std::string taken = {}) {
    watch_again(Waiting{fd, std::move(taken), Clock::now() + HEAD_DEADLINE});
  }

  // A connection whose answer has gone while the client may still be
  // sending: what it sends is read and dropped until it closes its side or
  // HEAD_DEADLINE passes, so that closing with unread bytes does not reset
  // the connection before the client has read the answer.
  void drain(int fd) {
    ::shutdown(fd, SHUT_WR);
    watch_again(Waiting{fd, {}, Clock::now() + HEAD_DEADLINE, true});
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      closing_ = true;
    }
    notify();
    // The watcher goes first, as it submits to workers_. Requests finishing during the reset find
    // closing_ set, so watch_again() closes their sockets, and wake_ is closed last since a worker
    // may still be notifying.
    if (thread_.joinable()) thread_.join();
    workers_.reset();  // finishes the requests being served
    ::close(wake_);
  }

  bool closing() const {
    std::lock_guard lock(mutex_);
    return closing_;
  }

 private:
  void watch_again(Waiting connection) {
    int fd = connection.fd;
    {
      // Checked and queued under one lock: the socket is either listed before closing_ is set, and
      // then closed by watch() on its way out, or closed here.
      std::lock_guard lock(mutex_);
      if (!closing_) {
        arriving_.push_back(std::move(connection));
        fd = -1;
      }
    }
    if (fd >= 0) {
      close_socket(fd);
      return;
    }
    notify();
  }

  void notify() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // The task takes over the socket. It has to run on another thread, because watch() may call this
  // with mutex_ held, and closing() and admit() lock it too.
  void hand_over(Waiting connection) {
    auto serve = [this, fd = connection.fd, bytes = std::move(connection.bytes)]() mutable {
      // The body's time starts when a worker picks the task up, so waiting in the pool does not
      // use it up.
      GatedStream stream(fd, std::move(bytes), Clock::now() + BODY_DEADLINE);
      switch (server_.serve_one(stream, closing())) {
        case Next::keep_open: admit(fd, std::move(stream).leftover()); break;
        case Next::close: close_socket(fd); break;
        case Next::drain: drain(fd); break;
      }
    };
    if (!workers_ || !workers_->submit(std::move(serve))) close_socket(connection.fd);
  }

  void watch() {
    std::vector<Waiting> waiting;
    std::vector<pollfd> polled;
    char chunk[16 * 1024];
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (closing_) break;
        for (auto& connection : arriving_) {
          // Bytes left over from the previous request may already hold a whole head; the poll
          // would not report them, as they are no longer in the socket.
          if (!connection.draining && head_complete(connection.bytes)) {
            hand_over(std::move(connection));
          } else {
            waiting.push_back(std::move(connection));
          }
        }
        arriving_.clear();
      }

      polled.assign(1, pollfd{wake_, POLLIN, 0});
      auto next = Clock::now() + std::chrono::seconds(1);
      for (const auto& connection : waiting) {
        polled.push_back(pollfd{connection.fd, POLLIN, 0});
        next = std::min(next, connection.deadline);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
      // The cast cuts fractions, so 1 ms is added: 250.7 ms left polls for 251 and not 250, which
      // would wake just before the deadline and spin.
      const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long>(wait.count(), 0) + 1));
      if (ready < 0 && errno != EINTR) break;
      if (polled[0].revents != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
      }

      const auto now = Clock::now();
      std::vector<Waiting> still;
      still.reserve(waiting.size());
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        Waiting& connection = waiting[i];
        bool drop = false;
        // Slot 0 is wake_, so connection i sits at i + 1; waiting must not change between building
        // polled and this loop.
        if (polled[i + 1].revents != 0) {
          const ssize_t n = ::recv(connection.fd, chunk, sizeof chunk, MSG_DONTWAIT);
          if (n > 0 && connection.draining) {
            // dropped
          } else if (n > 0) {
            connection.bytes.append(chunk, static_cast<std::size_t>(n));
            if (head_complete(connection.bytes)) {
              hand_over(std::move(connection));
              continue;
            }
            // Tested after the complete-head check, so body bytes read along with a whole head do
            // not count against the limit.
            drop = connection.bytes.size() > MAX_HEAD_BYTES;
          } else {
            drop = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
          }
        }
        if (drop || now >= connection.deadline) {
          close_socket(connection.fd);
          continue;
        }
        still.push_back(std::move(connection));
      }
      waiting.swap(still);
    }

    for (const auto& connection : waiting) close_socket(connection.fd);
    std::lock_guard lock(mutex_);
    for (const auto& connection : arriving_) close_socket(connection.fd);
    arriving_.clear();
  }

  GatedServer& server_;
  const int wake_;
  mutable std::mutex mutex_;
  std::vector<Waiting> arriving_;
  bool closing_ = false;
  std::optional<runtime::ThreadPool> workers_;
  // Declared last so that it starts after every member watch() uses is built.
  std::thread thread_;
};

GatedServer::GatedServer(std::size_t workers) : gate_(std::make_unique<Gate>(*this, workers)) {
  new_task_queue = [] { return new InlineQueue(); };
}

GatedServer::~GatedServer() { close_gate(); }

void GatedServer::close_gate() { gate_->close(); }

void GatedServer::widen_backlog() {
  const socket_t listening = svr_sock_;
  if (listening != INVALID_SOCKET) ::listen(listening, SOMAXCONN);
}

// Takes ownership of the accepted socket and returns at once, so the listener can accept the next
// one; the gate closes it later.
bool GatedServer::process_and_close_socket(socket_t sock) {
  gate_->admit(sock);
  return true;
}

void GatedServer::close_after_answer() {
  if (closing_after_answer) *closing_after_answer = true;
}

GatedServer::Next GatedServer::serve_one(httplib::Stream& stream, bool last) {
  bool closed = false;
  bool close_asked = false;
  // Points at a local, so it must be cleared before returning. Outside a request it is null and
  // close_after_answer() does nothing.
  closing_after_answer = &close_asked;
  const bool served = process_request(stream, last, closed, [&](httplib::Request& request) {
    stream.get_remote_ip_and_port(request.remote_addr, request.remote_port);
  });
  closing_after_answer = nullptr;
  // Wins over the library's verdict, even when serving failed or the gate is closing; in the
  // latter case drain() ends in watch_again() closing the socket at once.
  if (close_asked) return Next::drain;
  return served && !closed && !last ? Next::keep_open : Next::close;
}

}  // namespace vorn::app::bridge
