// The directory commands through the dispatcher, against the fake node:
// Alice's wallet is the user's, Bob's somebody else's on the same chain.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/all.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/state/state.hpp"
#include "bitnames-rpc/client.hpp"
#include "tests/app/wallet_fixture.hpp"
#include "tests/bitnames-rpc/node_client.hpp"
#include "util/json.hpp"

namespace vorn::app {
namespace {

using bitnames::BitNameHash;
using testing::keys_of;
using util::json::OrderedJson;
using vorn::testing::client_for;
using Failure = std::pair<std::string, std::string>;

// Drives the name-list and key-control commands as the user's wallet while Bob's wallet changes
// the chain, then checks the replies, the node methods called and the log on disk. `directory` and
// `refresh_names` both sample the node's names and compare them with what namelog.json recorded
// before, so a test that counts changes has to sample once, change the chain and sample again.
// Labels take another path: resolving a name or adding a contact stores it, and the next
// `directory` shows it. The last test opens its own state from settings whose node address is
// unusable.
const std::vector<std::string> ENTRY_KEYS = {"hash",           "name",           "seq_id",     "signing_key",
                                             "encryption_key", "socket_addr_v4", "commitment", "paymail_fee_sats",
                                             "is_mine",        "contact",        "last_change_ms"};

OrderedJson directory_name_arg(const std::string& name) { return OrderedJson{{"name", name}}; }

// A client of Bob's node joins the inherited wallets, so a test can change names the user doesn't
// own while the commands keep talking to Alice's node.
class DirectoryCommandsTest : public testing::WalletCommandTest {
 protected:
  // The entry of `name` in a directory reply.
  static OrderedJson entry_of(const OrderedJson& view, const std::string& name) {
    // Entries are matched by hash because an unlabelled one has a null name; the helper can thus
    // also show that a label is absent.
    const std::string hash = BitNameHash::of(name).to_hex();
    for (const auto& entry : view["entries"]) {
      if (entry["hash"] == hash) return entry;
    }
    // ASSERT macros need a void function, so a missing entry is recorded here and the test goes on
    // with an empty value. Without the recorded failure that empty value could pass where a test
    // expects null.
    ADD_FAILURE() << "no entry for " << name;
    return OrderedJson();
  }

  // Bob's wallet changes fields of one of its names; the update is mined.
  void update_bob(const std::string& name, const bitnames::BitNameDataUpdates& updates) {
    const auto txid = bob_client_->update_bitname(BitNameHash::of(name), updates);
    // Both layers must hold: the call succeeded and it returned a transaction id. A failure leaves
    // just this helper, before the block is mined, and the calling test runs on to its own checks.
    ASSERT_TRUE(txid && *txid);
    chain_->mine_block();
  }

  // Both new keys come from Bob's own wallet and go out in a single update, which a sample still
  // counts as two changes, one for each field.
  void rotate_both_keys(const std::string& name) {
    bitnames::BitNameDataUpdates updates;
    updates.signing_pubkey = bitnames::Update<bitnames::VerifyingKey>::Set(*bob_client_->get_new_verifying_key());
    updates.encryption_pubkey =
        bitnames::Update<bitnames::EncryptionPubKey>::Set(*bob_client_->get_new_encryption_key());
    update_bob(name, updates);
  }

  // The address of the unspent output that holds `name`.
  std::string holder_of(const std::string& name) {
    // Asked of Alice's node, yet the list covers other wallets' outputs too, which is how Bob's
    // name is found through it.
    const auto outputs = alice_node_.call("list_utxos");
    const std::string hash = BitNameHash::of(name).to_hex();
    for (const auto& output : *outputs) {
      const auto& content = output["output"]["content"];
      if (content.is_object() && content.contains("BitName") && content["BitName"] == hash) {
        return output["output"]["address"].get<std::string>();
      }
    }
    ADD_FAILURE() << "nothing holds " << name;
    return {};
  }

  std::shared_ptr<bitnames::RpcClient> bob_client_ = client_for(bob_node_.url());
};

// A first sample has nothing to compare with, so it sets the baseline: the two names already
// registered count under `names`, not as new or changed.
TEST_F(DirectoryCommandsTest, TheFirstSampleKnowsNoChangesAndNoNames) {
  ASSERT_FALSE(std::filesystem::exists(data_file("namelog.json")));
  alice_node_.clear_calls();
  const OrderedJson view = ok("directory");
  EXPECT_EQ(keys_of(view), (std::vector<std::string>{"entries", "named", "watching"}));
  EXPECT_EQ(alice_node_.calls(), (std::vector<std::string>{"bitnames", "get_wallet_utxos"}));
  ASSERT_EQ(view["entries"].size(), 2u);
  // The node's order: Alice registered first.
  EXPECT_EQ(view["entries"][0]["hash"], alice_.hash);
  EXPECT_EQ(view["entries"][1]["hash"], bob_.hash);
  for (const auto& entry : view["entries"]) {
    EXPECT_EQ(keys_of(entry), ENTRY_KEYS);
    // Until the user resolves a name or saves it as a contact, its label is null; the hash is what
    // identifies the entry.
    EXPECT_EQ(entry["name"], nullptr);
    EXPECT_EQ(entry["contact"], nullptr);
    EXPECT_EQ(entry["last_change_ms"], nullptr);
  }
  EXPECT_EQ(view["entries"][0]["is_mine"], true);
  EXPECT_EQ(view["entries"][1]["is_mine"], false);
  EXPECT_EQ(view["entries"][1]["signing_key"], *bob_.signing_key);
  EXPECT_EQ(view["entries"][1]["seq_id"], chain_->name_record("bob")->at("seq_id"));
  EXPECT_EQ(view["named"], 0);
  // The start time is the clock's, so the test can demand no more than a positive number, then
  // reuse it: after a single sample the first and last times are the same.
  const auto since = view["watching"]["since_ms"].get<std::uint64_t>();
  EXPECT_GT(since, 0u);
  EXPECT_EQ(view["watching"], (OrderedJson{{"since_ms", since}, {"last_seen_ms", since}, {"names", 2}}));
  EXPECT_TRUE(std::filesystem::exists(data_file("namelog.json")));

  const OrderedJson refreshed = ok("refresh_names");
  EXPECT_EQ(keys_of(refreshed), (std::vector<std::string>{"changes", "registered", "total_names", "watching"}));
  EXPECT_EQ(refreshed["changes"], 0);
  EXPECT_EQ(refreshed["registered"], 0);
  EXPECT_EQ(refreshed["total_names"], 2);
}

TEST_F(DirectoryCommandsTest, ASampleCountsNewNamesAndEachChangedField) {
  // Takes the baseline. Without it carol and dave would belong to the first sample and not be
  // counted as registered.
  EXPECT_EQ(ok("refresh_names")["registered"], 0);
  ASSERT_TRUE(bob_node_.register_names({"carol", "dave"}));
  rotate_both_keys("bob");
  alice_node_.clear_calls();
  const OrderedJson refreshed = ok("refresh_names");
  EXPECT_EQ(alice_node_.calls(), std::vector<std::string>{"bitnames"});
  EXPECT_EQ(refreshed["registered"], 2);
  // One update changed two fields: changes are counted by field, not by transaction. Carol and
  // dave count under `registered` alone.
  EXPECT_EQ(refreshed["changes"], 2);
  EXPECT_EQ(refreshed["total_names"], 4);
  EXPECT_EQ(refreshed["watching"]["names"], 4);

  // The newest event of each name is its last change.
  const auto seen = refreshed["watching"]["last_seen_ms"];
  // `directory` samples again and may move its own last-seen time on, so the event time to compare
  // with was taken from the earlier reply.
  const OrderedJson view = ok("directory");
  EXPECT_EQ(entry_of(view, "bob")["last_change_ms"], seen);
  EXPECT_EQ(entry_of(view, "carol")["last_change_ms"], seen);
  EXPECT_EQ(entry_of(view, "alice")["last_change_ms"], nullptr);
}

TEST_F(DirectoryCommandsTest, TheLastChangeIsTheTimeOfTheNewestEvent) {
  ok("refresh_names");
  ASSERT_TRUE(bob_node_.register_names({"carol"}));
  const OrderedJson registered = ok("refresh_names");
  ASSERT_EQ(registered["registered"], 1);
  // Carol gets a second event here, so her last change must move from the registration's time to
  // this one's.
  bitnames::BitNameDataUpdates fee;
  fee.paymail_fee_sats = bitnames::Update<std::uint64_t>::Set(2500);
  update_bob("carol", fee);
  const OrderedJson changed = ok("refresh_names");
  ASSERT_EQ(changed["changes"], 1);
  const OrderedJson view = ok("directory");
  EXPECT_EQ(entry_of(view, "carol")["last_change_ms"], changed["watching"]["last_seen_ms"]);
  EXPECT_EQ(entry_of(view, "carol")["paymail_fee_sats"], 2500);
  // Two samples can fall in the same millisecond, so the times may be equal but must not go
  // backwards.
  EXPECT_GE(changed["watching"]["last_seen_ms"].get<std::uint64_t>(),
            registered["watching"]["last_seen_ms"].get<std::uint64_t>());
}

TEST_F(DirectoryCommandsTest, AResolvedNameIsLabelledInTheNextList) {
  alice_node_.clear_calls();
  // Surrounding blanks and the line break are stripped before the lookup, and it is the stripped
  // name that is noted as recent.
  EXPECT_EQ(ok("resolve_directory_name", directory_name_arg("  bob\n")), bob_.hash);
  EXPECT_EQ(alice_node_.calls(), std::vector<std::string>{"bitname_data"});
  EXPECT_EQ(recent(), std::vector<std::string>{"bob"});
  EXPECT_EQ(ok("resolve_directory_name", directory_name_arg("nobody")), nullptr);
  EXPECT_EQ(recent(), std::vector<std::string>{"bob"}) << "an unregistered name is not noted";
  EXPECT_EQ(failure("resolve_directory_name", directory_name_arg(" ")), (Failure{"invalid_input", "Enter a BitName."}));

  const OrderedJson view = ok("directory");
  EXPECT_EQ(entry_of(view, "bob")["name"], "bob");
  EXPECT_EQ(entry_of(view, "bob")["contact"], nullptr) << "a recent name is no contact";
  EXPECT_EQ(entry_of(view, "alice")["name"], nullptr);
  EXPECT_EQ(view["named"], 1);
}

TEST_F(DirectoryCommandsTest, ContactsNameTheirEntriesAndAreJudged) {
  ok("contact_add", OrderedJson{{"name", "bob"}, {"note", ""}});
  OrderedJson view = ok("directory");
  EXPECT_EQ(entry_of(view, "bob")["name"], "bob");
  EXPECT_EQ(entry_of(view, "bob")["contact"], (OrderedJson{{"status", "unchanged"}}));
  EXPECT_EQ(view["named"], 1);

  // The contact keeps the keys seen when it was added, so the next list can tell which of them
  // differ from the chain's.
  rotate_both_keys("bob");
  view = ok("directory");
  EXPECT_EQ(entry_of(view, "bob")["contact"],
            (OrderedJson{{"status", "keys_changed"}, {"signing_changed", true}, {"encryption_changed", true}}));
}

TEST_F(DirectoryCommandsTest, WithoutTheWalletsOutputsNothingIsMine) {
  // Ownership is an extra to the list: when the outputs can't be had the command still succeeds,
  // and even Alice's own name shows as not hers.
  alice_node_.fail_method("get_wallet_utxos", -32000, "the wallet is busy");
  const OrderedJson view = ok("directory");
  ASSERT_EQ(view["entries"].size(), 2u);
  for (const auto& entry : view["entries"]) EXPECT_EQ(entry["is_mine"], false);
}

TEST_F(DirectoryCommandsTest, AFailedNameListFailsBothSamplesAndLeavesTheLogAlone) {
  alice_node_.fail_method("bitnames", -32000, "still syncing");
  const Failure expected{"rpc", "`bitnames` failed: still syncing (code -32000)"};
  EXPECT_EQ(failure("directory", OrderedJson::object()), expected);
  EXPECT_EQ(failure("refresh_names", OrderedJson::object()), expected);
  // A failed sample writes no log; an empty one would make the names already registered look new
  // at the next sample.
  EXPECT_FALSE(std::filesystem::exists(data_file("namelog.json")));
}

TEST_F(DirectoryCommandsTest, ManyNamesOfOneWalletAreListedAndLabelledFromRecentNames) {
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back("name-" + std::to_string(i));
  const auto registered = alice_node_.register_names(many);
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->size(), many.size());
  EXPECT_NE((*registered)[0].signing_key, (*registered)[1].signing_key) << "every name has keys of its own";
  // Two of the 300 names are resolved, so two entries get labels out of 302: the 300 plus alice
  // and bob.
  for (const char* name : {"name-7", "name-299"}) ok("resolve_directory_name", directory_name_arg(name));

  const OrderedJson view = ok("directory");
  ASSERT_EQ(view["entries"].size(), many.size() + 2);
  EXPECT_EQ(view["named"], 2);
  EXPECT_EQ(entry_of(view, "name-7")["name"], "name-7");
  EXPECT_EQ(entry_of(view, "name-299")["is_mine"], true);
  EXPECT_EQ(entry_of(view, "name-299")["signing_key"], *registered->back().signing_key);
  EXPECT_EQ(view["entries"][2]["hash"], BitNameHash::of("name-0").to_hex());
  EXPECT_FALSE(alice_node_.register_names({"name-5"})) << "a registered name refuses the batch";
}

// ---- Key control ------------------------------------------------------------------------

TEST_F(DirectoryCommandsTest, KeyControlGivesTheAddressThatHoldsTheName) {
  alice_node_.clear_calls();
  EXPECT_EQ(ok("name_key_control", directory_name_arg("bob")), holder_of("bob"));
  EXPECT_EQ(alice_node_.calls(), (std::vector<std::string>{"bitname_data", "list_utxos"}));
  EXPECT_EQ(ok("name_key_control", directory_name_arg("alice")), holder_of("alice"));
}

TEST_F(DirectoryCommandsTest, KeyControlTakesTheNameExactlyAndSaysWhyItFindsNoHolder) {
  // Unlike `resolve_directory_name`, this command doesn't trim: the trailing blank makes another
  // name, and an empty one is looked up instead of being refused as input.
  EXPECT_EQ(failure("name_key_control", directory_name_arg("alice ")),
            (Failure{"not_found", "no BitName called `alice ` is registered"}));
  EXPECT_EQ(failure("name_key_control", directory_name_arg("")), (Failure{"not_found", "no BitName called `` is registered"}));

  // The name is registered but the output list comes back empty, which keeps the `not_found` kind
  // and changes the message.
  alice_node_.answer_method("list_utxos", OrderedJson::array(), 1);
  EXPECT_EQ(failure("name_key_control", directory_name_arg("alice")),
            (Failure{"not_found", "`alice` is registered but nothing on-chain holds it right now"}));

  alice_node_.fail_method("list_utxos", -32000, "the index is rebuilding", 1);
  EXPECT_EQ(failure("name_key_control", directory_name_arg("alice")),
            (Failure{"rpc", "`list_utxos` failed: the index is rebuilding (code -32000)"}));
}

// ---- Without a node client ----------------------------------------------------------------

TEST_F(DirectoryCommandsTest, AClientThatCouldNotBeBuiltFailsEveryNodeCommandFirst) {
  // Written before the state is opened, since the client is built from these settings; an ftp
  // address is one it can't use.
  testing::write_text(config_dir() / "settings.json", R"({"node": {"url": "ftp://127.0.0.1:6002"}})");
  auto state = open();
  Dispatcher dispatcher{commands::all(), CommandContext{state}, 1};
  // With a working client a blank name makes `resolve_directory_name` fail with `invalid_input`,
  // so getting `config` for an empty one shows that the client is checked ahead of the arguments.
  for (const auto& [command, args] : std::vector<std::pair<std::string, OrderedJson>>{
           {"directory", OrderedJson::object()},
           {"refresh_names", OrderedJson::object()},
           {"resolve_directory_name", directory_name_arg("")},
           {"name_key_control", directory_name_arg("bob")},
           {"lookup_name", directory_name_arg("")},
           {"contact_add", OrderedJson{{"name", ""}, {"note", ""}}}}) {
    const Reply reply = dispatcher.invoke_sync(command, args.dump());
    ASSERT_EQ(reply.outcome, Reply::Outcome::rejected) << command << reply.body;
    const auto error = util::json::parse_strict(reply.body);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->at("kind"), "config") << command;
    EXPECT_EQ(error->at("message").get<std::string>().rfind("invalid node endpoint: ", 0), 0U) << command;
  }
  // The overview needs no node: its views go without live state.
  ASSERT_TRUE(state->update_contacts([](core::identity::AddressBook& book) {
    // The contact goes straight into the address book, because `contact_add` would fail without a
    // client.
    core::identity::Contact contact;
    contact.name = "bob";
    book.upsert(contact);
  }));
  const Reply overview = dispatcher.invoke_sync("contacts_overview", "{}");
  ASSERT_EQ(overview.outcome, Reply::Outcome::resolved) << overview.body;
  EXPECT_EQ(util::json::parse_strict_ordered(overview.body)->at("contacts")[0]["status"], nullptr);
}

}  // namespace
}  // namespace vorn::app
