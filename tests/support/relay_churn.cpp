#include "tests/support/relay_churn.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "chat/p2p/relay.hpp"
#include "util/crypto.hpp"

namespace vorn::testing {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A socket from `source` connected to 127.0.0.1:`port`, or -1.
int connect_from(const std::string& source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Up to `size` bytes that arrive before `until`; fewer when the relay
// closes the link.
std::vector<std::uint8_t> receive(int fd, std::size_t size, Clock::time_point until) {
  std::vector<std::uint8_t> got;
  while (got.size() < size) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    std::uint8_t chunk[256];
    const auto n = ::recv(fd, chunk, std::min(sizeof chunk, size - got.size()), 0);
    if (n <= 0) break;
    got.insert(got.end(), chunk, chunk + n);
  }
  return got;
}

// One registration from `source`: whether the greeting came, its answer
// registered the link and a ping was answered, each within two seconds.
bool register_once(int port, const std::string& relay_url, const std::string& source, util::ByteView seed) {
  const int fd = connect_from(source, port);
  if (fd < 0) return false;
  const auto until = Clock::now() + std::chrono::seconds(2);
  const auto greeting = receive(fd, chat::p2p::relay::GREETING_SIZE, until);
  const auto challenge = chat::p2p::relay::read_greeting(greeting);
  bool answered = false;
  if (challenge) {
    auto reply = chat::p2p::relay::answer(seed, relay_url, *challenge);
    const auto ping = chat::p2p::relay::encode(chat::p2p::relay::FrameType::ping, {});
    reply.insert(reply.end(), ping.begin(), ping.end());
    if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size())) {
      const auto pong = receive(fd, chat::p2p::relay::FRAME_HEAD, Clock::now() + std::chrono::seconds(2));
      answered = pong == chat::p2p::relay::encode(chat::p2p::relay::FrameType::pong, {});
    }
  }
  ::close(fd);
  return answered;
}

}  // namespace

ChurnOutcome churn_and_register(int port, const std::string& relay_url, const std::vector<std::string>& sources,
                                const std::string& honest, int tries) {
  constexpr auto ATTACK_LONGEST = std::chrono::seconds(40);
  constexpr std::uint64_t LINKS_PER_ATTACKER = 20'000;
  std::atomic<bool> attacking{true};
  std::atomic<std::uint64_t> links{0};
  const auto began = Clock::now();
  std::vector<std::thread> attackers;
  for (const std::string& source : sources) {
    attackers.emplace_back([&, source] {
      for (std::uint64_t n = 0; n < LINKS_PER_ATTACKER && attacking.load() && Clock::now() - began < ATTACK_LONGEST;
           ++n) {
        const int fd = connect_from(source, port);
        if (fd < 0) {
          std::this_thread::sleep_for(milliseconds(1));
          continue;
        }
        // Closed as soon as the greeting arrives; one the relay closed
        // unanswered is opened again after a moment (as a client that
        // reconnects does, and so that the attack keeps to thousands of
        // links a second on a machine shared with other tests).
        const bool greeted = !receive(fd, 1, Clock::now() + std::chrono::seconds(1)).empty();
        ::close(fd);
        ++links;
        if (!greeted) std::this_thread::sleep_for(milliseconds(10));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));

  ChurnOutcome outcome;
  const auto seed = util::random_array<32>();
  for (int i = 0; i < tries; ++i) {
    const auto start = Clock::now();
    ++outcome.tries;
    if (register_once(port, relay_url, honest, seed)) {
      ++outcome.registered;
      outcome.took.push_back(std::chrono::duration_cast<milliseconds>(Clock::now() - start));
    }
  }
  attacking = false;
  for (auto& thread : attackers) thread.join();
  outcome.attack_links = links.load();
  outcome.attack_time = std::chrono::duration_cast<milliseconds>(Clock::now() - began);
  return outcome;
}

}  // namespace vorn::testing
