#pragma once

// An HTTP server whose workers only ever see complete request heads. The
// library's listener accepts without limit and hands each connection to a
// gate: one thread that waits on every connection at once and gives a
// connection to a worker once its request head has arrived. A head must be
// complete within HEAD_DEADLINE of the connection's start or of the end of
// its previous answer (which also bounds idle keep-alive); past it, or past
// MAX_HEAD_BYTES, the connection is closed. Local programs that open many
// connections and send slowly, or nothing at all, so cost a file descriptor
// each and never hold a worker. A worker reads the body under
// BODY_DEADLINE.

#include <chrono>
#include <cstddef>
#include <memory>

#include <httplib.h>

namespace vorn::app::bridge {

inline constexpr std::chrono::seconds HEAD_DEADLINE{5};
inline constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
// A worker waits this long for each further piece of a body, and for the
// client to take each piece of an answer.
inline constexpr std::chrono::seconds IO_TIMEOUT{5};
// The whole body must be in within this time of the head: a body sent in
// slow pieces can hold a worker no longer. Bodies are small and local, so a
// good client needs a fraction of it.
inline constexpr std::chrono::seconds BODY_DEADLINE{10};

class GatedServer : public httplib::Server {
 public:
  explicit GatedServer(std::size_t workers);
  ~GatedServer() override;

  // Lets the system queue many new connections for the listener (the
  // library asks for a handful only). Call after binding.
  void widen_backlog();

  // Closes every waiting connection and waits for the workers to finish the
  // requests they hold. Call after stop(); any thread, more than once.
  void close_gate();

  // From a handler: the connection is closed once this answer has been
  // written, as it must be when the request's body is left unread.
  static void close_after_answer();

 private:
  class Gate;
  friend class Gate;
  bool process_and_close_socket(socket_t sock) override;
  // What becomes of a connection after an answer: it waits for its next
  // head, it closes, or it closes once the client has stopped sending.
  enum class Next { keep_open, close, drain };
  // Serves one request from `stream`.
  Next serve_one(httplib::Stream& stream, bool last);

  std::unique_ptr<Gate> gate_;
};

}  // namespace vorn::app::bridge
