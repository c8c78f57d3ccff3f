/*
 * Drives a plain TCP client socket under deadlines. The reading methods and send_all() turn their
 * guard into one fixed end time and poll with whatever is left before each transfer, so a peer
 * that trickles data cannot stretch the wait. Timeouts and socket errors are not thrown but show
 * up as short strings, false or 0. request() builds on send() and receive(), exchange() on
 * send_all() and its own read loop.
 */
#include "tests/support/raw_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace vorn::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Positive when a read will not block, which includes a closed connection; 0 when time is up;
// negative when poll fails. Less than a whole millisecond left counts as time up.
int wait_readable(int fd, Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (left.count() <= 0) return 0;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(left.count()));
}

}  // namespace

RawConnection::RawConnection(int port, const char* source, int receive_buffer)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) return;
  // Set before connecting, because TCP settles its window scaling during the handshake.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
    // The descriptor stays open for the destructor to close, and connected_ stays false.
    return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Leaves -1 behind so that the descriptor is closed once.
RawConnection::RawConnection(RawConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// MSG_NOSIGNAL keeps a closed peer from killing the process with SIGPIPE. Bytes that do not fit
// are dropped, so use send_all() for large data.
void RawConnection::send(std::string_view bytes) const {
  (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string RawConnection::receive(std::size_t size, std::chrono::milliseconds guard) const {
  std::string got;
  const auto until = Clock::now() + guard;
  while (got.size() < size) {
    if (wait_readable(fd_, until) <= 0) break;
    char chunk[512];
    // Capped at what is still wanted, so later bytes stay in the socket for the next read.
    const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, size - got.size()), 0);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

bool RawConnection::send_all(std::string_view bytes, std::chrono::milliseconds guard) const {
  const auto until = Clock::now() + guard;
  while (!bytes.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // A full buffer or an interrupted call just goes round again until the deadline. On false,
    // part of the data may already have gone.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawConnection::receive_all(std::chrono::milliseconds guard) const {
  std::string got;
  const auto until = Clock::now() + guard;
  for (;;) {
    // A timeout and a close look the same to the caller; both return what has arrived.
    if (wait_readable(fd_, until) <= 0) return got;
    char chunk[16 * 1024];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return got;
    got.append(chunk, static_cast<std::size_t>(n));
  }
}

bool RawConnection::closed_by_peer(std::chrono::milliseconds guard) const {
  const auto until = Clock::now() + guard;
  for (;;) {
    if (wait_readable(fd_, until) <= 0) return false;
    char chunk[512];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // A reset counts as closed, just like an orderly end.
    if (n <= 0) return true;
  }
}

int RawConnection::request(std::string_view bytes, std::chrono::milliseconds guard) const {
  send(bytes);
  // Twelve bytes reach exactly through the code: "HTTP/1.1 " is 9 characters and "200" the other
  // 3. The rest of the answer stays unread, so use exchange() to reuse a connection.
  const std::string line = receive(12, guard);
  if (line.size() < 12 || !line.starts_with("HTTP/1.")) return 0;
  return std::atoi(line.c_str() + 9);
}

int RawConnection::exchange(std::string_view bytes, std::chrono::milliseconds guard) const {
  // Taken before sending, so sending and reading share one guard.
  const auto until = Clock::now() + guard;
  if (!send_all(bytes, guard)) return 0;
  std::string got;
  // npos means the end of the head has not been seen yet; afterwards this is the answer's full
  // length.
  std::size_t whole = std::string::npos;
  while (whole == std::string::npos || got.size() < whole) {
    if (wait_readable(fd_, until) <= 0) return 0;
    char chunk[16 * 1024];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    got.append(chunk, static_cast<std::size_t>(n));
    const auto end = got.find("\r\n\r\n");
    if (whole == std::string::npos && end != std::string::npos) {
      std::string head = got.substr(0, end + 2);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The leading line break ties the match to the start of a header line, and its 17 characters
      // are skipped to reach the number. With `end` at 40 and a length of 5, `whole` is 49.
      // Without the header the body is taken as empty.
      const auto length = head.find("\r\ncontent-length:");
      whole = end + 4 + (length == std::string::npos ? 0 : std::strtoull(head.c_str() + length + 17, nullptr, 10));
    }
  }
  if (!got.starts_with("HTTP/1.") || got.size() < 12) return 0;
  return std::atoi(got.c_str() + 9);
}

}  // namespace vorn::testing
