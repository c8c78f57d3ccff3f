// The hub's HTTP side: request heads, paths and queries, bodies, as the
// hub's route table dispatches them, read from the input as from one
// connection (up to eight requests on it) by the same library code a hub's
// worker runs, without sockets. The hub holds one document; its node is an
// address on loopback where nothing listens, so name lookups fail at once.
// Checked for every answer: no 500 (a handler that threw), a commitment is
// answered with exactly the stored bytes and only for its own hex, and
// every JSON answer is JSON (a JSON-RPC reply object for POST /).

#include <algorithm>

#include <httplib.h>

#include "core/profile/document.hpp"
#include "hub/http.hpp"
#include "hub/hub.hpp"
#include "tests/fuzz/fuzz.hpp"
#include "tests/fuzz/fuzz_hub.hpp"
#include "util/json.hpp"

namespace json = vorn::util::json;

namespace {

// One connection's bytes: read from the input, answers kept.
class InputStream final : public httplib::Stream {
 public:
  explicit InputStream(std::string_view input) : input_(input) {}
  bool is_readable() const override { return at_ < input_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, std::size_t size) override {
    const std::size_t n = std::min(size, input_.size() - at_);
    std::copy_n(input_.data() + at_, n, ptr);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char*, std::size_t size) override {
    written_ += size;
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 8080;
  }
  socket_t socket() const override { return INVALID_SOCKET; }
  bool done() const { return at_ >= input_.size(); }
  std::size_t written() const { return written_; }

 private:
  std::string_view input_;
  std::size_t at_ = 0;
  std::size_t written_ = 0;
};

class RouteServer final : public httplib::Server {
 public:
  // Serves requests from the stream as one connection does.
  void serve(InputStream& stream) {
    for (int i = 0; i < 8 && !stream.done(); ++i) {
      bool closed = false;
      const bool last = i == 7;
      const bool served = process_request(stream, last, closed, [&](httplib::Request& request) {
        stream.get_remote_ip_and_port(request.remote_addr, request.remote_port);
      });
      if (!served || closed) break;
    }
  }
};

struct HttpScratch {
  vorn::fuzz::ScratchHub scratch{"hub-http"};
  std::shared_ptr<vorn::hub::Hub>& hub = scratch.hub;
  RouteServer server;
  std::string commitment;
  std::string canonical;

  HttpScratch() {
    auto document = json::parse_strict(vorn::fuzz::HUB_DOCUMENT, vorn::core::profile::DOCUMENT_PARSE_OPTIONS);
    VORN_FUZZ_CHECK(document);
    {
      const std::lock_guard lock(hub->store_lock());
      auto put = hub->store().put("alice", *document);
      VORN_FUZZ_CHECK(put);
      commitment = *put;
    }
    canonical = vorn::core::profile::canonical_bytes(*document);
    vorn::hub::apply_server_settings(server);
    vorn::hub::router(server, hub);
    server.set_logger([this](const httplib::Request& request, const httplib::Response& response) {
      check(request, response);
    });
  }

  void check(const httplib::Request& request, const httplib::Response& response) const {
    VORN_FUZZ_CHECK(response.status >= 100 && response.status < 600);
    VORN_FUZZ_CHECK(response.status != 500);
    constexpr std::string_view COMMITMENTS = "/v1/commitments/";
    if (request.method == "GET" && request.path.starts_with(COMMITMENTS) && response.status == 200) {
      std::string key = request.path.substr(COMMITMENTS.size());
      std::transform(key.begin(), key.end(), key.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
      VORN_FUZZ_CHECK(key == commitment);
      VORN_FUZZ_CHECK(response.body == canonical);
    }
    if (response.get_header_value("Content-Type") == "application/json" && !response.body.empty()) {
      const auto body = json::parse_strict(response.body, vorn::core::profile::DOCUMENT_PARSE_OPTIONS);
      VORN_FUZZ_CHECK(body && body->is_object());
      if (request.method == "POST" && response.status == 200) {
        VORN_FUZZ_CHECK(body->value("jsonrpc", "") == "2.0");
      } else if (response.status >= 400) {
        VORN_FUZZ_CHECK(body->contains("error") && (*body)["error"].is_string());
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static HttpScratch scratch;
  InputStream stream(vorn::fuzz::text(data, size));
  scratch.server.serve(stream);
  return 0;
}
