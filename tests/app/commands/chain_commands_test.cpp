// The chain inspector's commands through the dispatcher, against the fake
// node (Alice's wallet, with her name registered) and the fake mainchain
// enforcer.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/chain.hpp"
#include "core/identity/name_jobs.hpp"
#include "core/profile/publication.hpp"
#include "tests/app/wallet_fixture.hpp"
#include "tests/support/fake_enforcer.hpp"
#include "tests/support/waiting.hpp"
#include "util/json.hpp"

namespace vorn::app::commands {
namespace {

using core::identity::KeyRotation;
using core::identity::Registration;
using core::identity::Stage;
using core::identity::UpdateStage;
using core::profile::ProfilePublish;
using util::json::Json;
using util::json::OrderedJson;
using vorn::testing::eventually;
using vorn::testing::FakeEnforcer;

// Has the length of a transaction id but belongs to no transaction of the fake node, so its status
// can't be found.
const std::string UNKNOWN_TXID(64, 'e');

// The start time is what the snapshot sorts by, latest first, so each test picks it to fix a job's
// place in the list.
Registration registration(std::string name, Stage stage, std::uint64_t at) {
  Registration job;
  job.name = std::move(name);
  job.stage = std::move(stage);
  job.started_at_ms = at;
  return job;
}

KeyRotation rotation(std::string name, std::string txid, UpdateStage stage, std::uint64_t at) {
  KeyRotation job;
  job.name = std::move(name);
  job.txid = std::move(txid);
  job.stage = std::move(stage);
  job.started_at_ms = at;
  return job;
}

// The commitment is filler: the job rows of the snapshot don't show it.
ProfilePublish profile(std::string name, std::string txid, UpdateStage stage, std::uint64_t at) {
  ProfilePublish job;
  job.name = std::move(name);
  job.txid = std::move(txid);
  job.commitment = std::string(64, 'c');
  job.stage = std::move(stage);
  job.started_at_ms = at;
  return job;
}

// The parameters are JSON values so that a test can pass nullptr for null. The members are added
// in the order of the reply, because the tests compare dumped text, where order counts.
OrderedJson tip(OrderedJson height, OrderedJson hash, OrderedJson error) {
  OrderedJson json = OrderedJson::object();
  json["height"] = std::move(height);
  json["hash"] = std::move(hash);
  json["error"] = std::move(error);
  return json;
}

// One expected job row. The txid is null for a job that has none. confirmed has three values: true
// for a mined transaction, false for one still waiting, null when there is no id or no status to
// be had.
OrderedJson shown(std::string kind, std::string name, OrderedJson txid, OrderedJson confirmed, std::string detail,
                  std::uint64_t at) {
  OrderedJson json = OrderedJson::object();
  json["kind"] = std::move(kind);
  json["name"] = std::move(name);
  json["txid"] = std::move(txid);
  json["confirmed"] = std::move(confirmed);
  json["detail"] = std::move(detail);
  json["started_at_ms"] = at;
  return json;
}

// Gives each test an enforcer of its own and points the wallet state at it, so a test can script
// the node and the enforcer independently.
class ChainCommandsTest : public testing::WalletCommandTest {
 protected:
  void SetUp() override {
    // The base goes first: it prepares the state whose settings the next line changes.
    WalletCommandTest::SetUp();
    ask_enforcer_at(enforcer_.url());
  }

  // Starts from the current settings and replaces just the enforcer's address, so the node
  // connection stays as the fixture set it up.
  void ask_enforcer_at(std::string url) {
    auto settings = state_->node_settings();
    settings.mainchain_url = std::move(url);
    ASSERT_TRUE(state_->save_node_settings(settings, std::nullopt));
  }

  // A transaction the node holds in its mempool, not yet in a block.
  std::string unmined_txid() {
    // Reserving a name creates a transaction, and it stays in the mempool as long as no block is
    // mined. If the call fails, the result is an empty string.
    const auto reserved = alice_node_.call("reserve_bitname", Json::array({"zed"}));
    EXPECT_TRUE(reserved);
    return reserved ? reserved->get<std::string>() : std::string();
  }

  // Asks the fake node directly for the values a reply should contain, so the tests don't repeat
  // chain data as constants. A failed call is recorded as a test failure and gives null.
  OrderedJson node_answer(std::string_view method, Json params = Json::array()) {
    const auto answer = alice_node_.call(method, params);
    EXPECT_TRUE(answer) << method;
    return answer ? *answer : OrderedJson();
  }

  FakeEnforcer enforcer_;
};

// Every part of the snapshot from a node and an enforcer that both answer,
// with jobs of every kind and stage.
TEST_F(ChainCommandsTest, InspectGathersTheWholeSnapshot) {
  // One id for each status the node can give: this one is in a block, the next one is in the
  // mempool, and UNKNOWN_TXID is in neither.
  const std::string mined = alice_.txid;
  const std::string waiting = unmined_txid();
  ASSERT_FALSE(waiting.empty());
  // The start times mix the kinds on purpose: p-failed is put last but, at 1000, has to come
  // first, and r-reserving is put first but, at 100, has to come last.
  state_->with_names([&](names::NameBook& book) {
    book.put_registration(registration("r-reserving", Stage{Stage::Reserving{waiting}}, 100));
    book.put_registration(registration("r-registering", Stage{Stage::Registering{mined, {}, {}}}, 900));
    book.put_registration(registration("r-done", Stage{Stage::Done{"seq7"}}, 800));
    book.put_registration(registration("r-failed", Stage{Stage::Failed{"no funds"}}, 700));
    book.put_rotation(rotation("k-pending", UNKNOWN_TXID, UpdateStage{UpdateStage::Pending{}}, 600));
    book.put_rotation(rotation("k-done", mined, UpdateStage{UpdateStage::Done{}}, 500));
    book.put_rotation(rotation("k-failed", waiting, UpdateStage{UpdateStage::Failed{"refused"}}, 400));
    EXPECT_TRUE(book.put_profile_job(profile("p-pending", mined, UpdateStage{UpdateStage::Pending{}}, 300)));
    EXPECT_TRUE(book.put_profile_job(profile("p-done", UNKNOWN_TXID, UpdateStage{UpdateStage::Done{}}, 200)));
    EXPECT_TRUE(book.put_profile_job(profile("p-failed", waiting, UpdateStage{UpdateStage::Failed{"gone"}}, 1000)));
  });
  enforcer_.set_height(812345);
  // The snapshot reduces the bundle to a yes or no, so an object here turns into true.
  alice_node_.answer_method("pending_withdrawal_bundle", OrderedJson{{"txid", std::string(64, 'b')}});
  const OrderedJson main_hash = node_answer("get_best_mainchain_block_hash");
  ASSERT_TRUE(main_hash.is_string());
  // Forgets the calls made during setup, so the counts at the end cover the snapshot.
  alice_node_.clear_calls();

  const OrderedJson reply = ok("chain_inspect");

  OrderedJson expected = OrderedJson::object();
  // The mainchain tip is joined from two sources: the height comes from the enforcer, the hash
  // from the node.
  expected["mainchain"] = tip(812345, main_hash, nullptr);
  expected["sidechain"] = tip(node_answer("getblockcount"), node_answer("get_best_sidechain_block_hash"), nullptr);
  expected["wealth_sats"] = alice_node_.chain().wealth_sats();
  expected["withdrawal_bundle"] = true;
  // The inclusions are those of the mainchain tip, so the hash from the earlier query is the
  // argument of this one.
  expected["bmm_inclusions"] = node_answer("get_bmm_inclusions", Json::array({main_hash.get<std::string>()}));
  // Latest first. The detail comes from the job's stage and confirmed from the node, so the two
  // can differ: p-done reads as published while its unknown id leaves confirmed null.
  expected["jobs"] = OrderedJson::array({
      shown("profile", "p-failed", waiting, false, "failed: gone", 1000),
      shown("registration", "r-registering", mined, true, "registering, with your keys", 900),
      shown("registration", "r-done", nullptr, nullptr, "registered as seq7", 800),
      shown("registration", "r-failed", nullptr, nullptr, "failed: no funds", 700),
      shown("key rotation", "k-pending", UNKNOWN_TXID, nullptr, "new keys, waiting for a block", 600),
      shown("key rotation", "k-done", mined, true, "new keys are live", 500),
      shown("key rotation", "k-failed", waiting, false, "failed: refused", 400),
      shown("profile", "p-pending", mined, true, "commitment sent, waiting for a block", 300),
      shown("profile", "p-done", UNKNOWN_TXID, nullptr, "published and committed", 200),
      shown("registration", "r-reserving", waiting, false, "reserving the name", 100),
  });
  // Dumped text makes the order of members and rows part of the check.
  EXPECT_EQ(reply.dump(), expected.dump());
  // An empty list on both sides would pass the comparison above without showing that inclusions
  // are passed on.
  ASSERT_FALSE(reply["bmm_inclusions"].empty());

  // Five queries, one inclusion query, one status query per job with a txid.
  EXPECT_EQ(alice_node_.call_count("get_bmm_inclusions"), 1U);
  // Ten jobs, less r-done and r-failed, which carry no txid.
  EXPECT_EQ(alice_node_.call_count("get_transaction_info"), 8U);
  // 5 + 1 + 8 = 14. The direct questions asked through node_answer after the clearing are not part
  // of this count.
  EXPECT_EQ(alice_node_.calls().size(), 14U);
  EXPECT_EQ(enforcer_.requests().size(), 1U);
}

// A node that cannot be reached leaves its marks but the command succeeds;
// the enforcer's height still shows.
TEST_F(ChainCommandsTest, InspectWithTheNodeStoppedStillAnswers) {
  // One job of each kind, all with a mined txid, so a null status below comes from the stopped
  // node and not from the id.
  state_->with_names([&](names::NameBook& book) {
    book.put_registration(registration("r", Stage{Stage::Reserving{alice_.txid}}, 1));
    book.put_rotation(rotation("k", alice_.txid, UpdateStage{UpdateStage::Done{}}, 2));
    EXPECT_TRUE(book.put_profile_job(profile("p", alice_.txid, UpdateStage{UpdateStage::Pending{}}, 3)));
  });
  enforcer_.set_height(5);
  alice_node_.stop();

  const OrderedJson reply = ok("chain_inspect");
  // Asking for one transaction fails with the same connection error. Its text serves as the
  // expected sidechain error, so the wording isn't fixed here.
  const auto [kind, unreachable] = failure("chain_transaction", OrderedJson{{"txid", alice_.txid}});
  EXPECT_EQ(kind, "node");
  EXPECT_FALSE(unreachable.empty());

  // The hash is missing because the node is down, yet error stays null: in this part it speaks for
  // the enforcer, which did answer.
  EXPECT_EQ(reply["mainchain"].dump(), tip(5, nullptr, nullptr).dump());
  EXPECT_EQ(reply["sidechain"].dump(), tip(nullptr, nullptr, unreachable).dump());
  EXPECT_TRUE(reply["wealth_sats"].is_null());
  // An unanswered bundle query gives false, not null, unlike the wealth above.
  EXPECT_EQ(reply["withdrawal_bundle"], false);
  EXPECT_EQ(reply["bmm_inclusions"], OrderedJson::array());
  ASSERT_EQ(reply["jobs"].size(), 3U);
  for (const auto& job : reply["jobs"]) {
    // The job rows come from the local name book, so they survive without the node. confirmed is
    // null and not false, because nothing is known about the transaction.
    EXPECT_EQ(job["txid"], alice_.txid);
    EXPECT_TRUE(job["confirmed"].is_null()) << job.dump();
  }
}

// Without a node client every command fails with the stored error and asks
// no one.
TEST_F(ChainCommandsTest, WithoutAClientEveryCommandGivesTheStoredError) {
  // The ftp address yields a state without a client, with the reason kept as an error in rpc().
  // The enforcer's address is a working one, so its silence below is due to the command stopping
  // early.
  OrderedJson settings;
  settings["node"] = OrderedJson{{"url", "ftp://127.0.0.1:6002"}, {"mainchain_url", enforcer_.url()}};
  vorn::app::testing::write_text(config_dir() / "settings.json", settings.dump());
  // Opened after the settings file is written, because this is when the address is read.
  auto state = open();
  const auto stored = state->rpc();
  ASSERT_FALSE(stored);
  // This test needs a dispatcher bound to the new state; the fixture's own state has a working
  // client.
  Dispatcher dispatcher{commands::all(), CommandContext{state}, 1};
  alice_node_.clear_calls();
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"chain_inspect", "{}"}, {"chain_request_bmm", "{}"}, {"chain_transaction", R"({"txid":"ab"})"}}) {
    SCOPED_TRACE(command);
    const Reply reply = dispatcher.invoke_sync(command, args);
    EXPECT_EQ(reply.outcome, Reply::Outcome::rejected);
    // The three commands give the stored error itself, with no wording of their own.
    EXPECT_EQ(reply.body, stored.error().rejection_text());
  }
  EXPECT_TRUE(alice_node_.calls().empty());
  // This covers chain_inspect too: although it tolerates a stopped node, without a client it
  // doesn't even ask the enforcer.
  EXPECT_TRUE(enforcer_.requests().empty());
}

// The enforcer's reply in every shape that matters; only the height member
// counts, the status never does.
TEST_F(ChainCommandsTest, EnforcerRepliesAsATable) {
  // Without a body the enforcer sends its own reply with the height set in the loop, 42. Without
  // an expected height the row has to end in an error.
  struct Case {
    const char* what;
    std::string suffix;
    std::optional<std::string> body;
    int status;
    std::chrono::milliseconds delay;
    std::optional<std::uint32_t> height;
  };
  constexpr std::chrono::milliseconds NO_DELAY{0};
  // The height is pasted in as raw JSON text, which allows quoted, fractional and oversized
  // values.
  const auto reply_with = [](std::string height) {
    return R"({"blockHeaderInfo": {"blockHash": "00", "prevBlockHash": "00", "height": )" + height +
           R"(, "work": "00"}})";
  };
  // Integers up to 64 bits are accepted and cut to their low 32 bits: 4294967301 is 2^32 + 5 and
  // gives 5, and 2^64 - 1 gives 4294967295. One more, 2^64, no longer fits an unsigned 64-bit
  // integer and counts as no height. The slow row waits 60 seconds against a timeout of 2.
  const std::vector<Case> cases = {
      {"a number", "", std::nullopt, 200, NO_DELAY, 42},
      {"trailing slashes", "///", std::nullopt, 200, NO_DELAY, 42},
      {"trailing slashes, failing", "///", "{", 200, NO_DELAY, std::nullopt},
      {"a text", "", reply_with(R"("42")"), 200, NO_DELAY, std::nullopt},
      {"a negative", "", reply_with("-42"), 200, NO_DELAY, std::nullopt},
      {"a fraction", "", reply_with("42.5"), 200, NO_DELAY, std::nullopt},
      {"null", "", reply_with("null"), 200, NO_DELAY, std::nullopt},
      {"past 32 bits", "", reply_with("4294967301"), 200, NO_DELAY, 5},
      {"the largest", "", reply_with("18446744073709551615"), 200, NO_DELAY, 4294967295U},
      {"past 64 bits", "", reply_with("18446744073709551616"), 200, NO_DELAY, std::nullopt},
      {"no member", "", R"({"blockHeaderInfo": {}})", 200, NO_DELAY, std::nullopt},
      {"an error status", "", reply_with("7"), 500, NO_DELAY, 7},
      {"no JSON", "", "not json", 200, NO_DELAY, std::nullopt},
      {"too slow", "", std::nullopt, 200, std::chrono::milliseconds(60'000), std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    // A new enforcer per row, so the single request counted below belongs to this row.
    FakeEnforcer enforcer;
    enforcer.set_height(42);
    enforcer.set_body(row.body);
    enforcer.set_status(row.status);
    enforcer.set_delay(row.delay);
    const std::string url = enforcer.url() + row.suffix;
    // Long enough for a loaded machine to answer; the slow enforcer's delay
    // is cut short when it goes away.
    const auto got = chain::mainchain_tip(url, "hash", std::chrono::seconds(2));
    EXPECT_EQ(got.height, row.height);
    // The hash is handed through unchanged, whether or not the enforcer gave a height.
    EXPECT_EQ(got.hash, "hash");
    if (row.height) {
      EXPECT_EQ(got.error, std::nullopt);
    } else {
      // The message quotes the address as it was given, trailing slashes included.
      EXPECT_EQ(got.error, "no enforcer answered at " + url);
    }
    // A client that gave up may have done so before the server read its
    // request: the request is still recorded once it is read.
    EXPECT_TRUE(eventually([&] { return !enforcer.requests().empty(); }));
    const auto requests = enforcer.requests();
    // ASSERT, because the lines below index the first request. Exactly one also means that a
    // failed or slow reply isn't retried.
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "POST");
    // The same path is expected for the rows with trailing slashes, so they have to be dropped
    // before the path is appended.
    EXPECT_EQ(requests[0].path, FakeEnforcer::CHAIN_TIP_PATH);
    EXPECT_EQ(requests[0].body, "{}");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    std::set<std::string> names;
    // The server's own notes of the connection are no headers of the request.
    const std::set<std::string> notes = {"local_addr", "local_port", "remote_addr", "remote_port"};
    for (const auto& [name, value] : requests[0].headers) {
      if (!notes.contains(name)) names.insert(name);
    }
    // The full set of names is compared, so an additional header, such as a user agent, would fail
    // the test.
    EXPECT_EQ(names, (std::set<std::string>{"content-length", "content-type", "host"}));
  }
}

// An empty address and one of whitespace both mean that no enforcer is set. That is no error:
// height and error are null, while the hash still comes from the node.
TEST_F(ChainCommandsTest, ABlankEnforcerAddressAsksNoOne) {
  const OrderedJson main_hash = node_answer("get_best_mainchain_block_hash");
  for (const std::string url : {"", " \t "}) {
    ask_enforcer_at(url);
    EXPECT_EQ(ok("chain_inspect")["mainchain"].dump(), tip(nullptr, main_hash, nullptr).dump());
  }
  EXPECT_TRUE(enforcer_.requests().empty());
}

TEST_F(ChainCommandsTest, NoMainchainHashMeansNoInclusionQuery) {
  // The node answers, but with null, as opposed to being unreachable.
  alice_node_.answer_method("get_best_mainchain_block_hash", nullptr);
  enforcer_.set_height(9);
  alice_node_.clear_calls();
  const OrderedJson reply = ok("chain_inspect");
  EXPECT_EQ(reply["mainchain"].dump(), tip(9, nullptr, nullptr).dump());
  EXPECT_EQ(reply["bmm_inclusions"], OrderedJson::array());
  // The inclusion query needs the hash as its argument, so without one it is left out and the list
  // is empty.
  EXPECT_EQ(alice_node_.call_count("get_bmm_inclusions"), 0U);
}

// The jobs are put in the reverse of the expected kind order: registrations, then key rotations,
// then profiles.
TEST_F(ChainCommandsTest, EqualStartTimesKeepTheKindsInOrder) {
  state_->with_names([&](names::NameBook& book) {
    EXPECT_TRUE(book.put_profile_job(profile("p", alice_.txid, UpdateStage{UpdateStage::Pending{}}, 5)));
    book.put_rotation(rotation("k", alice_.txid, UpdateStage{UpdateStage::Pending{}}, 5));
    book.put_registration(registration("r2", Stage{Stage::Done{"1"}}, 5));
    book.put_registration(registration("r1", Stage{Stage::Done{"2"}}, 5));
    book.put_registration(registration("late", Stage{Stage::Done{"3"}}, 6));
  });
  std::vector<std::string> order;
  const OrderedJson reply = ok("chain_inspect");
  for (const auto& job : reply["jobs"]) order.push_back(job["name"].get<std::string>());
  // A later start still wins, so "late" leads. Among equals the sort keeps the collected order: r2
  // stays before r1 because it was put first, not by name.
  EXPECT_EQ(order, (std::vector<std::string>{"late", "r2", "r1", "k", "p"}));
}

TEST_F(ChainCommandsTest, EmptyNameBookShowsNoJobs) {
  // An empty array, not null, so a reader can loop over it without a check.
  EXPECT_EQ(ok("chain_inspect")["jobs"], OrderedJson::array());
}

TEST_F(ChainCommandsTest, TransactionStatusOfKnownWaitingAndUnknownIds) {
  // The confirmations and the fee are taken from the node's own answer, so the test doesn't depend
  // on how many blocks the fixture mined.
  const OrderedJson info = node_answer("get_transaction_info", Json::array({alice_.txid}));
  OrderedJson expected = OrderedJson::object();
  expected["confirmations"] = info["confirmations"];
  expected["confirmed"] = true;
  expected["fee_sats"] = info["fee_sats"];
  expected["txid"] = alice_.txid;
  EXPECT_EQ(ok("chain_transaction", OrderedJson{{"txid", alice_.txid}}).dump(), expected.dump());

  const std::string waiting = unmined_txid();
  // A transaction in the mempool is a success with null confirmations. An unknown id, below, is an
  // error of its own kind.
  const OrderedJson pending = ok("chain_transaction", OrderedJson{{"txid", waiting}});
  EXPECT_TRUE(pending["confirmations"].is_null());
  EXPECT_EQ(pending["confirmed"], false);

  EXPECT_EQ(failure("chain_transaction", OrderedJson{{"txid", UNKNOWN_TXID}}),
            (std::pair<std::string, std::string>{"not_found", "This node has never seen that transaction."}));
}

TEST_F(ChainCommandsTest, RequestBmmSucceedsOrIsRefused) {
  const auto blocks = alice_node_.chain().block_count();
  EXPECT_EQ(ok("chain_request_bmm"), "Asked for a block. It lands when a mainchain block carries the bid.");
  // The fake node mines at once when asked, so one more block shows that the request reached it.
  EXPECT_EQ(alice_node_.chain().block_count(), blocks + 1);

  alice_node_.fail_method("mine", vorn::testing::NODE_REFUSED, "no bid today", 1);
  const auto [kind, message] = failure("chain_request_bmm", OrderedJson::object());
  EXPECT_EQ(kind, "bmm_failed");
  // The node's reason has to appear somewhere in the message; the words around it are left open.
  EXPECT_NE(message.find("no bid today"), std::string::npos) << message;
}

}  // namespace
}  // namespace vorn::app::commands
