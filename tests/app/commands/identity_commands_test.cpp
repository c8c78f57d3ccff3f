// The identity commands against the fake node: several wallets on one chain,
// Alice's and Bob's seeded and holding their names, two more without seed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "app/commands/identity.hpp"
#include "tests/app/wallet_fixture.hpp"
#include "util/text.hpp"

namespace vorn::app {
namespace {

using testing::keys_of;
using util::json::OrderedJson;
using vorn::testing::FakeNode;

// A phrase as a person might type it back: capitals, line breaks, extra
// spaces and punctuation after some words.
std::string as_typed(const std::string& phrase) {
  // Twelve words show the mix: word 0 comes out in capitals followed by a tab, word 1 with one
  // capital, word 4 with a comma and a line break. The words themselves and their order stay as
  // they were, so a normaliser can get back to the input.
  std::string typed = "  ";
  std::size_t index = 0;
  for (const auto word : util::split_white_space(phrase)) {
    std::string w(word);
    // The lambda takes unsigned char because std::toupper is undefined for a negative value, which
    // a plain char can hold.
    if (index % 3 == 0) std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::toupper(c); });
    if (index % 4 == 1) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
    typed += w;
    // The comma wins over the even-index rule: word 4 is followed by a comma and a line break, not
    // by a tab.
    typed += (index % 5 == 4) ? ",\n" : (index % 2 == 0 ? " \t " : " ");
    ++index;
  }
  // After a 12-word phrase the last separator is a single space (index 11), so this full stop
  // stands alone as a token of its own instead of ending a word.
  return typed + ".\n";
}

using Failure = std::pair<std::string, std::string>;

// The nested braces make a JSON object with one member, the form in which the wallet commands take
// their phrase.
OrderedJson phrase_arg(const std::string& phrase) { return OrderedJson{{"phrase", phrase}}; }

// Both nodes are built on the fixture's chain_, which as a base class member exists before them.
// Each has a wallet of its own, so seeding one leaves the other without seed.
class IdentityCommandsTest : public testing::WalletCommandTest {
 protected:
  // A wallet of the chain as the node makes it: without seed.
  FakeNode fresh_{chain_}, other_fresh_{chain_};
};

// ---- Wallet set-up ---------------------------------------------------------------

TEST_F(IdentityCommandsTest, ANewPhraseTypedBackRestoresAnotherWalletToTheSameKeys) {
  // Commands started with ok() or failure() go to the node named last in point_at, while calls
  // made on fresh_ itself reach that fake directly.
  point_at(fresh_);
  const OrderedJson phrase = ok("wallet_new_phrase");
  ASSERT_TRUE(phrase.is_string());
  EXPECT_EQ(util::split_white_space(phrase.get<std::string>()).size(), 12u);
  EXPECT_FALSE(fresh_.has_seed());  // a new phrase sets nothing
  // phrase_arg takes a std::string, so the JSON reply is converted here; that needs a JSON string,
  // which the assertion above has made sure of. A successful restore answers null.
  EXPECT_EQ(ok("wallet_restore", phrase_arg(phrase)), OrderedJson(nullptr));
  EXPECT_TRUE(fresh_.has_seed());

  point_at(other_fresh_);
  // Emptying the log leaves just the calls of the restore below for the comparison of the whole
  // list.
  other_fresh_.clear_calls();
  // The fake knows its words in lower case only: success means the normalised
  // phrase went to the node.
  EXPECT_EQ(ok("wallet_restore", phrase_arg(as_typed(phrase.get<std::string>()))), OrderedJson(nullptr));
  // The order matters: the restore first asks whether a seed exists, and sends the phrase only
  // when there is none.
  EXPECT_EQ(other_fresh_.calls(), (std::vector<std::string>{"get_wallet_master_xvk", "set_seed_from_mnemonic"}));
  // Both wallets are asked for the same things in the same order, a key and then an address, so
  // equal answers mean equal seeds and not just equal positions in two key sequences.
  const auto first_key = fresh_.call("get_new_verifying_key");
  const auto second_key = other_fresh_.call("get_new_verifying_key");
  ASSERT_TRUE(first_key && second_key);
  EXPECT_EQ(*first_key, *second_key);
  EXPECT_EQ(*fresh_.new_address(), *other_fresh_.new_address());
}

// Two things together show that the seed stayed: the phrase handed out differs from the one in
// use, and the one in use still passes the backup check afterwards.
TEST_F(IdentityCommandsTest, ANewPhraseForASeededWalletLeavesItsSeedAlone) {
  point_at(fresh_);
  const auto seed = fresh_.seed_new_phrase();
  ASSERT_TRUE(seed);
  const OrderedJson phrase = ok("wallet_new_phrase");
  ASSERT_TRUE(phrase.is_string());
  EXPECT_NE(phrase.get<std::string>(), *seed);
  EXPECT_EQ(ok("wallet_check_backup", phrase_arg(*seed)), true);
}

TEST_F(IdentityCommandsTest, RestoreOnASeededWalletTakesItsOwnPhraseAndRefusesAnother) {
  point_at(fresh_);
  // As a restore whose answer was lost leaves it: the node set the seed after
  // the call had given up.
  const std::string phrase = vorn::testing::generate_phrase();
  // The seed is set on the fake directly, without the restore command, so the command meets a seed
  // that it has no record of setting.
  ASSERT_TRUE(fresh_.set_seed(phrase));
  struct Case {
    std::string phrase;
    bool taken;
  };
  // Both refused phrases have an allowed length, 12 and 24 words, so they get past the word count
  // and are turned down for not matching the seed. The accepted ones come first, which also shows
  // that repeating a restore does no harm.
  for (const Case& c : {Case{phrase, true}, Case{as_typed(phrase), true}, Case{vorn::testing::generate_phrase(), false},
                        Case{vorn::testing::generate_phrase(24), false}}) {
    SCOPED_TRACE(c.phrase);
    if (c.taken) {
      // Restoring the phrase that the wallet already has counts as success, with the same null
      // reply as a first restore.
      EXPECT_EQ(ok("wallet_restore", phrase_arg(c.phrase)), OrderedJson(nullptr));
    } else {
      EXPECT_EQ(failure("wallet_restore", phrase_arg(c.phrase)),
                (Failure("seed_already_set", "this wallet already has a different recovery phrase")));
    }
    // The restore and the backup check agree on every phrase.
    EXPECT_EQ(ok("wallet_check_backup", phrase_arg(c.phrase)), c.taken);
  }
  // Nothing refused changed the seed.
  EXPECT_EQ(ok("wallet_check_backup", phrase_arg(phrase)), true);
}

// The wallet has no seed when the restore asks, so the command goes on to set one and only then
// gets the node's refusal. NODE_REFUSED from `bitname_data` is reported as `rpc` in a later test;
// here the kind has to be `seed_already_set`, the same as when the seed is found beforehand.
TEST_F(IdentityCommandsTest, ASetUpThatLosesTheRaceFailsAsSeedAlreadySet) {
  point_at(fresh_);
  fresh_.fail_method("set_seed_from_mnemonic", vorn::testing::NODE_REFUSED, "seed has already been set", 1);
  EXPECT_EQ(failure("wallet_restore", phrase_arg(vorn::testing::generate_phrase())).first, "seed_already_set");
}

TEST_F(IdentityCommandsTest, AWrongWordCountFailsBeforeTheNodeIsAsked) {
  const std::string eleven = "baba bebe bibi bobo bubu dada dede didi dodo dudu fafa";
  const Failure expected = {
      "invalid_input", "that recovery phrase isn't valid: it has 11 words; recovery phrases have 12 or 24"};
  point_at(fresh_);
  // The second round repeats the checks with the node stopped. The same message must come back,
  // which it could not if the commands needed the node before counting words.
  for (const bool running : {true, false}) {
    if (!running) fresh_.stop();
    fresh_.clear_calls();
    EXPECT_EQ(failure("wallet_restore", phrase_arg(eleven)), expected) << running;
    // The number and the exclamation mark are not counted as words: the text has 13 tokens, yet
    // the message still speaks of 11.
    EXPECT_EQ(failure("wallet_check_backup", phrase_arg(eleven + " 42 !")), expected) << running;
    EXPECT_TRUE(fresh_.calls().empty());
  }
  // With the node stopped, the first call that needs it says so.
  EXPECT_EQ(failure("wallet_restore", phrase_arg(vorn::testing::generate_phrase())).first, "unreachable");
}

TEST_F(IdentityCommandsTest, AClientThatCouldNotBeBuiltFailsEveryCommandFirst) {
  // The settings are written before open(), because the state built there has to start out with
  // this endpoint.
  testing::write_text(config_dir() / "settings.json", R"({"node": {"url": "ftp://127.0.0.1:6002"}})");
  auto state = open();
  Dispatcher dispatcher{commands::all(), CommandContext{state}, 1};
  // The restore phrase has only three words and would be refused by itself. That the error is
  // still `config` shows that the client is checked before the arguments are judged.
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"wallet_new_phrase", "{}"},
           {"wallet_restore", R"({"phrase":"far too short"})"},
           {"wallet_check_backup", R"({"phrase":""})"},
           {"identity_overview", "{}"}}) {
    const Reply reply = dispatcher.invoke_sync(command, args);
    ASSERT_EQ(reply.outcome, Reply::Outcome::rejected) << command << reply.body;
    const auto error = util::json::parse_strict(reply.body);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->at("kind"), "config") << command;
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(error->at("message").get<std::string>().rfind("invalid node endpoint: ", 0), 0U) << command;
  }
}

// The argument is refused while it is being decoded, so the outcome is invalid_args and the body
// is plain text, unlike the JSON object with kind and message that a rejected command returns.
TEST_F(IdentityCommandsTest, APhraseThatIsNotAStringIsRefusedBeforeTheCommandRuns) {
  const Reply reply = dispatcher_.invoke_sync("wallet_restore", R"({"phrase":12})");
  EXPECT_EQ(reply.outcome, Reply::Outcome::invalid_args);
  EXPECT_EQ(reply.body, "invalid args `phrase` for command `wallet_restore`: invalid type: integer `12`, expected a string");
}

// ---- Checking a backup --------------------------------------------------------------

TEST_F(IdentityCommandsTest, CheckBackupAsksTheNodeWhetherThePhraseIsTheWallets) {
  point_at(fresh_);
  const auto seed = fresh_.seed_new_phrase();
  ASSERT_TRUE(seed);
  // The check normalises its phrase as the restore does, so a retyped backup still counts as the
  // wallet's own.
  EXPECT_EQ(ok("wallet_check_backup", phrase_arg(as_typed(*seed))), true);
  EXPECT_EQ(ok("wallet_check_backup", phrase_arg(vorn::testing::generate_phrase())), false);
  EXPECT_EQ(ok("wallet_check_backup", phrase_arg(vorn::testing::generate_phrase(24))), false);
  // Words the node cannot read: its reason, and the wallet stays as it was.
  std::string unknown = "zzzz";
  // Eleven more words bring the phrase to 12, so it passes the word count and the node is the one
  // to reject `zzzz`.
  for (int i = 1; i < 12; ++i) unknown += " baba";
  EXPECT_EQ(failure("wallet_check_backup", phrase_arg(unknown)),
            (Failure("invalid_input", "that recovery phrase isn't valid: unknown word `zzzz`")));
  EXPECT_EQ(ok("wallet_check_backup", phrase_arg(*seed)), true);
}

// Handing a phrase to a node without seed would set it as the seed, as the restore does. The check
// therefore has to stop after the seed query, which the call list and has_seed() confirm.
TEST_F(IdentityCommandsTest, CheckBackupNeverOffersAPhraseToAWalletWithoutSeed) {
  point_at(fresh_);
  fresh_.clear_calls();
  EXPECT_EQ(failure("wallet_check_backup", phrase_arg(vorn::testing::generate_phrase())),
            (Failure("wallet_not_set_up", "your wallet is not set up yet (it has no seed)")));
  EXPECT_EQ(fresh_.calls(), std::vector<std::string>{"get_wallet_master_xvk"});
  EXPECT_FALSE(fresh_.has_seed());
}

TEST_F(IdentityCommandsTest, ASeedQueryThatFailsIsTheNodesErrorUnchanged) {
  point_at(fresh_);
  // No count is given here, and the failure holds for all three commands below, each of which
  // starts with this query.
  fresh_.fail_method("get_wallet_master_xvk", vorn::testing::METHOD_NOT_FOUND, "Method not found");
  // A failed query must not be read as "no seed": the restore would then go on to set one. The
  // error is passed on with the node's own text inside.
  const auto refused = failure("wallet_restore", phrase_arg(vorn::testing::generate_phrase()));
  EXPECT_EQ(refused.first, "unsupported");
  EXPECT_NE(refused.second.find("Method not found"), std::string::npos) << refused.second;
  EXPECT_EQ(failure("wallet_check_backup", phrase_arg(vorn::testing::generate_phrase())).first, "unsupported");
  EXPECT_EQ(failure("identity_overview", OrderedJson::object()).first, "unsupported");
}

// ---- The identity overview ----------------------------------------------------------

class IdentityOverviewTest : public IdentityCommandsTest {
 protected:
  // These three helpers build jobs with fixed contents. The tests compare them with the reply
  // through to_json(), so the values need only be valid, not match anything on the chain.
  static core::identity::Registration registration(std::string name) {
    return {std::move(name), {}, {core::identity::Stage::Reserving{"tx-" + std::string("r")}}, 7};
  }
  static core::identity::KeyRotation rotation(std::string name) {
    return {std::move(name), "tx-k", std::nullopt, std::nullopt, {core::identity::UpdateStage::Done{}}, 8};
  }
  static core::profile::ProfilePublish profile_job(std::string name) {
    return {std::move(name), "tx-p", std::string(64, 'a'), *bitnames::SocketAddrV4::parse("10.0.0.1:4000"),
            {core::identity::UpdateStage::Pending{}}, 9};
  }

  // The wallet's real outputs, as the node lists them.
  OrderedJson outputs_of(FakeNode& node) {
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns one. A failed call gives an empty array, which keeps the caller from reading an
    // empty result.
    auto outputs = node.call("get_wallet_utxos");
    EXPECT_TRUE(outputs);
    return outputs ? *outputs : OrderedJson::array();
  }
};

TEST_F(IdentityOverviewTest, AWalletWithoutSeedListsNoNamesButEveryJob) {
  point_at(fresh_);
  const auto reg = registration("carol");
  const auto rot = rotation("carol");
  const auto pub = profile_job("carol");
  // The jobs are put into the name book directly, with no node involved. ASSERT_TRUE inside the
  // lambda leaves only the lambda, not the test.
  state_->with_names([&](names::NameBook& book) {
    book.put_registration(reg);
    book.put_rotation(rot);
    ASSERT_TRUE(book.put_profile_job(pub));
  });
  fresh_.clear_calls();
  const OrderedJson overview = ok("identity_overview");
  // OrderedJson keeps members in insertion order, so this fixes the order of the keys as well as
  // their names.
  EXPECT_EQ(keys_of(overview),
            (std::vector<std::string>{"has_seed", "names", "registrations", "rotations", "profile_jobs"}));
  EXPECT_EQ(overview["has_seed"], false);
  EXPECT_EQ(overview["names"], OrderedJson::array());
  EXPECT_EQ(overview["registrations"], OrderedJson::array({reg.to_json()}));
  EXPECT_EQ(overview["rotations"], OrderedJson::array({rot.to_json()}));
  EXPECT_EQ(overview["profile_jobs"], OrderedJson::array({pub.to_json()}));
  // Without a seed the overview ends its node calls here: it asks for neither outputs nor name
  // records.
  EXPECT_EQ(fresh_.calls(), std::vector<std::string>{"get_wallet_master_xvk"});
}

TEST_F(IdentityOverviewTest, NamedHoldingsComeFirstByTextThenTheOthersByHash) {
  // Alice's wallet holds "alice" (an own name), "Zed" (only a recent name)
  // and two names the book has never seen.
  vorn::testing::RegisterOptions only_encryption;
  // Leaving out the signing key gives the record one null among filled fields, so the checks on
  // "Zed" below cover both kinds of value.
  only_encryption.signing_key = false;
  only_encryption.socket_addr_v4 = "10.1.2.3:4000";
  only_encryption.paymail_fee_sats = 500;
  const auto zed = alice_node_.register_name("Zed", only_encryption);
  const auto hidden = alice_node_.register_name("hidden");
  const auto unseen = alice_node_.register_name("unseen");
  ASSERT_TRUE(zed && hidden && unseen);
  // A hash gets its text from names that the book knows, whether own or merely recent. "hidden"
  // and "unseen" are on the chain but not in the book, so they stay without text.
  state_->with_names([](names::NameBook& book) {
    ASSERT_TRUE(book.remember_own("alice"));
    book.note_recent("Zed");
  });
  // The registrations above also went through this node; clearing the log keeps them out of the
  // exact call list at the end.
  alice_node_.clear_calls();

  const OrderedJson overview = ok("identity_overview");
  EXPECT_EQ(overview["has_seed"], true);
  const OrderedJson& names = overview["names"];
  // The fourth name is "alice", which the fixture registered beforehand.
  ASSERT_EQ(names.size(), 4u) << names.dump();
  // Upper-case letters sort before lower-case ones.
  EXPECT_EQ(names[0]["name"], "Zed");
  EXPECT_EQ(names[1]["name"], "alice");
  // The hashes are known only once the names are registered, so the expected order is worked out
  // here by sorting the two.
  std::vector<std::string> unnamed = {hidden->hash, unseen->hash};
  std::sort(unnamed.begin(), unnamed.end());
  EXPECT_EQ(names[2]["hash"], unnamed[0]);
  EXPECT_EQ(names[3]["hash"], unnamed[1]);
  EXPECT_EQ(names[2]["name"], nullptr);
  EXPECT_EQ(names[3]["name"], nullptr);

  const OrderedJson& z = names[0];
  EXPECT_EQ(keys_of(z), (std::vector<std::string>{"hash", "name", "seq_id", "signing_key", "encryption_key",
                                                  "socket_addr_v4", "socket_addr_v6", "commitment",
                                                  "paymail_fee_sats"}));
  EXPECT_EQ(z["hash"], zed->hash);
  // Only the type is fixed: the id travels as a JSON string, not as a number.
  EXPECT_TRUE(z["seq_id"].is_string());
  EXPECT_EQ(z["signing_key"], nullptr);
  EXPECT_EQ(z["encryption_key"], *zed->encryption_key);
  EXPECT_EQ(z["socket_addr_v4"], "10.1.2.3:4000");
  EXPECT_EQ(z["socket_addr_v6"], nullptr);
  EXPECT_EQ(z["commitment"], nullptr);
  EXPECT_EQ(z["paymail_fee_sats"], 500);
  EXPECT_EQ(names[1]["signing_key"], *alice_.signing_key);

  // One seed query, one output list, one record query per name; nothing else.
  EXPECT_EQ(alice_node_.calls(), (std::vector<std::string>{"get_wallet_master_xvk", "get_wallet_utxos", "bitname_data",
                                                           "bitname_data", "bitname_data", "bitname_data"}));
  // The overview only reads: the book learned nothing.
  EXPECT_EQ(recent(), std::vector<std::string>{"Zed"});
}

TEST_F(IdentityOverviewTest, ANameInTwoOutputsIsListedOnceAndOneWithoutRecordHasNulls) {
  OrderedJson outputs = outputs_of(alice_node_);
  // The content of an output need not be an object, so that is checked before looking for the
  // "BitName" member.
  const auto held = std::find_if(outputs.begin(), outputs.end(), [](const OrderedJson& o) {
    return o["output"]["content"].is_object() && o["output"]["content"].contains("BitName");
  });
  ASSERT_NE(held, outputs.end()) << outputs.dump();
  OrderedJson twin = *held;
  // The twin differs from the original only in its outpoint. Merging the two must therefore go by
  // the name's hash, not by the output.
  twin["outpoint"] = OrderedJson{{"Regular", {{"txid", std::string(64, '1')}, {"vout", 3}}}};
  outputs.push_back(twin);
  // A name that nobody registered: the node has no record of it.
  const std::string ghost = std::string(64, 'f');
  OrderedJson orphan = twin;
  orphan["outpoint"] = OrderedJson{{"Regular", {{"txid", std::string(64, '2')}, {"vout", 0}}}};
  orphan["output"]["content"] = OrderedJson{{"BitName", ghost}};
  outputs.push_back(orphan);
  // From here on the node answers with the edited list, while `bitname_data` still runs against
  // the real chain and so finds nothing for the ghost.
  alice_node_.answer_method("get_wallet_utxos", outputs);

  const OrderedJson names = ok("identity_overview")["names"];
  // Three outputs carry a name, but they hold only two different hashes.
  ASSERT_EQ(names.size(), 2u) << names.dump();
  EXPECT_EQ(names[0]["name"], nullptr);  // "alice" is not in this book yet
  EXPECT_EQ(names[0]["hash"], alice_.hash);
  // Neither entry has a text, so they are ordered by hash, and a hash made only of `f` digits
  // sorts last.
  EXPECT_EQ(names[1]["hash"], ghost);
  for (const char* member : {"name", "seq_id", "signing_key", "encryption_key", "socket_addr_v4", "socket_addr_v6",
                             "commitment", "paymail_fee_sats"}) {
    EXPECT_EQ(names[1][member], nullptr) << member;
  }
  // One query per different hash: the twin causes no second one.
  EXPECT_EQ(alice_node_.call_count("bitname_data"), 2u);
}

TEST_F(IdentityOverviewTest, ARecordQueryThatFailsFailsTheWholeReply) {
  ASSERT_TRUE(alice_node_.register_name("second"));
  // With two names held, one refused query leaves the other record readable. The command still
  // fails as a whole, so a caller does not mistake a partial list for the full one.
  alice_node_.fail_method("bitname_data", vorn::testing::NODE_REFUSED, "database is busy", 1);
  const auto refused = failure("identity_overview", OrderedJson::object());
  EXPECT_EQ(refused.first, "rpc");
  EXPECT_EQ(refused.second, "`bitname_data` failed: database is busy (code -32000)");
  // Once the node answers again, so does the overview.
  EXPECT_EQ(ok("identity_overview")["names"].size(), 2u);
}

TEST(OverviewOrder, IsStableAndPutsUnnamedEntriesLast) {
  using commands::identity::OwnedName;
  // All 32 bytes get the same value, so the first byte is enough to tell the entries apart after
  // sorting.
  const auto hash = [](std::uint8_t byte) {
    bitnames::ByteArray<32> bytes{};
    bytes.fill(byte);
    return bitnames::BitNameHash(bytes);
  };
  // The two entries named "b", 2 and 6, are kept apart in the input, so a sort that swaps equal
  // texts would show. The unnamed ones, 1 and 3, start among the named and have to move behind
  // them.
  std::vector<OwnedName> names = {{hash(1), std::nullopt, std::nullopt}, {hash(2), "b", std::nullopt},
                                  {hash(3), std::nullopt, std::nullopt}, {hash(4), "B", std::nullopt},
                                  {hash(5), "\xC3\xA4", std::nullopt},  {hash(6), "b", std::nullopt}};
  commands::identity::sort_for_overview(names);
  std::vector<int> order;
  for (const auto& n : names) order.push_back(n.hash.bytes()[0]);
  // "B" < "b" < "ä" by bytes (0xC3 above every ASCII byte); equal texts keep their order.
  EXPECT_EQ(order, (std::vector<int>{4, 2, 6, 5, 1, 3}));
}

}  // namespace
}  // namespace vorn::app
