/*
 * Checks how a wallet's history is built from a node's listings, from the small helpers up to
 * whole histories against a fake node. The first tests call the helpers directly with JSON text:
 * the txid of an outpoint, the mark of a withdrawal, the written form of a row. The later ones
 * load the fake node with listings, run history() through an RPC client and compare the rows or
 * the calls the node saw. Answers loaded with a count of 1 serve a single call, so each history
 * needs its own set loaded first.
 */
#include "core/wallet/history.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tests/bitnames-rpc/node_client.hpp"
#include "tests/support/fake_node.hpp"
#include "util/json.hpp"

namespace vorn::core::wallet {
namespace {

using util::json::Json;
using util::json::OrderedJson;
using vorn::testing::client_for;
using vorn::testing::FakeNode;

// Text that does not parse is recorded as a failure and read as null, so the rest of a table still
// runs.
Json parse(std::string_view text) {
  auto json = util::json::parse_strict(text);
  EXPECT_TRUE(json) << text;
  return json ? *json : Json();
}

// An empty txid is still a txid: it gives an empty string, while a missing one or one that is not
// a string gives nullopt. For ":5" nothing stands before the colon, so the result is empty too.
TEST(OutpointTxidTest, NamesTheTransactionThatMadeTheOutput) {
  struct Case {
    std::string outpoint;
    std::optional<std::string> txid;
  };
  const std::vector<Case> cases = {
      {R"({"Regular": {"txid": "ab12", "vout": 1}})", "ab12"},
      {R"({"Regular": {"txid": "", "vout": 0}})", ""},
      {R"({"Regular": {"txid": 7, "vout": 0}})", std::nullopt},
      {R"({"Regular": {"vout": 0}})", std::nullopt},
      {R"({"Regular": "ab12"})", std::nullopt},
      // A deposit is named by its mainchain transaction: the text before the
      // first colon, or all of it.
      {R"({"Deposit": "cd34:0"})", "cd34"},
      {R"({"Deposit": "cd34:0:9"})", "cd34"},
      {R"({"Deposit": "cd34"})", "cd34"},
      {R"({"Deposit": ":5"})", ""},
      {R"({"Deposit": ""})", ""},
      {R"({"Deposit": {"txid": "cd34", "vout": 0}})", std::nullopt},
      // Coinbase outputs and anything else belong to no transaction here.
      {R"({"Coinbase": {"merkle_root": "ef56", "vout": 0}})", std::nullopt},
      {R"("ab12")", std::nullopt},
      {R"(null)", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(outpoint_txid(parse(c.outpoint)), c.txid) << c.outpoint;
}

// What counts is an object under output.content with the key "Withdrawal". Its value does not
// matter, so null passes, but the bare word as a string or in an array does not, nor does content
// outside "output".
TEST(IsWithdrawalTest, LooksForWithdrawalContentInTheSpentOutput) {
  struct Case {
    std::string output;  // the spent output's raw {"output", "inpoint"}
    bool withdrawal;
  };
  const std::vector<Case> cases = {
      {R"({"output": {"address": "a", "content": {"Withdrawal": {"value_sats": 5}}, "memo": null},
           "inpoint": {"Regular": {"txid": "ab", "vin": 0}}})",
       true},
      {R"({"output": {"content": {"Withdrawal": null}}})", true},
      // A spender without a txid is still a spent withdrawal.
      {R"({"output": {"content": {"Withdrawal": 1}}, "inpoint": {"Withdrawal": {"m6id": "ff"}}})", true},
      {R"({"output": {"content": {"BitcoinSats": 5}}, "inpoint": {"Regular": {"txid": "ab", "vin": 0}}})", false},
      {R"({"output": {"content": "Withdrawal"}})", false},
      {R"({"output": {"content": ["Withdrawal"]}})", false},
      {R"({"content": {"Withdrawal": {}}})", false},
      {R"({"output": "Withdrawal"})", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    // The first member is an empty object in every case, so the verdict rests on the raw output
    // alone.
    const bitnames::SpentOutput spent{Json::object(), parse(c.output)};
    EXPECT_EQ(is_withdrawal(spent), c.withdrawal) << c.output;
  }
}

// The text is compared whole, which pins the key order. A row without confirmations writes null
// and does not drop the key.
TEST(EntryTest, WritesEveryKeyInOrder) {
  OrderedJson json = Entry{"ab", Kind::sent, -110'000, 10'000, std::nullopt};
  EXPECT_EQ(json.dump(), R"({"txid":"ab","kind":"sent","net_sats":-110000,"fee_sats":10000,"confirmations":null})");
  json = Entry{"cd", Kind::name, 0, 0, 3};
  EXPECT_EQ(json.dump(), R"({"txid":"cd","kind":"name","net_sats":0,"fee_sats":0,"confirmations":3})");
  for (const auto& [kind, text] : std::vector<std::pair<Kind, std::string>>{{Kind::deposit, "deposit"},
                                                                           {Kind::withdrawal, "withdrawal"},
                                                                           {Kind::received, "received"},
                                                                           {Kind::sent, "sent"},
                                                                           {Kind::name, "name"}}) {
    EXPECT_EQ(to_string(kind), text);
  }
}

// ---- The rules of the history, on outputs the node is made to report ----------

class HistoryRulesTest : public ::testing::Test {
 protected:
  // The node answers the wallet's outputs with these lists once, and knows
  // none of their transactions.
  std::vector<Entry> history_of(std::string_view unspent, std::string_view spent, std::size_t limit = 50) {
    node_.answer_method("get_wallet_addresses", OrderedJson::array({"addr"}), 1);
    node_.answer_method("get_wallet_utxos", util::json::parse_strict_ordered(unspent).value(), 1);
    node_.answer_method("get_stxos", util::json::parse_strict_ordered(spent).value(), 1);
    // No count here, so every lookup of a transaction gets null. That is why the rows in these
    // tests have a fee of 0 and no confirmations.
    node_.answer_method("get_transaction_info", nullptr);
    auto rows = history(*client_, limit);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().display());
    return rows ? *rows : std::vector<Entry>{};
  }

  // Must stay declared before client_: members are initialised in order, and the client is made
  // from this node's address.
  FakeNode node_;
  std::shared_ptr<bitnames::RpcClient> client_ = client_for(node_.url());
};

// Both arguments go in as raw JSON, so a string needs its own quotes. The doubled braces are fmt's
// escape for single ones.
std::string unspent(std::string_view outpoint, std::string_view content) {
  return fmt::format(R"({{"outpoint": {}, "output": {{"address": "a", "content": {}, "memo": null}}}})", outpoint,
                     content);
}

// The output always comes from the transaction "earlier", and the spender is the one under test.
// No row for "earlier" is expected: a spent output counts for the transaction that spent it. The
// spender is the first parameter but the last placeholder, hence the swapped arguments below.
std::string spent(std::string_view spender, std::string_view content) {
  return fmt::format(
      R"({{"outpoint": {{"Regular": {{"txid": "earlier", "vout": 0}}}},
           "output": {{"output": {{"address": "a", "content": {}, "memo": null}}, "inpoint": {}}}}})",
      content, spender);
}

std::string regular(std::string_view txid) { return fmt::format(R"({{"Regular": {{"txid": "{}", "vout": 0}}}})", txid); }
// The text goes in whole, so the caller writes the index as well, as in "t:0".
std::string deposit(std::string_view text) { return fmt::format(R"({{"Deposit": "{}"}})", text); }
// The spending side of regular(): an input is named by "vin", where an output has "vout".
std::string by(std::string_view txid) { return fmt::format(R"({{"Regular": {{"txid": "{}", "vin": 0}}}})", txid); }
// No items give "[]", a valid empty listing.
std::string list(const std::vector<std::string>& items) { return "[" + fmt::format("{}", fmt::join(items, ",")) + "]"; }

constexpr std::string_view SATS_1000 = R"({"BitcoinSats": 1000})";
// Worth 0 sats, so adding it to a case changes the kind and leaves the net alone.
constexpr std::string_view WITHDRAWAL = R"({"Withdrawal": {"value_sats": 0}})";
constexpr std::string_view NAME = R"({"BitName": "0000000000000000000000000000000000000000000000000000000000000001"})";
constexpr std::string_view RESERVATION = R"({"BitNameReservation": ["r", "00"]})";

// The cases fix this order: a spent withdrawal wins over everything, then a deposit outpoint, even
// when the net is negative. A name decides only while the net is 0 or less; with coins gained the
// row is "received". Without a name, a negative net is "sent" and the rest, 0 included, is
// "received".
TEST_F(HistoryRulesTest, KindsInTheirPrecedence) {
  struct Case {
    std::string what;
    std::vector<std::string> unspent, spent;
    Kind kind;
    std::int64_t net;
  };
  // The net is what the transaction's listed outputs hold minus what it spent. The deposit spent
  // down has 1000 - 5000 = -4000, and the name update with a fee has 1000 - 1500 = -500. Names and
  // reservations add nothing to either side.
  const std::vector<Case> cases = {
      {"only a spender", {}, {spent(by("t"), SATS_1000)}, Kind::sent, -1000},
      {"a spender of a withdrawal", {}, {spent(by("t"), SATS_1000), spent(by("t"), WITHDRAWAL)}, Kind::withdrawal,
       -1000},
      {"a deposit spent down", {unspent(deposit("t:0"), SATS_1000)}, {spent(by("t"), R"({"BitcoinSats": 5000})")},
       Kind::deposit, -4000},
      {"a withdrawal spender with a deposit outpoint", {unspent(deposit("t:1"), SATS_1000)},
       {spent(by("t"), WITHDRAWAL)}, Kind::withdrawal, 1000},
      {"a net of 0 with a name", {unspent(regular("t"), NAME)}, {spent(by("t"), RESERVATION)}, Kind::name, 0},
      {"a reservation", {unspent(regular("t"), RESERVATION)}, {}, Kind::name, 0},
      {"a name bought with coins", {unspent(regular("t"), NAME)}, {spent(by("t"), SATS_1000)}, Kind::name, -1000},
      {"a name beside coins received", {unspent(regular("t"), NAME), unspent(regular("t"), SATS_1000)}, {},
       Kind::received, 1000},
      {"a net of 0 without a name", {unspent(regular("t"), SATS_1000)}, {spent(by("t"), SATS_1000)}, Kind::received,
       0},
      {"other content", {unspent(regular("t"), R"({"Something": 1})")}, {}, Kind::received, 0},
      // An update of a name spends its output; once a later update spent the
      // output it made, only what it spent tells what it was.
      {"a name update spent by a later one", {}, {spent(by("t"), NAME)}, Kind::name, 0},
      {"a name update that paid a fee", {unspent(regular("t"), SATS_1000)},
       {spent(by("t"), NAME), spent(by("t"), R"({"BitcoinSats": 1500})")}, Kind::name, -500},
      {"a reservation spent", {}, {spent(by("t"), RESERVATION)}, Kind::name, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto rows = history_of(list(c.unspent), list(c.spent));
    // Both listings speak of the same "t", so they must merge into one row.
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0], (Entry{"t", c.kind, c.net, 0, std::nullopt}));
  }
}

// Two unspent outputs without a usable maker and two spent ones without a spending txid. Each
// holds 1000 sats, so one counted by mistake would show up as a row.
TEST_F(HistoryRulesTest, OutputsOfNoTransactionAreLeftOut) {
  const auto rows = history_of(
      list({unspent(R"({"Coinbase": {"merkle_root": "m", "vout": 0}})", SATS_1000), unspent(R"("x")", SATS_1000)}),
      list({spent(R"({"Withdrawal": {"m6id": "ff"}})", SATS_1000), spent(R"({"Regular": {"vin": 0}})", SATS_1000)}));
  EXPECT_TRUE(rows.empty());
}

// The sums wrap instead of stopping: received 2^64 - 1 plus 2 is 1.
TEST_F(HistoryRulesTest, SumsWrap) {
  // The largest unsigned 64-bit value, 2^64 - 1.
  const std::string max = R"({"BitcoinSats": 18446744073709551615})";
  const std::string two = R"({"BitcoinSats": 2})";
  const auto rows = history_of(list({unspent(regular("t"), max), unspent(regular("t"), two)}), "[]");
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].net_sats, 1);
  // A difference beyond the signed range reads as negative.
  const auto big = history_of(list({unspent(regular("u"), max)}), "[]");
  // With nothing spent, the net is 2^64 - 1 read as a signed number, which is -1. The kind follows
  // that signed net, so the row is "sent" although the wallet only received.
  ASSERT_EQ(big.size(), 1U);
  EXPECT_EQ(big[0].net_sats, -1);
  EXPECT_EQ(big[0].kind, Kind::sent);
}

// The limit is raised to 1. The row kept is "a" although "b" was listed first, and the single
// lookup shows that details are asked only for rows within the limit.
TEST_F(HistoryRulesTest, ALimitOfZeroStillGivesOneRow) {
  const auto rows = history_of(list({unspent(regular("b"), SATS_1000), unspent(regular("a"), SATS_1000)}), "[]", 0);
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].txid, "a");
  EXPECT_EQ(node_.call_count("get_transaction_info"), 1U);
}

// Each of the three listings failing fails the history, and nothing after
// it is asked.
TEST_F(HistoryRulesTest, AFailedListingFailsTheHistory) {
  // The order in which history() asks for its listings; the expected calls below are cut from it.
  const std::vector<std::string> order = {"get_wallet_addresses", "get_wallet_utxos", "get_stxos"};
  for (std::size_t failing = 0; failing < order.size(); ++failing) {
    SCOPED_TRACE(order[failing]);
    node_.clear_calls();
    // The failure lasts for one call, so in the next round this listing answers again and the
    // history gets as far as the one after it.
    node_.fail_method(order[failing], vorn::testing::NODE_REFUSED, "no", 1);
    const auto rows = history(*client_, 50);
    ASSERT_FALSE(rows);
    ASSERT_TRUE(std::holds_alternative<WalletError::Rpc>(rows.error().value));
    EXPECT_EQ(rows.error().display(), fmt::format("`{}` failed: no (code -32000)", order[failing]));
    // The calls up to and including the failing one: with failing = 1 these are
    // get_wallet_addresses and get_wallet_utxos.
    EXPECT_EQ(node_.calls(), std::vector<std::string>(order.begin(), order.begin() + failing + 1));
  }
}

}  // namespace
}  // namespace vorn::core::wallet
