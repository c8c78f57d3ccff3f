#include <string>

#include <gtest/gtest.h>

#include "app/state/chat_keys.hpp"
#include "util/json.hpp"

namespace vorn::app {
namespace {

using core::ratchet::KeyPair;
using util::json::Json;

ChatKeys read(std::string_view text) {
  auto json = util::json::parse_strict(text);
  EXPECT_TRUE(json) << text;
  auto keys = ChatKeys::from_json(*json);
  EXPECT_TRUE(keys) << (keys ? "" : keys.error().message);
  return keys ? std::move(*keys) : ChatKeys{};
}

TEST(ChatKeys, PrekeyIsMadeOnceAndKept) {
  ChatKeys keys;
  const KeyPair first = keys.prekey("alice");
  const KeyPair again = keys.prekey("alice");
  EXPECT_EQ(first, again);
  EXPECT_EQ(keys.prekeys.size(), 1u);
  EXPECT_EQ(first.public_key, util::x25519_public(first.secret.view()));
  EXPECT_NE(keys.prekey("Alice"), first);  // names are exact
}

TEST(ChatKeys, RotationKeepsTheFourNewestReplacedPairs) {
  ChatKeys keys;
  const KeyPair original = keys.prekey("alice");
  std::vector<KeyPair> made;
  for (int i = 0; i < 5; ++i) made.push_back(keys.rotate_prekey("alice"));

  EXPECT_EQ(keys.prekeys.at("alice"), made[4]);
  ASSERT_EQ(keys.retired.size(), ChatKeys::MAX_RETIRED);
  // Replaced by rotations 2 to 5, the most recent first; the original is gone.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(keys.retired[i].name, "alice");
    EXPECT_EQ(keys.retired[i].pair, made[3 - i]);
  }
  EXPECT_FALSE(keys.prekey_matching(original.public_key));
}

TEST(ChatKeys, RotatingANameWithoutPrekeyRetiresNothing) {
  ChatKeys keys;
  const KeyPair fresh = keys.rotate_prekey("bob");
  EXPECT_EQ(keys.prekeys.at("bob"), fresh);
  EXPECT_TRUE(keys.retired.empty());
}

TEST(ChatKeys, RetiredLimitIsSharedByAllNames) {
  ChatKeys keys;
  for (const char* name : {"a", "b", "c"}) keys.prekey(name);
  for (const char* name : {"a", "b", "c", "a", "b"}) keys.rotate_prekey(name);
  ASSERT_EQ(keys.retired.size(), 4u);
  EXPECT_EQ(keys.retired[0].name, "b");
  EXPECT_EQ(keys.retired[1].name, "a");
  EXPECT_EQ(keys.retired[2].name, "c");
  EXPECT_EQ(keys.retired[3].name, "b");
}

TEST(ChatKeys, PrekeyMatchingSearchesCurrentThenRetired) {
  ChatKeys keys;
  const KeyPair old = keys.prekey("alice");
  const KeyPair current = keys.rotate_prekey("alice");

  auto found_old = keys.prekey_matching(old.public_key);
  ASSERT_TRUE(found_old);
  EXPECT_EQ(found_old->first, "alice");
  EXPECT_EQ(found_old->second, old);

  auto found_current = keys.prekey_matching(current.public_key);
  ASSERT_TRUE(found_current);
  EXPECT_EQ(found_current->second, current);

  EXPECT_FALSE(keys.prekey_matching(KeyPair::generate().public_key));
}

TEST(ChatKeys, JsonRoundTripInKeyOrder) {
  ChatKeys keys;
  keys.prekey("zed");
  keys.prekey("amy");
  keys.rotate_prekey("amy");
  keys.sessions["peer"] = Json::parse(R"({"root":[1],"skipped":{}})");

  const std::string text = util::json::dump_compact(keys.to_json());
  EXPECT_EQ(text.rfind(R"({"prekeys":{"amy":{"public":[)", 0), 0u) << text;
  EXPECT_LT(text.find("\"sessions\""), text.find("\"retired\""));
  EXPECT_EQ(read(text), keys);
}

TEST(ChatKeys, MissingAndUnknownKeysAreTolerated) {
  const KeyPair pair = KeyPair::generate();
  const std::string only_prekeys =
      R"({"extra":1,"prekeys":{"me":)" + util::json::dump_compact(pair.to_json()) + "}}";
  const ChatKeys keys = read(only_prekeys);
  EXPECT_EQ(keys.prekeys.at("me"), pair);
  EXPECT_TRUE(keys.sessions.empty());
  EXPECT_TRUE(keys.retired.empty());
  EXPECT_EQ(read("{}"), ChatKeys{});
}

TEST(ChatKeys, MalformedStoresAreRefusedWhole) {
  const std::string good = util::json::dump_compact(KeyPair::generate().to_json());
  const std::string cases[] = {
      R"([])",
      R"({"prekeys":[]})",
      R"({"prekeys":null})",
      R"({"prekeys":{"me":{"public":[1,2,3],"secret":[1]}}})",
      R"({"prekeys":{"me":{"secret":[]}}})",
      R"({"sessions":{"peer":[]}})",
      R"({"retired":{}})",
      R"({"retired":[["me"]]})",
      R"({"retired":[[1,)" + good + "]]}",
      R"({"retired":[["me",)" + good + ",3]]}",
  };
  for (const std::string& text : cases) {
    auto json = util::json::parse_strict(text);
    ASSERT_TRUE(json) << text;
    EXPECT_FALSE(ChatKeys::from_json(*json)) << text;
  }
  std::string big = good;
  big.replace(big.find("\"secret\":[") + 10, 0, "256,");
  EXPECT_FALSE(KeyPair::from_json(*util::json::parse_strict(big)));
  EXPECT_TRUE(KeyPair::from_json(*util::json::parse_strict(good)));
}

}  // namespace
}  // namespace vorn::app
