// Name registrations, key rotations and profile publications against the
// fake node: the commands start the jobs, the test mines the blocks and runs
// the identity-jobs pass one pass at a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/name_jobs.hpp"
#include "bitnames-rpc/client.hpp"
#include "tests/app/temp_files.hpp"
#include "tests/app/wallet_fixture.hpp"
#include "util/codecs.hpp"
#include "util/time.hpp"

namespace vorn::app {
namespace {

using core::identity::KeyRotation;
using core::identity::Registration;
using core::identity::Stage;
using core::identity::UpdateStage;
using core::profile::ProfilePublish;
using testing::keys_of;
using util::json::OrderedJson;
using vorn::testing::FakeNode;
using vorn::testing::NODE_REFUSED;
using namespace std::chrono_literals;

using Failure = std::pair<std::string, std::string>;
using Calls = std::vector<std::string>;

// A transaction id no node has seen.
const std::string UNKNOWN_TX(64, 'e');

OrderedJson publish_arg(bool signing, bool encryption, std::optional<std::string> addr = std::nullopt) {
  return OrderedJson{{"signing_key", signing},
                     {"encryption_key", encryption},
                     {"socket_addr_v4", addr ? OrderedJson(*addr) : OrderedJson(nullptr)}};
}

OrderedJson register_args(const std::string& name, const OrderedJson& publish = publish_arg(false, false)) {
  return OrderedJson{{"name", name}, {"publish", publish}};
}

OrderedJson rotate_args(const std::string& name, bool signing, bool encryption) {
  return OrderedJson{{"name", name}, {"signing", signing}, {"encryption", encryption}};
}

class NameJobsTest : public testing::WalletCommandTest {
 protected:
  bool pass() { return commands::identity::advance_jobs(*state_); }

  std::vector<Registration> registrations() {
    return state_->with_names([](names::NameBook& book) { return book.registrations(); });
  }
  std::vector<KeyRotation> rotations() {
    return state_->with_names([](names::NameBook& book) { return book.rotations(); });
  }
  std::vector<ProfilePublish> profile_jobs() {
    return state_->with_names([](names::NameBook& book) { return book.profiles(); });
  }
  Registration registration_of(const std::string& name) {
    for (const auto& job : registrations()) {
      if (job.name == name) return job;
    }
    ADD_FAILURE() << "no registration of " << name;
    return {};
  }
  void put(const Registration& job) {
    state_->with_names([&](names::NameBook& book) {
      book.put_registration(job);
      ASSERT_TRUE(book.save());
    });
  }
  void put(const KeyRotation& job) {
    state_->with_names([&](names::NameBook& book) {
      book.put_rotation(job);
      ASSERT_TRUE(book.save());
    });
  }
  void put(const ProfilePublish& job) {
    state_->with_names([&](names::NameBook& book) { ASSERT_TRUE(book.put_profile_job(job)); });
  }

  // names.json as stored.
  OrderedJson names_file() {
    auto parsed = util::json::parse_strict_ordered(testing::read_text(data_file("names.json")));
    return parsed ? *parsed : OrderedJson();
  }
  static bool lists(const OrderedJson& list, const std::string& text) {
    return std::find(list.begin(), list.end(), OrderedJson(text)) != list.end();
  }

  // The record of a name as the node shows it.
  OrderedJson record_of(const std::string& name) {
    auto record = chain_->name_record(name);
    EXPECT_TRUE(record) << name;
    return record ? *record : OrderedJson();
  }

  static std::string hash_of(const std::string& name) { return bitnames::BitNameHash::of(name).to_hex(); }

  // Waits (bounded) until the node has received `count` calls of `method`.
  static bool wait_for_calls(FakeNode& node, const std::string& method, std::size_t count) {
    for (int i = 0; i < 30000 && node.call_count(method) < count; ++i) std::this_thread::sleep_for(1ms);
    return node.call_count(method) >= count;
  }

  static Registration reserving(std::string name, std::string txid) {
    return {std::move(name), {}, {Stage::Reserving{std::move(txid)}}, 1};
  }
};

// ---- Registrations ----------------------------------------------------------------

TEST_F(NameJobsTest, ARegistrationReservesRevealsAndEndsDoneWithTheKeysItAskedFor) {
  struct Case {
    std::string name;
    bool signing, encryption;
    std::optional<std::string> addr;
  };
  const std::vector<Case> cases = {{"carol", true, true, "10.0.0.7:4000"},
                                   {"dave", true, false, std::nullopt},
                                   {"erin", false, true, std::nullopt},
                                   {"frank", false, false, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OrderedJson publish = publish_arg(c.signing, c.encryption, c.addr);
    const std::uint64_t before = util::now_ms();
    const OrderedJson reply = ok("register_name", register_args("  " + c.name + "\t", publish));
    const std::uint64_t after = util::now_ms();
    EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"name", "publish", "stage", "txid", "started_at_ms"}));
    EXPECT_EQ(reply["name"], c.name);
    EXPECT_EQ(reply["publish"], publish);
    EXPECT_EQ(reply["stage"], "reserving");
    ASSERT_TRUE(reply["txid"].is_string());
    EXPECT_GE(reply["started_at_ms"].get<std::uint64_t>(), before);
    EXPECT_LE(reply["started_at_ms"].get<std::uint64_t>(), after);
    EXPECT_EQ(registrations().back().to_json(), reply);

    // The reservation waits for a block.
    alice_node_.clear_calls();
    EXPECT_FALSE(pass());
    EXPECT_EQ(alice_node_.calls(), Calls{"get_transaction_info"});

    // Mined while the name is free: revealed with fresh keys as asked.
    chain_->mine_block();
    alice_node_.clear_calls();
    EXPECT_TRUE(pass());
    Calls expected = {"get_transaction_info", "bitname_data"};
    if (c.signing) expected.push_back("get_new_verifying_key");
    if (c.encryption) expected.push_back("get_new_encryption_key");
    expected.push_back("register_bitname");
    EXPECT_EQ(alice_node_.calls(), expected);
    const Registration revealed = registration_of(c.name);
    const auto* registering = std::get_if<Stage::Registering>(&revealed.stage.value);
    ASSERT_NE(registering, nullptr) << revealed.to_json().dump();
    EXPECT_EQ(registering->signing_key.has_value(), c.signing);
    EXPECT_EQ(registering->encryption_key.has_value(), c.encryption);
    EXPECT_EQ(revealed.started_at_ms, reply["started_at_ms"].get<std::uint64_t>());

    // The registration publishes exactly those keys (none: null) and the address.
    chain_->mine_block();
    const OrderedJson record = record_of(c.name);
    EXPECT_EQ(record["signing_pubkey"],
              registering->signing_key ? OrderedJson(registering->signing_key->text()) : OrderedJson(nullptr));
    EXPECT_EQ(record["encryption_pubkey"],
              registering->encryption_key ? OrderedJson(registering->encryption_key->text()) : OrderedJson(nullptr));
    EXPECT_EQ(record["socket_addr_v4"], c.addr ? OrderedJson(*c.addr) : OrderedJson(nullptr));
    EXPECT_EQ(record["commitment"], nullptr);
    EXPECT_EQ(record["paymail_fee_sats"], nullptr);

    // Mined, but the node does not show the name yet: it stays.
    alice_node_.fail_method("bitname_data", NODE_REFUSED, "Missing BitName " + hash_of(c.name), 1);
    EXPECT_FALSE(pass());
    EXPECT_EQ(registration_of(c.name), revealed);
    EXPECT_FALSE(lists(names_file()["own"], c.name));

    // Once it shows: done with its sequence id, an own name, both saved.
    EXPECT_TRUE(pass());
    const Registration done = registration_of(c.name);
    EXPECT_EQ(done.stage, (Stage{Stage::Done{record["seq_id"].get<std::string>()}}));
    EXPECT_EQ(done.to_json()["publish"], publish);
    const OrderedJson file = names_file();
    EXPECT_TRUE(lists(file["own"], c.name)) << file.dump();
    EXPECT_EQ(file["registrations"].back(), done.to_json());
    EXPECT_EQ(registrations().back(), done);

    // A done job is left alone.
    alice_node_.clear_calls();
    EXPECT_FALSE(pass());
    EXPECT_TRUE(alice_node_.calls().empty());
  }
}

TEST_F(NameJobsTest, ANameAnotherWalletTookFailsTheRegistration) {
  // Bob registers it first, mined before Alice's reservation is.
  ok("register_name", register_args("carol"));
  ASSERT_TRUE(bob_node_.register_name("carol"));
  // Bob's registration waits in the mempool when Alice reveals.
  ok("register_name", register_args("dave"));
  chain_->mine_block();
  ASSERT_TRUE(bob_node_.call("reserve_bitname", util::json::Json::array({"dave"})));
  chain_->mine_block();
  OrderedJson no_data = OrderedJson::object();
  for (const char* field : {"commitment", "socket_addr_v4", "socket_addr_v6", "encryption_pubkey", "signing_pubkey",
                            "paymail_fee_sats"}) {
    no_data[field] = nullptr;
  }
  ASSERT_TRUE(bob_node_.call("register_bitname", util::json::Json::array({"dave", no_data})));

  alice_node_.clear_calls();
  EXPECT_TRUE(pass());
  for (const std::string name : {"carol", "dave"}) {
    EXPECT_EQ(registration_of(name).stage, (Stage{Stage::Failed{"Someone registered `" + name + "` first."}})) << name;
  }
  // The wallet was asked before the name was given up, each time.
  EXPECT_EQ(alice_node_.calls(), (Calls{"get_transaction_info", "bitname_data", "get_wallet_utxos",
                                        "get_transaction_info", "bitname_data", "register_bitname", "get_wallet_utxos"}));
  const OrderedJson own = names_file()["own"];
  EXPECT_FALSE(lists(own, "carol") || lists(own, "dave")) << own.dump();
}

TEST_F(NameJobsTest, AReservationTheWalletCannotFindIsRevealedAgainWithFreshKeys) {
  ok("register_name", register_args("carol", publish_arg(true, false)));
  chain_->mine_block();
  alice_node_.fail_method("register_bitname", NODE_REFUSED, "could not find bitname reservation for `carol`", 1);
  alice_node_.clear_calls();
  EXPECT_FALSE(pass());
  EXPECT_TRUE(std::holds_alternative<Stage::Reserving>(registration_of("carol").stage.value));
  EXPECT_TRUE(pass());
  EXPECT_EQ(alice_node_.calls(),
            (Calls{"get_transaction_info", "bitname_data", "get_new_verifying_key", "register_bitname",
                   "get_transaction_info", "bitname_data", "get_new_verifying_key", "register_bitname"}));
  const Registration revealed = registration_of("carol");
  const auto* registering = std::get_if<Stage::Registering>(&revealed.stage.value);
  ASSERT_NE(registering, nullptr);
  chain_->mine_block();
  EXPECT_EQ(record_of("carol")["signing_pubkey"], registering->signing_key->text());
}

TEST_F(NameJobsTest, AWalletWithoutSeedAtTheRevealLeavesTheJobReservingWithADebugLine) {
  ok("register_name", register_args("carol", publish_arg(true, true)));
  chain_->mine_block();
  alice_node_.fail_method("get_new_verifying_key", NODE_REFUSED, "the wallet does not have a seed", 1);
  testing::LogCapture log;
  alice_node_.clear_calls();
  EXPECT_FALSE(pass());
  EXPECT_TRUE(std::holds_alternative<Stage::Reserving>(registration_of("carol").stage.value));
  EXPECT_EQ(alice_node_.calls(), (Calls{"get_transaction_info", "bitname_data", "get_new_verifying_key"}));
  const std::string text = log.text();
  EXPECT_NE(text.find("DEBUG vorn_lib::commands::identity: registration not advanced "
                      "err=your wallet is not set up yet (it has no seed) name=carol"),
            std::string::npos)
      << text;
}

TEST_F(NameJobsTest, ARevealSentBehindTheJobsBackEndsDoneAndNeverAsSomeoneElses) {
  ok("register_name", register_args("carol"));
  chain_->mine_block();
  // The reveal went out, then Vorn stopped before it stored the job.
  OrderedJson no_data = OrderedJson::object();
  for (const char* field : {"commitment", "socket_addr_v4", "socket_addr_v6", "encryption_pubkey", "signing_pubkey",
                            "paymail_fee_sats"}) {
    no_data[field] = nullptr;
  }
  ASSERT_TRUE(alice_node_.call("register_bitname", util::json::Json::array({"carol", no_data})));

  // Not mined yet; whether the node says the reservation is gone or that the
  // name is registered, the job waits, having asked the wallet.
  alice_node_.clear_calls();
  EXPECT_FALSE(pass());
  alice_node_.fail_method("register_bitname", NODE_REFUSED, "bitname `carol` is already registered", 1);
  EXPECT_FALSE(pass());
  EXPECT_EQ(alice_node_.calls(), (Calls{"get_transaction_info", "bitname_data", "register_bitname",
                                        "get_transaction_info", "bitname_data", "register_bitname", "get_wallet_utxos"}));
  EXPECT_TRUE(std::holds_alternative<Stage::Reserving>(registration_of("carol").stage.value));

  // Mined: the record shows, and the wallet holds it.
  chain_->mine_block();
  EXPECT_TRUE(pass());
  EXPECT_EQ(registration_of("carol").stage, (Stage{Stage::Done{record_of("carol")["seq_id"].get<std::string>()}}));
  EXPECT_TRUE(lists(names_file()["own"], "carol"));
}

TEST_F(NameJobsTest, ARegistrationOfANameUnderWayIsRefusedBeforeAnyNodeCall) {
  ok("register_name", register_args("carol"));
  alice_node_.clear_calls();
  EXPECT_EQ(failure("register_name", register_args(" carol ", publish_arg(true, true))),
            (Failure("invalid_input", "A registration of `carol` is already under way.")));
  EXPECT_TRUE(alice_node_.calls().empty());
  ASSERT_EQ(registrations().size(), 1u);

  // A finished one is replaced, at the end of the list.
  put(Registration{"dave", {}, {Stage::Failed{"The node dropped the reservation. Try again."}}, 1});
  put(reserving("erin", UNKNOWN_TX));
  const OrderedJson again = ok("register_name", register_args("dave"));
  EXPECT_EQ(again["stage"], "reserving");
  const auto jobs = registrations();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs.back().to_json(), again);
}

TEST_F(NameJobsTest, TwoRegistrationsOfOneNameAtOnceReserveItOnce) {
  alice_node_.set_delay(60s, "reserve_bitname");
  auto first = dispatcher_.invoke("register_name", register_args("carol").dump());
  ASSERT_TRUE(wait_for_calls(alice_node_, "reserve_bitname", 1));
  auto second = dispatcher_.invoke("register_name", register_args("carol").dump());
  alice_node_.set_delay(0ms, "reserve_bitname");
  const Reply replies[] = {first.get(), second.get()};
  EXPECT_EQ(replies[0].outcome, Reply::Outcome::resolved) << replies[0].body;
  EXPECT_EQ(replies[1].outcome, Reply::Outcome::rejected) << replies[1].body;
  EXPECT_NE(replies[1].body.find("A registration of `carol` is already under way."), std::string::npos);
  EXPECT_EQ(alice_node_.call_count("reserve_bitname"), 1u);
  EXPECT_EQ(registrations().size(), 1u);
}

// ---- Key rotations -------------------------------------------------------------------

TEST_F(NameJobsTest, ARotationOfEitherKeyOrBothEndsDoneOnceMined) {
  struct Case {
    bool signing, encryption;
  };
  for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::to_string(c.signing) + std::to_string(c.encryption));
    const OrderedJson before = record_of("alice");
    alice_node_.clear_calls();
    const OrderedJson reply = ok("rotate_keys", rotate_args(" alice", c.signing, c.encryption));
    Calls expected;
    if (c.signing) expected.push_back("get_new_verifying_key");
    if (c.encryption) expected.push_back("get_new_encryption_key");
    for (const char* call : {"get_wallet_utxos", "sign_transaction", "submit_transaction"}) expected.push_back(call);
    EXPECT_EQ(alice_node_.calls(), expected);
    EXPECT_EQ(keys_of(reply),
              (std::vector<std::string>{"name", "txid", "signing_key", "encryption_key", "stage", "started_at_ms"}));
    EXPECT_EQ(reply["name"], "alice");
    EXPECT_EQ(reply["stage"], "pending");
    EXPECT_EQ(reply["signing_key"].is_string(), c.signing);
    EXPECT_EQ(reply["encryption_key"].is_string(), c.encryption);
    EXPECT_EQ(rotations().size(), 1u);
    EXPECT_EQ(rotations().back().to_json(), reply);
    EXPECT_TRUE(lists(names_file()["own"], "alice"));

    EXPECT_FALSE(pass());
    chain_->mine_block();
    EXPECT_TRUE(pass());
    EXPECT_EQ(rotations().back().stage, UpdateStage{UpdateStage::Done{}});
    EXPECT_EQ(names_file()["rotations"].back()["stage"], "done");

    // The new keys are published; the key not rotated and every other field are kept.
    const OrderedJson after = record_of("alice");
    EXPECT_EQ(after["signing_pubkey"], c.signing ? reply["signing_key"] : before["signing_pubkey"]);
    EXPECT_EQ(after["encryption_pubkey"], c.encryption ? reply["encryption_key"] : before["encryption_pubkey"]);
    for (const char* field : {"commitment", "socket_addr_v4", "socket_addr_v6", "paymail_fee_sats"}) {
      EXPECT_EQ(after[field], before[field]) << field;
    }
  }
}

TEST_F(NameJobsTest, AMinedRotationWhoseNameDoesNotPublishItsKeysFails) {
  const std::string reason = "The update was mined, but the name doesn't publish the new keys.";
  ok("rotate_keys", rotate_args("alice", false, true));
  chain_->mine_block();
  // The record publishes another encryption key (the signing key is not looked at).
  OrderedJson other = record_of("alice");
  other["encryption_pubkey"] = *bob_.encryption_key;
  alice_node_.answer_method("bitname_data", other, 1);
  EXPECT_TRUE(pass());
  EXPECT_EQ(rotations().back().stage, (UpdateStage{UpdateStage::Failed{reason}}));

  ok("rotate_keys", rotate_args("alice", true, false));
  chain_->mine_block();
  alice_node_.fail_method("bitname_data", NODE_REFUSED, "Missing BitName " + alice_.hash, 1);
  EXPECT_TRUE(pass());
  EXPECT_EQ(rotations().back().stage, (UpdateStage{UpdateStage::Failed{reason}}));
}

// ---- Profile publications ------------------------------------------------------------

TEST_F(NameJobsTest, APublicationIsDoneOnlyWhenTheNameCommitsToItsLowerCaseCommitment) {
  const auto client = state_->rpc();
  ASSERT_TRUE(client);
  bitnames::ByteArray<32> commitment{};
  commitment.fill(0xab);
  bitnames::BitNameDataUpdates updates;
  updates.commitment = bitnames::Update<bitnames::Commitment>::Set(commitment);
  const auto txid = (*client)->update_bitname(bitnames::BitNameHash::of("alice"), updates);
  ASSERT_TRUE(txid && *txid);
  const std::string hex = util::hex_encode(commitment);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::string not_committed = "The update was mined, but the name doesn't commit to this profile.";
  struct Case {
    std::string commitment;
    UpdateStage expected;
  };
  const std::vector<Case> cases = {{hex, {UpdateStage::Done{}}},
                                   {upper, {UpdateStage::Failed{not_committed}}},
                                   {std::string(64, 'c'), {UpdateStage::Failed{not_committed}}}};
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commitment);
    const ProfilePublish job{"alice", (*txid)->text, c.commitment, *bitnames::SocketAddrV4::parse("10.0.0.1:4000"),
                             {UpdateStage::Pending{}}, 5};
    put(job);
    if (first) {
      // Unconfirmed: it waits.
      EXPECT_FALSE(pass());
      chain_->mine_block();
      first = false;
    }
    EXPECT_TRUE(pass());
    ASSERT_EQ(profile_jobs().size(), 1u);
    ProfilePublish expected = job;
    expected.stage = c.expected;
    EXPECT_EQ(profile_jobs().back(), expected);
    EXPECT_EQ(names_file()["profiles"].back(), expected.to_json());
  }
}

// ---- The pass ------------------------------------------------------------------------

TEST_F(NameJobsTest, ATransactionTheNodeForgotFailsEachKindOfJob) {
  put(reserving("carol", UNKNOWN_TX));
  put(Registration{"dave", {}, {Stage::Registering{UNKNOWN_TX, std::nullopt, std::nullopt}}, 2});
  put(KeyRotation{"alice", UNKNOWN_TX, std::nullopt, std::nullopt, {UpdateStage::Pending{}}, 3});
  put(ProfilePublish{"alice", UNKNOWN_TX, std::string(64, 'a'), *bitnames::SocketAddrV4::parse("10.0.0.1:4000"),
                     {UpdateStage::Pending{}}, 4});
  alice_node_.clear_calls();
  EXPECT_TRUE(pass());
  EXPECT_EQ(alice_node_.calls(), Calls(4, "get_transaction_info"));
  EXPECT_EQ(registration_of("carol").stage, (Stage{Stage::Failed{"The node dropped the reservation. Try again."}}));
  EXPECT_EQ(registration_of("dave").stage, (Stage{Stage::Failed{"The node dropped the registration. Try again."}}));
  EXPECT_EQ(rotations().back().stage, (UpdateStage{UpdateStage::Failed{"The node dropped the key update. Try again."}}));
  EXPECT_EQ(profile_jobs().back().stage, (UpdateStage{UpdateStage::Failed{"The node dropped the update. Try again."}}));
  // Kept in the file with every other field as it was.
  const OrderedJson file = names_file();
  EXPECT_EQ(file["rotations"][0]["started_at_ms"], 3);
  EXPECT_EQ(file["profiles"][0]["reason"], "The node dropped the update. Try again.");
}

TEST_F(NameJobsTest, OnlyFinishedJobsMeanNoNodeCallAndNothingMoved) {
  put(Registration{"carol", {}, {Stage::Done{"7"}}, 1});
  put(Registration{"dave", {}, {Stage::Failed{"The node dropped the reservation. Try again."}}, 1});
  put(KeyRotation{"alice", "tx", std::nullopt, std::nullopt, {UpdateStage::Done{}}, 1});
  put(ProfilePublish{"alice", "tx", std::string(64, 'a'), *bitnames::SocketAddrV4::parse("10.0.0.1:4000"),
                     {UpdateStage::Failed{"no"}}, 1});
  alice_node_.clear_calls();
  EXPECT_FALSE(pass());
  EXPECT_TRUE(alice_node_.calls().empty());
}

TEST_F(NameJobsTest, ANodeThatFailsOrCannotBeBuiltLeavesEveryJobPending) {
  put(reserving("carol", UNKNOWN_TX));
  alice_node_.stop();
  testing::LogCapture log;
  EXPECT_FALSE(pass());
  EXPECT_NE(log.text().find("registration not advanced err=cannot reach the BitNames node"), std::string::npos)
      << log.text();
  EXPECT_EQ(registration_of("carol"), reserving("carol", UNKNOWN_TX));

  // A client that could not be built: the pass ends quietly.
  testing::write_text(config_dir() / "settings.json", R"({"node": {"url": "ftp://127.0.0.1:6002"}})");
  auto state = open();
  state->with_names([](names::NameBook& book) { ASSERT_EQ(book.registrations().size(), 1u); });
  testing::LogCapture quiet;
  EXPECT_FALSE(commands::identity::advance_jobs(*state));
  EXPECT_EQ(quiet.text().find("vorn_lib::commands::identity"), std::string::npos) << quiet.text();
}

TEST_F(NameJobsTest, AJobThatMovedCountsEvenWhenNamesJsonCannotBeSaved) {
  put(reserving("carol", UNKNOWN_TX));
  const std::string stored = testing::read_text(data_file("names.json"));
  testing::block_writes_to(data_file("names.json"));
  testing::LogCapture log;
  EXPECT_TRUE(pass());
  EXPECT_TRUE(std::holds_alternative<Stage::Failed>(registration_of("carol").stage.value));
  EXPECT_EQ(testing::read_text(data_file("names.json")), stored);
  EXPECT_NE(log.text().find("WARN vorn_lib::commands::identity: cannot save registration err="), std::string::npos)
      << log.text();
  testing::allow_writes_to(data_file("names.json"));
}

TEST_F(NameJobsTest, AJobThatMovesGoesToTheEndOfItsList) {
  put(reserving("a", UNKNOWN_TX));
  ok("register_name", register_args("b"));  // its reservation is not mined: it stays
  EXPECT_TRUE(pass());
  const auto jobs = registrations();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].name, "b");
  EXPECT_EQ(jobs[1].name, "a");
  const OrderedJson file = names_file()["registrations"];
  EXPECT_EQ(file[0]["name"], "b");
  EXPECT_EQ(file[1]["name"], "a");
}

TEST_F(NameJobsTest, ARotationStoredWhileAPassWaitsOnTheNodeSurvivesThePass) {
  const OrderedJson earlier = ok("rotate_keys", rotate_args("alice", true, false));
  chain_->mine_block();  // the pass would find it done
  alice_node_.set_delay(60s, "get_transaction_info");
  auto moved = std::async(std::launch::async, [this] { return pass(); });
  ASSERT_TRUE(wait_for_calls(alice_node_, "get_transaction_info", 1));
  const OrderedJson later = ok("rotate_keys", rotate_args("alice", false, true));
  alice_node_.set_delay(0ms, "get_transaction_info");
  EXPECT_FALSE(moved.get());
  ASSERT_EQ(rotations().size(), 1u);
  EXPECT_EQ(rotations()[0].to_json(), later);
  EXPECT_EQ(names_file()["rotations"], OrderedJson::array({later}));
  EXPECT_NE(earlier["txid"], later["txid"]);
}

// ---- Command edge cases ----------------------------------------------------------------

TEST_F(NameJobsTest, CommandEdgeCases) {
  FakeNode fresh{chain_};  // a wallet without seed
  // Alice has a rotation under way and a failed registration.
  const KeyRotation pending{"alice", "tx-rot", std::nullopt, std::nullopt, {UpdateStage::Pending{}}, 1};
  const Registration failed{"alice", {}, {Stage::Failed{"The node dropped the reservation. Try again."}}, 1};
  put(pending);
  put(failed);
  const std::string stored = testing::read_text(data_file("names.json"));

  struct Case {
    std::string what;
    FakeNode* node;
    std::string command;
    OrderedJson args;
    std::optional<OrderedJson> reply;  // else the failure
    Failure failure;
    Calls calls;
  };
  const std::vector<Case> cases = {
      {"availability of a trimmed name", &alice_node_, "name_availability", {{"name", " \u00a0bob\n"}},
       OrderedJson{{"name", "bob"}, {"available", false}}, {}, {"bitname_data"}},
      {"availability of a free name", &alice_node_, "name_availability", {{"name", "nobody"}},
       OrderedJson{{"name", "nobody"}, {"available", true}}, {}, {"bitname_data"}},
      {"availability of a blank name", &alice_node_, "name_availability", {{"name", "   "}}, std::nullopt,
       {"invalid_input", "Enter a BitName."}, {}},
      {"registration of a blank name", &alice_node_, "register_name", register_args("\t "), std::nullopt,
       {"invalid_input", "Enter a BitName."}, {}},
      {"registration of a name with a control character", &alice_node_, "register_name", register_args("a\x01z"),
       std::nullopt, {"invalid_input", "A BitName cannot contain control characters."}, {}},
      {"registration of a taken name", &alice_node_, "register_name", register_args(" bob"), std::nullopt,
       {"name_taken", "`bob` is already registered by someone"}, {"bitname_data"}},
      {"registration on a wallet without seed", &fresh, "register_name", register_args("carol"), std::nullopt,
       {"wallet_not_set_up", "your wallet is not set up yet (it has no seed)"}, {"bitname_data", "reserve_bitname"}},
      {"rotation of neither key", &alice_node_, "rotate_keys", rotate_args("alice", false, false), std::nullopt,
       {"invalid_input", "Choose at least one key to replace."}, {}},
      {"rotation of a name the wallet does not hold", &alice_node_, "rotate_keys", rotate_args("bob", true, true),
       std::nullopt, {"not_your_key", "`bob` is not held by this wallet"},
       {"get_new_verifying_key", "get_new_encryption_key", "get_wallet_utxos"}},
      {"rotation on a wallet without seed", &fresh, "rotate_keys", rotate_args("alice", true, false), std::nullopt,
       {"wallet_not_set_up", "your wallet is not set up yet (it has no seed)"}, {"get_new_verifying_key"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    point_at(*c.node);
    c.node->clear_calls();
    if (c.reply) {
      EXPECT_EQ(ok(c.command, c.args), *c.reply);
    } else {
      EXPECT_EQ(failure(c.command, c.args), c.failure);
    }
    EXPECT_EQ(c.node->calls(), c.calls);
    // Nothing stored, nothing written.
    EXPECT_EQ(registrations(), std::vector<Registration>{failed});
    EXPECT_EQ(rotations(), std::vector<KeyRotation>{pending});
    EXPECT_EQ(testing::read_text(data_file("names.json")), stored);
  }

  // Dismissing matches the stored name exactly and always saves.
  point_at(alice_node_);
  alice_node_.clear_calls();
  std::filesystem::remove(data_file("names.json"));
  EXPECT_EQ(ok("dismiss_name_job", {{"name", " alice"}}), OrderedJson(nullptr));
  EXPECT_EQ(testing::read_text(data_file("names.json")), stored);
  EXPECT_EQ(registrations().size(), 1u);
  // The finished registration goes; the rotation under way stays.
  EXPECT_EQ(ok("dismiss_name_job", {{"name", "alice"}}), OrderedJson(nullptr));
  EXPECT_TRUE(registrations().empty());
  EXPECT_EQ(rotations(), std::vector<KeyRotation>{pending});
  EXPECT_EQ(names_file()["registrations"], OrderedJson::array());
  EXPECT_EQ(names_file()["rotations"], OrderedJson::array({pending.to_json()}));
  EXPECT_TRUE(alice_node_.calls().empty());
}

TEST_F(NameJobsTest, ACommandWhoseNamesJsonCannotBeSavedStillRepliesWithItsJob) {
  testing::block_writes_to(data_file("names.json"));
  testing::LogCapture log;
  const OrderedJson registration = ok("register_name", register_args("carol"));
  const OrderedJson rotation = ok("rotate_keys", rotate_args("alice", true, false));
  EXPECT_EQ(ok("dismiss_name_job", {{"name", "carol"}}), OrderedJson(nullptr));
  EXPECT_EQ(registrations().back().to_json(), registration);
  EXPECT_EQ(rotations().back().to_json(), rotation);
  EXPECT_FALSE(std::filesystem::exists(data_file("names.json")));
  const std::string text = log.text();
  for (const char* line : {"WARN vorn_lib::commands::identity: cannot save registration err=",
                           "WARN vorn_lib::commands: cannot save own name err=",
                           "WARN vorn_lib::commands::identity: cannot save key rotation err=",
                           "WARN vorn_lib::commands::identity: cannot save names err="}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  testing::allow_writes_to(data_file("names.json"));
}

TEST_F(NameJobsTest, APublishArgumentThatDoesNotReadRejectsTheCall) {
  alice_node_.clear_calls();
  const Reply reply =
      dispatcher_.invoke_sync("register_name", R"({"name":"carol","publish":{"signing_key":true}})");
  EXPECT_EQ(reply.outcome, Reply::Outcome::invalid_args);
  EXPECT_EQ(reply.body, "invalid args `publish` for command `register_name`: missing field `encryption_key`");
  EXPECT_TRUE(alice_node_.calls().empty());
  // The array form reads.
  EXPECT_EQ(ok("register_name", {{"name", "carol"}, {"publish", {true, false}}})["publish"],
            publish_arg(true, false));
}

}  // namespace
}  // namespace vorn::app
