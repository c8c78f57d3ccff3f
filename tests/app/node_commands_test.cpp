/*
 * Checks how a SettingsUpdate is read from JSON text and which secret secret_for_test picks for
 * it. The two reading tests walk a table of texts through read_update, which parses strictly and
 * hands the value to SettingsUpdate::from_json; one table holds texts that must be accepted, the
 * other texts with the exact message of their refusal. The last test builds its update by hand and
 * changes it step by step, so its expectations depend on their order.
 */
#include "app/commands/node.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/keychain.hpp"
#include "app/secrets.hpp"
#include "util/json.hpp"

namespace vorn::app::commands {
namespace {

using settings::AuthKind;
using util::json::Json;

// The texts are meant to be well-formed JSON, so a parse error counts as a test failure here and
// the error the callers look at is the one from from_json.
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
  // An empty secret stays apart from no secret: "" is kept as a present, empty string, while null
  // and a left-out field both give nullopt. Unknown fields such as "extra" are passed over.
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
  // The last case complains about the secret and not about the empty node object, so a node
  // without any fields is accepted.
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
  SettingsUpdate update;
  update.node.auth_kind = AuthKind::Bearer;
  EXPECT_EQ(secret_for_test(update, held), "held");
  EXPECT_EQ(secret_for_test(update, std::nullopt), std::nullopt);
  // An empty string still counts as given and wins over the held secret.
  update.secret = "";
  EXPECT_EQ(secret_for_test(update, held), "");
  update.secret = "given";
  update.node.auth_kind = AuthKind::None;
  EXPECT_EQ(secret_for_test(update, held), "given");
  // With nothing given and no authentication, the held secret must not be used.
  update.secret.reset();
  EXPECT_EQ(secret_for_test(update, held), std::nullopt);
}

}  // namespace
}  // namespace vorn::app::commands
