#pragma once

// Three wallets on one chain for the notepad tests, against the fake node:
// Alice and Bob each hold their name in a wallet of their own; Carol has a
// seeded wallet without names.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <tl/expected.hpp>

#include "bitnames-rpc/client.hpp"
#include "core/notepad/error.hpp"
#include "tests/bitnames-rpc/node_client.hpp"
#include "tests/support/fake_node.hpp"

namespace vorn::testing {

template <class T>
std::string describe(const tl::expected<T, core::notepad::NotepadError>& outcome) {
  return outcome ? std::string("success") : outcome.error().display();
}

class ThreeWallets : public ::testing::Test {
 protected:
  void SetUp() override {
    for (FakeNode* node : {&alice_node, &bob_node, &carol_node}) ASSERT_TRUE(node->seed_new_phrase());
    auto a = alice_node.register_name("alice");
    auto b = bob_node.register_name("bob");
    ASSERT_TRUE(a && b);
    alice_name = *a;
    bob_name = *b;
  }

  std::shared_ptr<FakeChain> chain = std::make_shared<FakeChain>();
  FakeNode alice_node{chain}, bob_node{chain}, carol_node{chain};
  std::shared_ptr<bitnames::RpcClient> alice = client_for(alice_node.url());
  std::shared_ptr<bitnames::RpcClient> bob = client_for(bob_node.url());
  std::shared_ptr<bitnames::RpcClient> carol = client_for(carol_node.url());
  RegisteredName alice_name, bob_name;
};

}  // namespace vorn::testing
