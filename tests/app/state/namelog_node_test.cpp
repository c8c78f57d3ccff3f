// The name log sampling the fake node's list of names over JSON-RPC, as the
// directory commands and the activity feed will.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/state/namelog.hpp"
#include "bitnames-rpc/client.hpp"
#include "tests/support/fake_node.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn::app::namelog;
using bitnames::BitNameHash;
using vorn::testing::FakeChain;
using vorn::testing::FakeNode;

// Two wallets share one chain, and the client talks to alice_ alone. What bob_ registers therefore
// reaches the log through the chain.
class NameLogAgainstTheNode : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters in place, so it needs a string of our
    // own that it may change.
    std::string pattern = (fs::temp_directory_path() / "vorn-namelog-node-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(alice_.seed_new_phrase());
    ASSERT_TRUE(bob_.seed_new_phrase());
    auto config = bitnames::ClientConfig::create(alice_.url());
    ASSERT_TRUE(config);
    auto client = bitnames::RpcClient::create(std::move(*config));
    ASSERT_TRUE(client);
    rpc_ = std::move(*client);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // One sample of what the node lists now.
  std::vector<Event> sample(NameLog& log, std::uint64_t now_ms) {
    auto names = rpc_->bitnames();
    // ASSERT cannot be used in a function that returns a value. A failed call is recorded here and
    // gives no events, so a test that expects none still fails.
    EXPECT_TRUE(names) << (names ? "" : names.error().display());
    return names ? log.sample(*names, now_ms) : std::vector<Event>{};
  }

  fs::path dir_;
  // Must stay above the two nodes: members are initialised in the order of declaration, and both
  // nodes take the chain.
  std::shared_ptr<FakeChain> chain_ = std::make_shared<FakeChain>();
  FakeNode alice_{chain_};
  FakeNode bob_{chain_};
  std::shared_ptr<bitnames::RpcClient> rpc_;
};

TEST_F(NameLogAgainstTheNode, ReportsRegistrationsAndKeyChangesOnly) {
  ASSERT_TRUE(alice_.register_name("alice"));
  auto log = NameLog::load(dir_ / "namelog.json");
  EXPECT_TRUE(sample(log, 1000).empty());
  // The three values are the start of the watch, the last sample and the number of known names.
  EXPECT_EQ(log.watching(), (Watching{1000, 1000, 1}));

  // Nothing changed.
  EXPECT_TRUE(sample(log, 2000).empty());

  // Another wallet registers a name.
  ASSERT_TRUE(bob_.register_name("bob"));
  auto events = sample(log, 3000);
  ASSERT_EQ(events.size(), 1u);
  // The event carries the time of the sample that found the name, not the time of its
  // registration.
  EXPECT_EQ(events[0], (Event{3000, BitNameHash::of("bob"), Change::registered, std::nullopt, std::nullopt}));

  // Alice rotates her signing key.
  const auto key = rpc_->get_new_verifying_key();
  ASSERT_TRUE(key);
  bitnames::BitNameDataUpdates updates;
  updates.signing_pubkey = bitnames::Update<bitnames::VerifyingKey>::Set(*key);
  const auto txid = rpc_->update_bitname(BitNameHash::of("alice"), updates);
  // The call can succeed without giving a transaction id, so the result and the value inside it
  // are both checked.
  ASSERT_TRUE(txid && *txid);
  EXPECT_TRUE(sample(log, 4000).empty()) << "the update is not mined yet";
  chain_->mine_block();
  events = sample(log, 5000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Event{5000, BitNameHash::of("alice"), Change::signing_key, std::nullopt, std::nullopt}));

  EXPECT_TRUE(sample(log, 6000).empty());
  // What was seen survives a restart.
  const auto reloaded = NameLog::load(dir_ / "namelog.json");
  EXPECT_EQ(reloaded.events(), log.events());
  // The last sample, at 6000, found nothing new, yet its time is in the file, so quiet samples are
  // saved too.
  EXPECT_EQ(reloaded.watching(), (Watching{1000, 6000, 2}));
}

TEST_F(NameLogAgainstTheNode, AnEmptyChainDoesNotStartTheWatch) {
  auto log = NameLog::load(dir_ / "namelog.json");
  EXPECT_TRUE(sample(log, 1000).empty());
  ASSERT_TRUE(alice_.register_name("alice"));
  ASSERT_TRUE(bob_.register_name("bob"));
  // The first sample that lists names records them without reporting them.
  EXPECT_TRUE(sample(log, 2000).empty());
  // The watch starts at 2000 and not at 1000. Had the empty sample started it, both names would
  // have been reported as new registrations.
  EXPECT_EQ(log.watching(), (Watching{2000, 2000, 2}));
}

}  // namespace
