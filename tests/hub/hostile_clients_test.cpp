// The hub under hostile clients, on loopback: requests that would make it
// spend memory out of proportion (long ids, ranges, greedy fetches), clients
// that hold every connection place or worker from a few addresses, requests
// whose framing could smuggle a second one, and the smaller ways of filling
// or slowing it. The real hub server, its limits made small where a test
// needs them reached; extra source addresses (127.0.0.2, …) are bound by the
// test's own clients.

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/hub/client.hpp"
#include "core/hub/texts.hpp"
#include "hub/http.hpp"
#include "hub/limits.hpp"
#include "tests/bitnames-rpc/node_client.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_node.hpp"
#include "tests/support/raw_connection.hpp"
#include "tests/support/running_hub.hpp"
#include "util/json.hpp"

namespace vorn::hub_hostile_test {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RunningHub;
using util::json::Json;

// Only guards against a hung test.
constexpr auto GUARD = 10s;

std::string post(std::string_view body, std::string_view extra_headers = "") {
  return fmt::format(
      "POST / HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}\r\n{}", body.size(),
      extra_headers, body);
}

std::string health(std::string_view extra_headers = "") {
  return fmt::format("GET /health HTTP/1.1\r\nHost: hub\r\n{}\r\n", extra_headers);
}

// How many answers a text of answers holds.
std::size_t answers_in(std::string_view text) {
  std::size_t count = 0;
  for (auto at = text.find("HTTP/1.1 "); at != std::string_view::npos; at = text.find("HTTP/1.1 ", at + 1)) ++count;
  return count;
}

// The body of one answer with a Content-Length.
std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.seed_new_phrase());
    ASSERT_TRUE(node.register_name("alice"));
    ASSERT_TRUE(node.register_name("bob"));
    ASSERT_TRUE(node.register_name("carol"));
  }

  // A signed fetch of alice's mailbox, as a request body.
  std::string fetch_body() const {
    const std::uint64_t now = core::hub::now_ms();
    const auto signature = core::hub::sign_as(*client, "alice", core::hub::fetch_message("alice", now));
    EXPECT_TRUE(signature);
    return fmt::format(R"({{"jsonrpc":"2.0","id":7,"method":"vorn_mailbox_fetch","params":["alice",{},{}]}})", now,
                       Json(signature->text()).dump());
  }

  testing::FakeNode node;
  std::shared_ptr<bitnames::RpcClient> client = testing::client_for(node.url());
};

// ---- Memory ---------------------------------------------------------------------

// An id is echoed in the answer: one longer than MAX_ID_BYTES makes no
// request, so a small request never brings a large answer.
TEST_F(HostileClients, LongIdsAreNoRequest) {
  RunningHub hub{*bitnames::ClientConfig::create(node.url())};
  std::string many_ones = "[1";
  for (int i = 0; i < 150; ++i) many_ones += ",1";
  many_ones += "]";
  struct Case {
    std::string id;
    int status;
  };
  const std::vector<Case> cases = {
      {Json(std::string(hub::MAX_ID_BYTES - 2, 'i')).dump(), 200},
      {Json(std::string(hub::MAX_ID_BYTES - 1, 'i')).dump(), 422},
      {Json(std::string(2 * 1024 * 1024 - 100, 'i')).dump(), 422},
      {many_ones, 422},
      {"12345", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.substr(0, 40));
    const RawConnection connection(hub.port());
    ASSERT_TRUE(connection.send_all(
        post(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"vorn_hub_info"}})", c.id), "Connection: close\r\n"),
        GUARD));
    const std::string answer = connection.receive_all(GUARD);
    ASSERT_TRUE(answer.starts_with(fmt::format("HTTP/1.1 {}", c.status))) << answer.substr(0, 200);
    if (c.status == 200) {
      EXPECT_EQ(util::json::parse_strict(body_of(answer))->at("id").dump(), c.id);
    } else {
      EXPECT_NE(answer.find("its id is longer than 256 bytes"), std::string::npos) << answer.substr(0, 300);
      EXPECT_LT(answer.size(), 1024U);
    }
  }
}

// A body is parsed into MAX_REQUEST_VALUES values at most: one of 2 MiB
// could otherwise become a tree many times its size.
TEST_F(HostileClients, ABodyOfTooManyValuesIsRefused) {
  RunningHub hub{*bitnames::ClientConfig::create(node.url())};
  const auto with_values = [](std::size_t count) {
    std::string params = "[0";
    for (std::size_t i = 1; i < count; ++i) params += ",0";
    return fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"vorn_hub_info","params":{}]}})", params);
  };
  // The request itself takes four values: the record, its id, method and
  // jsonrpc texts, and the params list.
  const RawConnection taken(hub.port());
  ASSERT_TRUE(taken.send_all(post(with_values(hub::MAX_REQUEST_VALUES - 5), "Connection: close\r\n"), GUARD));
  EXPECT_TRUE(taken.receive_all(GUARD).starts_with("HTTP/1.1 200"));
  const RawConnection refused(hub.port());
  ASSERT_TRUE(refused.send_all(post(with_values(hub::MAX_REQUEST_VALUES), "Connection: close\r\n"), GUARD));
  const std::string answer = refused.receive_all(GUARD);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer.substr(0, 200);
  EXPECT_NE(answer.find("holds more than 65536 values"), std::string::npos) << answer.substr(0, 300);
}

// Fetch answers are written from the envelopes' files into room taken
// among the bytes in flight: a fetch brings as much as a source may hold, a
// source whose answers are still being taken waits and is then told busy,
// another source is served meanwhile, and nothing held ever passes the
// budget.
TEST_F(HostileClients, FetchAnswersShareTheBytesInFlight) {
  // A source holds 16 MiB, a fetch 8 MiB: more than the system buffers of a
  // connection whose client does not read.
  constexpr std::size_t BUDGET = 64 * 1024 * 1024;
  RunningHub hub{*bitnames::ClientConfig::create(node.url()), {.relay_url = std::nullopt, .own_name = std::nullopt,
                                                               .gate = std::nullopt, .bytes_in_flight = BUDGET}};
  const auto hub_client = *core::hub::Hub::create(hub.url());
  std::vector<std::string> ids;
  for (int i = 0; i < 45; ++i) {
    const core::chat::Envelope envelope{
        .from = "bob", .armored = fmt::format("{:06}", i) + std::string(200'000, 'a'), .sent_at_ms = 5};
    auto id = hub_client.deposit(*client, "alice", envelope);
    ASSERT_TRUE(id) << id.error().display();
  }

  // A fetch hands out what fits in half a source's share, oldest first.
  const auto first = hub_client.fetch(*client, "alice");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_GE(first->size(), 40U);
  EXPECT_LE(first->size(), 42U);
  EXPECT_TRUE((*first)[0].armored.starts_with("000000"));

  // Two clients that take their answers slowly hold them in flight.
  std::vector<RawConnection> slow;
  for (int i = 0; i < 2; ++i) {
    slow.emplace_back(hub.port(), "127.0.0.3", 4096);
    slow.back().send(post(fetch_body(), "Connection: close\r\n"));
  }
  EXPECT_EQ(slow[0].receive(12, GUARD), "HTTP/1.1 200");
  EXPECT_EQ(slow[1].receive(12, GUARD), "HTTP/1.1 200");
  EXPECT_GT(hub.hub().bytes_in_flight().in_flight(), 12U * 1024 * 1024);

  // Their source has no room left: its next fetch waits, then is told busy.
  const RawConnection third(hub.port(), "127.0.0.3");
  third.send(post(fetch_body(), "Connection: close\r\n"));
  const std::string busy = third.receive_all(GUARD);
  EXPECT_NE(busy.find(std::string(hub::BUSY)), std::string::npos) << busy.substr(0, 300);

  // Another source is served all the while.
  const RawConnection other(hub.port(), "127.0.0.4");
  other.send(post(fetch_body(), "Connection: close\r\n"));
  const std::string served = other.receive_all(GUARD);
  ASSERT_TRUE(served.starts_with("HTTP/1.1 200")) << served.substr(0, 200);
  const auto listing = util::json::parse_strict(body_of(served));
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->at("result").size(), first->size());
  EXPECT_EQ(listing->at("id"), 7);

  // Once the slow clients have taken their answers the room is back.
  for (const auto& c : slow) {
    const auto taken = util::json::parse_strict(body_of(c.receive_all(GUARD)));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->at("result").size(), first->size());
  }
  const RawConnection again(hub.port(), "127.0.0.3");
  EXPECT_EQ(again.request(post(fetch_body()), GUARD), 200);
  EXPECT_LE(hub.hub().bytes_in_flight().peak(), BUDGET);
}

// ---- Ranges ---------------------------------------------------------------------

// Every route answers whole: a Range header, however many ranges it asks
// for and whether it reads or not, changes nothing.
TEST_F(HostileClients, EveryAnswerIsWhole) {
  RunningHub hub{*bitnames::ClientConfig::create(node.url())};
  std::string many = "Range: bytes=0-";
  for (int i = 0; i < 2000; ++i) many += ",0-";
  many += "\r\n";
  const std::string info = R"({"jsonrpc":"2.0","id":1,"method":"vorn_hub_info"})";
  for (const std::string& range : {many, std::string("Range: bytes=0-1\r\n"), std::string("Range: lines=x\r\n")}) {
    SCOPED_TRACE(range.substr(0, 30));
    const RawConnection get(hub.port());
    get.send(health(range + "Connection: close\r\n"));
    const std::string got = get.receive_all(GUARD);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
    EXPECT_EQ(body_of(got), "ok");

    const RawConnection rpc(hub.port());
    rpc.send(post(info, range + "Connection: close\r\n"));
    const std::string answered = rpc.receive_all(GUARD);
    EXPECT_TRUE(answered.starts_with("HTTP/1.1 200")) << answered.substr(0, 200);
    EXPECT_EQ(answered.find("multipart"), std::string::npos);
    const auto reply = util::json::parse_strict(body_of(answered));
    ASSERT_TRUE(reply) << answered.substr(0, 300);
    EXPECT_EQ(reply->at("result").at("version"), "0.1.2");
  }
}

// ---- Connection places and workers ----------------------------------------------

util::http::GateOptions small_gate() {
  util::http::GateOptions gate = hub::gate_options();
  gate.workers = 4;
  gate.worker_share = 2;
  gate.workers_kept = 1;
  gate.max_per_address = 8;
  gate.max_connections = 20;
  gate.head_deadline = 20s;
  gate.body_deadline = 20s;
  gate.io_timeout = 20s;
  return gate;
}

// A source at its cap, or a server at its own, makes room by closing an
// idle connection: the source's own longest idle, or one of the network
// that holds the most; everyone else's stay. Each source here is a network
// of its own.
TEST_F(HostileClients, NewcomersTakeThePlacesOfTheGreediestIdleConnections) {
  RunningHub hub{*bitnames::ClientConfig::create(node.url()),
                 {.relay_url = std::nullopt, .own_name = std::nullopt, .gate = small_gate()}};
  // Connections are counted in the order they arrive: each request below
  // comes after the idle connections opened before it.
  const auto open_idle = [&](const char* source, std::size_t count) {
    std::vector<RawConnection> held;
    for (std::size_t i = 0; i < count; ++i) {
      held.emplace_back(hub.port(), source);
      EXPECT_TRUE(held.back().connected());
    }
    return held;
  };

  // The source's own cap: its ninth connection is served, its oldest idle
  // one closed.
  auto greedy = open_idle("127.0.2.1", 8);
  const RawConnection ninth(hub.port(), "127.0.2.1");
  EXPECT_EQ(ninth.request(health("Connection: close\r\n"), GUARD), 200);
  EXPECT_TRUE(greedy.front().closed_by_peer(GUARD));
  for (std::size_t i = 1; i < greedy.size(); ++i) EXPECT_FALSE(greedy[i].closed_by_peer(50ms)) << i;

  // The server's cap: 7 + 8 + 5 fill it; a newcomer from a fourth address
  // is served in the place of the longest idle connection of the network
  // that holds the most.
  auto second = open_idle("127.0.3.1", 8);
  auto modest = open_idle("127.0.4.1", 5);
  const RawConnection newcomer(hub.port(), "127.0.5.1");
  EXPECT_EQ(newcomer.request(health("Connection: close\r\n"), GUARD), 200);
  EXPECT_TRUE(second.front().closed_by_peer(GUARD));
  for (std::size_t i = 1; i < second.size(); ++i) EXPECT_FALSE(second[i].closed_by_peer(50ms)) << i;
  for (std::size_t i = 1; i < greedy.size(); ++i) EXPECT_FALSE(greedy[i].closed_by_peer(50ms)) << i;
  for (const auto& c : modest) EXPECT_FALSE(c.closed_by_peer(50ms));
}

// Two sources sending bodies slowly hold no worker while they send: the
// gate gathers the bodies, and another source is answered meanwhile.
TEST_F(HostileClients, WorkersAreKeptForSourcesThatHoldNone) {
  RunningHub hub{*bitnames::ClientConfig::create(node.url()),
                 {.relay_url = std::nullopt, .own_name = std::nullopt, .gate = small_gate()}};
  std::vector<RawConnection> slow;
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    for (int i = 0; i < 4; ++i) {
      slow.emplace_back(hub.port(), source);
      slow.back().send(
          "POST / HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{");
    }
  }
  std::this_thread::sleep_for(300ms);
  const RawConnection newcomer(hub.port(), "127.0.0.4");
  EXPECT_EQ(newcomer.request(post(R"({"jsonrpc":"2.0","id":1,"method":"vorn_hub_info"})"), GUARD), 200);
  // The slow bodies were still being waited for.
  for (const auto& c : slow) EXPECT_FALSE(c.closed_by_peer(10ms));
}

// The program raises its soft descriptor limit to the hard one as it
// starts, so that its caps, not a service manager's default, bound it.
TEST_F(HostileClients, TheProgramRaisesItsDescriptorLimit) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max <= 256) GTEST_SKIP() << "the hard descriptor limit is too low to lower the soft one";
  testing::ScratchDir dir;
  rlimit lowered = mine;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  testing::ChildProcess program({.argv = {VORN_BINARY_DIR "/hub/vorn-hub", "--data-dir", (dir.path() / "hub").string(),
                                          "--node-url", node.url(), "--bind", "127.0.0.1", "--port", "0"},
                                 .env = {{"VORN_HUB_NODE_AUTH", std::nullopt}},
                                 .cwd = {},
                                 .stderr_file = dir.path() / "stderr",
                                 .pass_fds = {}});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_TRUE(program.read_line()) << program.stderr_text();

  std::ifstream limits(fmt::format("/proc/{}/limits", program.pid()));
  std::string line;
  std::string files;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max open files")) files = line;
  }
  const std::string hard = mine.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(mine.rlim_max);
  EXPECT_NE(files.find(fmt::format("{:<21}{:<21}", hard, hard)), std::string::npos) << files;
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
}

// ---- HTTP framing ---------------------------------------------------------------

// A request whose length could be read two ways is refused and its
// connection closed: the bytes after it are never served as a request of
// their own.
// Whether an answer's head holds "Connection: close", in any case.
bool says_close(std::string_view answer) {
  std::string head(answer.substr(0, answer.find("\r\n\r\n") + 2));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head.find("\r\nconnection: close\r\n") != std::string::npos;
}

TEST_F(HostileClients, AmbiguousFramingIsRefusedAndClosesTheConnection) {
  RunningHub hub{*bitnames::ClientConfig::create(node.url())};
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"vorn_hub_info"})";
  const std::string head = "POST / HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\n";
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: hub\r\n\r\n";
  struct Case {
    std::string what;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"an unreadable chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + body + "\r\n0\r\n\r\n", 400},
      {"two lengths", fmt::format("{}Content-Length: {}\r\nContent-Length: 5\r\n\r\n{}", head, body.size(), body), 400},
      {"two lengths in one field", fmt::format("{}Content-Length: {}, 5\r\n\r\n{}", head, body.size(), body), 400},
      {"a length and a coding",
       fmt::format("{}Content-Length: {}\r\nTransfer-Encoding: chunked\r\n\r\n{}", head, body.size(), body), 400},
      {"a coding not chunked last", head + "Transfer-Encoding: chunked, gzip\r\n\r\n" + body, 400},
      {"another coding", head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + body, 501},
      {"a length that is no number", head + "Content-Length: +5\r\n\r\n" + body, 400},
      {"a bare line feed", "POST / HTTP/1.1\nHost: hub\r\nContent-Length: 3\r\n\r\n" + body, 400},
      {"space before a colon", fmt::format("{}Content-Length : {}\r\n\r\n{}", head, body.size(), body), 400},
      {"a folded header", fmt::format("{}Content-Length: {}\r\n x\r\n\r\n{}", head, body.size(), body), 400},
      {"a GET with a body", "GET /health HTTP/1.1\r\nHost: hub\r\nContent-Length: 5\r\n\r\nhello", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RawConnection connection(hub.port());
    connection.send(c.request + smuggled);
    const std::string answer = connection.receive_all(GUARD);
    EXPECT_TRUE(answer.starts_with(fmt::format("HTTP/1.1 {}", c.status))) << answer.substr(0, 200);
    EXPECT_EQ(answers_in(answer), 1U) << answer;
    // The client is told, so that it sends nothing more on this connection.
    EXPECT_TRUE(says_close(answer)) << answer.substr(0, 200);
  }

  // Sound framing keeps the connection for the next request: the same
  // length twice, a chunked body, and a POST without a length (an empty
  // body, answered at once).
  const std::string chunked = fmt::format("{}Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", head,
                                          body.size(), body);
  const std::string twice =
      fmt::format("{}Content-Length: {}\r\nContent-Length: {}\r\n\r\n{}", head, body.size(), body.size(), body);
  const RawConnection kept(hub.port());
  kept.send(chunked + twice + health("Connection: close\r\n"));
  const std::string three = kept.receive_all(GUARD);
  EXPECT_EQ(answers_in(three), 3U) << three;
  // A chunked body that comes a few bytes at a time, a chunk extension and
  // all, is taken whole, and so is the request after it.
  const std::string extended = fmt::format("{}Transfer-Encoding: chunked\r\n\r\n{:x};x=1\r\n{}\r\n0\r\n\r\n", head,
                                           body.size(), body);
  const RawConnection dripping(hub.port());
  const std::string pieces = extended + health("Connection: close\r\n");
  for (std::size_t at = 0; at < pieces.size(); at += 3) {
    dripping.send(pieces.substr(at, 3));
    std::this_thread::sleep_for(1ms);
  }
  const std::string two = dripping.receive_all(GUARD);
  EXPECT_EQ(answers_in(two), 2U) << two;
  EXPECT_TRUE(two.starts_with("HTTP/1.1 200")) << two.substr(0, 200);
  const RawConnection empty(hub.port());
  empty.send(head + "\r\n");
  const std::string refused = empty.receive_all(GUARD);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 400"));
  EXPECT_TRUE(says_close(refused)) << refused.substr(0, 200);
}

// ---- Smaller bounds -------------------------------------------------------------

// Temporary files that a killed hub left in the mailboxes and the endpoint
// directory are removed when it opens again; what was stored stays.
TEST_F(HostileClients, TemporaryFilesOfCutShortWritesGoAtOpen) {
  RunningHub hub{*bitnames::ClientConfig::create(node.url())};
  const auto hub_client = *core::hub::Hub::create(hub.url());
  const core::chat::Envelope envelope{.from = "bob", .armored = "ARMOR", .sent_at_ms = 5};
  ASSERT_TRUE(hub_client.deposit(*client, "alice", envelope));
  const auto box = hub.hub().mailboxes()->box_dir("alice");
  const auto endpoints = hub.data_dir() / "hub" / "endpoints";
  for (const auto& stray : {box / "0123456789abcdef0123456789abcdef.tmp", endpoints / "ab.tmp"}) {
    std::ofstream(stray) << "{";
  }
  hub.restart();
  EXPECT_FALSE(std::filesystem::exists(box / "0123456789abcdef0123456789abcdef.tmp"));
  EXPECT_FALSE(std::filesystem::exists(endpoints / "ab.tmp"));
  const auto waiting = hub_client.fetch(*client, "alice");
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->size(), 1U);
}

// A deposit sent again after its envelope was collected and acknowledged
// is answered with its id and not stored again.
TEST_F(HostileClients, ADepositReplayedAfterItsAcknowledgementIsNotStoredAgain) {
  RunningHub hub{*bitnames::ClientConfig::create(node.url())};
  const auto hub_client = *core::hub::Hub::create(hub.url());
  const core::chat::Envelope envelope{.from = "bob", .armored = "ARMOR", .sent_at_ms = 5};
  const auto id = hub_client.deposit(*client, "alice", envelope);
  ASSERT_TRUE(id) << id.error().display();
  ASSERT_EQ(hub_client.fetch(*client, "alice")->size(), 1U);
  const std::vector<std::string> ids = {*id};
  ASSERT_EQ(hub_client.ack(*client, "alice", ids), 1U);

  EXPECT_EQ(hub_client.deposit(*client, "alice", envelope), *id);
  EXPECT_TRUE(hub_client.fetch(*client, "alice")->empty());
  // Another envelope is stored as ever.
  EXPECT_TRUE(hub_client.deposit(*client, "alice", {.from = "bob", .armored = "OTHER", .sent_at_ms = 6}));
  EXPECT_EQ(hub_client.fetch(*client, "alice")->size(), 1U);
}

// One sender fills at most its share of a mailbox; others still get in.
TEST_F(HostileClients, OneSenderHoldsAtMostItsShareOfAMailbox) {
  RunningHub hub{*bitnames::ClientConfig::create(node.url())};
  const auto hub_client = *core::hub::Hub::create(hub.url());
  for (std::uint64_t i = 0; i < hub::MAX_ENVELOPES_PER_SENDER; ++i) {
    const auto id = hub_client.deposit(*client, "alice", {.from = "bob", .armored = fmt::format("M{}", i), .sent_at_ms = i});
    ASSERT_TRUE(id) << i << ": " << id.error().display();
  }
  const auto refused = hub_client.deposit(*client, "alice", {.from = "bob", .armored = "ONE MORE", .sent_at_ms = 1});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("as many as one sender may leave"), std::string::npos)
      << refused.error().display();
  EXPECT_TRUE(hub_client.deposit(*client, "alice", {.from = "carol", .armored = "HELLO", .sent_at_ms = 1}));
}

// A name route refuses a text that is no name as the client's fault.
TEST_F(HostileClients, ANameThatBreaksTheRulesIsTheClientsFault) {
  RunningHub hub{*bitnames::ClientConfig::create(node.url())};
  for (const char* path : {"/v1/names/%00", "/v1/names/%00/pay", "/v1/names/a%0Ab"}) {
    SCOPED_TRACE(path);
    const RawConnection connection(hub.port());
    connection.send(fmt::format("GET {} HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n\r\n", path));
    const std::string answer = connection.receive_all(GUARD);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer.substr(0, 300);
    EXPECT_NE(answer.find(R"({"error":)"), std::string::npos);
  }
}

}  // namespace vorn::hub_hostile_test
