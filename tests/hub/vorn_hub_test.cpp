// The vorn-hub program: its command line and node credentials read in
// process, then the program itself on 127.0.0.1 over the fake node: its
// first line, the mail it holds, the relay it announces, the credentials it
// checks with, its refusals (which never repeat a secret) and its end by
// signal.

#include "hub/program.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "chat/p2p/endpoint.hpp"
#include "core/chat/envelope.hpp"
#include "core/hub/client.hpp"
#include "core/profile/document.hpp"
#include "hub/hub.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_node.hpp"
#include "tests/support/raw_connection.hpp"
#include "tests/support/relay_churn.hpp"
#include "tests/support/waiting.hpp"
#include "util/blake3.hpp"
#include "util/codecs.hpp"
#include "util/json.hpp"

namespace {

using vorn::hub::program::node_auth;
using vorn::hub::program::Options;
using vorn::hub::program::parse_arguments;
using vorn::testing::FakeNode;
using vorn::testing::free_loopback_port;

const std::string PROGRAM = VORN_BINARY_DIR "/hub/vorn-hub";
constexpr std::string_view AUTH_FORMS = "VORN_HUB_NODE_AUTH must be \"basic:USER:PASSWORD\" or \"bearer:TOKEN\"";

tl::expected<Options, std::string> parsed(std::vector<std::string_view> args) { return parse_arguments(args); }

TEST(VornHubArguments, FlagsBecomeTheHubsSettings) {
  const auto least = parsed({"--data-dir", "d", "--node-url", "http://127.0.0.1:6002"});
  ASSERT_TRUE(least) << least.error();
  EXPECT_EQ(least->data_dir, std::filesystem::path("d"));
  EXPECT_EQ(least->bind, "0.0.0.0");
  EXPECT_EQ(least->port, 7777);
  EXPECT_EQ(least->commit_addr, std::nullopt);
  EXPECT_EQ(least->retention_days, 14U);
  EXPECT_TRUE(least->mailbox);
  EXPECT_FALSE(least->allow_private);

  const auto most = parsed({"--data-dir", "d", "--node-url", "http://127.0.0.1:6002", "--bind", "[::1]", "--port", "0",
                            "--commit-addr", "203.0.113.5:7000", "--hub-name", " Hub ", "--own-name", "alice",
                            "--relay-url", "vorn-relay://203.0.113.5:7001", "--retention-days", "3", "--no-mailbox",
                            "--allow-private"});
  ASSERT_TRUE(most) << most.error();
  EXPECT_EQ(most->bind, "[::1]");
  EXPECT_EQ(most->port, 0);
  EXPECT_EQ(most->commit_addr->to_string(), "203.0.113.5:7000");
  EXPECT_EQ(most->hub_name, " Hub ");
  EXPECT_EQ(most->own_name, "alice");
  EXPECT_EQ(most->relay_url, "vorn-relay://203.0.113.5:7001");
  EXPECT_EQ(most->retention_days, 3U);
  EXPECT_FALSE(most->mailbox);
  EXPECT_TRUE(most->allow_private);

  const auto config = vorn::hub::program::config(*most, bitnames::auth::Bearer{"t"}, 4321);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->commit_addr.to_string(), "203.0.113.5:7000");
  EXPECT_EQ(config->roles(), (std::vector<std::string>{"resolver", "directory", "channels", "relay"}));
  EXPECT_TRUE(std::holds_alternative<bitnames::auth::Bearer>(config->node.auth));
  const auto fallback = vorn::hub::program::config(*least, bitnames::auth::None{}, 4321);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->commit_addr.to_string(), "127.0.0.1:4321");
  EXPECT_EQ(fallback->hub_name, std::nullopt);
  EXPECT_FALSE(fallback->allow_private);
  EXPECT_EQ(parsed({"--data-dir", "d", "--node-url", "http://n", "--hub-name", "  "})->hub_name, std::nullopt);
  // A bare IPv6 address is taken as one in brackets.
  EXPECT_EQ(parsed({"--data-dir", "d", "--node-url", "http://n", "--bind", "::1"})->bind, "[::1]");
  EXPECT_EQ(parsed({"--data-dir", "d", "--node-url", "http://n", "--bind", "::"})->bind, "[::]");
}

TEST(VornHubArguments, RefusalsNeverRepeatTheNodeUrlsSecret) {
  using Args = std::vector<std::string_view>;
  const std::string node = "http://127.0.0.1:6002";
  struct Case {
    Args args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--node-url", node}, "--data-dir is required"},
      {{"--data-dir", "d"}, "--node-url is required"},
      {{"--data-dir", "d", "--node-url", "http://user:s3cret@127.0.0.1:6002"},
       "the node URL must not hold a user name or password; give them in VORN_HUB_NODE_AUTH"},
      {{"--data-dir", "d", "--node-url", "http://user@127.0.0.1:6002"},
       "the node URL must not hold a user name or password; give them in VORN_HUB_NODE_AUTH"},
      {{"--data-dir", "d", "--node-url", "ftp://127.0.0.1"}, "invalid node endpoint: "},
      {{"--data-dir", "d", "--node-url", node, "--port", "65536"}, "`65536` is not a port"},
      {{"--data-dir", "d", "--node-url", node, "--port", "-1"}, "`-1` is not a port"},
      {{"--data-dir", "d", "--node-url", node, "--commit-addr", "hub.example:80"},
       "`hub.example:80` is not an IPv4 address and port"},
      {{"--data-dir", "d", "--node-url", node, "--retention-days", "x"}, "`x` is not a number of days"},
      {{"--data-dir", "d", "--node-url", node, "--relay-url", " "}, "--relay-url needs a relay address"},
      {{"--data-dir", "d", "--node-url", node, "--own-name", ""}, "--own-name needs a BitName"},
      {{"--data-dir", "d", "--node-url", node, "--port"}, "--port needs a value"},
      {{"--data-dir", "d", "--node-url", node, "--mailbox"}, "unknown option `--mailbox`"},
      {{"--data-dir", "d", "--data-dir", "e", "--node-url", node}, "--data-dir is given twice"},
  };
  for (const Case& c : cases) {
    const auto outcome = parse_arguments(c.args);
    ASSERT_FALSE(outcome) << c.message;
    EXPECT_TRUE(outcome.error().starts_with(c.message)) << outcome.error();
    EXPECT_EQ(outcome.error().find("s3cret"), std::string::npos) << outcome.error();
  }
}

TEST(VornHubArguments, NodeCredentialsComeFromTheEnvironmentInTwoForms) {
  EXPECT_TRUE(std::holds_alternative<bitnames::auth::None>(*node_auth(std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<bitnames::auth::None>(*node_auth("")));
  const auto basic = node_auth("basic:vorn:pa:ss");
  ASSERT_TRUE(basic);
  EXPECT_EQ(std::get<bitnames::auth::Basic>(*basic).user, "vorn");
  EXPECT_EQ(std::get<bitnames::auth::Basic>(*basic).password, "pa:ss");
  EXPECT_EQ(std::get<bitnames::auth::Basic>(*node_auth("basic:vorn:")).password, "");
  EXPECT_EQ(std::get<bitnames::auth::Bearer>(*node_auth("bearer:to:ken")).token, "to:ken");
  for (const char* bad : {"s3cret", "basic:s3cret", "basic::s3cret", "bearer:", "Basic:u:s3cret", "token:s3cret"}) {
    SCOPED_TRACE(bad);
    const auto refused = node_auth(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AUTH_FORMS);
  }
}

// ---- The program -------------------------------------------------------------------

std::string basic_header(std::string_view user, std::string_view password) {
  return "Basic " + vorn::util::base64_encode(vorn::util::as_bytes(fmt::format("{}:{}", user, password)));
}

class VornHubProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.seed_new_phrase());
    ASSERT_TRUE(node.register_name("alice"));
    ASSERT_TRUE(node.register_name("bob"));
  }

  // Starts the program on 127.0.0.1 (or `bind`) at a free port over the
  // fake node.
  std::unique_ptr<vorn::testing::ChildProcess> launch(std::vector<std::string> extra = {},
                                                   vorn::testing::EnvChanges env = {},
                                                   const std::string& bind = "127.0.0.1") {
    std::vector<std::string> argv = {PROGRAM, "--data-dir", (dir.path() / "hub").string(), "--node-url", node.url(),
                                     "--bind", bind, "--port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!env.contains("VORN_HUB_NODE_AUTH")) env["VORN_HUB_NODE_AUTH"] = std::nullopt;
    return std::make_unique<vorn::testing::ChildProcess>(vorn::testing::ChildProcess::Options{
        .argv = std::move(argv),
        .env = std::move(env),
        .cwd = {},
        .stderr_file = dir.path() / fmt::format("stderr-{}", runs++),
        .pass_fds = {}});
  }

  // The first line of a started program: its URL.
  static std::string url_of(vorn::testing::ChildProcess& program) {
    const auto line = program.read_line();
    EXPECT_TRUE(line) << program.stderr_text();
    return line.value_or("");
  }

  // A node client of the test's own that signs as the names, with `auth`.
  std::shared_ptr<bitnames::RpcClient> signer(bitnames::Auth auth = bitnames::auth::None{}) {
    auto config = bitnames::ClientConfig::create(node.url());
    config->auth = std::move(auth);
    return *bitnames::RpcClient::create(std::move(*config));
  }

  static vorn::core::hub::Hub client_of(const std::string& url) { return *vorn::core::hub::Hub::create(url); }

  const vorn::core::chat::Envelope envelope{.from = "bob", .armored = "ARMOR", .sent_at_ms = 5};
  vorn::testing::ScratchDir dir;
  FakeNode node;
  int runs = 0;
};

TEST_F(VornHubProgram, PrintsItsUrlHoldsMailAndEndsOnSigterm) {
  const auto program = launch();
  const std::string url = url_of(*program);
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  const std::string port = url.substr(url.rfind(':') + 1);
  ASSERT_NE(port, "0");
  const auto hub = client_of(url);

  const auto client = signer();
  const auto id = hub.deposit(*client, "alice", envelope);
  ASSERT_TRUE(id) << id.error().display();
  const auto waiting = hub.fetch(*client, "alice");
  ASSERT_TRUE(waiting) << waiting.error().display();
  ASSERT_EQ(waiting->size(), 1U);
  EXPECT_EQ((*waiting)[0].id, *id);
  EXPECT_EQ((*waiting)[0].from, "bob");
  EXPECT_EQ((*waiting)[0].armored, "ARMOR");
  const std::vector<std::string> ids = {*id};
  EXPECT_EQ(hub.ack(*client, "alice", ids), 1U);
  EXPECT_TRUE(hub.fetch(*client, "alice")->empty());

  const auto info = hub.info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->roles, (std::vector<std::string>{"resolver", "directory", "channels", "mailbox"}));
  EXPECT_EQ(info->relay_url, std::nullopt);
  const auto resolver = hub.call<bitnames::Json>("vorn_resolver_info", bitnames::Json::array());
  ASSERT_TRUE(resolver);
  EXPECT_EQ(resolver->at("bitname_commit_addr_v4"), "127.0.0.1:" + port);

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0);
  EXPECT_FALSE(hub.info());
}

TEST_F(VornHubProgram, AnnouncesAndRunsItsRelayAndEndsOnSigint) {
  const std::string relay_url = fmt::format("vorn-relay://127.0.0.1:{}", free_loopback_port());
  const auto program = launch({"--relay-url", relay_url, "--hub-name", "Relay hub", "--no-mailbox"});
  const auto info = client_of(url_of(*program)).info();
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->name, "Relay hub");
  EXPECT_EQ(info->roles, (std::vector<std::string>{"resolver", "directory", "channels", "relay"}));
  EXPECT_EQ(info->relay_url, relay_url);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "hub" / "mailbox"));

  // The relay answers there: an endpoint registers with it.
  namespace p2p = vorn::chat::p2p;
  p2p::Options options;
  options.bind = {p2p::SocketAddr::v4({127, 0, 0, 1}, 0)};
  options.relays = {*p2p::RelayUrl::parse(relay_url)};
  vorn::util::ByteArray<32> seed{};
  seed.fill(4);
  auto endpoint = p2p::Endpoint::bind(seed, {"vorn/test/1"}, options);
  ASSERT_TRUE(endpoint) << endpoint.error().text;
  EXPECT_TRUE(endpoint->wait_home_relay(p2p::deadline_in(std::chrono::seconds(20))));
  EXPECT_EQ(endpoint->home_relay(), options.relays.front());

  program->signal(SIGINT);
  EXPECT_EQ(program->wait(), 0);
}

// The relay the hub runs holds under churn as vorn-relay does: a hundred
// addresses open a link and close it as soon as the greeting arrives, again
// and again, and a client of another network registers every time.
TEST_F(VornHubProgram, ItsRelayLetsAClientRegisterUnderChurn) {
  const std::string relay_url = fmt::format("vorn-relay://127.0.0.1:{}", free_loopback_port());
  const auto program = launch({"--relay-url", relay_url});
  ASSERT_FALSE(url_of(*program).empty());
  std::vector<std::string> sources;
  for (int host = 1; host <= 100; ++host) sources.push_back(fmt::format("127.0.30.{}", host));
  const int port = std::stoi(relay_url.substr(relay_url.rfind(':') + 1));
  const auto outcome = vorn::testing::churn_and_register(port, relay_url, sources, "127.0.0.1", 20);
  EXPECT_EQ(outcome.registered, outcome.tries);
  std::cout << "[ measure  ] vorn-hub --relay-url under churn: " << outcome.registered << " of " << outcome.tries
            << " registered, p99 " << vorn::testing::p99_ms(outcome.took) << " ms; attackers opened "
            << outcome.attack_links << " links in " << outcome.attack_time.count() << " ms\n";
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0);
}

// Whether the loopback interface takes IPv6.
bool has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// --bind takes a bare IPv6 address, and the hub and its relay serve there.
TEST_F(VornHubProgram, ServesABareIpv6Address) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 on the loopback interface";
  const std::string relay_url = fmt::format("vorn-relay://[::1]:{}", free_loopback_port());
  const auto program = launch({"--relay-url", relay_url}, {}, "::1");
  const std::string url = url_of(*program);
  ASSERT_TRUE(url.starts_with("http://[::1]:")) << url << program->stderr_text();
  const auto info = client_of(url).info();
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->relay_url, relay_url);
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0);
}

// A hub that holds many documents answers from its first moment: /health
// at once, a document already checked, and one not yet checked with a busy
// answer that says why, until every one is served.
TEST_F(VornHubProgram, AnswersWhileItChecksTheDocumentsItHolds) {
  constexpr int DOCUMENTS = 30000;
  const auto data = dir.path() / "hub";
  std::filesystem::create_directories(data / "docs");
  std::string index = "{\n  \"names\": {";
  std::vector<std::string> commitments;
  for (int i = 0; i < DOCUMENTS; ++i) {
    const std::string canonical =
        vorn::core::profile::canonical_bytes(vorn::util::json::Json{{"bio", fmt::format("name {}", i)}});
    commitments.push_back(vorn::util::blake3_hex(canonical));
    std::ofstream(data / "docs" / (commitments.back() + ".json")) << canonical;
    index += fmt::format("{}\n    \"name{:05}\": [\n      \"{}\"\n    ]", i == 0 ? "" : ",", i, commitments.back());
  }
  index += "\n  }\n}";
  std::ofstream(data / "index.json") << index;
  // Checked last: the greatest commitment.
  const std::string last = *std::max_element(commitments.begin(), commitments.end());

  const auto program = launch();
  const std::string url = url_of(*program);
  ASSERT_FALSE(url.empty());
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  const auto guard = std::chrono::seconds(5);
  const auto get = [&](const std::string& path) {
    const vorn::testing::RawConnection connection(port);
    connection.send(fmt::format("GET {} HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n\r\n", path));
    return connection.receive_all(guard);
  };
  std::vector<std::chrono::milliseconds> health;
  int busy = 0;
  bool served = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < 2000 && !served && std::chrono::steady_clock::now() < until; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string ok = get("/health");
    health.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    ASSERT_TRUE(ok.starts_with("HTTP/1.1 200")) << ok;
    const std::string document = get("/v1/commitments/" + last);
    if (document.starts_with("HTTP/1.1 503")) {
      EXPECT_NE(document.find(vorn::hub::STILL_CHECKING), std::string::npos) << document;
      ++busy;
    } else {
      ASSERT_TRUE(document.starts_with("HTTP/1.1 200")) << document;
      served = true;
    }
  }
  EXPECT_TRUE(served);
  EXPECT_GT(busy, 0);
  // A commitment no name lists is known not to be here at once.
  EXPECT_TRUE(get("/v1/commitments/" + std::string(64, '0')).starts_with("HTTP/1.1 404"));
  std::cout << "[ measure  ] " << DOCUMENTS << " documents: /health p99 " << vorn::testing::p99_ms(health)
            << " ms over " << health.size() << " requests while checking (" << busy << " busy answers)\n";
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0);
}

TEST_F(VornHubProgram, HelpPrintsTheUsageOnStandardOutput) {
  vorn::testing::ChildProcess help({.argv = {PROGRAM, "--help"}, .env = {}, .cwd = dir.path(),
                                 .stderr_file = dir.path() / "help-stderr", .pass_fds = {}});
  const std::string usage(vorn::hub::program::USAGE);
  EXPECT_EQ(help.read_line(), usage.substr(0, usage.find('\n')));
  EXPECT_EQ(help.wait(), 0);
  EXPECT_EQ(help.stderr_text(), "");
}

TEST_F(VornHubProgram, RefusesARelayUrlThatIsNotOne) {
  for (const char* bad : {"vorn-relays://127.0.0.1:4500", "http://127.0.0.1:4500", "vorn-relay://127.0.0.1"}) {
    const auto refused = parsed({"--data-dir", "d", "--node-url", "http://127.0.0.1:6002", "--relay-url", bad});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), fmt::format("`{}` is not a relay URL (vorn-relay://host:port)", bad));
  }
}

TEST_F(VornHubProgram, ChecksWithTheCredentialsOfItsEnvironmentAndShowsThemNowhere) {
  struct Case {
    std::string what;
    std::string header;  // what the node requires
    std::string variable;
    bitnames::Auth auth;
  };
  const std::vector<Case> cases = {
      {"basic", basic_header("vorn", "basic-s3cret"), "basic:vorn:basic-s3cret",
       bitnames::auth::Basic{"vorn", "basic-s3cret"}},
      {"bearer", "Bearer bearer-s3cret", "bearer:bearer-s3cret", bitnames::auth::Bearer{"bearer-s3cret"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    node.require_authorization(c.header);
    const auto client = signer(c.auth);
    const auto with = launch({}, {{"VORN_HUB_NODE_AUTH", c.variable}});
    const auto accepted = client_of(url_of(*with)).deposit(*client, "alice", envelope);
    EXPECT_TRUE(accepted) << accepted.error().display();
    with->signal(SIGTERM);
    EXPECT_EQ(with->wait(), 0);
    EXPECT_EQ(with->stderr_text().find("s3cret"), std::string::npos) << with->stderr_text();

    // Without them the node turns the hub's checks away.
    const auto without = launch();
    const auto refused = client_of(url_of(*without)).deposit(*client, "alice", envelope);
    EXPECT_FALSE(refused);
    without->signal(SIGTERM);
    EXPECT_EQ(without->wait(), 0);
  }

  struct Refusal {
    std::string what;
    std::vector<std::string> argv;
    vorn::testing::EnvChanges env;
    int status;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"a malformed variable", {PROGRAM, "--data-dir", "d", "--node-url", node.url()},
       {{"VORN_HUB_NODE_AUTH", "basic-s3cret"}}, 1, std::string(AUTH_FORMS)},
      {"credentials in the node URL",
       {PROGRAM, "--data-dir", "d", "--node-url", "http://vorn:s3cret@127.0.0.1:6002"},
       {{"VORN_HUB_NODE_AUTH", std::nullopt}}, 2,
       "the node URL must not hold a user name or password; give them in VORN_HUB_NODE_AUTH"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    vorn::testing::ChildProcess refused({.argv = r.argv, .env = r.env, .cwd = dir.path(),
                                      .stderr_file = dir.path() / fmt::format("refused-{}", runs++),
                                      .pass_fds = {}});
    EXPECT_EQ(refused.read_line(), std::nullopt);
    EXPECT_EQ(refused.wait(), r.status);
    const std::string said = refused.stderr_text();
    EXPECT_NE(said.find("vorn-hub: " + r.message), std::string::npos) << said;
    EXPECT_EQ(said.find("s3cret"), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "d"));
  }
}

}  // namespace
