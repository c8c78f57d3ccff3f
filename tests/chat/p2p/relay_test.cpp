// Relays: the relay protocol against a real vorn-relay process (and the
// relay library where a test must look inside), and endpoints that reach
// each other through relay paths.

#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>
#include <random>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "chat/p2p/relay.hpp"
#include "tests/chat/p2p/support.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/raw_connection.hpp"
#include "tests/support/relay_churn.hpp"
#include "tests/support/sanitizers.hpp"

namespace vorn::chat::p2p {
namespace {

using namespace testing;
using std::chrono::milliseconds;

const std::string PROGRAM = VORN_BINARY_DIR "/chat/p2p/vorn-relay";

// A vorn-relay child process on loopback.
struct RelayProcess {
  // `limits`: NAME=VALUE settings of its bounds.
  explicit RelayProcess(std::string listen = "127.0.0.1:0", const std::vector<std::string>& limits = {}) {
    std::vector<std::string> argv = {PROGRAM, "--listen", listen};
    for (const auto& limit : limits) {
      argv.push_back("--limit");
      argv.push_back(limit);
    }
    process = std::make_unique<vorn::testing::ChildProcess>(vorn::testing::ChildProcess::Options{
        .argv = argv, .env = {}, .cwd = {}, .stderr_file = {}, .pass_fds = {}});
    const auto line = process->read_line(std::chrono::seconds(10));
    EXPECT_TRUE(line);
    url = RelayUrl::parse(line.value_or("")).value_or(RelayUrl());
  }
  SocketAddr address() const { return *SocketAddr::parse(url.host() + ":" + std::to_string(url.port())); }
  std::unique_ptr<vorn::testing::ChildProcess> process;
  RelayUrl url;
};

Limits relay_limits() {
  Limits limits = short_limits();
  limits.per_relay = milliseconds(4000);
  limits.relay_backoff_first = milliseconds(100);
  limits.relay_backoff_longest = milliseconds(400);
  return limits;
}

// Blocks every direct path: only relay paths carry datagrams.
PacketHook relay_only(int loss_percent = 0, unsigned seed = 1) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng, loss_percent](Direction, const SocketAddr& peer, util::ByteView) -> std::vector<milliseconds> {
    if (!is_relay_path(peer)) return {};
    if (loss_percent > 0 && std::uniform_int_distribution<int>(0, 99)(*rng) < loss_percent) return {};
    return {milliseconds(0)};
  };
}

Endpoint relayed(std::uint8_t n, const RelayUrl& url, int loss = 0) {
  Limits limits = relay_limits();
  if (loss > 0) {
    // Lost handshake packets are sent again only after a probe time-out:
    // with loss, on a loaded machine, the handshake and the transfer need
    // the ordinary limits, not the short ones.
    limits.handshake = std::chrono::seconds(10);
    limits.per_relay = std::chrono::seconds(12);
    limits.idle = std::chrono::seconds(30);
  }
  auto options = loopback(limits);
  options.relays = {url};
  options.packet_hook = relay_only(loss, n);
  auto ep = bind_endpoint(n, std::move(options));
  EXPECT_TRUE(ep.wait_home_relay(soon()));
  return ep;
}

// Serves one connection: its one stream echoed back.
std::future<tl::expected<std::size_t, Error>> echo_once(Endpoint& server, std::size_t limit) {
  return std::async(std::launch::async, [&server, limit]() -> tl::expected<std::size_t, Error> {
    auto attempt = server.accept(soon());
    if (!attempt) return tl::unexpected(attempt.error());
    auto conn = attempt->handshake(soon());
    if (!conn) return tl::unexpected(conn.error());
    auto stream = conn->accept_bi(soon());
    if (!stream) return tl::unexpected(stream.error());
    auto body = stream->read_to_end(limit, soon());
    if (!body) return tl::unexpected(body.error());
    if (auto w = stream->write_all(*body, soon()); !w) return tl::unexpected(w.error());
    if (auto f = stream->finish(); !f) return tl::unexpected(f.error());
    conn->wait_closed(soon());
    return body->size();
  });
}

void round_trip(Endpoint& client, const EndpointAddr& to, std::size_t size) {
  auto conn = client.connect(to, ALPN);
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_TRUE(is_relay_path(conn->remote_address())) << conn->remote_address().to_string();
  auto stream = conn->open_bi(soon());
  ASSERT_TRUE(stream) << stream.error().text;
  ASSERT_TRUE(stream->write_all(pattern(size, 7), soon()));
  ASSERT_TRUE(stream->finish());
  const auto back = stream->read_to_end(size, soon());
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, pattern(size, 7));
  conn->close(0, "done");
}

TEST(RelayPaths, BlockedDirectPathsDeliverThroughTheRelayAfterTryingDirect) {
  RelayProcess relay;
  auto a = relayed(1, relay.url);
  auto b = relayed(2, relay.url);
  const auto addressing = a.addressing();
  ASSERT_FALSE(addressing.direct_addrs().empty());
  ASSERT_EQ(addressing.relay_urls(), std::vector<RelayUrl>{relay.url});
  EXPECT_EQ(a.home_relay(), relay.url);
  auto served = echo_once(a, 64 * 1024);
  round_trip(b, addressing, 64 * 1024);
  const auto got = served.get();
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, 64U * 1024);
}

TEST(RelayPaths, ABareIdIsFoundThroughTheOwnRelay) {
  RelayProcess relay;
  auto a = relayed(1, relay.url);
  auto b = relayed(2, relay.url);
  auto served = echo_once(a, 1024);
  round_trip(b, EndpointAddr(a.id()), 1000);
  EXPECT_TRUE(served.get());
}

TEST(RelayPaths, APeerThatIsNotThereIsUnreachable) {
  RelayProcess relay;
  auto b = relayed(2, relay.url);
  const auto absent = Endpoint::bind(seed_of(9), {std::string(ALPN)}, loopback())->id();
  const auto bare = b.connect(EndpointAddr(absent), ALPN);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text, "no known address for endpoint " + absent.to_string());
  EndpointAddr with_relay(absent);
  with_relay.add(relay.url);
  const auto named = b.connect(with_relay, ALPN);
  ASSERT_FALSE(named);
  EXPECT_NE(named.error().text.find("peer not here"), std::string::npos) << named.error().text;
  // Without any relay a bare id has nowhere to go.
  auto alone = bind_endpoint(3, loopback(relay_limits()));
  EXPECT_EQ(alone.connect(EndpointAddr(absent), ALPN).error().text,
            "no known address for endpoint " + absent.to_string());
}

TEST(RelayPaths, TenPercentLossOnTheRelayPathStillDelivers256KiB) {
  RelayProcess relay;
  auto a = relayed(1, relay.url, 10);
  auto b = relayed(2, relay.url, 10);
  auto served = echo_once(a, 256 * 1024);
  round_trip(b, a.addressing(), 256 * 1024);
  const auto got = served.get();
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, 256U * 1024);
}

TEST(RelayPaths, AfterARelayRestartTheEndpointsRegisterAgain) {
  auto relay = std::make_unique<RelayProcess>();
  const auto url = relay->url;
  const auto listen = relay->address().to_string();
  auto a = relayed(1, url);
  auto b = relayed(2, url);
  relay.reset();  // killed
  for (int i = 0; i < 200 && (a.home_relay() || b.home_relay()); ++i) std::this_thread::sleep_for(milliseconds(25));
  EXPECT_FALSE(a.home_relay());
  relay = std::make_unique<RelayProcess>(listen);
  ASSERT_EQ(relay->url, url);
  ASSERT_TRUE(a.wait_home_relay(soon()));
  ASSERT_TRUE(b.wait_home_relay(soon()));
  auto served = echo_once(a, 1024);
  round_trip(b, EndpointAddr(a.id()), 1024);
  EXPECT_TRUE(served.get());
}

TEST(RelayPaths, AnotherRecordsRelayIsReachedOnlyAtAnAllowedAddress) {
  RelayProcess relay;
  auto a = relayed(1, relay.url);
  auto options = loopback(relay_limits());
  options.packet_hook = relay_only();
  options.foreign_relay_allowed = [](const SocketAddr& addr) { return !addr.is_loopback(); };
  auto strict = bind_endpoint(2, options);
  EndpointAddr to(a.id());
  to.add(relay.url);
  const auto refused = strict.connect(to, ALPN);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("127.0.0.1:" + std::to_string(relay.url.port()) + " is a private address"),
            std::string::npos)
      << refused.error().text;

  // Allowed, the record's relay is reached on demand and registers us.
  options.foreign_relay_allowed = {};
  auto lenient = bind_endpoint(3, options);
  auto served = echo_once(a, 1024);
  round_trip(lenient, to, 1024);
  EXPECT_TRUE(served.get());
}

// --- The protocol, spoken by hand ---------------------------------------------

struct RawLink {
  // From `source`, a 127.0.0.0/8 address; with a receive buffer of that
  // many bytes when one is given (set before connecting, so that the
  // window it offers stays that small).
  explicit RawLink(const SocketAddr& at, const char* source = "127.0.0.1", int receive_buffer = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, source, &from.sin_addr), 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
    sockaddr_storage sa{};
    const auto len = at.to_sockaddr(sa);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
    const auto greeting = read(relay::GREETING_SIZE);
    EXPECT_EQ(greeting.size(), relay::GREETING_SIZE);
    if (greeting.size() == relay::GREETING_SIZE) {
      EXPECT_TRUE(std::equal(relay::MAGIC.begin(), relay::MAGIC.end(), greeting.begin()));
      std::copy_n(greeting.begin() + relay::MAGIC.size(), 32, challenge.begin());
    }
  }
  ~RawLink() { ::close(fd); }
  void write(util::ByteView bytes) const {
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Up to n bytes, fewer when the relay closes the link or 5 s pass.
  util::Bytes read(std::size_t n) const {
    util::Bytes out;
    while (out.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      std::uint8_t buf[4096];
      const auto got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  // Whether the relay closed the link (within 5 s).
  bool closed() const {
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      std::uint8_t buf[4096];
      const auto got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) return true;
    }
  }
  // Registered links answer a ping.
  bool answers_ping() const {
    write(relay::encode(relay::FrameType::ping, {}));
    return read(relay::FRAME_HEAD) == relay::encode(relay::FrameType::pong, {});
  }
  int fd = -1;
  util::ByteArray<32> challenge{};
};

util::Bytes answer_with(std::uint8_t key, std::string_view url, util::ByteView challenge) {
  return relay::answer(seed_of(key), url, challenge);
}

TEST(RelayProtocol, RegistrationIsCheckedStrictly) {
  RelayProcess relay;
  const auto url = relay.url.to_string();
  struct Case {
    std::string what;
    std::function<util::Bytes(const RawLink&)> answer;
    bool registers;
  };
  const std::vector<Case> cases = {
      {"a good answer", [&](const RawLink& l) { return answer_with(1, url, l.challenge); }, true},
      {"a bad signature",
       [&](const RawLink& l) {
         auto a = answer_with(1, url, l.challenge);
         a.back() ^= 1;
         return a;
       },
       false},
      {"another challenge",
       [&](const RawLink& l) {
         auto other = l.challenge;
         other[0] ^= 1;
         return answer_with(1, url, other);
       },
       false},
      {"another relay's URL",
       [&](const RawLink& l) { return answer_with(1, "vorn-relay://127.0.0.1:1", l.challenge); }, false},
      {"another key's signature",
       [&](const RawLink& l) {
         auto a = answer_with(1, url, l.challenge);
         const auto b = answer_with(2, url, l.challenge);
         std::copy(b.begin() + 32, b.end(), a.begin() + 32);
         return a;
       },
       false},
  };
  for (const auto& c : cases) {
    RawLink link(relay.address());
    link.write(c.answer(link));
    if (c.registers) {
      EXPECT_TRUE(link.answers_ping()) << c.what;
    } else {
      EXPECT_TRUE(link.closed()) << c.what;
    }
  }

  // A second link of one id wins; the older is closed.
  RawLink first(relay.address());
  first.write(answer_with(3, url, first.challenge));
  ASSERT_TRUE(first.answers_ping());
  RawLink second(relay.address());
  second.write(answer_with(3, url, second.challenge));
  EXPECT_TRUE(second.answers_ping());
  EXPECT_TRUE(first.closed());
}

TEST(RelayProtocol, FramesOutOfBoundsCloseTheLink) {
  RelayProcess relay;
  const auto url = relay.url.to_string();
  const auto frame = [](std::size_t length, std::uint8_t type, std::size_t payload) {
    util::Bytes out{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), type};
    out.resize(out.size() + 32 + payload, 0);
    return out;
  };
  struct Case {
    std::string what;
    util::Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"a length below a frame's head", frame(32, 1, 0)},
      {"a length of zero", frame(0, 1, 0)},
      {"a payload over 1452 bytes", frame(33 + 1453, 1, 1453)},
      {"the largest length field", frame(0xffff, 1, 0)},
      {"an unknown type", frame(33 + 4, 5, 4)},
      {"type zero", frame(33, 0, 0)},
      {"a ping with a payload", frame(33 + 1, 3, 1)},
      {"an empty datagram", frame(33, 1, 0)},
      {"a peer-not-here from a client", frame(33, 2, 0)},
  };
  for (const auto& c : cases) {
    RawLink link(relay.address());
    link.write(answer_with(1, url, link.challenge));
    ASSERT_TRUE(link.answers_ping()) << c.what;
    link.write(c.bytes);
    EXPECT_TRUE(link.closed()) << c.what;
  }
  // The largest datagram passes (to nobody here: "peer not here" comes back).
  RawLink link(relay.address());
  link.write(answer_with(1, url, link.challenge));
  util::ByteArray<32> nobody{};
  nobody.fill(0x42);
  link.write(relay::encode(relay::FrameType::datagram, nobody, pattern(1452, 1)));
  EXPECT_EQ(link.read(relay::FRAME_HEAD), relay::encode(relay::FrameType::not_here, nobody));
}

TEST(RelayProtocol, ALinkThatStopsReadingLosesPacketsPastItsQueueAndOthersGoOn) {
  relay::ServerLimits limits;
  limits.rate = 64 * 1024 * 1024;  // the queue, not the rate, is under test here
  auto server = relay::Server::start(SocketAddr::v4({127, 0, 0, 1}, 0), RelayUrl(), limits);
  ASSERT_TRUE(server) << server.error();
  const auto url_text = "vorn-relay://" + server->address().to_string();
  auto url = *RelayUrl::parse(url_text);
  server = tl::unexpected(std::string("restarted under its URL"));
  const auto at = *SocketAddr::parse(url_text.substr(std::string("vorn-relay://").size()));
  server = relay::Server::start(at, url, limits);
  ASSERT_TRUE(server) << server.error();

  RawLink stalled(at);
  stalled.write(answer_with(5, url_text, stalled.challenge));
  ASSERT_TRUE(stalled.answers_ping());
  const int small = 4096;
  ::setsockopt(stalled.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  RawLink sender(at);
  sender.write(answer_with(6, url_text, sender.challenge));
  ASSERT_TRUE(sender.answers_ping());
  util::ByteArray<32> to{};
  const auto key = util::ed25519_from_seed(seed_of(5));
  std::copy(key.public_key.begin(), key.public_key.end(), to.begin());
  const auto datagram = relay::encode(relay::FrameType::datagram, to, pattern(1400, 3));
  // 11 MB: past what the kernel buffers hold and far past 512 KiB.
  for (int i = 0; i < 8000; ++i) sender.write(datagram);
  for (int i = 0; i < 200 && server->counts().dropped == 0; ++i) std::this_thread::sleep_for(milliseconds(25));
  EXPECT_GT(server->counts().dropped, 0U);

  auto a = relayed(1, url);
  auto b = relayed(2, url);
  auto served = echo_once(a, 256 * 1024);
  round_trip(b, EndpointAddr(a.id()), 256 * 1024);
  EXPECT_TRUE(served.get());
}

// A client that opens links and never answers the greeting holds only its
// few places: its further links are closed at once, other addresses still
// register and are served, and once one of its links registers it may open
// another.
TEST(RelayProtocol, LinksThatNeverAnswerFromOneAddressLeaveRoomForOthers) {
  relay::ServerLimits limits;
  limits.max_unregistered = 16;
  limits.max_unregistered_per_address = 4;
  auto server = relay::Server::start(SocketAddr::v4({127, 0, 0, 1}, 0), RelayUrl(), limits);
  ASSERT_TRUE(server) << server.error();
  const auto url_text = "vorn-relay://" + server->address().to_string();
  auto url = *RelayUrl::parse(url_text);
  server = tl::unexpected(std::string("restarted under its URL"));
  const auto at = *SocketAddr::parse(url_text.substr(std::string("vorn-relay://").size()));
  server = relay::Server::start(at, url, limits);
  ASSERT_TRUE(server) << server.error();

  std::vector<std::unique_ptr<RawLink>> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<RawLink>(at));
  for (int i = 0; i < 8; ++i) {
    const vorn::testing::RawConnection refused(url.port(), "127.0.0.1");
    ASSERT_TRUE(refused.connected());
    EXPECT_EQ(refused.receive(relay::GREETING_SIZE, std::chrono::seconds(5)), "") << i;
    EXPECT_TRUE(refused.closed_by_peer(std::chrono::seconds(5))) << i;
  }

  RawLink other(at, "127.0.0.2");
  other.write(answer_with(7, url_text, other.challenge));
  EXPECT_TRUE(other.answers_ping());

  silent[0]->write(answer_with(8, url_text, silent[0]->challenge));
  ASSERT_TRUE(silent[0]->answers_ping());
  RawLink again(at);
  again.write(answer_with(9, url_text, again.challenge));
  EXPECT_TRUE(again.answers_ping());
}


TEST(RelayProgram, ALimitMustBeKnownAndItsValueANumberInRange) {
  for (const std::string bad : {"max_links", "max_links=", "max_links=0", "max_links=x", "max_links=1x", "no_such=1",
                                "idle=0", "=5"}) {
    vorn::testing::ChildProcess program(vorn::testing::ChildProcess::Options{
        .argv = {PROGRAM, "--listen", "127.0.0.1:0", "--limit", bad}, .env = {}, .cwd = {}, .stderr_file = {},
        .pass_fds = {}});
    EXPECT_EQ(program.wait(std::chrono::seconds(10)), 2) << bad;
  }
  // A good one is taken, and the relay serves.
  RelayProcess relay("127.0.0.1:0", {"links_kept_for_newcomers=0", "idle=60000"});
  RawLink link(relay.address());
  link.write(answer_with(1, relay.url.to_string(), link.challenge));
  EXPECT_TRUE(link.answers_ping());
}

// --- Many addresses against one relay -------------------------------------------

// A registered raw link from `source` with a key of its own.
std::unique_ptr<RawLink> registered_from(const RelayProcess& relay, const char* source, std::uint8_t key) {
  auto link = std::make_unique<RawLink>(relay.address(), source);
  link->write(answer_with(key, relay.url.to_string(), link->challenge));
  return link;
}

util::ByteArray<32> id_of(std::uint8_t key) {
  util::ByteArray<32> id{};
  const auto pair = util::ed25519_from_seed(seed_of(key));
  std::copy(pair.public_key.begin(), pair.public_key.end(), id.begin());
  return id;
}

// Whether the relay closed the link within `guard` (what it still sends is
// read and dropped).
bool closed_within(int fd, milliseconds guard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    std::uint8_t buf[65536];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

// The resident memory of a process, in bytes (0 when unknown).
std::size_t resident_bytes(pid_t pid) {
  std::FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  std::size_t kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %zu kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib * 1024;
}

// Whether the process is stopped (by SIGSTOP) within `guard`.
bool stopped_within(pid_t pid, milliseconds guard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < until) {
    std::FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
    if (f == nullptr) return false;
    char state = 0;
    // "pid (name) state ...": the name holds no ')' here.
    const int read = std::fscanf(f, "%*d (%*[^)]) %c", &state);
    std::fclose(f);
    if (read == 1 && state == 'T') return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}

// Two clients answer while the relay is held still, the first also sending
// a datagram to the second right after its answer: the relay, reading the
// first link first, takes the second's waiting answer in before it routes.
TEST(RelayProtocol, AnAnswerWaitingBesideADatagramToItIsTakenInFirst) {
  RelayProcess relay;
  const auto url = relay.url.to_string();
  RawLink sender(relay.address());
  RawLink receiver(relay.address());
  const auto datagram = relay::encode(relay::FrameType::datagram, id_of(2), pattern(200, 4));
  relay.process->signal(SIGSTOP);
  ASSERT_TRUE(stopped_within(relay.process->pid(), milliseconds(5000)));
  sender.write(answer_with(1, url, sender.challenge));
  receiver.write(answer_with(2, url, receiver.challenge));
  sender.write(datagram);
  relay.process->signal(SIGCONT);
  EXPECT_EQ(receiver.read(datagram.size()), relay::encode(relay::FrameType::datagram, id_of(1), pattern(200, 4)));
  EXPECT_TRUE(sender.answers_ping());
}

// One address that mints a key per link takes only its own few places;
// sources that hold none find the places kept for them, and once every
// place is taken a newcomer takes one from the network that holds the most
// (each address below is in a network of its own).
TEST(RelayUnderAttack, KeysMintedFromOneAddressTakeOnlyThatAddresssPlaces) {
  RelayProcess relay("127.0.0.1:0",
                     {"max_links=8", "max_links_per_source=3", "links_kept_for_newcomers=2", "greeting_grace=100"});
  std::vector<std::unique_ptr<RawLink>> attack;
  std::uint8_t key = 100;
  // 127.0.2.2 tries twelve keys: three register, the others are closed.
  for (int i = 0; i < 12; ++i) {
    attack.push_back(registered_from(relay, "127.0.2.2", key++));
    if (i < 3) {
      EXPECT_TRUE(attack.back()->answers_ping()) << i;
    } else {
      EXPECT_TRUE(attack.back()->closed()) << i;
    }
  }
  // 127.0.3.3 takes its three: six of eight, the last two kept for
  // sources that hold none.
  for (int i = 0; i < 3; ++i) {
    attack.push_back(registered_from(relay, "127.0.3.3", key++));
    EXPECT_TRUE(attack.back()->answers_ping()) << i;
  }

  // Two honest devices on 127.0.0.1, once the attackers' links are past
  // their grace: the first takes a kept place, the second one of the
  // greediest's, and they reach each other.
  std::this_thread::sleep_for(milliseconds(200));
  auto a = relayed(1, relay.url);
  auto b = relayed(2, relay.url);
  auto served = echo_once(a, 64 * 1024);
  round_trip(b, EndpointAddr(a.id()), 64 * 1024);
  EXPECT_TRUE(served.get());

  // Addresses that hold nothing still get in, the last once every place
  // is taken, and the attackers keep fewer than they had.
  for (const char* newcomer : {"127.0.4.4", "127.0.5.5"}) {
    auto link = registered_from(relay, newcomer, key++);
    EXPECT_TRUE(link->answers_ping()) << newcomer;
    attack.push_back(std::move(link));
  }
  int live = 0;
  for (std::size_t i = 0; i + 2 < attack.size(); ++i) {
    if (!closed_within(attack[i]->fd, milliseconds(100))) ++live;
  }
  EXPECT_EQ(live, 4);
  // The honest pair was never what made room.
  auto again = echo_once(a, 1024);
  round_trip(b, EndpointAddr(a.id()), 1024);
  EXPECT_TRUE(again.get());
}

// Silent links from several addresses fill every place for links that have
// not answered the greeting; a newcomer from another address is not turned
// away: the oldest silent link past its grace of the network that holds the
// most goes (each address below is in a network of its own).
TEST(RelayUnderAttack, SilentLinksFromManyAddressesLeaveRoomForANewcomer) {
  RelayProcess relay("127.0.0.1:0", {"max_unregistered=8", "max_unregistered_per_address=2", "registration=60000",
                                     "greeting_grace=100"});
  const std::vector<const char*> sources = {"127.0.2.2", "127.0.3.3", "127.0.4.4", "127.0.5.5"};
  std::vector<std::unique_ptr<RawLink>> silent;
  for (const char* source : sources) {
    for (int i = 0; i < 2; ++i) silent.push_back(std::make_unique<RawLink>(relay.address(), source));
  }
  // Each address at its own bound: its next link is closed at once.
  {
    const vorn::testing::RawConnection refused(relay.url.port(), "127.0.2.2");
    ASSERT_TRUE(refused.connected());
    EXPECT_EQ(refused.receive(relay::GREETING_SIZE, std::chrono::seconds(5)), "");
  }

  // Every place is taken; once they are past their grace, an honest device
  // from 127.0.0.1 still registers.
  std::this_thread::sleep_for(milliseconds(200));
  auto a = relayed(1, relay.url);
  EXPECT_TRUE(a.home_relay());
  int gone = 0;
  for (auto& link : silent) {
    if (closed_within(link->fd, milliseconds(200))) ++gone;
  }
  EXPECT_EQ(gone, 1);

  // The attackers reopen what they lost, a few rounds, and each round a
  // newcomer from another address still gets in once those links are past
  // their grace.
  std::vector<vorn::testing::RawConnection> reopened;
  std::uint8_t key = 30;
  const std::vector<const char*> newcomers = {"127.0.6.6", "127.0.7.7", "127.0.8.8"};
  for (const char* newcomer : newcomers) {
    for (const char* source : sources) reopened.emplace_back(relay.url.port(), source);
    std::this_thread::sleep_for(milliseconds(200));
    auto link = registered_from(relay, newcomer, key++);
    EXPECT_TRUE(link->answers_ping()) << newcomer;
  }
  auto b = relayed(2, relay.url);
  auto served = echo_once(a, 64 * 1024);
  round_trip(b, EndpointAddr(a.id()), 64 * 1024);
  EXPECT_TRUE(served.get());
}

// Silent links of many addresses of one network, one each, fill every
// place: a newcomer of another network takes the place of that network's
// oldest, not of the lone link of a third network that holds fewer.
TEST(RelayUnderAttack, TheNetworkThatHoldsTheMostMakesRoom) {
  RelayProcess relay("127.0.0.1:0", {"max_unregistered=8", "registration=60000", "greeting_grace=100"});
  RawLink lone(relay.address(), "127.0.40.1");
  std::vector<std::unique_ptr<RawLink>> crowd;
  for (int i = 1; i <= 7; ++i) {
    crowd.push_back(std::make_unique<RawLink>(relay.address(), fmt::format("127.0.41.{}", i).c_str()));
  }
  std::this_thread::sleep_for(milliseconds(200));
  auto newcomer = registered_from(relay, "127.0.42.1", 50);
  EXPECT_TRUE(newcomer->answers_ping());
  EXPECT_TRUE(closed_within(crowd.front()->fd, milliseconds(2000)));
  EXPECT_FALSE(closed_within(lone.fd, milliseconds(100)));
  for (std::size_t i = 1; i < crowd.size(); ++i) EXPECT_FALSE(closed_within(crowd[i]->fd, milliseconds(20))) << i;
}

// A hundred addresses of four networks each keep one link open, closing it
// as soon as the greeting arrives and opening the next at once: a client
// of another network registers every time, its link within its greeting's
// grace never the one closed to make room, while each network brings only
// so many new links.
TEST(RelayUnderAttack, ChurnFromManyAddressesLeavesEveryRegistrationThrough) {
  RelayProcess relay;
  std::vector<std::string> sources;
  for (int network = 1; network <= 4; ++network) {
    for (int host = 1; host <= 25; ++host) sources.push_back(fmt::format("127.30.{}.{}", network, host));
  }
  const auto outcome = vorn::testing::churn_and_register(relay.url.port(), relay.url.to_string(), sources, "127.0.0.1", 20);
  EXPECT_EQ(outcome.registered, outcome.tries);
  EXPECT_GT(outcome.attack_links, 1000U);
  std::cout << "[ measure  ] vorn-relay under churn: " << outcome.registered << " of " << outcome.tries
            << " registered, p99 " << vorn::testing::p99_ms(outcome.took) << " ms; attackers opened "
            << outcome.attack_links << " links in " << outcome.attack_time.count() << " ms\n";
}

// Registered links that never read: what is queued towards them stays
// within the bounds per source and in all (the slowest are closed), and an
// honest pair is carried all the while.
TEST(RelayUnderAttack, LinksThatNeverReadHoldNoMoreThanTheQueueBounds) {
  RelayProcess relay("127.0.0.1:0", {"rate=67108864", "socket_send_buffer=16384", "send_queue_per_source=1048576",
                                     "send_queue_total=4194304"});
  // Forty stalled links from twenty addresses: 20 MiB at 512 KiB each,
  // without the bounds.
  std::vector<std::unique_ptr<RawLink>> stalled;
  std::vector<util::ByteArray<32>> ids;
  for (std::uint8_t i = 0; i < 40; ++i) {
    const std::string source = fmt::format("127.0.1.{}", 10 + i / 2);
    stalled.push_back(std::make_unique<RawLink>(relay.address(), source.c_str(), 4096));
    stalled.back()->write(answer_with(static_cast<std::uint8_t>(100 + i), relay.url.to_string(), stalled.back()->challenge));
    ASSERT_TRUE(stalled.back()->answers_ping()) << int{i};
    ids.push_back(id_of(static_cast<std::uint8_t>(100 + i)));
  }
  auto sender = registered_from(relay, "127.0.0.3", 99);
  ASSERT_TRUE(sender->answers_ping());
  const std::size_t before = resident_bytes(relay.process->pid());
  ASSERT_GT(before, 0U);

  // 32 MB towards them, in turns.
  const auto payload = pattern(1400, 3);
  for (int round = 0; round < 600; ++round) {
    for (const auto& id : ids) sender->write(relay::encode(relay::FrameType::datagram, id, payload));
  }
  // The relay has read it all once it answers the sender's ping (after
  // the "peer not here" of what went to links it closed).
  sender->write(relay::encode(relay::FrameType::ping, {}));
  bool ponged = false;
  for (int i = 0; i < 100'000 && !ponged; ++i) {
    const auto frame = sender->read(relay::FRAME_HEAD);
    if (frame.size() < relay::FRAME_HEAD) break;
    ponged = frame == relay::encode(relay::FrameType::pong, {});
  }
  EXPECT_TRUE(ponged);

  auto a = relayed(1, relay.url);
  auto b = relayed(2, relay.url);
  auto served = echo_once(a, 256 * 1024);
  round_trip(b, EndpointAddr(a.id()), 256 * 1024);
  EXPECT_TRUE(served.get());

#ifndef VORN_ASAN
  const std::size_t after = resident_bytes(relay.process->pid());
  // Under AddressSanitizer freed memory waits in its quarantine, and the
  // relay's resident size says nothing of what it holds; the closed links
  // below still show the bound.
  EXPECT_LT(after, before + 12 * 1024 * 1024) << before << " -> " << after;
#endif
  int closed = 0;
  for (auto& link : stalled) {
    if (closed_within(link->fd, milliseconds(200))) ++closed;
  }
  EXPECT_GT(closed, 0);
}

}  // namespace
}  // namespace vorn::chat::p2p
