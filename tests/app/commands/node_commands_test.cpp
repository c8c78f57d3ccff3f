#include "app/commands/node.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands/all.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/secrets/keychain.hpp"
#include "app/secrets/node_secret.hpp"
#include "tests/app/state_fixture.hpp"
#include "tests/support/fake_node.hpp"
#include "util/codecs.hpp"
#include "util/json.hpp"

namespace vorn::app::commands {
namespace {

using settings::AuthKind;
using util::json::Json;
using util::json::OrderedJson;
using vorn::testing::FakeNode;
using Outcome = Reply::Outcome;

tl::expected<SettingsUpdate, util::json::JsonError> read_update(std::string_view text) {
  auto json = util::json::parse_strict(text);
  EXPECT_TRUE(json.has_value()) << text;
  return SettingsUpdate::from_json(*json);
}

TEST(SettingsUpdateTest, ReadsTheObjectAndTheArrayForm) {
  struct Case {
    std::string text;
    std::optional<std::string> secret;
  };
  const std::vector<Case> cases = {
      {R"({"node": {"url": "http://127.0.0.1:7000", "auth_kind": "basic", "username": "u"},
           "secret": "pw", "extra": 1})",
       "pw"},
      {R"({"node": {"url": "http://127.0.0.1:7000", "auth_kind": "basic", "username": "u"},
           "secret": null})",
       std::nullopt},
      {R"({"node": {"url": "http://127.0.0.1:7000", "auth_kind": "basic", "username": "u"}})",
       std::nullopt},
      {R"([{"url": "http://127.0.0.1:7000", "auth_kind": "basic", "username": "u"}, ""])", ""},
      {R"([{"url": "http://127.0.0.1:7000", "auth_kind": "basic", "username": "u"}, null])",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto update = read_update(c.text);
    ASSERT_TRUE(update) << c.text << ": " << update.error().message;
    EXPECT_EQ(update->node.url, "http://127.0.0.1:7000");
    EXPECT_EQ(update->node.auth_kind, AuthKind::Basic);
    EXPECT_EQ(update->node.username, "u");
    EXPECT_EQ(update->secret, c.secret) << c.text;
  }
}

TEST(SettingsUpdateTest, RefusesWhatIsNoUpdate) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"secret": "pw"})", "missing field `node`"},
      {R"("node")", "invalid type: string \"node\", expected struct SettingsUpdate"},
      {R"([{}])", "invalid length 1, expected struct SettingsUpdate with 2 elements"},
      {R"([{}, null, null])", "invalid length 3, expected struct SettingsUpdate with 2 elements"},
      {R"({"node": {}, "secret": 5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto update = read_update(c.text);
    ASSERT_FALSE(update) << c.text;
    EXPECT_EQ(update.error().message, c.message) << c.text;
  }
}

TEST(SecretForTestTest, GivenSecretElseNoneWithoutAuthElseHeld) {
  const std::optional<std::string> held = "held";
  const std::string saved = "http://127.0.0.1:6002";
  SettingsUpdate update;
  update.node.url = saved;
  update.node.auth_kind = AuthKind::Bearer;
  EXPECT_EQ(secret_for_test(update, held, saved), "held");
  EXPECT_EQ(secret_for_test(update, std::nullopt, saved), std::nullopt);
  update.secret = "";
  EXPECT_EQ(secret_for_test(update, held, saved), "");
  update.secret = "given";
  update.node.auth_kind = AuthKind::None;
  EXPECT_EQ(secret_for_test(update, held, saved), "given");
  update.secret.reset();
  EXPECT_EQ(secret_for_test(update, held, saved), std::nullopt);
}

// The held secret goes only to the saved node's scheme, host and port; a
// secret typed for the test goes wherever the test goes.
TEST(SecretForTestTest, TheHeldSecretStaysWithTheSavedAddress) {
  struct Case {
    std::string tested;
    std::string saved;
    bool held_used;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:6002", "http://127.0.0.1:6002/", true},
      {"  http://127.0.0.1:6002/rpc?x=1 ", "http://127.0.0.1:6002", true},
      {"http://127.0.0.1:80/", "http://127.0.0.1", true},
      {"https://node.example:443", "https://node.example/", true},
      {"http://NODE.example:6002", "http://node.example:6002", true},
      {"http://rpc:pw@127.0.0.1:6002", "http://127.0.0.1:6002", true},
      {"https://127.0.0.1:6002", "http://127.0.0.1:6002", false},
      {"http://127.0.0.1:443", "https://127.0.0.1", false},
      {"http://127.0.0.1:6003", "http://127.0.0.1:6002", false},
      {"http://127.0.0.1", "http://127.0.0.1:6002", false},
      {"http://localhost:6002", "http://127.0.0.1:6002", false},
      {"http://127.0.0.2:6002", "http://127.0.0.1:6002", false},
      {"http://127.0.0.1:6002", "ftp://127.0.0.1:6002", false},
      {"http://127.0.0.1:6002", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tested + " against " + c.saved);
    for (const auto kind : {AuthKind::Basic, AuthKind::Bearer}) {
      SettingsUpdate update;
      update.node.url = c.tested;
      update.node.auth_kind = kind;
      EXPECT_EQ(secret_for_test(update, "held", c.saved), c.held_used ? std::optional<std::string>("held")
                                                                        : std::nullopt);
      update.secret = "typed";
      EXPECT_EQ(secret_for_test(update, "held", c.saved), "typed");
    }
  }
}

// ---- The commands through the dispatcher, against the fake node ----------------------

class NodeCommandsTest : public testing::StateTest {
 protected:
  std::filesystem::path settings_file() const { return config_dir() / "settings.json"; }

  std::optional<std::string> keychain_secret() const {
    return keychain_->peek(secrets::ItemId{SERVICE, std::string(secrets::NODE_SECRET_ACCOUNT)});
  }

  static OrderedJson node_json(const std::string& url, std::string_view auth_kind = "none",
                               std::string_view username = "") {
    return OrderedJson{{"url", url},           {"mainchain_url", "http://127.0.0.1:50051"},
                       {"auth_kind", auth_kind}, {"username", username},
                       {"timeout_secs", 10}};
  }

  static OrderedJson update(const OrderedJson& node, const std::optional<std::string>& secret) {
    return OrderedJson{{"update", {{"node", node}, {"secret", secret ? OrderedJson(*secret) : nullptr}}}};
  }

  Reply call(std::string_view command, const OrderedJson& args = OrderedJson::object()) {
    return dispatcher_.invoke_sync(command, args.dump());
  }

  // A successful call's result.
  OrderedJson ok(std::string_view command, const OrderedJson& args = OrderedJson::object()) {
    const Reply reply = call(command, args);
    EXPECT_EQ(reply.outcome, Outcome::resolved) << command << ": " << reply.body;
    auto parsed = util::json::parse_strict_ordered(reply.body);
    EXPECT_TRUE(parsed) << reply.body;
    return parsed ? *parsed : OrderedJson();
  }

  // A failed call's CommandError object.
  Json failure(std::string_view command, const OrderedJson& args = OrderedJson::object()) {
    const Reply reply = call(command, args);
    EXPECT_EQ(reply.outcome, Outcome::rejected) << command << ": " << reply.body;
    auto parsed = util::json::parse_strict(reply.body);
    EXPECT_TRUE(parsed && parsed->is_object()) << reply.body;
    return parsed ? *parsed : Json();
  }

  void use(const FakeNode& node) { ok("save_settings", update(node_json(node.url()), std::nullopt)); }

  std::shared_ptr<AppState> state_ = open();
  Dispatcher dispatcher_{commands::all(), CommandContext{state_}, 4};
};

TEST_F(NodeCommandsTest, GetSettingsShowsTheStoredSettings) {
  const auto view = ok("get_settings");
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"node", "profiles", "chat", "has_secret", "secret_storage",
                                            "default_url"}));
  EXPECT_EQ(view["node"], settings::NodeSettings{}.to_json());
  EXPECT_EQ(view["has_secret"], false);
  EXPECT_EQ(view["secret_storage"], "keychain");
  EXPECT_EQ(view["default_url"], "http://127.0.0.1:6002");
}

// Four corners: the node running or not, its wallet seeded or not. A node
// that cannot be reached shows nothing but the reason.
TEST_F(NodeCommandsTest, NodeStatusOfTheNodeInUse) {
  struct Case {
    bool running;
    bool seeded;
  };
  for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(::testing::Message() << "running " << c.running << ", seeded " << c.seeded);
    FakeNode node;
    if (c.seeded) {
      ASSERT_TRUE(node.seed_new_phrase());
    }
    use(node);
    if (!c.running) node.stop();

    const auto status = ok("node_status");
    EXPECT_EQ(status["endpoint"], node.url());
    EXPECT_GT(status["checked_at_ms"].get<std::uint64_t>(), 0U);
    EXPECT_EQ(status["reachable"], c.running);
    if (c.running) {
      EXPECT_TRUE(status["error"].is_null());
      EXPECT_EQ(status["block_count"], node.chain().block_count());
      EXPECT_EQ(status["has_seed"], c.seeded);
      EXPECT_TRUE(status["peers"].contains("ok"));
      // A wallet without a seed may have no balance to give.
      EXPECT_TRUE(status["balance"].contains("ok") || !c.seeded) << status.dump();
    } else {
      EXPECT_EQ(status["error"]["kind"], "unreachable");
      for (const char* key : {"block_count", "has_seed", "balance", "peers"}) {
        EXPECT_TRUE(status[key].is_null()) << key;
      }
    }
  }
}

TEST_F(NodeCommandsTest, NodeStatusWithoutAClientGivesTheStoredError) {
  testing::write_text(settings_file(), R"({"node": {"url": "ftp://127.0.0.1:6002"}})");
  auto state = open();
  Dispatcher dispatcher{commands::all(), CommandContext{state}, 1};
  const Reply reply = dispatcher.invoke_sync("node_status", "{}");
  ASSERT_EQ(reply.outcome, Outcome::rejected) << reply.body;
  const auto error = util::json::parse_strict(reply.body);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->at("kind"), "config");
  EXPECT_EQ(error->at("message").get<std::string>().rfind("invalid node endpoint: ", 0), 0U);
}

// The secret goes to the keychain and to the node, never into settings.json
// or back to the front end.
TEST_F(NodeCommandsTest, SaveSettingsKeepsTheSecretInTheKeychain) {
  struct Case {
    std::string auth_kind;
    std::string secret;
    std::optional<std::string> header;  // what the node then receives
  };
  const std::vector<Case> cases = {
      {"none", "s3cret-ignored", std::nullopt},
      {"basic", "s3cret-password", "Basic " + util::base64_encode(util::as_bytes("rpc:s3cret-password"))},
      {"bearer", "s3cret-token", "Bearer s3cret-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth_kind);
    FakeNode node;
    node.require_authorization(c.header);
    const OrderedJson section = node_json(node.url(), c.auth_kind, "rpc");

    const auto view = ok("save_settings", update(section, c.secret));
    EXPECT_EQ(view["node"], section);
    EXPECT_EQ(view["has_secret"], c.header.has_value());
    EXPECT_EQ(view["secret_storage"], "keychain");
    EXPECT_EQ(keychain_secret(), c.header ? std::optional(c.secret) : std::nullopt);
    EXPECT_EQ(testing::read_text(settings_file()).find("s3cret"), std::string::npos);
    EXPECT_EQ(view.dump().find("s3cret"), std::string::npos);
    EXPECT_EQ(ok("get_settings"), view);

    // The new client is in use, with the secret.
    const auto status = ok("node_status");
    EXPECT_EQ(status["reachable"], true) << status.dump();
    EXPECT_EQ(status["endpoint"], node.url());
  }
}

// Saving without a secret keeps the held one, in use by the new client; an
// empty one clears it.
TEST_F(NodeCommandsTest, SaveSettingsWithoutASecretKeepsTheHeldOne) {
  FakeNode node;
  node.require_authorization("Bearer held-token");
  const OrderedJson section = node_json(node.url(), "bearer");
  ok("save_settings", update(section, "held-token"));

  EXPECT_EQ(ok("save_settings", update(section, std::nullopt))["has_secret"], true);
  EXPECT_EQ(keychain_secret(), "held-token");
  EXPECT_EQ(ok("node_status")["reachable"], true);

  EXPECT_EQ(ok("save_settings", update(section, ""))["has_secret"], false);
  EXPECT_EQ(keychain_secret(), std::nullopt);
  EXPECT_EQ(ok("node_status")["error"]["kind"], "unauthorized");
}

TEST_F(NodeCommandsTest, ASecretTheKeychainRefusesIsKeptForTheSession) {
  keychain_->fail_with(secrets::KeychainError::no_access("locked"));
  const auto view = ok("save_settings", update(node_json("http://127.0.0.1:6002", "bearer"), "token"));
  EXPECT_EQ(view["has_secret"], true);
  EXPECT_EQ(view["secret_storage"], "session_only");
}

// A test of the saved node uses the held secret but stores nothing.
TEST_F(NodeCommandsTest, TestConnectionLeavesTheSavedSettingsAlone) {
  FakeNode saved_node;
  ASSERT_TRUE(saved_node.seed_new_phrase());
  saved_node.require_authorization("Bearer held-token");
  ok("save_settings", update(node_json(saved_node.url(), "bearer"), "held-token"));
  const auto before = ok("get_settings");
  const std::string file = testing::read_text(settings_file());
  const std::size_t keychain_changes = keychain_->changes();

  const auto status = ok("test_connection", update(node_json(saved_node.url(), "bearer"), std::nullopt));
  EXPECT_EQ(status["endpoint"], saved_node.url());
  EXPECT_EQ(status["reachable"], true) << status.dump();
  EXPECT_EQ(status["has_seed"], true);

  // Without authentication the held secret is not sent.
  EXPECT_EQ(ok("test_connection", update(node_json(saved_node.url()), std::nullopt))["error"]["kind"],
            "unauthorized");

  EXPECT_EQ(ok("get_settings"), before);
  EXPECT_EQ(testing::read_text(settings_file()), file);
  EXPECT_EQ(keychain_->changes(), keychain_changes);
  EXPECT_EQ(ok("node_status")["endpoint"], saved_node.url());
}

// A stored password goes to no other address than the saved one: not to
// the same node under another name, not to another node that asks for the
// same header. A password typed for the test is sent.
TEST_F(NodeCommandsTest, TestConnectionSendsTheHeldSecretOnlyToTheSavedNode) {
  const std::string header = "Basic " + util::base64_encode(util::as_bytes("rpc:s3cret"));
  FakeNode saved_node, other_node;
  for (FakeNode* node : {&saved_node, &other_node}) node->require_authorization(header);
  ok("save_settings", update(node_json(saved_node.url(), "basic", "rpc"), "s3cret"));

  struct Case {
    std::string url;
    std::optional<std::string> typed;
    bool reachable;
  };
  const std::vector<Case> cases = {
      {saved_node.url(), std::nullopt, true},
      {fmt::format("http://127.0.0.1:{}", saved_node.port()), std::nullopt, true},
      {fmt::format("http://localhost:{}/", saved_node.port()), std::nullopt, false},
      {other_node.url(), std::nullopt, false},
      {other_node.url(), "s3cret", true},
      {fmt::format("http://localhost:{}/", saved_node.port()), "s3cret", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (c.typed ? " with the password typed" : ""));
    const auto status = ok("test_connection", update(node_json(c.url, "basic", "rpc"), c.typed));
    EXPECT_EQ(status["reachable"], c.reachable) << status.dump();
    if (!c.reachable) {
      EXPECT_EQ(status["error"]["kind"], "unauthorized") << status.dump();
      EXPECT_NE(status["error"]["message"].get<std::string>().find("401"), std::string::npos) << status.dump();
    }
  }
}

TEST_F(NodeCommandsTest, ABadUrlIsAConfigError) {
  const auto before = ok("get_settings");
  for (const char* command : {"save_settings", "test_connection"}) {
    for (const char* url : {"ftp://127.0.0.1:6002", "not a url", ""}) {
      SCOPED_TRACE(std::string(command) + " " + url);
      const auto error = failure(command, update(node_json(url), "secret"));
      EXPECT_EQ(error["kind"], "config");
      EXPECT_EQ(error["message"].get<std::string>().rfind("invalid node endpoint: ", 0), 0U) << error.dump();
    }
  }
  EXPECT_EQ(ok("get_settings"), before);
  EXPECT_FALSE(keychain_secret());
}

TEST_F(NodeCommandsTest, AUrlWithAPasswordIsRefusedAndAStoredOneNeverShown) {
  const auto before = ok("get_settings");
  for (const char* command : {"save_settings", "test_connection"}) {
    SCOPED_TRACE(command);
    const auto error = failure(command, update(node_json("http://alice:hunter2@127.0.0.1:6002"), std::nullopt));
    EXPECT_EQ(error["kind"], "config");
    EXPECT_EQ(error["message"],
              "The node URL holds a password: leave it out of the URL and put it in the password field, where it "
              "is kept in the keychain.");
  }
  EXPECT_EQ(ok("get_settings"), before);

  // Written by an older version: the password stays in the file but is not shown.
  auto node = node_json("http://alice:hunter2@127.0.0.1:6002/");
  testing::write_text(settings_file(), OrderedJson{{"node", node}}.dump());
  auto fresh = load();
  Dispatcher dispatcher{commands::all(), CommandContext{fresh}, 1};
  const Reply reply = dispatcher.invoke_sync("get_settings", "{}");
  ASSERT_EQ(reply.outcome, Outcome::resolved) << reply.body;
  EXPECT_EQ(reply.body.find("hunter2"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("http://alice@127.0.0.1:6002/"), std::string::npos) << reply.body;
}

TEST_F(NodeCommandsTest, AnUnreadableUpdateStopsBeforeTheBody) {
  for (const char* command : {"save_settings", "test_connection"}) {
    const Reply reply = call(command, {{"update", {{"secret", "x"}}}});
    EXPECT_EQ(reply.outcome, Outcome::invalid_args) << command;
    EXPECT_EQ(reply.body, fmt::format("invalid args `update` for command `{}`: missing field `node`", command));
  }
}

}  // namespace
}  // namespace vorn::app::commands
