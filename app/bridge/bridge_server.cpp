#include "app/bridge/bridge_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "util/http/gated_server.hpp"
#include "app/dispatch/command_error.hpp"
#include "app/front_end.hpp"
#include "util/bytes.hpp"
#include "util/codecs.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vorn::app::bridge {
namespace {

constexpr std::string_view BRIDGE_SERVER_LOG_TARGET = "vorn_lib::bridge";
constexpr const char* JSON_TYPE = "application/json";
// Requests are served by this many threads once they are whole; each open
// event stream holds one.
constexpr std::size_t SERVER_THREADS = 64;
// A worker waits this long for the client to take each piece of an answer;
// the whole body must be in within BODY_DEADLINE of the head (bodies are
// small and local, so a good client needs a fraction of it), and a head
// within HEAD_DEADLINE of the connection's start or of the previous answer.
constexpr std::chrono::seconds IO_TIMEOUT{5};
constexpr std::chrono::seconds BODY_DEADLINE{10};
constexpr std::chrono::seconds HEAD_DEADLINE{5};
constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
// An idle event stream sends a comment this often, so a gone client is noticed.
constexpr std::chrono::seconds KEEP_ALIVE{15};
// Events waiting for a slow client; past this the stream is closed (the
// browser's EventSource reconnects).
constexpr std::size_t MAX_PENDING_EVENTS = 256;

bool equal_tokens(std::string_view a, std::string_view b) {
  return a.size() == b.size() && util::constant_time_equal(util::as_bytes(a), util::as_bytes(b));
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Event names and payloads on one line each, as the event-stream format needs.
std::string one_line(std::string_view text) {
  std::string out(text);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

void no_store(httplib::Response& response) {
  response.set_header("Cache-Control", "no-store");
  response.set_header("X-Content-Type-Options", "nosniff");
}

void answer_json(httplib::Response& response, int status, std::string body) {
  response.status = status;
  no_store(response);
  response.set_content(std::move(body), JSON_TYPE);
}

void answer_error(httplib::Response& response, int status, const CommandError& error) {
  answer_json(response, status, error.rejection_text());
}

// A JSON string literal of a refusal text.
std::string json_string(std::string_view text) {
  return util::json::Json(std::string(text)).dump(-1, ' ', false, util::json::Json::error_handler_t::replace);
}

}  // namespace

// The open event streams: each has its own queue, fed by its event
// subscription and drained by the server thread that holds the stream.
struct BridgeServer::Streams {
  struct Stream {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> pending;
    bool closed = false;
    EventBus::Subscription subscription;
  };

  std::mutex mutex;
  std::set<std::shared_ptr<Stream>> open;
  bool stopping = false;

  std::shared_ptr<Stream> add() {
    std::lock_guard lock(mutex);
    if (stopping || open.size() >= MAX_EVENT_STREAMS) return nullptr;
    auto stream = std::make_shared<Stream>();
    open.insert(stream);
    return stream;
  }
  void remove(const std::shared_ptr<Stream>& stream) {
    std::lock_guard lock(mutex);
    open.erase(stream);
  }
  static void close(Stream& stream) {
    {
      std::lock_guard lock(stream.mutex);
      stream.closed = true;
    }
    stream.wake.notify_all();
  }
  void close_all() {
    std::lock_guard lock(mutex);
    stopping = true;
    for (const auto& stream : open) close(*stream);
  }
};

bool is_authorized(std::string_view token, std::string_view authorization, std::string_view cookies) {
  if (token.empty()) return false;
  authorization = trim_blanks(authorization);
  if (authorization.size() > 7 && iequals(authorization.substr(0, 7), "Bearer ") &&
      equal_tokens(trim_blanks(authorization.substr(7)), token)) {
    return true;
  }
  while (!cookies.empty()) {
    const auto semicolon = cookies.find(';');
    const std::string_view pair = trim_blanks(cookies.substr(0, semicolon));
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == COOKIE_NAME &&
        equal_tokens(pair.substr(eq + 1), token)) {
      return true;
    }
    if (semicolon == std::string_view::npos) break;
    cookies.remove_prefix(semicolon + 1);
  }
  return false;
}

std::string random_token() { return util::hex_encode(util::random_bytes(32)); }

BridgeServer::BridgeServer(Application& app, std::string token)
    : app_(app), token_(std::move(token)), streams_(std::make_shared<Streams>()),
      server_(std::make_unique<GatedServer>(util::http::GateOptions{.name = "vorn-bridge",
                                                                    .workers = SERVER_THREADS,
                                                                    .head_deadline = HEAD_DEADLINE,
                                                                    .max_head_bytes = MAX_HEAD_BYTES,
                                                                    .io_timeout = IO_TIMEOUT,
                                                                    .body_deadline = BODY_DEADLINE})) {
  server_->set_read_timeout(IO_TIMEOUT);
  server_->set_write_timeout(IO_TIMEOUT);
  server_->set_tcp_nodelay(true);
  server_->set_payload_max_length(MAX_BODY_BYTES);
  // A call without the token is refused on its head: its body is never
  // awaited.
  server_->set_answered_on_head([this](const httplib::Request& request) { return !authorized(request); });
  // SO_REUSEADDR only: the library's default SO_REUSEPORT would let a second
  // server take the same port.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  routes();
}

BridgeServer::~BridgeServer() { stop(); }

tl::expected<int, std::string> BridgeServer::bind(int port) {
  if (port < 0 || port > 65535) return tl::unexpected(fmt::format("{} is not a port", port));
  if (port == 0) {
    const int bound = server_->bind_to_any_port("127.0.0.1");
    if (bound < 0) return tl::unexpected(std::string("cannot listen on 127.0.0.1"));
    port_ = bound;
    util::http::widen_backlog(*server_);
    return bound;
  }
  if (!server_->bind_to_port("127.0.0.1", port)) {
    return tl::unexpected(fmt::format("cannot listen on 127.0.0.1:{}", port));
  }
  port_ = port;
  util::http::widen_backlog(*server_);
  return port;
}

void BridgeServer::run() {
  entered_ = true;
  if (!stopping_) server_->listen_after_bind();
  done_ = true;
}

void BridgeServer::stop() {
  stopping_ = true;
  streams_->close_all();
  if (!entered_) return;  // run() sees stopping_ and does not listen
  // The server only takes a stop once it is listening.
  while (!server_->is_running() && !done_) std::this_thread::yield();
  server_->stop();
  server_->close_gate();
}

bool BridgeServer::authorized(const httplib::Request& request) const {
  return is_authorized(token_, request.get_header_value("Authorization"), request.get_header_value("Cookie"));
}

// A page elsewhere on this machine (another port of 127.0.0.1) is the same
// site to the browser, which then sends the strict cookie along: only the
// Origin it names tells it from ours. Programs send no Origin.
bool BridgeServer::from_own_page(const httplib::Request& request) const {
  if (!request.has_header("Origin")) return true;
  const std::string origin = request.get_header_value("Origin");
  return origin == fmt::format("http://127.0.0.1:{}", port_) || origin == fmt::format("http://localhost:{}", port_);
}

void BridgeServer::routes() {
  server_->Post(R"(/invoke/([^/]+))", [this](const httplib::Request& request, httplib::Response& response,
                                             const httplib::ContentReader& content) {
    invoke(request, response, content);
  });
  server_->Get("/events", [this](const httplib::Request& request, httplib::Response& response) {
    events(request, response);
  });
  server_->Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
    if (request.path == "/" && request.has_param("token")) {
      if (!equal_tokens(request.get_param_value("token"), token_)) {
        response.status = 403;
        no_store(response);
        response.set_content("wrong token\n", "text/plain; charset=utf-8");
        return;
      }
      response.set_header("Set-Cookie",
                          fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", COOKIE_NAME, token_));
      no_store(response);
      response.set_redirect("/", 303);
      return;
    }
    const auto file = front_end_file(request.path);
    if (!file) {
      response.status = 404;
      no_store(response);
      response.set_content("not found\n", "text/plain; charset=utf-8");
      return;
    }
    response.status = 200;
    no_store(response);
    response.set_header("Content-Security-Policy", std::string(CONTENT_SECURITY_POLICY));
    response.set_content(file->bytes.data(), file->bytes.size(), std::string(file->mime).c_str());
  });
}

void BridgeServer::invoke(const httplib::Request& request, httplib::Response& response,
                          const httplib::ContentReader& content) {
  // Without the token the body is never awaited nor read (the gate hands the
  // call over on its head) and the connection closes.
  if (!authorized(request)) {
    GatedServer::close_after_answer();
    response.set_header("Connection", "close");
    answer_error(response, 401,
                 CommandError(ErrorKind::unauthorized,
                              "The bridge needs its token: open the address with ?token=… once, or send it as "
                              "a bearer token."));
    return;
  }
  // The body is counted here as it arrives, after any decompression: the
  // library's own cap only sees a declared length, not a chunked or
  // compressed body. The refusal comes once the rest has been read and
  // dropped.
  std::string body;
  bool too_large = false;
  const bool complete = content([&](const char* data, std::size_t size) {
    if (!too_large && size > MAX_BODY_BYTES - body.size()) {
      too_large = true;
      std::string().swap(body);
    }
    if (!too_large) body.append(data, size);
    return true;
  });
  // A declared length above the cap is skipped by the library itself.
  too_large = too_large || response.status == 413;

  if (!from_own_page(request)) {
    answer_error(response, 403, CommandError(ErrorKind::unauthorized, "The bridge answers only its own page."));
    return;
  }
  if (too_large) {
    answer_json(response, 413, json_string(fmt::format("the request is larger than {} bytes", MAX_BODY_BYTES)));
    return;
  }
  if (!complete) {
    answer_json(response, 400, json_string("the request body could not be read"));
    return;
  }
  const std::string name = request.matches[1];
  if (name.starts_with("shell:")) {
    answer_error(response, 400,
                 CommandError(ErrorKind::unsupported, fmt::format("`{}` needs the desktop app", name)));
    return;
  }
  std::string args = util::is_blank(body) ? std::string("{}") : std::move(body);
  auto done = std::make_shared<std::promise<Reply>>();
  std::future<Reply> reply = done->get_future();
  app_.invoke(name, std::move(args), [done](Reply answer) { done->set_value(std::move(answer)); });
  Reply answer = reply.get();
  VORN_LOG_DEBUG(BRIDGE_SERVER_LOG_TARGET, "bridge command command={} outcome={}", name, static_cast<int>(answer.outcome));
  switch (answer.outcome) {
    case Reply::Outcome::resolved:
      // Moved, not copied: a long conversation's answer is megabytes.
      answer_json(response, 200, std::move(answer.body));
      break;
    case Reply::Outcome::rejected:
      answer_json(response, 400, std::move(answer.body));
      break;
    case Reply::Outcome::not_found:
      answer_json(response, 404, json_string(answer.body));
      break;
    case Reply::Outcome::invalid_args:
      answer_json(response, 400, json_string(answer.body));
      break;
  }
}

void BridgeServer::events(const httplib::Request& request, httplib::Response& response) {
  if (!authorized(request)) {
    answer_error(response, 401, CommandError(ErrorKind::unauthorized, "The bridge needs its token."));
    return;
  }
  if (!from_own_page(request)) {
    answer_error(response, 403, CommandError(ErrorKind::unauthorized, "The bridge answers only its own page."));
    return;
  }
  auto stream = streams_->add();
  if (!stream) {
    answer_error(response, 503, CommandError::internal("too many event streams are open"));
    return;
  }
  std::weak_ptr<Streams::Stream> weak = stream;
  stream->subscription = app_.events().subscribe([weak](std::string_view name, const std::string& payload) {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->mutex);
      if (s->closed) return;
      if (s->pending.size() >= MAX_PENDING_EVENTS) {
        s->closed = true;  // too slow: end the stream rather than drop events silently
      } else {
        s->pending.push_back(fmt::format("event: {}\ndata: {}\n\n", one_line(name), one_line(payload)));
      }
    }
    s->wake.notify_all();
  });

  response.status = 200;
  no_store(response);
  response.set_header("X-Accel-Buffering", "no");
  auto streams = streams_;
  response.set_chunked_content_provider(
      "text/event-stream",
      [stream, first = true](std::size_t, httplib::DataSink& sink) mutable {
        if (first) {
          // Tells the client at once that the stream is live.
          first = false;
          static constexpr std::string_view OPENED = ": open\n\n";
          return sink.write(OPENED.data(), OPENED.size());
        }
        std::deque<std::string> ready;
        {
          std::unique_lock lock(stream->mutex);
          stream->wake.wait_for(lock, KEEP_ALIVE, [&] { return stream->closed || !stream->pending.empty(); });
          ready.swap(stream->pending);
          if (stream->closed && ready.empty()) return false;
        }
        if (ready.empty()) {
          static constexpr std::string_view KEEP = ": keep-alive\n\n";
          return sink.write(KEEP.data(), KEEP.size());
        }
        for (const std::string& event : ready) {
          if (!sink.write(event.data(), event.size())) return false;
        }
        return true;
      },
      [stream, streams](bool) {
        stream->subscription.reset();
        streams->remove(stream);
      });
}

}  // namespace vorn::app::bridge
