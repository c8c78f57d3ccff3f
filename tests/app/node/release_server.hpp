#pragma once

// A release server on 127.0.0.1 for the node installation tests: it serves
// the fake node program at the release path of this machine's target, and
// release settings that point at it with the program's real digest.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/node/node_setup.hpp"
#include "app/state/settings.hpp"
#include "tests/app/temp_files.hpp"
#include "tests/support/scripted_http_server.hpp"

namespace vorn::app::testing {

// The fake node program, built beside the suites.
inline std::filesystem::path fake_node_program() { return VORN_BINARY_DIR "/tests/support/fake-bitnames-node"; }

inline const std::string& fake_node_bytes() {
  static const std::string bytes = read_whole(fake_node_program());
  return bytes;
}

// The release path of the target's file on the server.
inline std::string release_path(const node_setup::Target& target) {
  return node_setup::download_url("", target);
}

// Release settings with the base at `server` and the program's digest for
// the current target.
inline settings::NodeReleaseSettings release_at(const vorn::testing::ScriptedHttpServer& server) {
  settings::NodeReleaseSettings release;
  release.base_url = server.url();
  if (const auto target = node_setup::current_target()) {
    release.sha256[std::string(target->asset)] = node_setup::sha256_hex(util::as_bytes(fake_node_bytes()));
  }
  return release;
}

// Serves the fake node program at the current target's release path, 404
// elsewhere.
inline void serve_fake_node(vorn::testing::ScriptedHttpServer& server, bool chunked = false) {
  const auto target = node_setup::current_target();
  ASSERT_TRUE(target) << "no release target for this machine";
  const std::string path = release_path(*target);
  server.set_handler([path, chunked](const vorn::testing::HttpRequest& request) {
    vorn::testing::HttpReply reply;
    if (request.path != path) {
      reply.status = 404;
      reply.body = "not here";
      reply.content_type = "text/plain";
      return reply;
    }
    reply.body = fake_node_bytes();
    reply.content_type = "application/octet-stream";
    reply.chunked = chunked;
    reply.chunk_size = 64 * 1024;
    return reply;
  });
}

// A TCP port on 127.0.0.1 that listens and never answers, to tell whether
// anything connected: the system completes a connection into the backlog
// before the connecting side goes on, so once a call has returned, a
// connection it made is there to be accepted.
class ListeningPort {
 public:
  ListeningPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd_, 16) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~ListeningPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ListeningPort(const ListeningPort&) = delete;
  ListeningPort& operator=(const ListeningPort&) = delete;

  // 0 when the port could not be opened.
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Whether a connection waits to be accepted (it is taken and closed).
  bool connected() {
    const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return false;
    ::close(peer);
    return true;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

inline mode_t permission_bits(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace vorn::app::testing
