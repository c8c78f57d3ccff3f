// The node client's side of a call: the input is the whole HTTP answer
// (status line, headers, body) that a server on loopback sends back to one
// JSON-RPC request, read by the client's real HTTP code and reply reader.
// Checked: a call ends with a result that writes as JSON or an error whose
// texts are UTF-8, 401 and 403 are refusals of the credentials, and an
// answer's HTTP status only fails as a status when it is not 2xx.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "bitnames-rpc/client.hpp"
#include "tests/fuzz/fuzz.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace {

// Answers every connection with the current input, once its request is in.
class ReplyServer {
 public:
  ReplyServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    VORN_FUZZ_CHECK(listener_ >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    VORN_FUZZ_CHECK(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    socklen_t length = sizeof address;
    VORN_FUZZ_CHECK(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    port_ = ntohs(address.sin_port);
    VORN_FUZZ_CHECK(::listen(listener_, 16) == 0);
    std::thread([this] { run(); }).detach();
  }

  int port() const { return port_; }

  void answer_with(std::string_view reply) {
    const std::lock_guard lock(mutex_);
    reply_.assign(reply);
  }

 private:
  void run() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval limit{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      if (read_request(fd)) {
        std::string reply;
        {
          const std::lock_guard lock(mutex_);
          reply = reply_;
        }
        std::size_t sent = 0;
        while (sent < reply.size()) {
          const auto n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  // The head and as many body bytes as it declares.
  static bool read_request(int fd) {
    std::string in;
    char buffer[4096];
    std::size_t want = std::string::npos;
    for (int reads = 0; reads < 64; ++reads) {
      const auto head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos && want == std::string::npos) {
        std::size_t declared = 0;
        std::string head = in.substr(0, head_end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = head.find("content-length:");
        if (at != std::string::npos) declared = std::strtoul(in.c_str() + at + 15, nullptr, 10);
        want = head_end + 4 + declared;
      }
      if (want != std::string::npos && in.size() >= want) return true;
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      in.append(buffer, static_cast<std::size_t>(n));
    }
    return false;
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::string reply_;
};

struct NodeReplyScratch {
  ReplyServer server;
  std::shared_ptr<bitnames::RpcClient> client;
  NodeReplyScratch() {
    auto config = bitnames::ClientConfig::create("http://127.0.0.1:" + std::to_string(server.port()) + "/");
    VORN_FUZZ_CHECK(config);
    config->timeout = std::chrono::milliseconds(2000);
    config->max_body_bytes = 256 * 1024;
    auto made = bitnames::RpcClient::create(std::move(*config));
    VORN_FUZZ_CHECK(made);
    client = std::move(*made);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static NodeReplyScratch scratch;
  scratch.server.answer_with(vorn::fuzz::text(data, size));
  const auto result = scratch.client->call_raw("getblockcount", bitnames::Json::array());
  if (result) {
    (void)vorn::util::json::dump_compact(*result);
    return 0;
  }
  const auto& error = result.error();
  VORN_FUZZ_CHECK(vorn::util::is_valid_utf8(error.display()));
  VORN_FUZZ_CHECK(vorn::util::is_valid_utf8(error.cause()));
  if (const auto* refused = error.get_if<bitnames::Error::Unauthorized>()) {
    VORN_FUZZ_CHECK(refused->status == 401 || refused->status == 403);
  }
  if (const auto* http = error.get_if<bitnames::Error::Http>()) {
    VORN_FUZZ_CHECK(http->status < 200 || http->status > 299);
    VORN_FUZZ_CHECK(http->status != 401 && http->status != 403);
    VORN_FUZZ_CHECK(vorn::util::is_valid_utf8(http->body));
  }
  if (const auto* rpc = error.get_if<bitnames::Error::Rpc>()) {
    VORN_FUZZ_CHECK(rpc->method == "getblockcount");
    if (rpc->data) (void)vorn::util::json::dump_compact(*rpc->data);
  }
  return 0;
}
