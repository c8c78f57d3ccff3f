#pragma once

// Command tests against the fake node: Alice and Bob each hold their name in
// a wallet of their own on one chain, and the application state's node is
// Alice's until a test points it elsewhere. Calls go through a dispatcher
// that holds every command.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/all.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/state/state.hpp"
#include "tests/app/state_fixture.hpp"
#include "tests/support/fake_node.hpp"
#include "util/json.hpp"

namespace vorn::app::testing {

// The keys of an object in their order.
inline std::vector<std::string> keys_of(const util::json::OrderedJson& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

class WalletCommandTest : public StateTest {
 protected:
  using OrderedJson = util::json::OrderedJson;
  using FakeNode = vorn::testing::FakeNode;

  void SetUp() override {
    for (FakeNode* node : {&alice_node_, &bob_node_}) ASSERT_TRUE(node->seed_new_phrase());
    auto alice = alice_node_.register_name("alice");
    auto bob = bob_node_.register_name("bob");
    ASSERT_TRUE(alice && bob);
    alice_ = *alice;
    bob_ = *bob;
    point_at(alice_node_);
  }

  // Makes `node` the state's node: its wallet is the one that acts.
  void point_at(FakeNode& node) {
    settings::NodeSettings settings;
    settings.url = node.url();
    ASSERT_TRUE(state_->save_node_settings(settings, std::nullopt));
  }

  // A successful call's result.
  OrderedJson ok(std::string_view command, const OrderedJson& args = OrderedJson::object()) {
    const Reply reply = dispatcher_.invoke_sync(command, args.dump());
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << command << ": " << reply.body;
    auto parsed = util::json::parse_strict_ordered(reply.body);
    EXPECT_TRUE(parsed) << reply.body;
    return parsed ? *parsed : OrderedJson();
  }

  // A failed call's kind and message (with no data, but for a refusal for
  // want of coins, which carries its two amounts).
  std::pair<std::string, std::string> failure(std::string_view command, const OrderedJson& args) {
    const Reply reply = dispatcher_.invoke_sync(command, args.dump());
    EXPECT_EQ(reply.outcome, Reply::Outcome::rejected) << command << ": " << reply.body;
    const auto parsed = util::json::parse_strict(reply.body);
    if (!parsed || !parsed->is_object() || !parsed->contains("kind")) return {};
    if (parsed->at("kind") == "not_enough_funds") {
      EXPECT_TRUE(parsed->contains("data") && parsed->at("data").contains("available_sats") &&
                  parsed->at("data").contains("needed_sats"))
          << reply.body;
    } else {
      EXPECT_FALSE(parsed->contains("data"));
    }
    return {parsed->at("kind").get<std::string>(), parsed->at("message").get<std::string>()};
  }

  // The name book's recent names.
  std::vector<std::string> recent() {
    return state_->with_names([](names::NameBook& book) { return book.recent(); });
  }

  std::shared_ptr<vorn::testing::FakeChain> chain_ = std::make_shared<vorn::testing::FakeChain>();
  FakeNode alice_node_{chain_}, bob_node_{chain_};
  vorn::testing::RegisteredName alice_, bob_;
  std::shared_ptr<AppState> state_ = open();
  Dispatcher dispatcher_{commands::all(), CommandContext{state_}, 4};
};

}  // namespace vorn::app::testing
