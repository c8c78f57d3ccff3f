#pragma once

// An HTTP server whose workers only ever see whole requests. The library's
// listener accepts and hands each connection to a gate: one thread that
// waits on every connection at once, reads what each sends without blocking,
// and gives a connection to a worker once its request head and body have
// arrived. A head must be complete within `head_deadline` of the
// connection's start or of the end of its previous answer (which also
// bounds idle keep-alive); past it, or past `max_head_bytes`, the
// connection is closed. A body must be in within `body_deadline` of its head
// (else it is answered 408), and be no longer than the server's payload
// limit (else 413); the bytes the gate holds of it are taken, as they come,
// from the room that set_body_room gives (none left: 503). Clients that open
// many connections and send slowly, or nothing at all, so cost a file
// descriptor and their buffered bytes each and never hold a worker.
//
// A head whose framing is unsound (check_head) is refused and its connection
// closed; so is every connection after an answer that refuses its request's
// framing or body (closes_connection).
//
// A connection past `max_per_address` from one source address takes the
// place of that address's longest idle connection; one past
// `max_connections` that of the longest idle connection of the network
// (IPv4 /24, IPv6 /48) that holds the most connections. Idle means waiting
// for a head with no request under way, and not answered within
// `kept_after_answer`. A newcomer is closed only when no idle connection is
// there to make room. Workers are shared out by source address: one address
// keeps at most `worker_share` workers busy while fewer than `worker_share`
// are free, and the last `workers_kept` free workers go only to addresses
// that hold none, so that greedy clients leave room for everyone else; a
// whole request that must wait for a worker waits in the gate. A worker
// that has answered stays with its connection for the next request only
// until another request needs a worker (next_head_wait).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <httplib.h>

namespace vorn::util::http {

struct GateOptions {
  // Shown as the workers' thread names.
  std::string name = "vorn-http";
  std::size_t workers = 8;
  std::chrono::milliseconds head_deadline{5000};
  std::size_t max_head_bytes = 64 * 1024;
  // A worker waits this long for the client to take each piece of an
  // answer.
  std::chrono::milliseconds io_timeout{5000};
  // The whole body must be in within this time of the head.
  std::chrono::milliseconds body_deadline{10000};
  // A connection answered within this time is never closed to make room: its
  // client may be sending its next request.
  std::chrono::milliseconds kept_after_answer{1000};
  // The text of the 503 answer to a body that finds no room.
  std::string busy_reason = "busy; try again in a moment";
  // Open connections at most, waiting and served together.
  std::size_t max_connections = 4096;
  // Open connections from one source address at most; 0: no such cap.
  std::size_t max_per_address = 0;
  // Workers one address keeps busy while others may need them; 0: no share,
  // first come first served.
  std::size_t worker_share = 0;
  // Workers only an address that holds none may take.
  std::size_t workers_kept = 0;
  // After an answer a worker waits for the connection's next request and,
  // when it comes whole and no other request needs a worker, serves it
  // itself instead of passing the connection back through the gate: for its
  // first bytes while the connection is kept after its answer
  // (kept_after_answer, within head_deadline) and no other request waits
  // for a worker, and then this long for the rest of it. 0: the connection
  // always goes back to the gate.
  std::chrono::milliseconds next_head_wait{2};
};

// What a request head says about its framing, checked before the library
// reads it. A head is refused (status 400, or 501 for a transfer coding other
// than chunked) when a line does not end in CR LF, a header line is folded
// or has no field name, a value holds a control character, Content-Length
// is no number or is given twice with different values, Content-Length
// comes with Transfer-Encoding, the coding is not chunked, or a method whose
// body the library would not read (GET, HEAD, OPTIONS, ...) carries one. A
// head that is taken is served as `head`: without Range headers (every
// answer is whole) and, for a method with a body but no length, with
// "Content-Length: 0" (the library would read to the connection's end).
struct HeadCheck {
  int status = 0;  // 0: taken
  std::string reason;
  std::size_t length = 0;  // bytes of the head as it came, leading empty lines included
  std::string head;
  // How a taken head's body is framed: chunked, or this many bytes.
  bool chunked = false;
  std::uint64_t body_length = 0;
};
HeadCheck check_head(std::string_view bytes);

// Whether an answer with this status ends its connection: every refusal of a
// request's framing or body, after which the bytes that follow are not
// taken as a next request.
bool closes_connection(int status);

// Lets the system queue many new connections for a bound server's listener
// (the library asks for five only, and a burst of connects past them waits
// out the client's SYN retries, a second or more each). Call after binding.
void widen_backlog(httplib::Server& server);

// Room for the bytes of one request's body while the gate gathers it.
class BodyRoom {
 public:
  virtual ~BodyRoom() = default;
  // Takes room for `bytes` more without waiting: whether there was.
  virtual bool grow(std::size_t bytes) = 0;
};
// Gives the room for a body from the client at `peer_ip` (as the library
// shows it); null: no room at all.
using BodyRoomFor = std::function<std::shared_ptr<BodyRoom>(const std::string& peer_ip)>;

class GatedServer : public httplib::Server {
 public:
  explicit GatedServer(GateOptions options);
  ~GatedServer() override;

  const GateOptions& options() const { return options_; }

  // Closes every waiting connection and waits for the workers to finish the
  // requests they hold. Call after stop(); any thread, more than once.
  void close_gate();

  // Connections open now: waiting in the gate and being served.
  std::size_t open_connections() const;

  // From a handler: the connection is closed once this answer has been
  // written, as it must be when the request's body is left unread.
  static void close_after_answer();

  // Where the room for bodies comes from; without it a body is bounded by
  // the payload limit alone. Call before listening.
  void set_body_room(BodyRoomFor room_for) { body_room_for_ = std::move(room_for); }
  // From a handler: the room that holds the request's body, if any.
  static std::shared_ptr<BodyRoom> body_room();

  // Tells, from a request's head (its method, target as `path` and
  // headers), that its handler answers without reading its body: such a
  // request goes to a worker as soon as its head is in, its body never
  // awaited (the handler must close the connection after its answer).
  // Called from any thread. Call before listening.
  void set_answered_on_head(std::function<bool(const httplib::Request&)> answered) {
    answered_on_head_ = std::move(answered);
  }

 private:
  class Gate;
  friend class Gate;
  bool process_and_close_socket(socket_t sock) override;
  // What becomes of a connection after an answer: it waits for its next
  // head, it closes, or it closes once the client has stopped sending.
  enum class Next { keep_open, close, drain };
  // Serves one request from `stream`.
  Next serve_one(httplib::Stream& stream, bool last);

  const GateOptions options_;
  BodyRoomFor body_room_for_;
  std::function<bool(const httplib::Request&)> answered_on_head_;
  std::unique_ptr<Gate> gate_;
};

}  // namespace vorn::util::http
