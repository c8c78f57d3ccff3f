#pragma once

// A small HTTP server on 127.0.0.1 that answers with scripted replies and
// records what it was sent. Replies can be queued one per request, or made by
// a handler; a reply can also be streamed without a length, or held back
// until the server shuts down (for time-outs).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::testing {

struct HttpReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Sent with chunked transfer encoding (no Content-Length), in pieces of
  // at most `chunk_size` bytes.
  bool chunked = false;
  std::size_t chunk_size = 1024;
  // A pause before each chunk after the first: a reply that keeps coming on
  // a slow link.
  std::chrono::milliseconds chunk_pause{0};
  // Never answered until the server shuts down.
  bool hang = false;
  // The head (with the whole body's Content-Length) and this many bytes of
  // the body go out; the rest is held back until the server shuts down.
  std::optional<std::size_t> stall_after;
  // The head (with the whole body's Content-Length) goes out, then the
  // connection is closed without the body: a server that went away.
  bool drop = false;
  std::vector<std::pair<std::string, std::string>> headers;

  static HttpReply json(std::string body, int status = 200) {
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
  }
};

struct HttpRequest {
  std::string method;
  std::string path;
  // Header names in lower case; a repeated header keeps its last value.
  std::map<std::string, std::string> headers;
  std::string body;
  // The client's port: two requests from one port came on one connection.
  int remote_port = 0;

  // The header's value, or "" when it is absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

class ScriptedHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  enum class Transport { Plain, SelfSignedTls };

  // Binds a free port on 127.0.0.1 and returns once the server is accepting.
  // With SelfSignedTls it speaks HTTPS with a freshly made certificate for
  // 127.0.0.1 that no trust store knows.
  explicit ScriptedHttpServer(Transport transport = Transport::Plain);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/" (https for TLS)
  std::string url() const;

  // The next request without a queued reply gets this one.
  void enqueue(HttpReply reply);
  // Requests find no queued reply answer through the handler (404 without one).
  void set_handler(Handler handler);

  std::vector<HttpRequest> requests() const;

 private:
  struct Impl;
  HttpReply next_reply(const HttpRequest& request);
  void wait_until_released();

  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::deque<HttpReply> queue_;
  Handler handler_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

}  // namespace vorn::testing
