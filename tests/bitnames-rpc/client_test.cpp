#include "bitnames-rpc/client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "bitnames-rpc/connections.hpp"
#include "tests/support/fake_node.hpp"
#include "tests/support/scripted_http_server.hpp"
#include "util/codecs.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace {

using bitnames::ClientConfig;
using bitnames::Error;
using bitnames::Json;
using bitnames::RpcClient;
using vorn::testing::HttpReply;
using vorn::testing::ScriptedHttpServer;

std::shared_ptr<RpcClient> configured_client(const std::string& url,
                                      const std::function<void(ClientConfig&)>& adjust = {}) {
  auto config = ClientConfig::create(url);
  EXPECT_TRUE(config) << url;
  if (adjust) adjust(*config);
  auto client = RpcClient::create(std::move(*config));
  EXPECT_TRUE(client);
  return *client;
}

std::string display(const tl::expected<std::uint32_t, Error>& outcome) {
  return outcome ? "(value " + std::to_string(*outcome) + ")" : outcome.error().display();
}

TEST(RpcClient, SendsOneJsonRpcRequestAndDecodesTheResult) {
  ScriptedHttpServer server;
  server.enqueue(HttpReply::json(R"({"jsonrpc":"2.0","id":1,"result":4242})"));
  const auto client = configured_client(server.url());

  const auto count = client->call<std::uint32_t>("getblockcount", Json::array());
  ASSERT_TRUE(count) << count.error().display();
  EXPECT_EQ(*count, 4242u);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/");
  EXPECT_EQ(request.body, R"({"jsonrpc":"2.0","id":1,"method":"getblockcount","params":[]})");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("user-agent"), "vorn/0.1.2");
  EXPECT_FALSE(request.has_header("authorization"));
  EXPECT_FALSE(request.has_header("expect"));
}

TEST(RpcClient, PostsToTheEndpointPathAndWritesParamsUnchanged) {
  ScriptedHttpServer server;
  server.enqueue(HttpReply::json(R"({"result":null})"));
  const auto client = configured_client(server.url() + "rpc/v1?x=1");
  const Json params = {{"value_sats", 5}, {"dest", "abc"}, {"memo", nullptr}, {"fee_sats", 1}};
  ASSERT_TRUE(client->call<void>("create_transfer", params));
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.path, "/rpc/v1");
  EXPECT_EQ(request.body,
            R"({"jsonrpc":"2.0","id":1,"method":"create_transfer",)"
            R"("params":{"dest":"abc","fee_sats":1,"memo":null,"value_sats":5}})");
}

TEST(RpcClient, IdsCountUpFromOneAlsoWhenCallsFail) {
  ScriptedHttpServer server;
  server.enqueue(HttpReply::json("oops", 500));
  server.enqueue(HttpReply::json(R"({"result":1})"));
  server.enqueue(HttpReply::json(R"({"error":{"code":1,"message":"no"}})"));
  server.enqueue(HttpReply::json(R"({"result":2})"));
  const auto client = configured_client(server.url());
  EXPECT_FALSE(client->call<Json>("a", Json::array()));
  EXPECT_TRUE(client->call<Json>("b", Json::array()));
  EXPECT_FALSE(client->call<Json>("c", Json::array()));
  EXPECT_TRUE(client->call<Json>("d", Json::array()));
  std::vector<std::uint64_t> ids;
  for (const auto& request : server.requests()) {
    ids.push_back(Json::parse(request.body).at("id").get<std::uint64_t>());
  }
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

struct ReplyCase {
  const char* what;
  int status;
  std::string body;
  std::string expected;  // the display text, or "(value N)"
  bool chunked = false;
};

// Every row of the reply decoding: the call expects an unsigned 32-bit
// result, the cap is 200 bytes.
TEST(RpcClient, MapsEveryKindOfReply) {
  ScriptedHttpServer server;
  const std::string endpoint = server.url();
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  const std::string prefix = R"({"result":3,"pad":")";
  const std::string exactly_200 = prefix + std::string(200 - prefix.size() - 2, 'p') + "\"}";
  const ReplyCase cases[] = {
      {"result", 200, R"({"jsonrpc":"2.0","id":1,"result":7})", "(value 7)"},
      {"another id and no version", 200, R"({"id":999,"result":8})", "(value 8)"},
      {"null error object", 200, R"({"error":null,"result":9})", "(value 9)"},
      {"error object", 200, R"({"error":{"code":-32601,"message":"Method not found","data":[1]}})",
       "`getblockcount` failed: Method not found (code -32601)"},
      {"error object next to a result", 200, R"({"result":1,"error":{"code":5,"message":"m"}})",
       "`getblockcount` failed: m (code 5)"},
      {"error object with status 500", 500, R"({"error":{"code":-1,"message":"boom"}})",
       "`getblockcount` failed: boom (code -1)"},
      {"401 with an error object", 401, R"({"error":{"code":-1,"message":"no"}})",
       "the node (or its proxy) rejected the credentials (HTTP 401)"},
      {"403", 403, "forbidden", "the node (or its proxy) rejected the credentials (HTTP 403)"},
      {"500 with a result", 500, R"({"result":5})", R"(the node answered HTTP 500: {"result":5})"},
      {"502 page", 502, "Bad Gateway", "the node answered HTTP 502: Bad Gateway"},
      {"redirect is not followed", 302, "moved", "the node answered HTTP 302: moved"},
      {"not JSON", 200, "not json", "`getblockcount` returned a non JSON-RPC body: not json"},
      {"empty body", 200, "", "`getblockcount` returned a non JSON-RPC body: "},
      {"empty body 204", 204, "", "`getblockcount` returned a non JSON-RPC body: "},
      {"not an object", 200, "[1]", "`getblockcount` returned a non JSON-RPC body: [1]"},
      {"trailing garbage", 200, R"({"result":1} x)",
       R"(`getblockcount` returned a non JSON-RPC body: {"result":1} x)"},
      {"a NUL and a second reply after the value", 200,
       std::string(R"({"jsonrpc":"2.0","id":1,"result":7})") + std::string(1, '\0') + R"({"result":666})",
       std::string(R"(`getblockcount` returned a non JSON-RPC body: {"jsonrpc":"2.0","id":1,"result":7})") +
           std::string(1, '\0') + R"({"result":666})"},
      {"duplicate member", 200, R"({"result":1,"result":2})",
       R"(`getblockcount` returned a non JSON-RPC body: {"result":1,"result":2})"},
      {"duplicate member inside the result", 200, R"({"result":{"a":1,"a":2}})",
       R"(`getblockcount` returned a non JSON-RPC body: {"result":{"a":1,"a":2}})"},
      {"nesting too deep", 200, R"({"result":)" + deep + "}",
       R"(`getblockcount` returned a non JSON-RPC body: {"result":)" + deep + "}"},
      {"integer beyond 64 bits", 200, R"({"result":123456789012345678901234567890})",
       R"(`getblockcount` returned a non JSON-RPC body: {"result":123456789012345678901234567890})"},
      {"error object without message", 200, R"({"error":{"code":1}})",
       R"(`getblockcount` returned a non JSON-RPC body: {"error":{"code":1}})"},
      {"error code as a fraction, 500", 500, R"({"error":{"code":-32601.0,"message":"x"}})",
       R"(the node answered HTTP 500: {"error":{"code":-32601.0,"message":"x"}})"},
      {"error message not a text", 200, R"({"error":{"code":1,"message":2}})",
       R"(`getblockcount` returned a non JSON-RPC body: {"error":{"code":1,"message":2}})"},
      {"empty object", 200, "{}", "`getblockcount` returned null: invalid type: null, expected u32"},
      {"null result", 200, R"({"result":null})",
       "`getblockcount` returned null: invalid type: null, expected u32"},
      {"wrong shape", 200, R"({"result":"x"})",
       R"(`getblockcount` returned an unexpected shape: invalid type: string "x", expected u32)"},
      {"beyond u32", 200, R"({"result":4294967296})",
       "`getblockcount` returned an unexpected shape: invalid value: integer `4294967296`, expected u32"},
      {"not UTF-8", 200, "{\"result\":\"\xff\"}", endpoint + " sent a non-UTF-8 body"},
      {"401 not UTF-8", 401, "\xc3", endpoint + " sent a non-UTF-8 body"},
      {"exactly the cap", 200, exactly_200, "(value 3)"},
      {"announced over the cap", 200, std::string(201, ' '), endpoint + " sent more than 200 bytes"},
      {"401 over the cap", 401, std::string(201, ' '), endpoint + " sent more than 200 bytes"},
      {"streamed over the cap", 200, std::string(500, ' '), endpoint + " sent more than 200 bytes", true},
      {"streamed within the cap", 200, R"({"result":11})", "(value 11)", true},
  };
  const auto client = configured_client(endpoint, [](ClientConfig& c) { c.max_body_bytes = 200; });
  for (const auto& c : cases) {
    HttpReply reply = HttpReply::json(c.body, c.status);
    reply.chunked = c.chunked;
    reply.chunk_size = 16;
    if (c.status == 302) reply.headers.emplace_back("Location", server.url() + "elsewhere");
    server.enqueue(std::move(reply));
    EXPECT_EQ(display(client->call<std::uint32_t>("getblockcount", Json::array())), c.expected) << c.what;
  }
  // The redirect was not followed: one request per case, all to "/".
  const auto requests = server.requests();
  EXPECT_EQ(requests.size(), std::size(cases));
  EXPECT_TRUE(std::all_of(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/"; }));
}

TEST(RpcClient, KeepsTheErrorObjectsFields) {
  ScriptedHttpServer server;
  server.enqueue(HttpReply::json(R"({"error":{"code":-5,"message":"Wallet does not have a seed","data":{"k":1}}})"));
  const auto client = configured_client(server.url());
  const auto outcome = client->call<Json>("get_wallet_master_xvk", Json::array());
  ASSERT_FALSE(outcome);
  const auto* rpc = outcome.error().get_if<Error::Rpc>();
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->method, "get_wallet_master_xvk");
  EXPECT_EQ(rpc->code, -5);
  EXPECT_EQ(rpc->data, (Json{{"k", 1}}));
  EXPECT_TRUE(outcome.error().is_missing_seed());
}

TEST(RpcClient, QuotesAtMost300CharactersOfABody) {
  ScriptedHttpServer server;
  const auto client = configured_client(server.url());
  std::string e_acute_301;
  for (int i = 0; i < 301; ++i) e_acute_301 += "\xc3\xa9";
  const struct {
    std::string body;
    std::string quoted;
  } cases[] = {
      {std::string(300, 'a'), std::string(300, 'a')},
      {std::string(301, 'a'), std::string(300, 'a') + "\u2026"},
      {e_acute_301, e_acute_301.substr(0, 600) + "\u2026"},
  };
  for (const auto& c : cases) {
    server.enqueue(HttpReply::json(c.body, 500));
    const auto outcome = client->call<Json>("m", Json::array());
    ASSERT_FALSE(outcome);
    const auto* http = outcome.error().get_if<Error::Http>();
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->body, c.quoted);
  }
}

TEST(RpcClient, ResultTypesThatTakeNull) {
  ScriptedHttpServer server;
  const auto client = configured_client(server.url());
  server.enqueue(HttpReply::json("{}"));
  EXPECT_TRUE(client->call<void>("set_seed_from_mnemonic", Json::array({"phrase"})));
  server.enqueue(HttpReply::json(R"({"result":true})"));
  const auto refused = client->call<void>("set_seed_from_mnemonic", Json::array({"phrase"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "`set_seed_from_mnemonic` returned an unexpected shape: invalid type: boolean `true`, expected unit");
  server.enqueue(HttpReply::json(R"({"result":null})"));
  const auto bundle = client->call<std::optional<Json>>("pending_withdrawal_bundle", Json::array());
  ASSERT_TRUE(bundle);
  EXPECT_FALSE(bundle->has_value());
  server.enqueue(HttpReply::json(R"({"id":1})"));
  const auto raw = client->call<Json>("mine", Json::array());
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->is_null());
}

TEST(RpcClient, GivesUpAtTheTimeOut) {
  ScriptedHttpServer server;
  HttpReply never;
  never.hang = true;
  server.enqueue(never);
  const auto client = configured_client(server.url(), [](ClientConfig& c) { c.timeout = std::chrono::seconds(1); });
  const auto outcome = client->call<Json>("getblockcount", Json::array());
  ASSERT_FALSE(outcome);
  ASSERT_TRUE(outcome.error().is<Error::Timeout>());
  EXPECT_EQ(outcome.error().display(),
            "the BitNames node at " + server.url() + " did not answer within 1s");
}

// With a longest time for a reply that keeps arriving, the time-out bounds
// only a stall: a slow reply that never stops for a time-out is read whole,
// one that stops is given up.
TEST(RpcClient, AReplyThatKeepsArrivingMayOutlastTheTimeOutButNotAStall) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"result":")" + std::string(40, 'x') + R"("})";
  const auto slow_client = [](const std::string& url) {
    return configured_client(url, [](ClientConfig& c) {
      c.timeout = std::chrono::seconds(1);
      c.longest_while_arriving = std::chrono::seconds(30);
    });
  };
  {
    SCOPED_TRACE("six pieces 300 ms apart: 1.5 s in all");
    ScriptedHttpServer server;
    HttpReply slow = HttpReply::json(body);
    slow.chunked = true;
    slow.chunk_size = body.size() / 6 + 1;
    slow.chunk_pause = std::chrono::milliseconds(300);
    server.enqueue(slow);
    const auto outcome = slow_client(server.url())->call<std::string>("getblockcount", Json::array());
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(*outcome, std::string(40, 'x'));
  }
  {
    SCOPED_TRACE("a reply that stops half way");
    ScriptedHttpServer server;
    HttpReply stalled = HttpReply::json(body);
    stalled.stall_after = body.size() / 2;
    server.enqueue(stalled);
    const auto outcome = slow_client(server.url())->call<Json>("getblockcount", Json::array());
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is<Error::Timeout>()) << outcome.error().display();
  }
}

TEST(RpcClient, ReportsAnEndpointNobodyListensOn) {
  std::string url;
  {
    ScriptedHttpServer gone;
    url = gone.url();
  }
  const auto client = configured_client(url);
  const auto outcome = client->call<Json>("getblockcount", Json::array());
  ASSERT_FALSE(outcome);
  ASSERT_TRUE(outcome.error().is<Error::Unreachable>()) << outcome.error().display();
  const auto text = outcome.error().display();
  EXPECT_EQ(text, "cannot reach the BitNames node at " + url + " (Connection refused)");
}

// A pinned client connects to the pinned address, not to where the host's
// name leads (names under "localhost" lead to 127.0.0.1 without any lookup),
// keeps the host in the request, and ignores a proxy from the environment.
TEST(RpcClient, ConnectsOnlyToPinnedAddresses) {
  ScriptedHttpServer server;
  server.set_handler([](const vorn::testing::HttpRequest&) {
    return HttpReply::json(R"({"jsonrpc":"2.0","id":1,"result":7})");
  });
  const std::string url = fmt::format("http://pinned.localhost:{}/", server.port());
  const auto pinned_to = [&](std::vector<std::string> addresses) {
    return configured_client(url, [&](ClientConfig& config) { config.pinned_addresses = addresses; });
  };

  ::setenv("http_proxy", "http://127.0.0.1:9/", 1);
  const auto reached = pinned_to({"127.0.0.2", "127.0.0.1"})->call<std::uint32_t>("getblockcount", Json::array());
  ::unsetenv("http_proxy");
  EXPECT_EQ(display(reached), "(value 7)");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("host"), fmt::format("pinned.localhost:{}", server.port()));

  const auto elsewhere = pinned_to({"127.0.0.2"})->call<std::uint32_t>("getblockcount", Json::array());
  EXPECT_EQ(display(elsewhere),
            fmt::format("cannot reach the BitNames node at {} (Connection refused)", url));
  EXPECT_EQ(server.requests().size(), 1u);

  auto config = ClientConfig::create(url);
  ASSERT_TRUE(config);
  config->pinned_addresses = {"127.0.0.1,10.0.0.1"};
  const auto refused = RpcClient::create(std::move(*config));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid node endpoint: `127.0.0.1,10.0.0.1` is not an IP address");
}

// A node that closes the connection after reading a request may have carried
// it out: the call fails and the request went out once, whether the
// connection was new or kept from an earlier call. Only a call that reads
// may go again, and only when it went out on a kept connection.
TEST(RpcClient, NeverSendsARequestTwiceButAReadOnAKeptConnection) {
  for (const auto repeat : {bitnames::Repeat::never, bitnames::Repeat::when_unanswered}) {
    for (const bool reused : {false, true}) {
      const bool again = reused && repeat == bitnames::Repeat::when_unanswered;
      SCOPED_TRACE(fmt::format("{}, {}", reused ? "reused connection" : "new connection",
                               repeat == bitnames::Repeat::never ? "never again" : "a read"));
      vorn::testing::FakeNode node;
      ASSERT_TRUE(node.keep_connections_open(reused));
      const auto client = configured_client(node.url());
      if (reused) {
        ASSERT_TRUE(client->getblockcount());
      }
      node.clear_calls();
      node.drop_connection("getblockcount", 1);
      const auto outcome = client->call<std::uint32_t>("getblockcount", Json::array(), repeat);
      EXPECT_EQ(node.calls(), std::vector<std::string>(again ? 2 : 1, "getblockcount"));
      if (again) {
        EXPECT_TRUE(outcome) << display(outcome);
        continue;
      }
      ASSERT_FALSE(outcome);
      EXPECT_TRUE(outcome.error().is<Error::Unreachable>()) << outcome.error().display();
      EXPECT_TRUE(outcome.error().display().starts_with("cannot reach the BitNames node at " + node.url() + " ("))
          << outcome.error().display();
      // The next call takes a new connection and works.
      EXPECT_TRUE(client->getblockcount());
      EXPECT_EQ(node.call_count("getblockcount"), 2u);
    }
  }
}

// Clients built on one pool take the connection an earlier one left open;
// a client of its own pool opens its own.
TEST(RpcClient, ClientsOfOnePoolShareTheirConnections) {
  ScriptedHttpServer server;
  server.set_handler([](const auto&) { return HttpReply::json(R"({"result":7})"); });
  const auto pool = bitnames::ConnectionPool::create(std::chrono::seconds(30));
  ASSERT_TRUE(pool);
  const auto pooled = [&] { return configured_client(server.url(), [&](ClientConfig& c) { c.connections = pool; }); };
  ASSERT_TRUE(pooled()->getblockcount());
  ASSERT_TRUE(pooled()->getblockcount());
  ASSERT_TRUE(configured_client(server.url())->getblockcount());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
  EXPECT_NE(requests[0].remote_port, requests[2].remote_port);
  // Each client's first request carries id 1.
  for (const auto& request : requests) EXPECT_NE(request.body.find(R"("id":1,)"), std::string::npos) << request.body;
}

// Calls on many threads at once through one pool each borrow connections of
// their own, and give them back for the next call to take.
TEST(RpcClient, CallsOnManyThreadsAtOnceShareOnePool) {
  ScriptedHttpServer server;
  server.set_handler([](const auto&) { return HttpReply::json(R"({"result":7})"); });
  const auto pool = bitnames::ConnectionPool::create(std::chrono::seconds(30));
  ASSERT_TRUE(pool);
  constexpr int THREADS = 16;
  constexpr int CALLS = 30;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < CALLS; ++i) {
        const auto client = configured_client(server.url(), [&](ClientConfig& c) { c.connections = pool; });
        if (const auto count = client->getblockcount(); count && *count == 7) ++answered;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), THREADS * CALLS);
  // The server ends a connection after five requests: kept connections
  // carry about five each, where a call of its own would carry one.
  std::set<int> connections;
  for (const auto& request : server.requests()) connections.insert(request.remote_port);
  EXPECT_LE(connections.size(), static_cast<std::size_t>(THREADS * CALLS / 4));
}

TEST(RpcClient, VerifiesTlsCertificates) {
  ScriptedHttpServer server(ScriptedHttpServer::Transport::SelfSignedTls);
  server.set_handler([](const auto&) { return HttpReply::json(R"({"result":1})"); });
  const auto client = configured_client(server.url(), [](ClientConfig& c) { c.auth = bitnames::auth::Bearer{"tok"}; });
  const auto outcome = client->call<Json>("getblockcount", Json::array());
  ASSERT_FALSE(outcome);
  ASSERT_TRUE(outcome.error().is<Error::Unreachable>()) << outcome.error().display();
  EXPECT_NE(outcome.error().display().find("certificate"), std::string::npos) << outcome.error().display();
  EXPECT_TRUE(server.requests().empty());
}

TEST(RpcClient, SendsTheConfiguredAuthentication) {
  ScriptedHttpServer server;
  server.set_handler([](const auto&) { return HttpReply::json(R"({"result":null})"); });
  const std::string host_port = server.url().substr(7);  // "127.0.0.1:PORT/"
  const struct {
    const char* what;
    std::string url;
    bitnames::Auth auth;
    std::string header;  // "" for none
  } cases[] = {
      {"none", server.url(), bitnames::auth::None{}, ""},
      {"basic", server.url(), bitnames::auth::Basic{"alice", "s3cret:x"},
       "Basic " + vorn::util::base64_encode(vorn::util::as_bytes("alice:s3cret:x"))},
      {"basic, empty password", server.url(), bitnames::auth::Basic{"alice", ""},
       "Basic " + vorn::util::base64_encode(vorn::util::as_bytes("alice:"))},
      {"bearer", server.url(), bitnames::auth::Bearer{"tok-123"}, "Bearer tok-123"},
      {"credentials in the URL", "http://bob:p%40ss@" + host_port, bitnames::auth::None{},
       "Basic " + vorn::util::base64_encode(vorn::util::as_bytes("bob:p@ss"))},
      {"configured auth wins over the URL", "http://bob:pw@" + host_port, bitnames::auth::Bearer{"t"},
       "Bearer t"},
  };
  for (const auto& c : cases) {
    const auto client = configured_client(c.url, [&](ClientConfig& config) { config.auth = c.auth; });
    ASSERT_TRUE(client->call<void>("m", Json::array())) << c.what;
    const auto request = server.requests().back();
    EXPECT_EQ(request.header("authorization"), c.header) << c.what;
    EXPECT_EQ(request.header("authorization").empty(), c.header.empty()) << c.what;
  }
}

TEST(RpcClient, NeverShowsAPasswordFromTheUrl) {
  std::string port_part;
  {
    ScriptedHttpServer gone;
    port_part = gone.url().substr(7);
  }
  const auto client = configured_client("http://user:hunter2@" + port_part);
  EXPECT_EQ(client->endpoint_text(), "http://user:***@" + port_part);
  const auto outcome = client->call<Json>("getblockcount", Json::array());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display().find("hunter2"), std::string::npos) << outcome.error().display();
  EXPECT_NE(outcome.error().display().find("user:***@"), std::string::npos);
}

TEST(RpcClient, LogsTheMethodAndIdButNeverParamsOrResults) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  vorn::util::log::init("off,bitnames_rpc=debug", sink);

  ScriptedHttpServer server;
  server.enqueue(HttpReply::json(R"({"result":"result-secret"})"));
  const auto client = configured_client(server.url());
  ASSERT_TRUE(client->call<std::string>("sign_arbitrary_msg", Json::array({"bn-svk1key", "param-secret"})));
  vorn::util::log::logger("bitnames_rpc::transport")->flush();
  const std::string log = captured.str();
  vorn::util::log::init(std::nullopt);

  EXPECT_NE(log.find("rpc call method=sign_arbitrary_msg id=1"), std::string::npos) << log;
  EXPECT_EQ(log.find("param-secret"), std::string::npos) << log;
  EXPECT_EQ(log.find("result-secret"), std::string::npos) << log;
}

TEST(RpcClient, ServesManyThreadsAtOnce) {
  ScriptedHttpServer server;
  // Answers each request with its own id.
  server.set_handler([](const vorn::testing::HttpRequest& request) {
    const auto id = Json::parse(request.body).at("id");
    return HttpReply::json(Json{{"result", id}}.dump());
  });
  const auto client = configured_client(server.url());
  constexpr int THREADS = 8;
  constexpr int CALLS = 25;
  std::vector<std::vector<std::uint64_t>> seen(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < CALLS; ++i) {
        auto id = client->call<std::uint64_t>("echo", Json::array());
        if (id) seen[t].push_back(*id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> ids;
  for (const auto& list : seen) {
    EXPECT_EQ(list.size(), static_cast<std::size_t>(CALLS));
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));  // each thread's ids grow
    ids.insert(list.begin(), list.end());
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(THREADS * CALLS));
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), static_cast<std::uint64_t>(THREADS * CALLS));
}

// Answers the connections it accepts, one scripted reply each, written as
// raw bytes once the request is in, then closes them.
class RawReplies {
 public:
  explicit RawReplies(std::vector<std::string> replies) : replies_(std::move(replies)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (const std::string& reply : replies_) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string request;
        char buffer[4096];
        // The client's requests are small: the head and the body come together.
        while (request.find("\r\n\r\n") == std::string::npos || !request.ends_with("}")) {
          const auto n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
        (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
      }
    });
  }
  ~RawReplies() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::vector<std::string> replies_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A reply whose first header line continues a header that is not there,
// after an earlier call of the same client: the call fails as unreadable,
// nothing of the earlier reply is touched (under the sanitizers this read
// freed memory when handles were reused), and the next call works.
TEST(RpcClient, AContinuationLineWithoutAHeaderFailsTheCallOnly) {
  const std::string good = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"result\":7}";
  RawReplies server({good, "HTTP/1.1 200 OK\r\n :\r\n\r\n{\"result\":8}", "HTTP/20\n :\n", good});
  const auto client = configured_client(server.url());
  EXPECT_EQ(client->call<std::uint32_t>("getblockcount", Json::array()).value_or(0), 7U);
  for (int i = 0; i < 2; ++i) {
    const auto folded = client->call<std::uint32_t>("getblockcount", Json::array());
    ASSERT_FALSE(folded) << *folded;
    EXPECT_TRUE(folded.error().is<Error::Unreachable>() || folded.error().is<Error::Other>()) << folded.error().display();
  }
  EXPECT_EQ(client->call<std::uint32_t>("getblockcount", Json::array()).value_or(0), 7U);
}

}  // namespace
