#include "util/http/gated_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/net.hpp"

namespace vorn::util::http {
namespace {

using Clock = std::chrono::steady_clock;

// Set while this thread serves a request: whether its connection is to close
// after the answer.
thread_local bool* closing_after_answer = nullptr;

void close_socket(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Where the head ends, if it has: a blank line after the header lines.
bool head_complete(const std::string& bytes) {
  return bytes.find("\r\n\r\n") != std::string::npos || bytes.find("\n\n") != std::string::npos;
}

int wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n >= 0 || errno != EINTR) return n;
  }
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// Both ends of a connection, looked up once when it arrives: every request
// on it asks for them.
struct Ends {
  std::string peer_ip;
  int peer_port = 0;
  std::string local_ip;
  int local_port = 0;
};

Ends ends_of(int fd) {
  Ends ends;
  address_of(fd, true, ends.peer_ip, ends.peer_port);
  address_of(fd, false, ends.local_ip, ends.local_port);
  return ends;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The most bytes of an answer, head and body, that are held to leave in one
// piece.
constexpr std::size_t COALESCED_ANSWER_BYTES = 32 * 1024;

// A connection's socket for one whole request: reads come from the bytes the
// gate took (its head and body), never from the socket; writes go to it.
class GatedStream final : public httplib::Stream {
 public:
  GatedStream(int fd, const Ends& ends, std::string taken, std::chrono::milliseconds io_timeout)
      : fd_(fd), ends_(ends), buffer_(std::move(taken)), io_timeout_(io_timeout) {}

  bool is_readable() const override { return offset_ < buffer_.size(); }
  // While a short answer is held, what is written goes to memory.
  bool is_writable() const override { return !pending_.empty() || wait_for(fd_, POLLOUT, io_timeout_) > 0; }

  ssize_t read(char* into, size_t size) override {
    if (offset_ >= buffer_.size()) return -1;
    const std::size_t n = std::min(size, buffer_.size() - offset_);
    std::memcpy(into, buffer_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* from, size_t size) override {
    // The first bytes written are the answer's status line and its headers.
    if (status_ == 0 && size >= 12 && std::string_view(from, 5) == "HTTP/") {
      status_ = std::atoi(from + 9);
      std::string_view head(from, size);
      if (head.ends_with("\r\n\r\n")) {
        const std::string lowered = lower(head);
        // An answer after which the connection closes says so, or a client
        // that keeps connections would send its next request into the close.
        std::string told;
        if (closes_connection(status_) && !says_close(lowered)) {
          told.assign(head.substr(0, size - 2));
          told.append("Connection: close\r\n\r\n");
          head = told;
        }
        // A short answer of a known length leaves in one piece once its
        // body is in: one send and one segment, where the library writes the
        // head and each piece of the body apart.
        const std::optional<std::size_t> length = content_length(lowered);
        if (length && *length > 0 && head.size() < COALESCED_ANSWER_BYTES &&
            *length <= COALESCED_ANSWER_BYTES - head.size()) {
          pending_.reserve(head.size() + *length);
          pending_.assign(head);
          pending_until_ = head.size() + *length;
          return static_cast<ssize_t>(size);
        }
        if (!told.empty()) return send_all(told) ? static_cast<ssize_t>(size) : -1;
      }
    }
    if (!pending_.empty()) {
      if (size <= pending_until_ - pending_.size()) {
        pending_.append(from, size);
        if (pending_.size() == pending_until_ && !flush()) return -1;
        return static_cast<ssize_t>(size);
      }
      if (!flush()) return -1;
    }
    return send_some(from, size);
  }

  // Sends what is held of a short answer (a HEAD answer has no body to
  // complete it); whether it went.
  bool flush() {
    if (pending_.empty()) return true;
    const bool sent = send_all(pending_);
    pending_.clear();
    pending_until_ = 0;
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = ends_.peer_ip;
    port = ends_.peer_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = ends_.local_ip;
    port = ends_.local_port;
  }
  socket_t socket() const override { return fd_; }

  // The status of the answer written, 0 before one.
  int status() const { return status_; }

  // Whether a head, in lower case, holds "Connection: close".
  static bool says_close(std::string_view lowered) {
    return lowered.find("\r\nconnection: close\r\n") != std::string_view::npos;
  }

  // The Content-Length of a head in lower case, if it gives one.
  static std::optional<std::size_t> content_length(std::string_view lowered) {
    constexpr std::string_view NAME = "\r\ncontent-length:";
    const std::size_t at = lowered.find(NAME);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view value = lowered.substr(at + NAME.size());
    value = trim_ows(value.substr(0, value.find("\r\n")));
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return length;
  }

  // What was read past the request just served (a pipelined next one).
  std::string leftover() && { return buffer_.substr(std::min(offset_, buffer_.size())); }

 private:
  int fd_;
  const Ends& ends_;
  std::string buffer_;
  std::size_t offset_ = 0;
  std::chrono::milliseconds io_timeout_;
  int status_ = 0;
  // A short answer held until the last byte its head declares is written.
  std::string pending_;
  std::size_t pending_until_ = 0;

  ssize_t send_some(const char* from, size_t size) const {
    if (!is_writable()) return -1;
    for (;;) {
      const ssize_t n = ::send(fd_, from, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }
  bool send_all(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = send_some(bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

const char* reason_phrase(int status) {
  switch (status) {
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Bad Request";
  }
}

// A refusal in plain text that asks the client to close.
std::string refusal(int status, std::string_view reason) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}\n",
      status, reason_phrase(status), reason.size() + 1, reason);
}

// Writes a refusal of a head.
void write_refusal(GatedStream& stream, const HeadCheck& check) {
  const std::string text = refusal(check.status, check.reason);
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = stream.write(text.data() + sent, text.size() - sent);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// ---- The framing of a request head --------------------------------------------

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char); }


// The comma-separated elements of a header value, trimmed; empty ones kept.
std::vector<std::string_view> elements(std::string_view value) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto comma = value.find(',');
    out.push_back(trim_ows(value.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

// Methods whose body the library reads; any other method's body it leaves
// on the connection.
bool takes_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI";
}

}  // namespace

HeadCheck check_head(std::string_view bytes) {
  const auto refuse = [](int status, std::string text) { return HeadCheck{status, std::move(text), 0, {}, false, 0}; };
  // Empty lines before a request are passed over.
  std::size_t start = 0;
  while (bytes.substr(start, 2) == "\r\n") start += 2;
  const std::size_t end = bytes.find("\r\n\r\n", start);
  if (end == std::string_view::npos) return refuse(400, "every line of a request head must end in CR LF");
  const std::string_view head = bytes.substr(start, end + 2 - start);

  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < head.size();) {
    const auto eol = head.find("\r\n", at);
    lines.push_back(head.substr(at, eol - at));
    at = eol + 2;
  }
  for (const auto line : lines) {
    if (line.find('\n') != std::string_view::npos) return refuse(400, "every line of a request head must end in CR LF");
    if (line.find('\r') != std::string_view::npos) return refuse(400, "a request head holds a stray CR");
  }

  // The request line: method, target, version, one space apart.
  const std::string_view request_line = lines.front();
  const auto first = request_line.find(' ');
  const auto last = request_line.rfind(' ');
  if (first == std::string_view::npos || first == last) return refuse(400, "the request line is not one");
  const std::string_view method = request_line.substr(0, first);
  const std::string_view target = request_line.substr(first + 1, last - first - 1);
  const std::string_view version = request_line.substr(last + 1);
  const bool target_ok = !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && c != 0x7f;
  });
  if (!is_token(method) || !target_ok || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return refuse(400, "the request line is not one");
  }

  std::string kept;
  kept.reserve(head.size() + 24);
  kept.append(request_line).append("\r\n");
  std::vector<std::string_view> lengths;
  std::vector<std::string_view> codings;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.front() == ' ' || line.front() == '\t') return refuse(400, "folded header lines are not taken");
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
      return refuse(400, "a header line has no field name and colon");
    }
    const std::string_view value = trim_ows(line.substr(colon + 1));
    const bool value_ok = std::all_of(value.begin(), value.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u == '\t' || (u >= 0x20 && u != 0x7f);
    });
    if (!value_ok) return refuse(400, "a header value holds a control character");
    const std::string name = lower(line.substr(0, colon));
    // Every answer is whole: ranges are not served.
    if (name == "range") continue;
    if (name == "content-length") {
      for (const auto element : elements(value)) lengths.push_back(element);
    } else if (name == "transfer-encoding") {
      for (const auto element : elements(value)) codings.push_back(element);
    }
    kept.append(line).append("\r\n");
  }

  std::optional<std::uint64_t> length;
  for (const auto text : lengths) {
    const bool digits = !text.empty() && text.size() <= 18 &&
                        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return refuse(400, "Content-Length is not a length");
    const std::uint64_t value = std::stoull(std::string(text));
    if (length && *length != value) return refuse(400, "the request gives two different lengths");
    length = value;
  }
  if (!codings.empty()) {
    if (length) return refuse(400, "a request may not give both Content-Length and Transfer-Encoding");
    if (version == "HTTP/1.0") return refuse(400, "an HTTP/1.0 request has no transfer coding");
    if (lower(codings.back()) != "chunked") return refuse(400, "the body's length cannot be told: it is not chunked last");
    if (codings.size() != 1) return refuse(501, "only the chunked transfer coding is taken");
  }
  const bool has_body = !codings.empty() || (length && *length > 0);
  if (!takes_body(method)) {
    if (has_body) return refuse(400, fmt::format("a {} request carries no body here", method));
  } else if (codings.empty() && !length) {
    // A request without a length has none: the library would read to the
    // end of the connection.
    kept.append("Content-Length: 0\r\n");
  }
  kept.append("\r\n");
  return HeadCheck{0, {}, end + 4, std::move(kept), !codings.empty(), length.value_or(0)};
}

bool closes_connection(int status) {
  switch (status) {
    case 400: case 408: case 411: case 413: case 414: case 417: case 431: case 500: case 501: case 505:
      return true;
    default:
      return false;
  }
}

namespace {

// Runs each task at once on the listener's thread: the gate takes the
// connection without blocking.
class InlineQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> task) override { task(); }
  void shutdown() override {}
};

// How far the gate has read a chunked body: where its next size line (or,
// after the last chunk, its next trailer line) starts, and the data before.
struct ChunkScan {
  std::size_t at = 0;
  std::uint64_t data = 0;
  bool trailers = false;
};

// The longest chunk size or trailer line taken.
constexpr std::size_t MAX_CHUNK_LINE = 4096;

enum class ChunkedBody { partial, whole, unsound, too_long };

// Reads on through a chunked body (the bytes after its head) as far as it
// has come; `most` bounds its data. When whole, it ends at `scan.at`.
ChunkedBody scan_chunks(std::string_view body, ChunkScan& scan, std::uint64_t most) {
  for (;;) {
    const auto eol = body.find("\r\n", scan.at);
    if (eol == std::string_view::npos) {
      return body.size() - scan.at > MAX_CHUNK_LINE ? ChunkedBody::unsound : ChunkedBody::partial;
    }
    if (eol - scan.at > MAX_CHUNK_LINE) return ChunkedBody::unsound;
    const std::string_view line = body.substr(scan.at, eol - scan.at);
    if (scan.trailers) {
      scan.at = eol + 2;
      if (line.empty()) return ChunkedBody::whole;
      continue;
    }
    const std::string_view digits = trim_ows(line.substr(0, line.find(';')));
    const bool hex = !digits.empty() && digits.size() <= 15 && std::all_of(digits.begin(), digits.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    if (!hex) return ChunkedBody::unsound;
    const std::uint64_t size = std::stoull(std::string(digits), nullptr, 16);
    if (size == 0) {
      scan.trailers = true;
      scan.at = eol + 2;
      continue;
    }
    if (size > most - std::min(most, scan.data)) return ChunkedBody::too_long;
    const std::size_t end = eol + 2 + size;
    if (body.size() < end + 2) return ChunkedBody::partial;
    if (body.substr(end, 2) != "\r\n") return ChunkedBody::unsound;
    scan.data += size;
    scan.at = end + 2;
  }
}

// A taken head (check_head's `head`) as a request without a body: its
// method, target and headers.
httplib::Request request_of(std::string_view head) {
  httplib::Request request;
  const auto eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  request.method = std::string(line.substr(0, line.find(' ')));
  request.path = std::string(line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1));
  for (std::size_t at = eol + 2; at < head.size();) {
    const auto end = head.find("\r\n", at);
    const std::string_view field = head.substr(at, end - at);
    at = end + 2;
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace(std::string(field.substr(0, colon)), std::string(trim_ows(field.substr(colon + 1))));
  }
  return request;
}

// Set while this thread serves a request: the room its body holds.
thread_local std::shared_ptr<BodyRoom>* serving_room = nullptr;

}  // namespace

class GatedServer::Gate {
  using IdleKey = std::pair<Clock::time_point, std::uint64_t>;
  struct Connection {
    int fd = -1;
    std::uint64_t id = 0;
    // Since when it waits in the gate, this time.
    Clock::time_point since{};
    std::string source;
    std::string network;
    Ends ends;
    std::string bytes;
    Clock::time_point deadline{};
    bool draining = false;  // answered: only waiting for the client to close
    bool answered = false;  // it waits after an answer
    // Once its head is in: the head as checked, how far a chunked body has
    // come, and the room its body's bytes hold (`held` of them).
    std::optional<HeadCheck> head;
    ChunkScan chunks;
    std::shared_ptr<BodyRoom> room;
    std::size_t held = 0;
  };
  // Connections waiting for a head with no request under way, longest idle
  // first: the ones that make room when a cap is reached.
  struct Idle {
    std::map<IdleKey, int> fresh;     // not answered yet
    std::map<IdleKey, int> answered;  // back after an answer
    std::map<IdleKey, int>& of(bool after_answer) { return after_answer ? answered : fresh; }
    // The longest idle that may make room at `now`: one answered within
    // `kept` may not.
    std::optional<IdleKey> candidate(Clock::time_point now, Clock::duration kept) const {
      std::optional<IdleKey> best;
      if (!fresh.empty()) best = fresh.begin()->first;
      if (!answered.empty() && answered.begin()->first.first + kept <= now &&
          (!best || answered.begin()->first < *best)) {
        best = answered.begin()->first;
      }
      return best;
    }
  };
  struct Source {
    std::size_t open = 0;
    std::size_t busy = 0;
    Idle idle;
  };
  struct Network {
    std::size_t open = 0;
    Idle idle;
  };
  // Where an idle connection is listed.
  struct Listed {
    int fd = -1;
    std::string source;
    std::string network;
    bool answered = false;
  };
  // What a connection's bytes so far make of it.
  enum class Step { more, whole, drop, refuse };
  struct Verdict {
    Step step = Step::more;
    int status = 0;
    std::string reason;
  };

 public:
  Gate(GatedServer& server, const GateOptions& options)
      : server_(server),
        options_(options),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        wanted_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    const std::size_t workers = std::max<std::size_t>(options_.workers, 1);
    for (std::size_t i = 0; i < workers; ++i) {
      workers_.emplace_back([this, i] {
        const std::string name = fmt::format("{}-{}", options_.name.substr(0, 11), i);
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        work();
      });
    }
    thread_ = std::thread([this] { watch(); });
  }

  ~Gate() { close(); }

  // A new connection from the listener: watched until its request is in.
  // When its source, or the server, has all it may open, an idle
  // connection makes room: the source's own longest idle, or the longest
  // idle of the network that holds the most; a newcomer is closed only when
  // no idle one is there to go.
  void accept(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // A socket whose peer is gone counts against the empty source.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) peer.ss_family = AF_UNSPEC;
    std::string source = util::source_of(peer);
    std::string network = util::network_of(peer);
    Ends ends = ends_of(fd);
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      Source& from = sources_[source];
      bool room = !closing_;
      if (room && options_.max_per_address != 0 && from.open >= options_.max_per_address) {
        room = evict(from.idle.candidate(now, options_.kept_after_answer));
      }
      if (room && open_ >= options_.max_connections) room = evict(crowd_candidate(now));
      if (room) {
        ++from.open;
        ++networks_[network].open;
        ++open_;
        Connection connection;
        connection.fd = fd;
        connection.id = ++last_id_;
        connection.since = now;
        connection.source = std::move(source);
        connection.network = std::move(network);
        connection.ends = std::move(ends);
        connection.deadline = now + options_.head_deadline;
        waits(connection);
        arriving_.push_back(std::move(connection));
        fd = -1;
      } else if (from.open == 0 && from.busy == 0) {
        sources_.erase(source);
      }
    }
    if (fd >= 0) {
      close_socket(fd);
      return;
    }
    notify();
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      closing_ = true;
      want_workers();
    }
    notify();
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard lock(mutex_);
      wake_every_idle_worker();
    }
    for (auto& worker : workers_) worker.join();  // finishes the requests being served
    std::lock_guard lock(mutex_);
    for (auto& connection : ready_) forget(connection);
    ready_.clear();
    ready_count_ = 0;
    ::close(wake_);
    ::close(wanted_);
  }

  // Read without the mutex: every request asks.
  bool closing() const { return closing_; }

  std::size_t open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  // What the connection's bytes make of it now: a head still coming, a
  // whole request, a connection to close, or a body the gate refuses. As a
  // head comes in, its body's deadline starts; room is taken for the body's
  // bytes held. Asked again with no new bytes it says the same, or takes
  // room that it did not find before. Touches only the connection (and the
  // room, which any thread may grow).
  Verdict advance(Connection& connection, Clock::time_point now) const {
    const std::size_t most = server_.payload_max_length_;
    if (!connection.head) {
      if (!head_complete(connection.bytes)) {
        return {connection.bytes.size() > options_.max_head_bytes ? Step::drop : Step::more, 0, {}};
      }
      connection.head = check_head(connection.bytes);
      const HeadCheck& head = *connection.head;
      // A refused head, one without a body, and one whose declared length
      // the library refuses unread go to a worker as they are.
      if (head.status != 0 || (!head.chunked && (head.body_length == 0 || head.body_length > most))) {
        return {Step::whole, 0, {}};
      }
      if (server_.answered_on_head_ && server_.answered_on_head_(request_of(head.head))) {
        connection.head->body_length = 0;
        connection.head->chunked = false;
        return {Step::whole, 0, {}};
      }
      connection.deadline = now + options_.body_deadline;
      if (server_.body_room_for_) {
        connection.room = server_.body_room_for_(connection.ends.peer_ip);
        if (!connection.room) return {Step::refuse, 503, options_.busy_reason};
      }
    }
    const HeadCheck& head = *connection.head;
    if (head.status != 0 || (!head.chunked && (head.body_length == 0 || head.body_length > most))) {
      return {Step::whole, 0, {}};
    }
    const std::string_view body = std::string_view(connection.bytes).substr(head.length);
    if (body.size() > connection.held) {
      if (connection.room && !connection.room->grow(body.size() - connection.held)) {
        return {Step::refuse, 503, options_.busy_reason};
      }
      connection.held = body.size();
    }
    if (!head.chunked) return {body.size() >= head.body_length ? Step::whole : Step::more, 0, {}};
    const auto too_long = [most] {
      return Verdict{Step::refuse, 413, fmt::format("the request body is longer than {} bytes", most)};
    };
    switch (scan_chunks(body, connection.chunks, most)) {
      case ChunkedBody::partial:
        // Chunk framing may not take more room than the data itself.
        return body.size() > 2 * std::min<std::size_t>(most, SIZE_MAX / 4) + MAX_CHUNK_LINE ? too_long()
                                                                                             : Verdict{Step::more, 0, {}};
      case ChunkedBody::too_long:
        return too_long();
      case ChunkedBody::whole:
      case ChunkedBody::unsound:  // the library refuses it
        return {Step::whole, 0, {}};
    }
    return {Step::whole, 0, {}};
  }

  // The caller holds the mutex for each of these.
  // The connection waits in the gate with no request under way.
  void waits(const Connection& connection) {
    const IdleKey key{connection.since, connection.id};
    sources_[connection.source].idle.of(connection.answered).emplace(key, connection.fd);
    networks_[connection.network].idle.of(connection.answered).emplace(key, connection.fd);
    listed_[connection.id] = Listed{connection.fd, connection.source, connection.network, connection.answered};
  }
  // It no longer does: its request is under way, or it closes.
  void stops_waiting(const Connection& connection) {
    const auto it = listed_.find(connection.id);
    if (it == listed_.end()) return;
    unlist(IdleKey{connection.since, connection.id}, it->second);
    listed_.erase(it);
  }
  void unlist(const IdleKey& key, const Listed& listed) {
    if (const auto source = sources_.find(listed.source); source != sources_.end()) {
      source->second.idle.of(listed.answered).erase(key);
    }
    if (const auto network = networks_.find(listed.network); network != networks_.end()) {
      network->second.idle.of(listed.answered).erase(key);
    }
  }
  // Whether the connection was closed to make room: then it no longer
  // counts, and only its descriptor is left to close.
  bool evicted(const Connection& connection) { return evicted_.erase(connection.id) > 0; }

  // The connection that makes room when the server is full: the longest
  // idle one of the network that holds the most connections (of two that
  // hold as many, the one whose idle connection waited longer).
  std::optional<IdleKey> crowd_candidate(Clock::time_point now) const {
    std::optional<IdleKey> chosen;
    std::size_t most = 0;
    for (const auto& [key, network] : networks_) {
      if (network.open < most) continue;
      const auto candidate = network.idle.candidate(now, options_.kept_after_answer);
      if (candidate && (network.open > most || !chosen || *candidate < *chosen)) {
        chosen = candidate;
        most = network.open;
      }
    }
    return chosen;
  }

  // Ends an idle connection: its socket is shut at once (which the watching
  // thread sees), and it counts no more. Whether there was one.
  bool evict(const std::optional<IdleKey>& key) {
    if (!key) return false;
    const auto it = listed_.find(key->second);
    if (it == listed_.end()) return false;
    const Listed listed = it->second;
    listed_.erase(it);
    unlist(*key, listed);
    ::shutdown(listed.fd, SHUT_RDWR);
    evicted_.insert(key->second);
    if (const auto source = sources_.find(listed.source); source != sources_.end()) --source->second.open;
    if (const auto network = networks_.find(listed.network); network != networks_.end()) --network->second.open;
    --open_;
    notify();
    return true;
  }

  // A source or network that holds nothing more is forgotten.
  void prune(const std::string& source, const std::string& network) {
    if (const auto it = sources_.find(source); it != sources_.end() && it->second.open == 0 && it->second.busy == 0) {
      sources_.erase(it);
    }
    if (const auto it = networks_.find(network); it != networks_.end() && it->second.open == 0) networks_.erase(it);
  }

  // Closes a counted connection; the caller holds the mutex.
  void forget(Connection& connection) {
    close_socket(connection.fd);
    connection.fd = -1;
    connection.room.reset();
    if (!evicted(connection)) {
      stops_waiting(connection);
      --open_;
      if (const auto it = sources_.find(connection.source); it != sources_.end()) --it->second.open;
      if (const auto it = networks_.find(connection.network); it != networks_.end()) --it->second.open;
    }
    prune(connection.source, connection.network);
  }

  void forget_now(Connection connection) {
    std::lock_guard lock(mutex_);
    forget(connection);
  }

  // A counted connection to watch again: for its next request, or until
  // the client closes. It waits since `answered`, when its last answer went.
  void watch_again(Connection connection, Clock::time_point answered = Clock::now()) {
    {
      std::lock_guard lock(mutex_);
      if (closing_) {
        forget(connection);
        return;
      }
      connection.id = ++last_id_;
      connection.since = answered;
      connection.answered = true;
      if (!connection.head) waits(connection);
      arriving_.push_back(std::move(connection));
    }
    notify();
  }

  // Answers a body the gate refuses, without waiting (the answer is small),
  // and drains the connection: what the client still sends is dropped until
  // it closes or the head deadline passes. The caller holds the mutex.
  void refuse(Connection& connection, const Verdict& verdict, Clock::time_point now) {
    const std::string text = refusal(verdict.status, verdict.reason);
    (void)!::send(connection.fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(connection.fd, SHUT_WR);
    connection.bytes.clear();
    connection.head.reset();
    connection.chunks = {};
    connection.room.reset();
    connection.held = 0;
    connection.draining = true;
    connection.answered = true;
    connection.since = now;
    connection.deadline = now + options_.head_deadline;
    waits(connection);
  }

  void notify() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // Whether a request from `source` may take a worker now; the caller
  // holds the mutex.
  bool may_start(const std::string& source) const {
    const std::size_t workers = workers_.size();
    if (busy_ >= workers) return false;
    const std::size_t free = workers - busy_;
    const auto it = sources_.find(source);
    const std::size_t busy = it == sources_.end() ? 0 : it->second.busy;
    // A source that holds none may take any free worker; the last
    // `workers_kept` are for such sources alone.
    if (busy == 0) return true;
    if (free <= options_.workers_kept) return false;
    if (options_.worker_share == 0) return true;
    return busy < options_.worker_share || free > options_.worker_share;
  }

  void start(Connection connection) {
    ++busy_;
    ++sources_[connection.source].busy;
    jobs_.push_back(std::move(connection));
    wake_idle_worker();
    want_workers();
  }

  // A whole request: to a worker, or to wait for one.
  void offer(Connection connection) {
    if (may_start(connection.source)) {
      start(std::move(connection));
    } else {
      ready_.push_back(std::move(connection));
      ready_count_ = ready_.size();
      want_workers();
    }
  }

  // Starts the waiting requests that may start now, oldest first.
  void start_ready() {
    for (auto it = ready_.begin(); it != ready_.end() && busy_ < workers_.size();) {
      if (may_start(it->source)) {
        start(std::move(*it));
        it = ready_.erase(it);
        ready_count_ = ready_.size();
      } else {
        ++it;
      }
    }
  }

  // The workers waiting for a job, the one that waited least last: a job
  // goes to the worker whose stack and data are likeliest still in the
  // caches.
  struct IdleWorker {
    std::condition_variable wake;
    bool woken = false;
  };
  void wake_idle_worker() {
    if (idle_workers_.empty()) return;
    IdleWorker* worker = idle_workers_.back();
    idle_workers_.pop_back();
    worker->woken = true;
    ++woken_;
    worker->wake.notify_one();
  }
  void wake_every_idle_worker() {
    while (!idle_workers_.empty()) wake_idle_worker();
  }

  // Whether a worker that waits for its connection's next request should
  // give it back to the gate: a request waits for a worker, a job finds no
  // worker woken for it, or the gate closes. `wanted_` is readable while it is so;
  // the caller holds the mutex.
  void want_workers() {
    const bool wanted = closing_ || !ready_.empty() || jobs_.size() > woken_;
    if (wanted == wanted_now_) return;
    wanted_now_ = wanted;
    if (wanted) {
      const std::uint64_t one = 1;
      (void)!::write(wanted_, &one, sizeof one);
    } else {
      std::uint64_t count = 0;
      (void)!::read(wanted_, &count, sizeof count);
    }
  }

  void work() {
    IdleWorker self;
    for (;;) {
      Connection connection;
      {
        std::unique_lock lock(mutex_);
        while (jobs_.empty() && !(closing_ && thread_done_)) {
          idle_workers_.push_back(&self);
          self.woken = false;
          self.wake.wait(lock, [&] { return self.woken; });
          --woken_;
        }
        if (jobs_.empty()) return;
        connection = std::move(jobs_.front());
        jobs_.pop_front();
        want_workers();
      }
      serve(connection);
      {
        std::lock_guard lock(mutex_);
        --busy_;
        const auto it = sources_.find(connection.source);
        if (it != sources_.end()) --it->second.busy;
        if (connection.fd < 0 && it != sources_.end() && it->second.open == 0 && it->second.busy == 0) {
          sources_.erase(it);
        }
        if (!closing_) start_ready();
        want_workers();
      }
    }
  }

  // Whether the connection's next request is in, or comes whole, while no
  // other request needs a worker: then the worker serves it itself, sparing
  // the trip through the gate (the gate's wake-up and then a worker's before
  // the request is served, which on a loaded machine can take as long as
  // serving it). The worker waits for the first bytes while the connection
  // is kept after its answer (kept_after_answer, within the head deadline)
  // and no other request needs a worker (`wanted_`), and then
  // next_head_wait for the rest of the request: a client that sends slowly
  // is left to the gate.
  bool next_request_here(Connection& connection, Clock::time_point answered) {
    Step step = advance(connection, Clock::now()).step;
    const auto kept = std::min(answered + options_.kept_after_answer, connection.deadline);
    std::optional<Clock::time_point> until;
    if (!connection.bytes.empty()) until = Clock::now() + options_.next_head_wait;
    while (step == Step::more && options_.next_head_wait.count() > 0 && !closing_) {
      const auto now = Clock::now();
      const auto left = std::chrono::ceil<std::chrono::milliseconds>((until ? *until : kept) - now);
      if (left.count() <= 0) break;
      pollfd polled[2] = {{connection.fd, POLLIN, 0}, {wanted_, POLLIN, 0}};
      const int ready = ::poll(polled, until ? 1 : 2, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || polled[0].revents == 0) break;  // timed out, or a worker is needed
      char chunk[16 * 1024];
      const ssize_t n = ::recv(connection.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) return false;  // the gate sees the end, or the error, again
      connection.bytes.append(chunk, static_cast<std::size_t>(n));
      if (!until) until = Clock::now() + options_.next_head_wait;
      step = advance(connection, Clock::now()).step;
    }
    return step == Step::whole && !closing_ && ready_count_ == 0;
  }

  // Serves requests and passes the connection on: back to the gate, or
  // closed (then its fd is -1).
  void serve(Connection& connection) {
    const int fd = connection.fd;
    for (;;) {
      const HeadCheck& checked = *connection.head;
      std::string bytes;
      if (checked.status == 0) {
        bytes = checked.head;
        bytes.append(connection.bytes, checked.length);
      }
      GatedStream stream(fd, connection.ends, std::move(bytes), options_.io_timeout);
      Next next = Next::drain;
      if (checked.status != 0) {
        write_refusal(stream, checked);
      } else {
        serving_room = &connection.room;
        next = server_.serve_one(stream, closing());
        serving_room = nullptr;
        // After a refusal of its framing or body the client may still be
        // sending (a body longer than the limit is never gathered).
        if (closes_connection(stream.status())) next = Next::drain;
      }
      if (!stream.flush() && next == Next::keep_open) next = Next::close;
      connection.bytes.clear();
      connection.head.reset();
      connection.chunks = {};
      connection.room.reset();
      connection.held = 0;
      if (next == Next::keep_open) {
        connection.bytes = std::move(stream).leftover();
        const auto answered = Clock::now();
        connection.deadline = answered + options_.head_deadline;
        if (next_request_here(connection, answered)) continue;
        // Idle since its answer, however long the worker waited with it.
        watch_again(Connection(connection), answered);
        // The source stays counted by the copy; this one only gives back the
        // worker.
        connection.fd = -1;
        connection.room.reset();
        return;
      }
      if (next == Next::drain) {
        // The answer has gone while the client may still be sending: what it
        // sends is read and dropped until it closes its side or the head
        // deadline passes, so that closing with unread bytes does not reset
        // the connection before the client has read the answer.
        ::shutdown(fd, SHUT_WR);
        Connection draining = connection;
        draining.draining = true;
        draining.deadline = Clock::now() + options_.head_deadline;
        watch_again(std::move(draining));
        connection.fd = -1;
        return;
      }
      forget_now(Connection(connection));
      connection.fd = -1;
      return;
    }
  }

  void watch() {
    std::vector<Connection> waiting;
    std::vector<pollfd> polled;
    char chunk[16 * 1024];
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (closing_) break;
        const auto now = Clock::now();
        for (auto& connection : arriving_) {
          if (evicted(connection)) {
            close_socket(connection.fd);
            prune(connection.source, connection.network);
            continue;
          }
          if (connection.draining) {
            waiting.push_back(std::move(connection));
            continue;
          }
          // What came with a worker's last read, or after the request just
          // served, may already make a request.
          const Verdict verdict = advance(connection, now);
          if (connection.head) stops_waiting(connection);
          if (verdict.step == Step::whole) {
            offer(std::move(connection));
          } else if (verdict.step == Step::refuse) {
            refuse(connection, verdict, now);
            waiting.push_back(std::move(connection));
          } else if (verdict.step == Step::drop) {
            forget(connection);
          } else {
            waiting.push_back(std::move(connection));
          }
        }
        arriving_.clear();
      }

      polled.assign(1, pollfd{wake_, POLLIN, 0});
      auto next = Clock::now() + std::chrono::seconds(1);
      for (const auto& connection : waiting) {
        polled.push_back(pollfd{connection.fd, POLLIN, 0});
        next = std::min(next, connection.deadline);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
      const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long>(wait.count(), 0) + 1));
      if (ready < 0 && errno != EINTR) break;
      if (polled[0].revents != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
      }

      const auto now = Clock::now();
      std::vector<Connection> still;
      std::vector<Connection> whole;
      std::vector<Connection> dropped;
      // Bodies the gate refuses: too long, too slow, or with no room.
      std::vector<std::pair<Connection, Verdict>> refused;
      still.reserve(waiting.size());
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        Connection& connection = waiting[i];
        const bool had_head = connection.head.has_value();
        Verdict verdict;
        // A body that comes fast, and what a drained client still sends, is
        // read in a few pieces at a time.
        for (int piece = 0; polled[i + 1].revents != 0 && piece < 16; ++piece) {
          const ssize_t n = ::recv(connection.fd, chunk, sizeof chunk, MSG_DONTWAIT);
          if (n > 0 && connection.draining) {
            // dropped
          } else if (n > 0) {
            connection.bytes.append(chunk, static_cast<std::size_t>(n));
            verdict = advance(connection, now);
          } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            verdict.step = Step::drop;
          }
          if (n < static_cast<ssize_t>(sizeof chunk) || !(connection.head || connection.draining) ||
              verdict.step != Step::more) {
            break;
          }
        }
        if (verdict.step == Step::more && now >= connection.deadline) {
          // A head that did not come closes; a body that did not is told so.
          verdict = connection.head && !connection.draining
                        ? Verdict{Step::refuse, 408, "the request body did not arrive in time"}
                        : Verdict{Step::drop, 0, {}};
        }
        if (verdict.step == Step::whole) {
          whole.push_back(std::move(connection));
        } else if (verdict.step == Step::drop) {
          dropped.push_back(std::move(connection));
        } else if (verdict.step == Step::refuse || (!had_head && connection.head)) {
          // Refused, or its head has just come: either way it is no longer
          // idle as it was.
          refused.emplace_back(std::move(connection), std::move(verdict));
        } else {
          still.push_back(std::move(connection));
        }
      }
      if (!whole.empty() || !dropped.empty() || !refused.empty()) {
        std::lock_guard lock(mutex_);
        for (auto& connection : dropped) forget(connection);
        for (auto& [connection, verdict] : refused) {
          if (closing_ || evicted_.contains(connection.id)) {
            forget(connection);
            continue;
          }
          stops_waiting(connection);
          if (verdict.step == Step::refuse) refuse(connection, verdict, now);
          still.push_back(std::move(connection));
        }
        for (auto& connection : whole) {
          if (closing_ || evicted_.contains(connection.id)) {
            forget(connection);
          } else {
            stops_waiting(connection);
            offer(std::move(connection));
          }
        }
      }
      waiting.swap(still);
    }

    std::lock_guard lock(mutex_);
    for (auto& connection : waiting) forget(connection);
    for (auto& connection : arriving_) forget(connection);
    arriving_.clear();
    thread_done_ = true;
    wake_every_idle_worker();
  }

  GatedServer& server_;
  const GateOptions& options_;
  const int wake_;
  // Readable while a worker is wanted (want_workers).
  const int wanted_;
  bool wanted_now_ = false;
  // Workers woken for a job that have not taken one yet.
  std::size_t woken_ = 0;
  mutable std::mutex mutex_;
  std::vector<IdleWorker*> idle_workers_;
  std::vector<Connection> arriving_;
  std::deque<Connection> jobs_;   // requests given to the workers
  std::deque<Connection> ready_;  // requests waiting for a worker
  // ready_.size(), written under the mutex, read by workers without it.
  std::atomic<std::size_t> ready_count_ = 0;
  std::unordered_map<std::string, Source> sources_;
  std::unordered_map<std::string, Network> networks_;
  // Every idle connection, by id.
  std::unordered_map<std::uint64_t, Listed> listed_;
  // Connections closed to make room whose descriptors the watching thread
  // has not closed yet.
  std::unordered_set<std::uint64_t> evicted_;
  std::uint64_t last_id_ = 0;
  std::size_t open_ = 0;
  std::size_t busy_ = 0;
  // Written under the mutex; closing() reads it without.
  std::atomic<bool> closing_ = false;
  bool closed_ = false;
  bool thread_done_ = false;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

GatedServer::GatedServer(GateOptions options)
    : options_(std::move(options)), gate_(std::make_unique<Gate>(*this, options_)) {
  new_task_queue = [] { return new InlineQueue(); };
}

GatedServer::~GatedServer() { close_gate(); }

void GatedServer::close_gate() { gate_->close(); }

std::size_t GatedServer::open_connections() const { return gate_->open(); }

namespace {

// The library keeps its listening socket to itself and its subclasses.
struct ListenerOf : httplib::Server {
  static socket_t of(const httplib::Server& server) { return (server.*(&ListenerOf::svr_sock_)).load(); }
};

}  // namespace

void widen_backlog(httplib::Server& server) {
  const socket_t listening = ListenerOf::of(server);
  if (listening != INVALID_SOCKET) ::listen(listening, SOMAXCONN);
}

bool GatedServer::process_and_close_socket(socket_t sock) {
  gate_->accept(sock);
  return true;
}

void GatedServer::close_after_answer() {
  if (closing_after_answer) *closing_after_answer = true;
}

std::shared_ptr<BodyRoom> GatedServer::body_room() { return serving_room ? *serving_room : nullptr; }

GatedServer::Next GatedServer::serve_one(httplib::Stream& stream, bool last) {
  bool closed = false;
  bool close_asked = false;
  closing_after_answer = &close_asked;
  const bool served = process_request(stream, last, closed, [&](httplib::Request& request) {
    stream.get_remote_ip_and_port(request.remote_addr, request.remote_port);
  });
  closing_after_answer = nullptr;
  if (close_asked) return Next::drain;
  return served && !closed && !last ? Next::keep_open : Next::close;
}

}  // namespace vorn::util::http
