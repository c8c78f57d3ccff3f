#include "hub/http.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/profile/document.hpp"
#include "hub/budget.hpp"
#include "hub/rpc.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace vorn::hub {

using util::json::Json;

namespace {

constexpr std::string_view HTTP_LOG_TARGET = "vorn_hub";
constexpr const char* JSON_TYPE = "application/json";
constexpr const char* TEXT_TYPE = "text/plain; charset=utf-8";
constexpr std::string_view STOPPED = "this hub has stopped";

void set_cloexec(socket_t sock) {
  const int flags = ::fcntl(sock, F_GETFD);
  if (flags >= 0) ::fcntl(sock, F_SETFD, flags | FD_CLOEXEC);
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void refuse(httplib::Response& response, int status, std::string_view text) {
  response.status = status;
  response.set_content(fmt::format("{}\n", text), TEXT_TYPE);
}

// How many bytes a request's body is taken to be before it has come: its
// declared length, or the most a chunked one may bring.
std::size_t declared_body_bytes(const httplib::Request& request) {
  const std::string length = request.get_header_value("Content-Length");
  // The gate refuses a length that is no number; behind another front, such
  // a length is taken at the most a body may be.
  std::size_t declared = MAX_BODY_BYTES;
  const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), declared);
  if (error != std::errc() || end != length.data() + length.size()) return MAX_BODY_BYTES;
  return std::min<std::size_t>(declared, MAX_BODY_BYTES);
}

// Sends the reply from where it lies, piece after piece, and lets the bytes
// it held in flight go once it has been written.
void send_reply(httplib::Response& response, std::shared_ptr<Hub> hub, std::shared_ptr<RpcReply> reply,
                std::shared_ptr<ByteBudget::Hold> hold) {
  response.status = 200;
  const std::size_t size = reply->size();
  response.set_content_provider(
      size, JSON_TYPE,
      [reply](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        const std::string* pieces[] = {&reply->head, &reply->result, &reply->tail};
        const std::size_t end = offset + length;
        std::size_t at = 0;
        for (const std::string* piece : pieces) {
          const std::size_t from = std::max(offset, at);
          const std::size_t to = std::min(end, at + piece->size());
          if (from < to && !sink.write(piece->data() + (from - at), to - from)) return false;
          at += piece->size();
        }
        return true;
      },
      [hub, reply, hold](bool) {});
}

// The bytes of a body that the gate gathers, held among its source's bytes
// in flight from the first that arrives; the request then goes on with the
// same hold.
class GatheredBody final : public util::http::BodyRoom {
 public:
  GatheredBody(std::shared_ptr<Hub> hub, std::shared_ptr<ByteBudget::Hold> hold)
      : hub_(std::move(hub)), hold_(std::move(hold)) {}
  bool grow(std::size_t bytes) override { return hold_->grow(bytes, std::chrono::milliseconds(0)); }
  const std::shared_ptr<ByteBudget::Hold>& hold() const { return hold_; }

 private:
  std::shared_ptr<Hub> hub_;  // whose budget holds the bytes
  std::shared_ptr<ByteBudget::Hold> hold_;
};

// The JSON-RPC endpoint: the body taken from HTTP, then the hub's reply.
void post_rpc(std::shared_ptr<Hub> hub_ptr, const httplib::Request& request, httplib::Response& response,
              const httplib::ContentReader& content) {
  Hub& hub = *hub_ptr;
  // Before the body is taken, room is held for it, its parsed tree and what
  // is made of it (the gate already holds what it gathered of the body); a
  // body that finds none is left and the connection closes after the answer.
  const std::string source = source_key(request.remote_addr);
  std::shared_ptr<ByteBudget::Hold> hold;
  if (const auto* gathered = dynamic_cast<const GatheredBody*>(util::http::GatedServer::body_room().get())) {
    hold = gathered->hold();
  } else {
    hold = hub.bytes_in_flight().hold(source);
  }
  const std::size_t declared = declared_body_bytes(request);
  const std::size_t room = 2 * declared + std::min(declared / 2, MAX_REQUEST_VALUES) * BYTES_PER_VALUE;
  if (!hold->grow(room - std::min(room, hold->bytes()), BUDGET_WAIT)) {
    util::http::GatedServer::close_after_answer();
    return refuse(response, 503, BUSY);
  }

  // The body is counted here as it is taken: the library's own cap only
  // sees a declared length, not a chunked body. A longer one is taken to
  // its end and dropped. (The gate has gathered it within BODY_DEADLINE.)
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

  if (!is_json_media_type(request.get_header_value("Content-Type"))) {
    return refuse(response, 415, "expected a request with Content-Type: application/json");
  }
  if (too_large) return refuse(response, 413, fmt::format("the request body is longer than {} bytes", MAX_BODY_BYTES));
  if (!complete) return refuse(response, 400, "the request body could not be read");

  std::shared_ptr<RpcReply> reply;
  {
    util::json::ParseOptions options = core::profile::DOCUMENT_PARSE_OPTIONS;
    options.max_values = MAX_REQUEST_VALUES;
    auto parsed = util::json::parse_strict(body, options);
    if (!parsed && parsed.error().message.starts_with("too many values")) {
      return refuse(response, 413, fmt::format("the request body holds more than {} values", MAX_REQUEST_VALUES));
    }
    if (!parsed) {
      // A member given twice is valid JSON, only no request record.
      const bool duplicate = parsed.error().message.starts_with("duplicate field") && Json::accept(body);
      if (duplicate) {
        return refuse(response, 422,
                      fmt::format("the request body is not a JSON-RPC request: {}", parsed.error().message));
      }
      return refuse(response, 400, fmt::format("the request body is not JSON: {}", parsed.error().message));
    }
    std::string().swap(body);
    auto rpc_request = RpcRequest::from_json(std::move(*parsed));
    if (!rpc_request) {
      return refuse(response, 422,
                    "the request body is not a JSON-RPC request: expected an object or an array of at most three "
                    "values, with a method text");
    }
    // The id comes back in the answer: a long one is no request.
    if (const Json& id = rpc_request->id;
        (id.is_string() && id.get_ref<const std::string&>().size() > MAX_ID_BYTES) ||
        util::json::dump_compact(id).size() > MAX_ID_BYTES) {
      return refuse(response, 422,
                    fmt::format("the request body is not a JSON-RPC request: its id is longer than {} bytes",
                                MAX_ID_BYTES));
    }
    rpc_request->source = source;
    reply = std::make_shared<RpcReply>(json_rpc_reply(hub, *rpc_request, hold.get()));
  }
  // From here on the request holds what its answer takes.
  hold->settle(reply->size());
  send_reply(response, std::move(hub_ptr), std::move(reply), std::move(hold));
}

void get_commitment(Hub& hub, const httplib::Request& request, httplib::Response& response) {
  const std::string key = ascii_lower(request.matches[1].str());
  std::shared_lock lock(hub.store_lock());
  const StoredDocument* found = hub.store().find(key);
  if (found == nullptr && hub.store().checking(key)) return http_err(response, 503, STILL_CHECKING);
  if (found == nullptr) return http_err(response, 404, NOT_HOSTED);
  response.status = 200;
  response.set_content(found->canonical, JSON_TYPE);
}

void get_name(Hub& hub, const httplib::Request& request, httplib::Response& response) {
  auto profile = hub.resolve(request.matches[1].str(), source_key(request.remote_addr));
  if (!profile) return http_err(response, profile.error().status, profile.error().message);
  response.status = 200;
  response.set_content(profile->to_json(), JSON_TYPE);
}

void get_pay(Hub& hub, const httplib::Request& request, httplib::Response& response) {
  auto profile = hub.resolve(request.matches[1].str(), source_key(request.remote_addr));
  if (!profile) return http_err(response, profile.error().status, profile.error().message);
  const bool verified = std::holds_alternative<core::profile::ProfileStatus::Verified>(profile->status.value);
  Json pay = Json::object();
  if (verified && profile->document) {
    for (auto& payment : core::profile::payments(*profile->document)) pay[payment.type] = std::move(payment.address);
  }
  Json summary = Json::object();
  summary["encryption_key"] = profile->encryption_key ? Json(profile->encryption_key->text()) : Json(nullptr);
  summary["name"] = profile->name;
  summary["pay"] = std::move(pay);
  summary["verified"] = verified;
  response.status = 200;
  response.set_content(util::json::dump_compact(summary), JSON_TYPE);
}

// Any origin, any method, any request header.
void allow_any_origin(const httplib::Request& request, httplib::Response& response) {
  response.set_header("Access-Control-Allow-Origin", "*");
  if (request.method != "OPTIONS") return;
  const std::string method = request.get_header_value("Access-Control-Request-Method");
  response.set_header("Access-Control-Allow-Methods", method.empty() ? std::string("*") : method);
  const std::string headers = request.get_header_value("Access-Control-Request-Headers");
  response.set_header("Access-Control-Allow-Headers", headers.empty() ? std::string("*") : headers);
}

}  // namespace

void http_err(httplib::Response& response, int status, std::string_view message) {
  Json body = Json::object();
  body["error"] = std::string(message);
  response.status = status;
  response.set_content(util::json::dump_compact(body), JSON_TYPE);
}

bool is_json_media_type(std::string_view content_type) {
  const std::string type = ascii_lower(trim_blanks(content_type.substr(0, content_type.find(';'))));
  if (type == "application/json") return true;
  const auto slash = type.find('/');
  return slash != std::string::npos && slash > 0 && type.size() > slash + 1 + 5 && type.ends_with("+json") &&
         type.find('/', slash + 1) == std::string::npos;
}

void router(httplib::Server& server, std::shared_ptr<Hub> hub) {
  server.Post("/", [hub](const httplib::Request& request, httplib::Response& response,
                         const httplib::ContentReader& content) { post_rpc(hub, request, response, content); });
  server.Get("/health", [](const httplib::Request&, httplib::Response& response) {
    response.status = 200;
    response.set_content("ok", TEXT_TYPE);
  });
  server.Get(R"(/v1/commitments/([^/]+))", [hub](const httplib::Request& request, httplib::Response& response) {
    get_commitment(*hub, request, response);
  });
  server.Get(R"(/v1/names/([^/]+))", [hub](const httplib::Request& request, httplib::Response& response) {
    get_name(*hub, request, response);
  });
  server.Get(R"(/v1/names/([^/]+)/pay)", [hub](const httplib::Request& request, httplib::Response& response) {
    get_pay(*hub, request, response);
  });
  server.Options(R"(.*)", [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
  server.set_post_routing_handler(allow_any_origin);
}

// ---- Listening ------------------------------------------------------------------

namespace {

void listening_socket_options(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  set_cloexec(sock);
}

}  // namespace

util::http::GateOptions gate_options() {
  std::size_t most = MAX_CONNECTIONS;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    // Room for the data files, the node's connections and the relay.
    constexpr rlim_t KEPT = 256;
    most = std::min<std::size_t>(most, files.rlim_cur > 2 * KEPT ? files.rlim_cur - KEPT : files.rlim_cur / 2);
  }
  return util::http::GateOptions{.name = "vorn-hub",
                                 .workers = SERVER_THREADS,
                                 .head_deadline = HEAD_DEADLINE,
                                 .max_head_bytes = MAX_HEAD_BYTES,
                                 .io_timeout = IO_TIMEOUT,
                                 .body_deadline = BODY_DEADLINE,
                                 .kept_after_answer = KEPT_AFTER_ANSWER,
                                 .busy_reason = std::string(BUSY),
                                 .max_connections = most,
                                 .max_per_address = MAX_CONNECTIONS_PER_ADDRESS,
                                 .worker_share = WORKER_SHARE,
                                 .workers_kept = WORKERS_KEPT_FOR_NEWCOMERS,
                                 .next_head_wait = NEXT_HEAD_WAIT};
}

bool raise_descriptor_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  if (files.rlim_cur == files.rlim_max) return true;
  files.rlim_cur = files.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

void apply_server_settings(httplib::Server& server) {
  if (dynamic_cast<util::http::GatedServer*>(&server) == nullptr) {
    server.new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
    server.set_keep_alive_timeout(KEEP_ALIVE_TIMEOUT.count());
    server.set_keep_alive_max_count(KEEP_ALIVE_REQUESTS);
  }
  server.set_tcp_nodelay(true);
  server.set_read_timeout(IO_TIMEOUT);
  server.set_write_timeout(IO_TIMEOUT);
  server.set_payload_max_length(MAX_BODY_BYTES);
  // SO_REUSEADDR only: the library's default SO_REUSEPORT would let a second
  // server take the same port.
  server.set_socket_options(listening_socket_options);
}

namespace {

// "cannot listen on host:port" (an IPv6 host in brackets), with the
// system's reason for the failed call when it left one.
std::string cannot_listen(const std::string& host, std::optional<int> port, int error) {
  std::string where = host.find(':') == std::string::npos ? host : fmt::format("[{}]", host);
  if (port) where = fmt::format("{}:{}", where, *port);
  if (error == 0) return fmt::format("cannot listen on {}", where);
  return fmt::format("cannot listen on {}: {}", where, std::strerror(error));
}

}  // namespace

tl::expected<Listener, std::string> Listener::bind(const std::string& host, int port, util::http::GateOptions gate) {
  if (port < 0 || port > 65535) return tl::unexpected(fmt::format("{} is not a port", port));
  auto server = std::make_shared<util::http::GatedServer>(std::move(gate));
  apply_server_settings(*server);
  // The last socket the library tried is the one it bound.
  auto socket = std::make_shared<int>(-1);
  server->set_socket_options([socket](socket_t sock) {
    listening_socket_options(sock);
    *socket = sock;
  });
  int bound = port;
  errno = 0;
  if (port == 0) {
    bound = server->bind_to_any_port(host);
    if (bound < 0) return tl::unexpected(cannot_listen(host, std::nullopt, errno));
  } else if (!server->bind_to_port(host, port)) {
    return tl::unexpected(cannot_listen(host, port, errno));
  }
  util::http::widen_backlog(*server);
  return Listener(std::move(server), bound, *socket);
}

Listener::~Listener() {
  if (server_ && socket_ >= 0) ::close(socket_);
}

tl::expected<Listener, std::string> Listener::bind(const core::profile::SocketAddr& address,
                                                   util::http::GateOptions gate) {
  const std::string text = address.to_string();
  std::string host = text.substr(0, text.rfind(':'));
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  const std::uint16_t port = std::visit([](const auto& at) { return at.port; }, address.value);
  return bind(host, port, std::move(gate));
}

struct Serving::Task {
  std::shared_ptr<util::http::GatedServer> server;
  std::shared_ptr<Hub> hub;
  // The first stop() sets it and is the one that stops the server.
  std::atomic<bool> stopping = false;
  // Set with `stopping`, shared with the server's handlers.
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> done = false;
  // `done` is also set under this mutex, for wait().
  std::mutex done_mutex;
  std::condition_variable ended;
};

Serving serve(Listener listener, std::shared_ptr<Hub> hub) {
  auto task = std::make_shared<Serving::Task>();
  task->server = std::move(listener.server_);
  task->hub = std::move(hub);
  router(*task->server, task->hub);
  task->server->set_body_room([hub = std::weak_ptr<Hub>(task->hub)](const std::string& peer_ip) {
    std::shared_ptr<util::http::BodyRoom> room;
    if (auto held = hub.lock()) {
      std::shared_ptr<ByteBudget::Hold> hold = held->bytes_in_flight().hold(source_key(peer_ip));
      room = std::make_shared<GatheredBody>(std::move(held), std::move(hold));
    }
    return room;
  });
  // A connection made before a stop may still bring requests: each is told
  // that the hub has stopped, and the connection closes.
  task->server->set_pre_routing_handler(
      [stopping = std::weak_ptr<std::atomic<bool>>(task->stopped)](const httplib::Request&, httplib::Response& response) {
        const auto flag = stopping.lock();
        if (!flag || !*flag) return httplib::Server::HandlerResponse::Unhandled;
        http_err(response, 503, STOPPED);
        response.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      });
  // The thread owns what it serves; nobody joins it, so a stop never waits
  // for the requests it is finishing.
  // It always listens, also after an early stop: only listening and then
  // stopping closes the bound socket, so a stop waits for it to begin.
  std::thread([task] {
    if (!task->server->listen_after_bind() && !task->stopping) {
      const int error = errno;
      VORN_LOG_ERROR(HTTP_LOG_TARGET, "hub stopped err={}", error != 0 ? std::strerror(error) : "the listener failed");
    }
    task->server->close_gate();
    // Every request has been answered (or cut off) once listening returns.
    const std::lock_guard guard(task->done_mutex);
    task->done = true;
    task->ended.notify_all();
  }).detach();
  return Serving(std::move(task), listener.port_);
}

Serving::~Serving() { stop(); }

Serving& Serving::operator=(Serving&& other) noexcept {
  if (this != &other) {
    stop();
    task_ = std::move(other.task_);
    port_ = other.port_;
  }
  return *this;
}

void Serving::stop() {
  if (!task_ || task_->stopping.exchange(true)) return;
  *task_->stopped = true;
  // The server only takes a stop once it is listening, which its thread
  // begins at once.
  while (!task_->server->is_running() && !task_->done) std::this_thread::yield();
  task_->server->stop();
}

bool Serving::finished() const { return !task_ || task_->done; }

bool Serving::wait(std::optional<std::chrono::milliseconds> limit) const {
  if (!task_) return true;
  std::unique_lock guard(task_->done_mutex);
  const auto ended = [this] { return task_->done.load(); };
  if (!limit) {
    task_->ended.wait(guard, ended);
    return true;
  }
  return task_->ended.wait_for(guard, *limit, ended);
}

}  // namespace vorn::hub
