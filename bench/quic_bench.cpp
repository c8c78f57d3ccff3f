// Our QUIC endpoints against a plain TCP + TLS 1.3 (GnuTLS) exchange on
// loopback, side by side in one run: handshakes per second, and the round
// trip of a 256 KiB frame answered "ok". Both sides use the same Ed25519
// certificates with mutual authentication and the peer's key pinned.
//
// Targets: at least 0.5x the yardstick's handshakes per second, and a round
// trip within 4x its time.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gnutls/gnutls.h>

#include "chat/p2p/endpoint.hpp"
#include "chat/p2p/tls.hpp"

namespace p2p = vorn::chat::p2p;
using Clock = std::chrono::steady_clock;

namespace {

// Both QUIC endpoints are bound with this protocol name and the client asks for it on connect; the
// TLS exchange negotiates none.
constexpr std::string_view ALPN = "vorn/bench/1";
// Size of the frame's body; with its length prefix a frame takes FRAME + 4 bytes on the wire.
constexpr std::size_t FRAME = 256 * 1024;
constexpr int HANDSHAKES = 300;
constexpr int ROUND_TRIPS = 60;
// Caps each measuring loop. It is tested only between iterations, so one slow iteration can run
// past it.
constexpr auto TIME_BOUND = std::chrono::seconds(15);

// A fixed seed per role, 1 for the server and 2 for the client, gives both transports the same
// identities in every run.
vorn::util::ByteArray<32> seed_of(std::uint8_t n) {
  vorn::util::ByteArray<32> seed{};
  seed.fill(n);
  return seed;
}

// A four-byte big-endian length, then the body. FRAME is 262144, or 0x00040000, so the prefix is
// 00 04 00 00.
vorn::util::Bytes frame() {
  vorn::util::Bytes out(4 + FRAME, 0x5a);
  out[0] = static_cast<std::uint8_t>(FRAME >> 24);
  out[1] = static_cast<std::uint8_t>(FRAME >> 16);
  out[2] = static_cast<std::uint8_t>(FRAME >> 8);
  out[3] = static_cast<std::uint8_t>(FRAME);
  return out;
}

// Works on its own copy, so the caller's order stays. An even count yields the upper middle value:
// 60 samples give v[30], the 31st smallest. No samples give 0.
double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Result {
  double handshakes_per_s = 0;
  double round_trip_ms = 0;
};

// std::exit does not unwind the stack, so a serving thread that is still joinable is not
// destroyed, which would call std::terminate.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "quic_bench: %s\n", what.c_str());
  std::exit(1);
}

// --- QUIC --------------------------------------------------------------------

Result run_quic() {
  p2p::Options options;
  // Port 0 lets the system pick a free port for each endpoint; the client learns the server's from
  // addressing().
  options.bind = {p2p::SocketAddr::v4({127, 0, 0, 1}, 0)};
  auto server = p2p::Endpoint::bind(seed_of(1), {std::string(ALPN)}, options);
  auto client = p2p::Endpoint::bind(seed_of(2), {std::string(ALPN)}, options);
  if (!server || !client) die("cannot bind");
  std::atomic<bool> done{false};
  std::thread serving([&] {
    while (!done) {
      // The short deadline brings the loop back to test `done`, so the join at the end is not held
      // up by a wait for another client.
      auto incoming = server->accept(p2p::deadline_in(std::chrono::milliseconds(200)));
      if (!incoming) continue;
      // One thread per connection keeps accepting free for the next client. It is detached, so it
      // takes its own copy of the incoming connection and refers to no local of run_quic.
      std::thread([in = *incoming]() mutable {
        auto conn = in.handshake(p2p::deadline_in(std::chrono::seconds(10)));
        if (!conn) return;
        while (true) {
          auto stream = conn->accept_bi(p2p::deadline_in(std::chrono::seconds(10)));
          if (!stream) return;
          auto len = stream->read_exact(4);
          if (!len) return;
          // Each high byte is widened before its shift, since a byte of 0x80 or more shifted by 24
          // would not fit an int. 00 04 00 00 gives 4 << 16 = 262144.
          const std::size_t l = (std::size_t{(*len)[0]} << 24) | (std::size_t{(*len)[1]} << 16) |
                                (std::size_t{(*len)[2]} << 8) | (*len)[3];
          auto body = stream->read_to_end(l);
          if (!body) return;
          const std::string ok = "ok";
          (void)stream->write_all(vorn::util::as_bytes(ok));
          (void)stream->finish();
        }
      }).detach();
    }
  });

  const auto target = server->addressing();
  Result result;
  const auto start = Clock::now();
  int made = 0;
  while (made < HANDSHAKES && Clock::now() - start < TIME_BOUND) {
    auto conn = client->connect(target, ALPN);
    if (!conn) die("quic connect: " + conn.error().text);
    conn->close(0, "done");
    ++made;
  }
  // Divides by the handshakes really made, so a run cut short by TIME_BOUND still gives a true
  // rate: 150 in 15 s is 10 per second.
  result.handshakes_per_s = made / std::chrono::duration<double>(Clock::now() - start).count();

  // One connection, made outside the timing, carries every round trip; each sample covers opening
  // a stream, sending the frame and reading the reply.
  auto conn = client->connect(target, ALPN);
  if (!conn) die("quic connect: " + conn.error().text);
  const auto bytes = frame();
  std::vector<double> times;
  const auto rt_start = Clock::now();
  for (int i = 0; i < ROUND_TRIPS && Clock::now() - rt_start < TIME_BOUND; ++i) {
    const auto t0 = Clock::now();
    auto stream = conn->open_bi(p2p::deadline_in(std::chrono::seconds(10)));
    if (!stream) die("quic stream: " + stream.error().text);
    // Finishing the sending side marks the end of the frame, which the server's read_to_end waits
    // for before it answers.
    if (!stream->write_all(bytes) || !stream->finish()) die("quic write");
    auto reply = stream->read_to_end(64, p2p::deadline_in(std::chrono::seconds(10)));
    if (!reply || vorn::util::as_chars(*reply) != "ok") die("quic reply");
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  result.round_trip_ms = median_ms(times);
  conn->close(0, "done");
  done = true;
  serving.join();
  return result;
}

// --- TCP + TLS 1.3 -----------------------------------------------------------

int verify_pinned(gnutls_session_t session) {
  // GnuTLS calls this during the handshake and passes only the session, so the PeerCheck travels
  // as the session pointer set in tls_handshake. A nonzero result aborts the handshake.
  auto* check = static_cast<p2p::tls::PeerCheck*>(gnutls_session_get_ptr(session));
  return p2p::tls::check_peer(session, *check);
}

// Owns the socket and the session. The session is released before its descriptor is closed, and
// the defaults let a connection that never got either be destroyed.
struct TlsConn {
  int fd = -1;
  gnutls_session_t session = nullptr;
  p2p::tls::PeerCheck check;
  ~TlsConn() {
    if (session != nullptr) gnutls_deinit(session);
    if (fd >= 0) ::close(fd);
  }
};

bool tls_handshake(TlsConn& c, bool server, gnutls_certificate_credentials_t cred) {
  gnutls_init(&c.session, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS);
  gnutls_priority_set_direct(c.session, p2p::tls::PRIORITY, nullptr);
  gnutls_credentials_set(c.session, GNUTLS_CRD_CERTIFICATE, cred);
  // A TLS server does not ask for a client certificate by default; requiring one makes the
  // authentication mutual.
  if (server) gnutls_certificate_server_set_request(c.session, GNUTLS_CERT_REQUIRE);
  // Must come before the handshake, because verify_pinned reads this pointer while it runs. `c`
  // must therefore stay in place as long as the session lives.
  gnutls_session_set_ptr(c.session, &c.check);
  gnutls_transport_set_int(c.session, c.fd);
  int rv = 0;
  do {
    rv = gnutls_handshake(c.session);
  } while (rv < 0 && gnutls_error_is_fatal(rv) == 0);
  // Success also needs a peer key recorded in `seen`, not just a completed handshake.
  return rv >= 0 && c.check.seen.has_value();
}

// One receive returns at most one TLS record, 16 KiB of plaintext by default, so a 256 KiB body
// takes at least 16 turns. An orderly close (0) before `n` bytes counts as failure.
bool recv_all(gnutls_session_t s, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const auto r = gnutls_record_recv(s, out, n);
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
    if (r <= 0) return false;
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A send may take only part of the data, so the loop advances by what was accepted. After an
// interruption the same pointer and length are passed again, as GnuTLS requires.
bool send_all(gnutls_session_t s, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const auto r = gnutls_record_send(s, data, n);
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
    if (r <= 0) return false;
    data += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

Result run_tcp_tls() {
  auto server_id = p2p::tls::Identity::from_seed(seed_of(1));
  auto client_id = p2p::tls::Identity::from_seed(seed_of(2));
  if (!server_id || !client_id) die("cannot make identities");
  auto server_cred = server_id->credentials(verify_pinned, true);
  auto client_cred = client_id->credentials(verify_pinned, true);
  if (!server_cred || !client_cred) die("cannot make credentials");

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 64) != 0) {
    die("cannot listen");
  }
  // The bind asked for port 0; getsockname writes the chosen port back into `sa`, which `dial`
  // later connects to.
  socklen_t len = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);

  std::atomic<bool> done{false};
  std::thread serving([&] {
    while (!done) {
      // Blocks without a time limit, so `done` is seen only after another connection arrives.
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::thread([fd, cred = *server_cred] {
        TlsConn c;
        c.fd = fd;
        // Turns off Nagle's algorithm, so that small writes such as the two-byte reply are not
        // held back waiting for an acknowledgement; `dial` does the same.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (!tls_handshake(c, true, cred)) return;
        std::vector<std::uint8_t> body;
        while (true) {
          std::uint8_t head[4];
          if (!recv_all(c.session, head, 4)) return;
          const std::size_t l = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                                (std::size_t{head[2]} << 8) | head[3];
          // Refuses a longer length before the buffer is resized; returning closes the connection
          // through ~TlsConn.
          if (l > FRAME) return;
          body.resize(l);
          if (!recv_all(c.session, body.data(), l)) return;
          if (!send_all(c.session, reinterpret_cast<const std::uint8_t*>("ok"), 2)) return;
        }
      }).detach();
    }
  });

  const auto dial = [&](TlsConn& c) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("tcp connect");
    // The client pins the server's key, so this must be set before the handshake checks the
    // certificate.
    c.check.expected = server_id->id();
    if (!tls_handshake(c, false, *client_cred)) die("tls handshake");
  };

  Result result;
  const auto start = Clock::now();
  int made = 0;
  while (made < HANDSHAKES && Clock::now() - start < TIME_BOUND) {
    TlsConn c;
    dial(c);
    // Sends the closing alert without waiting for the peer's; `c` then closes at the end of the
    // scope, inside the timed loop, as the QUIC loop also times its close.
    gnutls_bye(c.session, GNUTLS_SHUT_WR);
    ++made;
  }
  result.handshakes_per_s = made / std::chrono::duration<double>(Clock::now() - start).count();

  TlsConn c;
  dial(c);
  const auto bytes = frame();
  std::vector<double> times;
  const auto rt_start = Clock::now();
  for (int i = 0; i < ROUND_TRIPS && Clock::now() - rt_start < TIME_BOUND; ++i) {
    const auto t0 = Clock::now();
    if (!send_all(c.session, bytes.data(), bytes.size())) die("tls send");
    std::uint8_t reply[2];
    if (!recv_all(c.session, reply, 2) || std::memcmp(reply, "ok", 2) != 0) die("tls reply");
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  result.round_trip_ms = median_ms(times);
  // Set before the last connection is made; in the other order the serving thread could take that
  // connection, find `done` still false and block in accept again.
  done = true;
  // Wake the accepting thread with one last connection.
  {
    TlsConn last;
    last.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(last.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  serving.join();
  ::close(listener);
  gnutls_certificate_free_credentials(*server_cred);
  gnutls_certificate_free_credentials(*client_cred);
  return result;
}

}  // namespace

int main() {
  // The yardstick finishes before the QUIC run starts, so the two measuring loops do not compete.
  const auto tcp = run_tcp_tls();
  const auto quic = run_quic();
  // Rates, so higher is better: 600 against 1000 gives 0.60, which meets 0.50. The next ratio
  // compares times, so lower is better: 6 ms against 2 ms gives 3.00, within 4.00.
  const double hs_ratio = quic.handshakes_per_s / tcp.handshakes_per_s;
  const double rt_ratio = quic.round_trip_ms / tcp.round_trip_ms;
  std::printf("%-34s %14s %14s %8s %10s\n", "loopback, mutual Ed25519 auth", "QUIC (ours)", "TCP+TLS 1.3", "ratio",
              "target");
  std::printf("%-34s %14.0f %14.0f %8.2f %10s %s\n", "handshakes per second", quic.handshakes_per_s,
              tcp.handshakes_per_s, hs_ratio, ">= 0.50", hs_ratio >= 0.5 ? "met" : "MISSED");
  std::printf("%-34s %14.2f %14.2f %8.2f %10s %s\n", "256 KiB frame answered \"ok\" (ms)", quic.round_trip_ms,
              tcp.round_trip_ms, rt_ratio, "<= 4.00", rt_ratio <= 4.0 ? "met" : "MISSED");
  // A missed target shows only in the printed table; the exit status stays 0.
  return 0;
}
