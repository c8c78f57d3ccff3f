#pragma once

// The hub over HTTP:
//
//   POST /                        JSON-RPC 2.0 (hub/rpc.hpp): status 200 with a
//                                 reply object once the body has been taken
//   GET  /health                  200, "ok"
//   GET  /v1/commitments/{hex}    the document's canonical bytes, or 404
//   GET  /v1/names/{name}         the name's profile, or 404 / 502 / 503
//   GET  /v1/names/{name}/pay     the name's payment summary, or 404 / 502 / 503
//
// Connections are taken by a gate (util/http/gated_server.hpp): a worker sees
// a connection only once its whole request is in, head and body; idle and
// slow connections are closed at HEAD_DEADLINE, a body not in by
// BODY_DEADLINE is answered 408, a head whose framing is unsound is refused
// and its connection closed, every answer is whole (no ranges), and a
// newcomer past a cap takes the place of the longest idle connection of the
// network that holds the most (never one with a request under way or one
// answered within KEPT_AFTER_ANSWER); one source keeps only its share of
// the workers busy, and the last few are kept for sources that hold none.
// The limits are in hub/limits.hpp.
//
// The bytes of a body the gate gathers are held among its source's bytes in
// flight as they arrive (503 at once when there is no room); before the hub
// takes the body, room for the rest of what it may become is held as well
// (503 when none comes within BUDGET_WAIT). It is refused before the hub
// sees it, in plain text: 415
// when it is not declared JSON, 413 past MAX_BODY_BYTES (counted as it
// arrives, chunked bodies included), 400 when it is not JSON or nests
// deeper than 64, 422 when it is no request record or its id is longer than
// MAX_ID_BYTES. A reply is sent from where it was written, and the bytes it
// holds in flight go once it has been written. The GET routes answer
// errors as {"error": message}. Every answer allows any origin.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>
#include <tl/expected.hpp>

#include "core/profile/resolve.hpp"
#include "hub/hub.hpp"
#include "hub/limits.hpp"
#include "util/http/gated_server.hpp"

namespace vorn::hub {

// Keep-alive of a plain library server with the hub's settings (the gate's
// head deadline is the hub's own).
inline constexpr std::chrono::seconds KEEP_ALIVE_TIMEOUT{5};
inline constexpr std::size_t KEEP_ALIVE_REQUESTS = 1000;
// Once the first bytes of a kept connection's next request have come to the
// worker that answered the last one (it waits for them while no other
// request needs a worker, within KEPT_AFTER_ANSWER), the rest must come
// within this time for it to serve the request itself (a client on a busy
// machine may be held up between the head and the body it sends, and each
// trip back through the gate costs a wake-up on both sides).
inline constexpr std::chrono::milliseconds NEXT_HEAD_WAIT{10};

// The connection handling of every hub server: the limits of
// hub/limits.hpp, with as many connections as the descriptors the process
// may open now leave room for.
util::http::GateOptions gate_options();

// Raises the soft limit on open descriptors to the hard one, so that the
// connection caps, not a service manager's default, bound the connections.
// Whether the soft limit is the hard one now.
bool raise_descriptor_limit();

// {"error": message} with the status, as application/json.
void http_err(httplib::Response& response, int status, std::string_view message);

// Whether a Content-Type header names JSON: application/json, with or
// without parameters, or a "+json" subtype.
bool is_json_media_type(std::string_view content_type);

// The settings of every hub server: TCP_NODELAY, SO_REUSEADDR only (so that
// a second server cannot take a bound port), the listener close-on-exec,
// the time-outs above and the library's cap on a declared body length. A
// plain library server also gets SERVER_THREADS workers and keep-alive.
void apply_server_settings(httplib::Server& server);

// Installs the routes above for the hub on the server.
void router(httplib::Server& server, std::shared_ptr<Hub> hub);

class Listener;
class Serving;
// Serves the hub on the listener until stopped or until serving fails,
// which logs "hub stopped" at error level.
Serving serve(Listener listener, std::shared_ptr<Hub> hub);

// A TCP listener with the settings of every hub server, bound and not yet
// serving. One that is dropped without being served closes its socket.
class Listener {
 public:
  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) = delete;
  ~Listener();

  // Binds host:port (an IPv6 host without brackets); port 0 takes a free
  // one, which port() then gives. A failure says where, with the system's
  // reason when there is one.
  // `gate` sets how connections are taken (tests shorten its deadlines).
  static tl::expected<Listener, std::string> bind(const std::string& host, int port,
                                                  util::http::GateOptions gate = gate_options());
  // The same for a socket address.
  static tl::expected<Listener, std::string> bind(const core::profile::SocketAddr& address,
                                                  util::http::GateOptions gate = gate_options());

  int port() const { return port_; }

 private:
  friend Serving serve(Listener listener, std::shared_ptr<Hub> hub);
  Listener(std::shared_ptr<util::http::GatedServer> server, int port, int socket)
      : server_(std::move(server)), port_(port), socket_(socket) {}
  std::shared_ptr<util::http::GatedServer> server_;  // none once served
  int port_;
  // The bound socket, which the server closes only once it has listened.
  int socket_;
};

// The serving task of one hub. stop() (or the destructor) closes the
// listener at once; requests in flight finish on the task's own thread,
// which a stop does not wait for, and their answers may be cut off. Whoever
// must know that the last request is done (before opening the same data
// folder again, at exit) waits for it with wait().
class Serving {
 public:
  Serving(Serving&&) noexcept = default;
  // Stops the task this one served before.
  Serving& operator=(Serving&& other) noexcept;
  ~Serving();

  int port() const { return port_; }
  // Any thread, more than once.
  void stop();
  // Whether the task has ended: stopped, or serving failed ("hub stopped").
  bool finished() const;
  // Waits until the task has ended, its requests in flight included: at most
  // `limit` when one is given. Whether it has ended. Any thread.
  bool wait(std::optional<std::chrono::milliseconds> limit = std::nullopt) const;

 private:
  friend Serving serve(Listener listener, std::shared_ptr<Hub> hub);
  struct Task;
  explicit Serving(std::shared_ptr<Task> task, int port) : task_(std::move(task)), port_(port) {}
  std::shared_ptr<Task> task_;
  int port_ = 0;
};

}  // namespace vorn::hub
