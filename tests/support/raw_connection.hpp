#pragma once

// A TCP connection of a test's own to a server on loopback, from a chosen
// loopback source address (so that one test can play several clients),
// closed when the object goes.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::testing {

class RawConnection {
 public:
  // Connects to 127.0.0.1:`port` from `source` (any 127.0.0.0/8 address),
  // with a receive buffer of `receive_buffer` bytes when given (a client
  // that takes an answer slowly).
  explicit RawConnection(int port, const char* source = "127.0.0.1", int receive_buffer = 0);
  RawConnection(RawConnection&& other) noexcept;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  RawConnection& operator=(RawConnection&&) = delete;
  ~RawConnection();

  bool connected() const { return connected_; }
  // Sends what it can without waiting (a closed connection takes nothing).
  void send(std::string_view bytes) const;
  // What has arrived within `guard`, up to the first `size` bytes.
  std::string receive(std::size_t size, std::chrono::milliseconds guard) const;
  // Whether the server closed the connection within `guard` (everything it
  // sent before is read and dropped).
  bool closed_by_peer(std::chrono::milliseconds guard) const;
  // Sends all of `bytes`, waiting for room at most `guard` in all; whether
  // all went.
  bool send_all(std::string_view bytes, std::chrono::milliseconds guard) const;
  // Everything that arrives until the server closes the connection or
  // `guard` passes.
  std::string receive_all(std::chrono::milliseconds guard) const;
  // Sends a whole request and gives the status line's code of the answer
  // (0 when none came within `guard`).
  int request(std::string_view bytes, std::chrono::milliseconds guard) const;
  // Sends a whole request and reads its whole answer (the head and a body of
  // the Content-Length it gives), so that the connection may carry the
  // next; the status line's code, or 0 when no whole answer came within
  // `guard`.
  int exchange(std::string_view bytes, std::chrono::milliseconds guard) const;

 private:
  int fd_;
  bool connected_ = false;
};

}  // namespace vorn::testing
