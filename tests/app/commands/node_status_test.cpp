#include "app/commands/node_status.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bitnames-rpc/client.hpp"
#include "bitnames-rpc/config.hpp"
#include "tests/bitnames-rpc/node_client.hpp"
#include "tests/support/fake_node.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace vorn::app {
namespace {

using vorn::testing::client_for;
using vorn::testing::FakeNode;
using util::json::OrderedJson;

OrderedJson status_json(FakeNode& node) {
  return OrderedJson(probe(*client_for(node.url())));
}

// The keys in their fixed order, every one present.
TEST(NodeStatusTest, WritesEveryKeyInOrder) {
  FakeNode node;
  const auto json = status_json(node);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoint", "checked_at_ms", "reachable", "error",
                                            "block_count", "has_seed", "balance", "peers"}));
}

TEST(NodeStatusTest, SeededNodeAnswersEverything) {
  FakeNode node;
  ASSERT_TRUE(node.seed_new_phrase());
  ASSERT_TRUE(node.fund(5000));
  node.chain().mine_block();
  node.add_peer("127.0.0.1:4002", "Connected");
  node.add_peer("127.0.0.1:4003", "Connecting");

  const auto before = util::now_ms();
  const auto json = status_json(node);
  EXPECT_EQ(json["endpoint"], node.url());
  EXPECT_GE(json["checked_at_ms"].get<std::uint64_t>(), before);
  EXPECT_EQ(json["reachable"], true);
  EXPECT_TRUE(json["error"].is_null());
  EXPECT_EQ(json["block_count"], node.chain().block_count());
  EXPECT_EQ(json["has_seed"], true);
  EXPECT_EQ(json["balance"].dump(), R"({"ok":{"total_sats":5000,"available_sats":5000}})");
  EXPECT_EQ(json["peers"].dump(),
            R"({"ok":[{"address":"127.0.0.1:4002","status":"Connected"},)"
            R"({"address":"127.0.0.1:4003","status":"Connecting"}]})");
  EXPECT_EQ(node.call_count("getblockcount"), 1U);
  EXPECT_EQ(node.call_count("get_wallet_master_xvk"), 1U);
  EXPECT_EQ(node.call_count("balance"), 1U);
  EXPECT_EQ(node.call_count("list_peers"), 1U);
}

TEST(NodeStatusTest, NodeWithoutSeedIsReachableWithoutSeed) {
  FakeNode node;
  const auto json = status_json(node);
  EXPECT_EQ(json["reachable"], true);
  EXPECT_TRUE(json["error"].is_null());
  EXPECT_EQ(json["block_count"], node.chain().block_count());
  EXPECT_EQ(json["has_seed"], false);
  ASSERT_TRUE(json["balance"].is_object());
  EXPECT_EQ(json["peers"].dump(), R"({"ok":[]})");
}

TEST(NodeStatusTest, StoppedNodeIsUnreachableAndNothingElseIsShown) {
  FakeNode node;
  ASSERT_TRUE(node.seed_new_phrase());
  node.stop();
  const auto json = status_json(node);
  EXPECT_EQ(json["endpoint"], node.url());
  EXPECT_GT(json["checked_at_ms"].get<std::uint64_t>(), 0U);
  EXPECT_EQ(json["reachable"], false);
  EXPECT_EQ(json["error"]["kind"], "unreachable");
  EXPECT_NE(json["error"]["message"].get<std::string>().find(node.url()), std::string::npos);
  for (const char* key : {"block_count", "has_seed", "balance", "peers"}) {
    EXPECT_TRUE(json[key].is_null()) << key;
  }
}

// The other three answers are dropped when the block count says the node
// cannot be talked to, even though they arrived.
TEST(NodeStatusTest, RefusedCredentialsMakeTheNodeUnreachable) {
  for (const int status : {401, 403}) {
    FakeNode node;
    ASSERT_TRUE(node.seed_new_phrase());
    node.answer_http("getblockcount", status, "denied");
    const auto json = status_json(node);
    EXPECT_EQ(json["reachable"], false) << status;
    EXPECT_EQ(json["error"]["kind"], "unauthorized") << status;
    for (const char* key : {"block_count", "has_seed", "balance", "peers"}) {
      EXPECT_TRUE(json[key].is_null()) << key;
    }
    EXPECT_EQ(node.call_count("balance"), 1U);
  }
}

TEST(NodeStatusTest, NodeAnsweringTooSlowlyIsUnreachable) {
  FakeNode node;
  node.set_delay(std::chrono::milliseconds(3000), "getblockcount");
  auto config = bitnames::ClientConfig::create(node.url());
  ASSERT_TRUE(config);
  config->timeout = std::chrono::milliseconds(200);
  auto client = bitnames::RpcClient::create(std::move(*config));
  ASSERT_TRUE(client);
  const OrderedJson json = probe(**client);
  node.stop();  // answers the delayed request at once
  EXPECT_EQ(json["reachable"], false);
  EXPECT_EQ(json["error"]["kind"], "unreachable");
  EXPECT_TRUE(json["has_seed"].is_null());
}

// A node that answers but fails single queries stays reachable; each failure
// shows where it happened.
TEST(NodeStatusTest, FailedSingleQueriesShowTheirOwnReasons) {
  struct Case {
    std::string method;
    std::int64_t code;
    std::string failed_key;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"getblockcount", -32601, "error", "unsupported"},
      {"getblockcount", -32000, "error", "rpc"},
      {"balance", -32000, "balance", "rpc"},
      {"list_peers", -32601, "peers", "unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.code));
    FakeNode node;
    ASSERT_TRUE(node.seed_new_phrase());
    node.fail_method(c.method, c.code, "no such luck");
    const auto json = status_json(node);
    EXPECT_EQ(json["reachable"], true);
    EXPECT_EQ(json["has_seed"], true);
    if (c.failed_key == "error") {
      EXPECT_EQ(json["error"]["kind"], c.kind);
      EXPECT_TRUE(json["block_count"].is_null());
    } else {
      EXPECT_TRUE(json["error"].is_null());
      EXPECT_EQ(json["block_count"], node.chain().block_count());
      EXPECT_EQ(json[c.failed_key]["err"]["kind"], c.kind);
      EXPECT_NE(json[c.failed_key]["err"]["message"].get<std::string>().find("no such luck"),
                std::string::npos);
    }
    for (const char* key : {"balance", "peers"}) {
      if (key != c.failed_key) {
        EXPECT_TRUE(json[key].contains("ok")) << key;
      }
    }
  }
}

TEST(NodeStatusTest, AnHttpErrorOnTheBlockCountKeepsTheNodeReachable) {
  FakeNode node;
  node.answer_http("getblockcount", 502, "bad gateway");
  const auto json = status_json(node);
  EXPECT_EQ(json["reachable"], true);
  EXPECT_EQ(json["error"]["kind"], "protocol");
  EXPECT_TRUE(json["block_count"].is_null());
}

TEST(NodeStatusTest, AFailedSeedQueryGivesNoSeedAnswer) {
  FakeNode node;
  ASSERT_TRUE(node.seed_new_phrase());
  node.fail_method("get_wallet_master_xvk", -32603, "wallet busy");
  const auto json = status_json(node);
  EXPECT_EQ(json["reachable"], true);
  EXPECT_TRUE(json["has_seed"].is_null());
  EXPECT_TRUE(json["error"].is_null());
}

}  // namespace
}  // namespace vorn::app
