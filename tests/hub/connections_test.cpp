// The hub under idle, slow and greedy clients: the real hub server on
// loopback with its deadlines and caps made small, one source address
// (127.0.0.1) playing the greedy client and another (127.0.0.2) everyone
// else.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "hub/http.hpp"
#include "tests/support/fake_node.hpp"
#include "tests/support/raw_connection.hpp"
#include "tests/support/running_hub.hpp"
#include "util/http/gated_server.hpp"

namespace vorn::hub_connections_test {

using namespace std::chrono_literals;
using testing::RawConnection;

constexpr const char* GREEDY = "127.0.0.1";
constexpr const char* OTHER = "127.0.0.2";
constexpr std::size_t PER_ADDRESS = 24;
constexpr std::size_t WORKERS = 4;
// Only guards against a hung test.
constexpr auto GUARD = 5s;

util::http::GateOptions small_gate() {
  util::http::GateOptions gate = hub::gate_options();
  gate.workers = WORKERS;
  gate.worker_share = 1;
  gate.head_deadline = 1s;
  gate.body_deadline = 300ms;
  gate.io_timeout = 300ms;
  gate.max_per_address = PER_ADDRESS;
  return gate;
}

std::string health_request() { return "GET /health HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n\r\n"; }

std::string info_request() {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"vorn_hub_info"})";
  return fmt::format(
      "POST / HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

class HubConnections : public ::testing::Test {
 protected:
  testing::FakeNode node;
  testing::RunningHub hub{*bitnames::ClientConfig::create(node.url()),
                          {.relay_url = std::nullopt,
                           .own_name = std::nullopt,
                           .gate = small_gate(),
                           .fetch_total = std::nullopt,
                           .directory_records = std::nullopt}};
};

// One address holds every connection it may open: idle ones, ones that
// drip their heads, and ones that send a body slowly (which take what
// workers it may keep busy). Another client's /health and JSON-RPC calls are
// answered all the while; the greedy address's next connection takes the
// place of its oldest idle one; idle connections are closed at the head deadline, after which the
// greedy address is served again.
TEST_F(HubConnections, OneAddressCannotShutOthersOut) {
  std::vector<RawConnection> idle, dripping, slow_bodies;
  for (std::size_t i = 0; i < PER_ADDRESS; ++i) {
    auto& group = i < 4 ? slow_bodies : i < 12 ? dripping : idle;
    group.emplace_back(hub.port(), GREEDY);
    ASSERT_TRUE(group.back().connected()) << i;
  }
  for (const auto& c : slow_bodies) {
    c.send("POST / HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{");
  }
  for (const auto& c : dripping) c.send("GET /health HTTP/1.1\r\n");

  // Past its cap a newcomer of the greedy address takes the place of the
  // address's oldest idle connection (the first that drips its head); the
  // newcomer, sending nothing, is closed in its turn at the head deadline.
  const RawConnection over(hub.port(), GREEDY);
  EXPECT_TRUE(dripping.front().closed_by_peer(GUARD));
  EXPECT_TRUE(over.closed_by_peer(GUARD));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (const auto& c : dripping) c.send("X-Slow: 1\r\n");
    for (const auto& c : slow_bodies) c.send(" ");
    EXPECT_EQ(RawConnection(hub.port(), OTHER).request(health_request(), GUARD), 200);
    EXPECT_EQ(RawConnection(hub.port(), OTHER).request(info_request(), GUARD), 200);
  }

  // The hub closes what missed its deadlines; the address may connect again.
  for (const auto& c : idle) EXPECT_TRUE(c.closed_by_peer(GUARD));
  for (const auto& c : dripping) EXPECT_TRUE(c.closed_by_peer(GUARD));
  for (const auto& c : slow_bodies) EXPECT_TRUE(c.closed_by_peer(GUARD));
  EXPECT_EQ(RawConnection(hub.port(), GREEDY).request(health_request(), GUARD), 200);
}

// Many complete requests from one address at once are all answered, a
// worker share at a time, while another address is served beside them.
TEST_F(HubConnections, AGreedyAddressIsServedInTurnAndOthersBesideIt) {
  std::vector<RawConnection> burst;
  for (std::size_t i = 0; i < PER_ADDRESS; ++i) {
    burst.emplace_back(hub.port(), GREEDY);
    ASSERT_TRUE(burst.back().connected()) << i;
    burst.back().send(info_request());
  }
  EXPECT_EQ(RawConnection(hub.port(), OTHER).request(health_request(), GUARD), 200);
  for (const auto& c : burst) EXPECT_EQ(c.receive(12, GUARD), "HTTP/1.1 200");
}

// A gate of its own on loopback with the routes `route` gives it.
class OwnGate {
 public:
  OwnGate(const util::http::GateOptions& gate, const std::function<void(util::http::GatedServer&)>& route)
      : server_(std::make_unique<util::http::GatedServer>(gate)) {
    route(*server_);
    port_ = server_->bind_to_any_port("127.0.0.1");
    listening_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }
  ~OwnGate() { stop(); }
  OwnGate(const OwnGate&) = delete;
  OwnGate& operator=(const OwnGate&) = delete;

  int port() const { return port_; }
  void stop() {
    if (!listening_.joinable()) return;
    server_->stop();
    listening_.join();
    server_->close_gate();
  }

 private:
  std::unique_ptr<util::http::GatedServer> server_;
  int port_ = 0;
  std::thread listening_;
};

// Connections that come one after another are served by the worker that
// answered the one before, not by each idle worker in turn: its stack and
// data are the ones still in the caches.
TEST(GateWorkers, TheWorkerThatAnsweredLastTakesTheNextConnection) {
  OwnGate server(small_gate(), [](util::http::GatedServer& gate) {
    gate.Get("/who", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())), "text/plain");
    });
  });
  ASSERT_GT(server.port(), 0);

  std::set<std::string> workers;
  for (int i = 0; i < 12; ++i) {
    const RawConnection connection(server.port());
    connection.send("GET /who HTTP/1.1\r\nHost: gate\r\nConnection: close\r\n\r\n");
    const std::string reply = connection.receive_all(GUARD);
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    workers.insert(reply.substr(reply.find("\r\n\r\n") + 4));
  }
  server.stop();
  // A job may now and then reach another worker while the last one is still
  // on its way back; every worker in turn would be all WORKERS of them.
  EXPECT_LT(workers.size(), WORKERS);
}

// A gate that answers GET /health.
class HealthGate : public OwnGate {
 public:
  explicit HealthGate(const util::http::GateOptions& gate)
      : OwnGate(gate, [](util::http::GatedServer& server) {
          server.Get("/health", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("ok", "text/plain");
          });
        }) {}
};

constexpr std::string_view KEPT_REQUEST = "GET /health HTTP/1.1\r\nHost: gate\r\n\r\n";

// A worker that has answered waits on its kept connection for the next
// request only while no other request needs it: with a single worker and
// connections kept far longer than the guard, another client is answered at
// once, whether the kept connection is silent or has begun its next head;
// the kept connection's request is answered after, and a stop does not wait
// for the kept connections.
TEST(GateWorkers, AWorkerOnAKeptConnectionLeavesItWhenAnotherRequestComes) {
  for (const std::string_view begun : {std::string_view(), std::string_view("GET /hea")}) {
    SCOPED_TRACE(begun);
    util::http::GateOptions gate = small_gate();
    gate.workers = 1;
    gate.head_deadline = 60s;
    gate.kept_after_answer = 30s;
    HealthGate server(gate);
    ASSERT_GT(server.port(), 0);

    const RawConnection kept(server.port(), GREEDY);
    ASSERT_EQ(kept.exchange(KEPT_REQUEST, GUARD), 200);
    kept.send(begun);
    EXPECT_EQ(RawConnection(server.port(), OTHER).request(health_request(), GUARD), 200);
    kept.send(KEPT_REQUEST.substr(begun.size()));
    EXPECT_EQ(kept.exchange({}, GUARD), 200);

    std::packaged_task<void()> stopping([&] { server.stop(); });
    auto stopped = stopping.get_future();
    std::thread stopper(std::move(stopping));
    EXPECT_EQ(stopped.wait_for(GUARD), std::future_status::ready);
    stopper.join();
  }
}

// However long a worker waited with a kept connection, the connection counts
// as idle from its answer: once kept_after_answer has passed since then, a
// newcomer of its address past the cap takes its place.
TEST(GateWorkers, AKeptConnectionMakesRoomOnceKeptAfterAnswerHasPassedSinceItsAnswer) {
  util::http::GateOptions gate = small_gate();
  gate.max_per_address = 2;
  gate.head_deadline = 60s;
  gate.kept_after_answer = 1s;
  // Workers for all, so that each stays with its connection for all of that
  // time.
  gate.worker_share = 0;
  gate.workers_kept = 0;
  HealthGate server(gate);
  ASSERT_GT(server.port(), 0);

  const RawConnection first(server.port(), GREEDY);
  ASSERT_EQ(first.exchange(KEPT_REQUEST, GUARD), 200);
  std::this_thread::sleep_for(100ms);
  const RawConnection second(server.port(), GREEDY);
  ASSERT_EQ(second.exchange(KEPT_REQUEST, GUARD), 200);
  // Past the first's kept time, within twice of it.
  std::this_thread::sleep_for(1400ms);
  const RawConnection newcomer(server.port(), GREEDY);
  EXPECT_EQ(newcomer.exchange(KEPT_REQUEST, GUARD), 200);
  EXPECT_TRUE(first.closed_by_peer(GUARD));
  EXPECT_EQ(second.exchange(KEPT_REQUEST, GUARD), 200);
}

// A gate that answers GET /pieces with a body of a known length written in
// two pieces, a pause between them, and GET /stream with a chunked body whose
// second chunk waits until the client has read the first.
class PieceGate : public OwnGate {
 public:
  PieceGate() : OwnGate(small_gate(), [this](util::http::GatedServer& server) { route(server); }) {}
  // Stopped before the promise its handlers use goes.
  ~PieceGate() { stop(); }
  PieceGate(const PieceGate&) = delete;
  PieceGate& operator=(const PieceGate&) = delete;

  static constexpr auto PAUSE = 300ms;
  void first_was_read() { first_read_.set_value(); }

 private:
  void route(util::http::GatedServer& server) {
    server.Get("/pieces", [](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(10, "text/plain", [](std::size_t, std::size_t, httplib::DataSink& sink) {
        sink.write("first", 5);
        std::this_thread::sleep_for(PAUSE);
        sink.write("-last", 5);
        return true;
      });
    });
    server.Get("/stream", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
        sink.write("first", 5);
        if (first_read_.get_future().wait_for(GUARD) != std::future_status::ready) return false;
        sink.write("-last", 5);
        sink.done();
        return true;
      });
    });
  }

  std::promise<void> first_read_;
};

// A short answer of a known length leaves whole, in one piece, however its
// handler writes it; a HEAD answer, whose head alone is the answer, leaves
// too, and the connection goes on; a chunked answer leaves chunk by chunk,
// never held for the rest.
TEST(GateAnswers, AShortAnswerLeavesInOnePieceAndAStreamChunkByChunk) {
  PieceGate gate;
  ASSERT_GT(gate.port(), 0);

  const RawConnection pieces(gate.port());
  pieces.send("GET /pieces HTTP/1.1\r\nHost: gate\r\n\r\n");
  std::string got = pieces.receive(1, GUARD);
  // Whatever came with the first byte has arrived well within the pause.
  got += pieces.receive(4096, PieceGate::PAUSE / 4);
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nfirst-last")) << got;

  pieces.send("HEAD /pieces HTTP/1.1\r\nHost: gate\r\n\r\n");
  const std::string head = pieces.receive(4096, PieceGate::PAUSE);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  EXPECT_EQ(pieces.exchange(KEPT_REQUEST, GUARD), 404);

  const RawConnection stream(gate.port());
  stream.send("GET /stream HTTP/1.1\r\nHost: gate\r\nConnection: close\r\n\r\n");
  std::string streamed;
  for (const auto until = std::chrono::steady_clock::now() + GUARD;
       streamed.find("first") == std::string::npos && std::chrono::steady_clock::now() < until;) {
    streamed += stream.receive(1, GUARD);
  }
  ASSERT_NE(streamed.find("first"), std::string::npos) << streamed;
  gate.first_was_read();
  streamed += stream.receive_all(GUARD);
  EXPECT_NE(streamed.find("-last"), std::string::npos) << streamed;
}

}  // namespace vorn::hub_connections_test
