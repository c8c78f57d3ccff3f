// `resolve_profile` through the browser bridge, over real HTTP on 127.0.0.1:
// the application's node is the fake node, the names' servers are fake name
// servers, and the settings come from the settings file as at start-up.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <httplib.h>

#include "app/application.hpp"
#include "app/bridge/bridge_server.hpp"
#include "app/commands/all.hpp"
#include "core/profile/document.hpp"
#include "tests/app/state_fixture.hpp"
#include "tests/support/fake_name_server.hpp"
#include "tests/support/fake_node.hpp"
#include "util/codecs.hpp"
#include "util/json.hpp"

namespace vorn::app {
namespace {

using util::json::Json;
using util::json::OrderedJson;

// Each test registers names on the fake node, writes the settings, starts the application with its
// bridge on a second thread, then posts commands as a client and checks status and body. The fake
// name server serves the documents that the registered commitments point to, and it records what
// it was asked. A second command, `name_suggestions`, shows which names a lookup has noted, so
// tests can tell a recorded lookup from a failed one. The settings must be on disk before the
// application starts, and the server must stop before the application goes away.
constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef";

class ResolveProfileCommand : public testing::StateTest {
 protected:
  // A fatal failure here skips the test body, but TearDown still runs, so TearDown has to cope
  // with a server that was never created.
  void SetUp() override { ASSERT_TRUE(node_.seed_new_phrase()); }

  // The order matters: stopping makes `run` return so the join can finish, and the server goes
  // before the application it was built on.
  void TearDown() override {
    if (!server_) return;
    server_->stop();
    thread_.join();
    server_.reset();
    app_.reset();
  }

  // Starts the application and its bridge with these profile settings.
  void start(const OrderedJson& profiles) {
    OrderedJson settings = OrderedJson::object();
    settings["node"] = OrderedJson{{"url", node_.url()}};
    settings["profiles"] = profiles;
    testing::write_text(config_dir() / "settings.json", settings.dump());

    Application::Options options;
    options.keychain = Application::Keychain::memory;
    options.commands = commands::all;
    // Only the load hook comes from the state lifecycle; the other members keep their defaults.
    options.lifecycle = [] {
      StateLifecycle lifecycle;
      lifecycle.load = state_lifecycle().load;
      return lifecycle;
    };
    app_ = Application::start(Folders{config_dir(), data_dir()}, std::move(options));
    server_ = std::make_unique<bridge::BridgeServer>(*app_, TOKEN);
    // Port 0 lets the system pick a free port. Binding comes before the thread starts, so `port_`
    // is already set when a test first calls `invoke`.
    const auto port = server_->bind(0);
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
    thread_ = std::thread([this] { server_->run(); });
  }

  // The status and body of one call.
  std::pair<int, std::string> invoke(const std::string& command, const OrderedJson& args) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::seconds(60));
    auto res = client.Post("/invoke/" + command, {{"Authorization", std::string("Bearer ") + TOKEN}}, args.dump(),
                           "application/json");
    // With no HTTP response the status is 0, which fails the tests' status checks instead of
    // dereferencing an empty result.
    if (!res) return {0, ""};
    return {res->status, res->body};
  }

  // Returns only the body, a JSON array with the latest name first: looking up `bare` and then
  // `far` gives `["far","bare"]`.
  std::string recent() { return invoke("name_suggestions", OrderedJson::object()).second; }

  vorn::testing::FakeNode node_;
  std::unique_ptr<Application> app_;
  std::unique_ptr<bridge::BridgeServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(ResolveProfileCommand, RepliesWithTheProfileByteForByteAndNotesTheName) {
  vorn::testing::FakeNameServer hub("alice");
  const auto leaf = util::json::parse_strict(R"({"avatar": "png"})");
  Json document = Json::object();
  document["bio"] = "Alice \u00e9";
  document["z"] = 1.5;
  // `host` yields the hash under which the leaf is served; the reply is expected to hold the leaf
  // itself in place of this link.
  document["linked"] = Json::object({{"$commit", Json::object({{"hash", hub.host(*leaf)}})}});
  vorn::testing::RegisterOptions record;
  record.commitment = hub.publish_latest(document);
  record.socket_addr_v4 = hub.addr();
  const auto alice = node_.register_name("alice", record);
  ASSERT_TRUE(alice);
  // A blank resolver is none: the name's own server is the first asked.
  start(OrderedJson{{"resolver_url", " \t"}, {"allow_private", true}});

  // The surrounding spaces must be gone from both the reply and the noted name.
  const auto [status, body] = invoke("resolve_profile", {{"name", "  alice "}});
  EXPECT_EQ(status, 200);
  const std::string seq_id = node_.chain().name_record("alice")->at("seq_id").get<std::string>();
  // Comparing raw text pins what parsing would hide: the order of the keys, the accented letter
  // left unescaped, and the document's keys sorted, with `linked` before `z` although `z` was set
  // first.
  EXPECT_EQ(body, "{\"name\":\"alice\",\"hash\":\"" + bitnames::BitNameHash::of("alice").to_hex() +
                      "\",\"seq_id\":\"" + seq_id + "\",\"commitment\":\"" + *record.commitment +
                      "\",\"socket_addr\":\"" + hub.addr() + "\",\"signing_key\":\"" + *alice->signing_key +
                      "\",\"encryption_key\":\"" + *alice->encryption_key +
                      "\",\"status\":{\"status\":\"verified\",\"source\":{\"kind\":\"name_server\",\"addr\":\"" +
                      hub.addr() +
                      "\"}},\"document\":{\"bio\":\"Alice \u00e9\",\"linked\":{\"avatar\":\"png\"},\"z\":1.5}}");
  // The null request asks for the latest document; the second asks for the linked leaf by its
  // commitment in hex.
  EXPECT_EQ(hub.requests(), (std::vector<Json>{nullptr, util::hex_encode(core::profile::commitment_of(*leaf))}));
  EXPECT_EQ(recent(), R"(["alice"])");
}

TEST_F(ResolveProfileCommand, CommittedReadsTheDocumentWithItsLinksLeftAsLinks) {
  vorn::testing::FakeNameServer hub("alice");
  const auto leaf = util::json::parse_strict(R"({"avatar": "png"})");
  Json document = Json::object();
  document["bio"] = "Alice";
  document["linked"] = Json::object({{"$commit", Json::object({{"hash", hub.host(*leaf)}})}});
  // The hub hosts nothing under this hash, so following the link must fail.
  document["gone"] = Json::object({{"$commit", Json::object({{"hash", std::string(64, 'a')}})}});
  vorn::testing::RegisterOptions record;
  record.commitment = hub.publish_latest(document);
  record.socket_addr_v4 = hub.addr();
  ASSERT_TRUE(node_.register_name("alice", record));
  start(OrderedJson{{"resolver_url", nullptr}, {"allow_private", true}});

  // With `committed` true the document equals what was published. With false, `linked` becomes the
  // leaf and `gone` carries an `$error`, yet the status stays verified: a broken link doesn't
  // spoil the document.
  for (const bool committed : {true, false}) {
    const auto [status, body] = invoke("resolve_profile", {{"name", "alice"}, {"committed", committed}});
    ASSERT_EQ(status, 200) << body;
    const Json profile = util::json::parse_strict(body).value();
    EXPECT_EQ(profile["status"]["status"], "verified");
    if (committed) {
      EXPECT_EQ(profile["document"], document);
    } else {
      EXPECT_EQ(profile["document"]["linked"], *leaf);
      EXPECT_TRUE(profile["document"]["gone"].contains("$error"));
    }
  }
}

TEST_F(ResolveProfileCommand, NotesTheNameWhateverTheStatus) {
  ASSERT_TRUE(node_.register_name("bare"));  // no commitment
  vorn::testing::RegisterOptions unreachable;
  unreachable.commitment = std::string(64, 'b');
  // A private address, combined with `allow_private` false below, so the attempt is refused with a
  // reason instead of being made.
  unreachable.socket_addr_v4 = "192.168.1.20:7777";
  ASSERT_TRUE(node_.register_name("far", unreachable));
  start(OrderedJson{{"resolver_url", nullptr}, {"allow_private", false}});

  auto [status, body] = invoke("resolve_profile", {{"name", "bare"}});
  EXPECT_EQ(status, 200);
  auto reply = util::json::parse_strict(body);
  ASSERT_TRUE(reply);
  // A name without a commitment is still a successful lookup, with a null document.
  EXPECT_EQ(reply->at("status"), Json::object({{"status", "none"}}));
  EXPECT_TRUE(reply->at("document").is_null());

  std::tie(status, body) = invoke("resolve_profile", {{"name", "far"}});
  EXPECT_EQ(status, 200);
  reply = util::json::parse_strict(body);
  ASSERT_TRUE(reply);
  // Parsing into `Json` sorts the keys, so `addr` precedes `kind` here, while the raw reply has
  // `kind` first.
  EXPECT_EQ(util::json::dump_compact(reply->at("status")),
            R"({"attempts":[{"outcome":"points to a local-network address, which Vorn doesn't follow by default",)"
            R"("source":{"addr":"192.168.1.20:7777","kind":"name_server"}}],"status":"unverified"})");
  EXPECT_EQ(recent(), R"(["far","bare"])");
}

TEST_F(ResolveProfileCommand, FailuresOfTheLookupNoteNothing) {
  start(OrderedJson{{"resolver_url", nullptr}, {"allow_private", true}});
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"nobody", "not_found", "no BitName called `nobody` is registered"},
      {"  ", "invalid_input", "Enter a BitName."},
  };
  for (const auto& [name, kind, message] : cases) {
    const auto [status, body] = invoke("resolve_profile", {{"name", name}});
    EXPECT_EQ(status, 400) << name;
    EXPECT_EQ(body, OrderedJson({{"kind", kind}, {"message", message}}).dump()) << name;
  }
  const auto [status, body] = invoke("resolve_profile", OrderedJson::object());
  EXPECT_EQ(status, 400);
  // Here the body is a bare JSON string, not an object with `kind` and `message`.
  EXPECT_EQ(body, R"("invalid args `name` for command `resolve_profile`: missing field `name`")");

  // Stopped only after start-up, so the failure comes from the lookup itself.
  node_.stop();
  const auto [down_status, down_body] = invoke("resolve_profile", {{"name", "alice"}});
  EXPECT_EQ(down_status, 400);
  const auto error = util::json::parse_strict(down_body);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->at("kind"), "unreachable");
  // Covers all four failures above, and shows that the suggestions still answer with the node
  // down.
  EXPECT_EQ(recent(), "[]");
}

}  // namespace
}  // namespace vorn::app
