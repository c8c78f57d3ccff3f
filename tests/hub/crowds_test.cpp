// The vorn-hub program under crowds of addresses that each do almost
// nothing: a slow body from each of many addresses, and connection places
// filled by many addresses and renewed all the while. An honest client from
// an address of its own is served throughout; how long its answers take is
// printed (their 99th percentile). Each crowd is bounded in connections and
// time; its addresses (127.0.30.1, …) are bound by the test's own clients.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/child_process.hpp"
#include "tests/support/fake_node.hpp"
#include "tests/support/raw_connection.hpp"

namespace vorn::hub_crowds_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RawConnection;

const std::string PROGRAM = VORN_BINARY_DIR "/hub/vorn-hub";
constexpr const char* HONEST = "127.0.40.1";
// Only guards against a hung test.
constexpr auto GUARD = 10s;

const std::string INFO = R"({"jsonrpc":"2.0","id":1,"method":"vorn_hub_info"})";

std::string post(std::string_view body) {
  return fmt::format("POST / HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     body.size(), body);
}

const std::string HEALTH = "GET /health HTTP/1.1\r\nHost: hub\r\n\r\n";

// How long the honest client's requests took.
class Timings {
 public:
  // Sends the request on the connection and notes how long its whole
  // answer took; its status.
  int exchange(const RawConnection& connection, std::string_view request) {
    const auto start = Clock::now();
    const int status = connection.exchange(request, GUARD);
    taken_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    return status;
  }
  void print(std::string_view what) {
    std::sort(taken_.begin(), taken_.end());
    if (taken_.empty()) return;
    const auto at = [&](double share) { return taken_[std::min(taken_.size() - 1, std::size_t(share * taken_.size()))]; };
    std::printf("%.*s: %zu answers, median %.1f ms, p99 %.1f ms, most %.1f ms\n", static_cast<int>(what.size()),
                what.data(), taken_.size(), at(0.5), at(0.99), taken_.back());
  }

 private:
  std::vector<double> taken_;
};

class Crowds : public ::testing::Test {
 protected:
  // Starts the program on 127.0.0.1 at a free port, with at most `files`
  // descriptors when given; its port.
  int launch(std::optional<int> files = std::nullopt) {
    std::vector<std::string> argv;
    if (files) argv = {"prlimit", fmt::format("--nofile={0}:{0}", *files), "--"};
    for (const std::string& arg : {PROGRAM, std::string("--data-dir"), (dir.path() / "hub").string(),
                                   std::string("--node-url"), node.url(), std::string("--bind"),
                                   std::string("127.0.0.1"), std::string("--port"), std::string("0")}) {
      argv.push_back(arg);
    }
    program.emplace(testing::ChildProcess::Options{.argv = std::move(argv),
                                                   .env = {{"VORN_HUB_NODE_AUTH", std::nullopt}},
                                                   .cwd = {},
                                                   .stderr_file = dir.path() / "stderr",
                                                   .pass_fds = {}});
    const auto url = program->read_line();
    EXPECT_TRUE(url) << program->stderr_text();
    return url ? std::stoi(url->substr(url->rfind(':') + 1)) : 0;
  }

  testing::FakeNode node;
  testing::ScratchDir dir;
  std::optional<testing::ChildProcess> program;
};

// Seventy addresses each send a request head and then a body byte now and
// then: the hub gathers the bodies itself and gives none of them a worker,
// so another address's requests are answered at once all the while; a slow
// body that is finished is served.
TEST_F(Crowds, ASlowBodyFromEachOfManyAddressesHoldsNoWorker) {
  const int port = launch();
  ASSERT_GT(port, 0);
  // More slow bodies than the hub has workers.
  constexpr int SLOW = 70;
  std::string body = INFO;
  body.resize(100'000, ' ');
  std::vector<RawConnection> slow;
  for (int i = 1; i <= SLOW; ++i) {
    slow.emplace_back(port, fmt::format("127.0.30.{}", i).c_str());
    ASSERT_TRUE(slow.back().connected()) << i;
    slow.back().send(fmt::format(
        "POST / HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n", body.size()));
  }

  const RawConnection honest(port, HONEST);
  Timings timings;
  std::size_t sent = 0;
  for (int round = 0; round < 12; ++round, ++sent) {
    SCOPED_TRACE(round);
    for (const auto& c : slow) c.send(body.substr(sent, 1));
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(timings.exchange(honest, HEALTH), 200);
      EXPECT_EQ(timings.exchange(honest, post(INFO)), 200);
    }
    std::this_thread::sleep_for(400ms);
  }
  timings.print("beside 70 slow bodies");

  // The slow bodies are still waited for; one that comes whole is answered.
  for (const auto& c : slow) EXPECT_FALSE(c.closed_by_peer(5ms));
  const std::string rest = body.substr(sent);
  ASSERT_TRUE(slow.front().send_all(rest, GUARD));
  const std::string answer = slow.front().receive(12, GUARD);
  EXPECT_EQ(answer, "HTTP/1.1 200");
}

// Many addresses hold every connection place and keep opening more, each
// newcomer taking an idle connection's place. The places are counted by
// network, and a connection answered a moment ago is never the one that
// goes: an honest client's two kept connections carry every request it
// sends, whether the crowd comes from a few networks or each address from a
// network of its own.
TEST_F(Crowds, PlacesAreMadeFromTheCrowdedNetworksIdleConnections) {
  // The hub keeps 256 of its 1024 descriptors for itself: 768 places.
  const int port = launch(1024);
  ASSERT_GT(port, 0);
  constexpr int CROWD = 800;
  struct Case {
    std::string what;
    std::function<std::string(int)> address;
  };
  const std::vector<Case> cases = {
      {"four networks", [](int i) { return fmt::format("127.0.{}.{}", 50 + i % 4, 1 + i / 4 % 250); }},
      {"a network each", [](int i) { return fmt::format("127.{}.{}.1", 100 + i / 250, i % 250); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::deque<RawConnection> crowd;
    int next = 0;
    const auto come = [&](int count) {
      for (int i = 0; i < count; ++i, ++next) {
        crowd.emplace_back(port, c.address(next % CROWD).c_str());
        ASSERT_TRUE(crowd.back().connected());
      }
    };
    come(CROWD);
    // Each connection of the honest client carries a request as it opens.
    Timings timings;
    const RawConnection first(port, HONEST);
    EXPECT_EQ(timings.exchange(first, post(INFO)), 200);
    const RawConnection second(port, HONEST);
    EXPECT_EQ(timings.exchange(second, post(INFO)), 200);
    for (int round = 0; round < 12; ++round) {
      come(60);
      EXPECT_EQ(timings.exchange(first, post(INFO)), 200) << round;
      EXPECT_EQ(timings.exchange(second, post(INFO)), 200) << round;
      std::this_thread::sleep_for(150ms);
    }
    timings.print(fmt::format("two kept connections beside a crowd of {} addresses in {}", CROWD, c.what));
    EXPECT_FALSE(first.closed_by_peer(5ms));
    EXPECT_FALSE(second.closed_by_peer(5ms));
  }
}

}  // namespace vorn::hub_crowds_test
