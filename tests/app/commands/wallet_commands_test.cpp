// The wallet commands through the dispatcher, against wallets of the fake
// node on one chain with real outputs: the history, the overview, quotes,
// payments, withdrawals and deposit addresses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands/all.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "tests/app/wallet_fixture.hpp"
#include "tests/support/fake_node.hpp"
#include "tests/support/scripted_http_server.hpp"
#include "util/json.hpp"

namespace vorn::app::commands {
namespace {

using util::json::Json;
using util::json::OrderedJson;
using vorn::testing::FakeNode;

// The cap for sums of amount and fees that do not fit 64 bits.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view BITCOIN_ADDRESS = "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4";

// Most tests make a fresh wallet, point the app at it and compare the command's reply with what
// the node did. Fresh wallets keep one test's history and balance out of another's expectations.
class WalletCommandsTest : public testing::WalletCommandTest {
 protected:
  // A new seeded wallet on the shared chain.
  FakeNode& new_wallet() {
    FakeNode& node = wallets_.emplace_back(chain_);
    // A fatal assertion can be used only in a function returning void, so the helpers that return
    // a value record a failure and go on.
    EXPECT_TRUE(node.seed_new_phrase());
    return node;
  }

  std::string address_of(FakeNode& node) {
    auto address = node.new_address();
    EXPECT_TRUE(address);
    return address ? *address : std::string();
  }

  // The node's own answer for a transaction's confirmations and fee.
  std::pair<OrderedJson, std::uint64_t> info_of(FakeNode& node, const std::string& txid) {
    const auto info = node.call("get_transaction_info", Json::array({txid}));
    EXPECT_TRUE(info);
    // A transaction the node does not know gives null and 0, the same as the history shows for
    // such a row.
    if (!info || info->is_null()) return {nullptr, 0};
    return {info->at("confirmations"), info->at("fee_sats").get<std::uint64_t>()};
  }

  // A successful call that answers a string.
  std::string txid_of(std::string_view command, const OrderedJson& args) {
    const auto result = ok(command, args);
    EXPECT_TRUE(result.is_string()) << result.dump();
    // The empty string lets the test run on to its own comparisons after the failure has been
    // recorded.
    return result.is_string() ? result.get<std::string>() : std::string();
  }

  // A deque, because adding at its end leaves references to the earlier wallets valid. Tests hold
  // such references while new wallets are made; a vector could move them.
  std::deque<FakeNode> wallets_;
};

// Arguments use camel case such as feeSats, while the replies use snake case such as fee_sats.
OrderedJson payment(std::string_view to, std::uint64_t sats, std::uint64_t fee_sats) {
  return OrderedJson{{"to", to}, {"sats", sats}, {"feeSats", fee_sats}};
}

// A withdrawal has two fees, one for this chain's transaction and one for the payout on the
// mainchain. Both count towards what must be available.
OrderedJson withdrawal(std::string_view to, std::uint64_t sats, std::uint64_t fee_sats, std::uint64_t main_fee) {
  return OrderedJson{{"mainchainAddress", to}, {"sats", sats}, {"feeSats", fee_sats}, {"mainchainFeeSats", main_fee}};
}

OrderedJson entry(const std::string& txid, std::string_view kind, std::int64_t net, std::uint64_t fee,
                  const OrderedJson& confirmations) {
  return OrderedJson{{"txid", txid}, {"kind", kind}, {"net_sats", net}, {"fee_sats", fee},
                     {"confirmations", confirmations}};
}

// The order of the rows: confirmations (0 when absent), then txid.
bool sorted_for_history(const OrderedJson& rows) {
  // Three rows with confirmations null, 0 and 1 and txids b, c and a are in order: the first two
  // tie at 0 and go by txid, and the last follows because its count is higher.
  return std::is_sorted(rows.begin(), rows.end(), [](const OrderedJson& a, const OrderedJson& b) {
    const auto count = [](const OrderedJson& row) {
      return row["confirmations"].is_null() ? 0U : row["confirmations"].get<std::uint32_t>();
    };
    if (count(a) != count(b)) return count(a) < count(b);
    return a["txid"].get<std::string>() < b["txid"].get<std::string>();
  });
}

// ---- History ------------------------------------------------------------------------

// One wallet's life: a withdrawal paid out on the mainchain, a payment with
// change, a payment received, a deposit and a name registration.
TEST_F(WalletCommandsTest, HistoryGivesKindsAndNetsOfRealTransactions) {
  FakeNode& carol = new_wallet();
  point_at(carol);

  // The withdrawal spends a deposit of 22,000 whole: 20,000 plus both fees.
  ASSERT_TRUE(carol.fund(22'000));
  const auto withdrawn = txid_of("wallet_withdraw", withdrawal(BITCOIN_ADDRESS, 20'000, 1'000, 1'000));
  // The withdrawal goes into a block before the payout is made, and a second block follows the
  // payout. The bundle's id is kept because it is a history row of its own.
  chain_->mine_block();
  const auto bundle = chain_->pay_out_withdrawals();
  ASSERT_TRUE(bundle);
  chain_->mine_block();

  // 160,000 in, 100,000 to Bob with a fee of 10,000: 50,000 come back.
  ASSERT_TRUE(carol.fund(160'000));
  const auto sent = txid_of("wallet_send", payment(address_of(bob_node_), 100'000, 10'000));
  chain_->mine_block();

  // Bob's node is called directly, with destination, amount, fee and memo by position. Bob bears
  // the fee of 500, so Carol's net is the full 30,000, though her row still shows that fee.
  const auto received = bob_node_.call("create_transfer", Json::array({address_of(carol), std::uint64_t{30'000}, std::uint64_t{500}, nullptr}));
  ASSERT_TRUE(received && received->is_string());
  chain_->mine_block();

  const auto deposit = chain_->deposit(address_of(carol), 70'000);
  const auto name = carol.register_name("carol");
  ASSERT_TRUE(name);

  const auto rows = ok("wallet_history");
  ASSERT_TRUE(rows.is_array());
  EXPECT_TRUE(sorted_for_history(rows)) << rows.dump();
  // Confirmations and fee come from the node itself. No block may be mined between the history and
  // these questions, or the counts would differ.
  const auto expect = [&](const std::string& txid, std::string_view kind, std::int64_t net) {
    const auto [confirmations, fee] = info_of(carol, txid);
    return entry(txid, kind, net, fee, confirmations);
  };
  // The command's own transaction is listed as `sent`, and only the later payout is a
  // `withdrawal`, with a net of 0 because the money had already left. The payment's net is 50,000
  // back less 160,000 spent, so -110,000: the amount plus the fee.
  std::map<std::string, OrderedJson> expected = {
      {withdrawn, expect(withdrawn, "sent", -22'000)},
      {*bundle, expect(*bundle, "withdrawal", 0)},
      {sent, expect(sent, "sent", -110'000)},
      {received->get<std::string>(), expect(received->get<std::string>(), "received", 30'000)},
      {deposit, expect(deposit, "deposit", 70'000)},
      {name->txid, expect(name->txid, "name", 0)},
  };
  // Keyed by txid, since the position of a row depends on txids the test does not choose. The
  // order was checked on its own above.
  std::map<std::string, OrderedJson> got;
  for (const auto& row : rows) {
    EXPECT_EQ(testing::keys_of(row), (std::vector<std::string>{"txid", "kind", "net_sats", "fee_sats",
                                                               "confirmations"}));
    got[row["txid"].get<std::string>()] = row;
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got[sent]["fee_sats"], 10'000);
  // The net of -22,000 contains both fees of 1,000, but the row's fee is only one of them and not
  // their sum.
  EXPECT_EQ(got[withdrawn]["fee_sats"], 1'000);
  EXPECT_TRUE(got[deposit]["confirmations"].is_null());  // the node knows no mainchain transaction
  EXPECT_FALSE(got[sent]["confirmations"].is_null());
}

TEST_F(WalletCommandsTest, AnEmptyWalletIsThreeRequests) {
  FakeNode& dan = new_wallet();
  point_at(dan);
  dan.clear_calls();
  EXPECT_EQ(ok("wallet_history"), OrderedJson::array());
  // With no outputs, spent or unspent, there is no txid, so get_transaction_info is not called.
  EXPECT_EQ(dan.calls(), (std::vector<std::string>{"get_wallet_addresses", "get_wallet_utxos", "get_stxos"}));
}

// The fifty byte-wise lowest txids are listed, not the newest fifty, and the
// node is asked about those fifty only.
TEST_F(WalletCommandsTest, HistoryListsTheFiftyLowestTxids) {
  FakeNode& dan = new_wallet();
  point_at(dan);
  std::vector<std::string> txids;
  for (int i = 0; i < 60; ++i) txids.push_back(chain_->deposit(address_of(dan), 1'000 + i));
  // Sorting strings compares them byte by byte, which is the order the command picks by.
  std::sort(txids.begin(), txids.end());
  dan.clear_calls();

  const auto rows = ok("wallet_history");
  std::vector<std::string> listed;
  for (const auto& row : rows) listed.push_back(row["txid"].get<std::string>());
  // The node gives no confirmations for deposits, so all the rows tie and are listed purely by
  // txid. That allows a direct comparison with the first fifty.
  EXPECT_EQ(listed, std::vector<std::string>(txids.begin(), txids.begin() + 50));
  EXPECT_EQ(dan.call_count("get_transaction_info"), 50U);
}

TEST_F(WalletCommandsTest, AFailedInfoRequestBlanksOnlyItsRow) {
  FakeNode& dan = new_wallet();
  point_at(dan);
  ASSERT_TRUE(bob_node_.fund(100'000));
  for (std::uint64_t sats : {1'000, 2'000, 3'000}) {
    ASSERT_TRUE(bob_node_.call("create_transfer", Json::array({address_of(dan), sats, std::uint64_t{10}, nullptr})));
    // Each payment is mined, so every row has confirmations that a failed request could take away.
    chain_->mine_block();
  }
  const auto before = ok("wallet_history");
  ASSERT_EQ(before.size(), 3U);

  // The first question goes to the lowest txid.
  dan.fail_method("get_transaction_info", vorn::testing::NODE_REFUSED, "no such thing", 1);
  const auto after = ok("wallet_history");
  std::map<std::string, OrderedJson> earlier, later;
  for (const auto& row : before) earlier[row["txid"].get<std::string>()] = row;
  for (const auto& row : after) later[row["txid"].get<std::string>()] = row;
  ASSERT_EQ(later.size(), 3U);
  const std::string lowest = earlier.begin()->first;
  // Only confirmations and fee depend on the failed request. The kind and the net must survive it,
  // so the rest of the row is copied from the earlier reply.
  OrderedJson blank = earlier[lowest];
  blank["confirmations"] = nullptr;
  blank["fee_sats"] = 0;
  EXPECT_EQ(later[lowest], blank);
  for (const auto& [txid, row] : earlier) {
    if (txid != lowest) {
      EXPECT_EQ(later[txid], row);
      EXPECT_FALSE(row["confirmations"].is_null());
      // The fee was really 10 before, so the 0 in the blanked row comes from the failure.
      EXPECT_EQ(row["fee_sats"], 10);
    }
  }
  EXPECT_EQ(after[0]["txid"], lowest);  // no confirmations sorts first
}

// No confirmations and 0 confirmations count alike; the txid orders them.
TEST_F(WalletCommandsTest, AbsentAndZeroConfirmationsSortTogether) {
  FakeNode& dan = new_wallet();
  point_at(dan);
  std::vector<std::string> txids;
  for (int i = 0; i < 3; ++i) txids.push_back(chain_->deposit(address_of(dan), 1'000));
  // The command asks in txid order, so after sorting, the three prepared answers below match
  // txids[0], [1] and [2].
  std::sort(txids.begin(), txids.end());
  // Asked in txid order: none, five, zero.
  dan.answer_method("get_transaction_info", nullptr, 1);
  dan.answer_method("get_transaction_info", OrderedJson{{"confirmations", 5}, {"fee_sats", 7}, {"txin", nullptr}}, 1);
  dan.answer_method("get_transaction_info", OrderedJson{{"confirmations", 0}, {"fee_sats", 0}, {"txin", nullptr}}, 1);

  const auto rows = ok("wallet_history");
  // The first and third rows both count as 0 and are ordered by txid, and the one with five
  // confirmations comes last. A null stays null in the reply; it is 0 only for sorting.
  EXPECT_EQ(rows, (OrderedJson{entry(txids[0], "deposit", 1'000, 0, nullptr), entry(txids[2], "deposit", 1'000, 0, 0),
                                entry(txids[1], "deposit", 1'000, 7, 5)}));
}

// ---- Quotes, payments and withdrawals ----------------------------------------------

// Every local refusal comes before the node is asked anything.
TEST_F(WalletCommandsTest, QuoteSendAndWithdrawCheckInOrder) {
  const std::string payee = address_of(bob_node_);
  // An empty `failure` marks a row that must succeed. `calls` is everything the node may be asked,
  // which shows whether a refusal was local or came after the balance was read.
  struct Case {
    std::string what;
    std::string command;
    OrderedJson args;
    std::uint64_t available;
    std::optional<std::pair<std::string, std::string>> failure;  // kind and message
    std::vector<std::string> calls;
  };
  // A total too large for 64 bits is capped at U64_MAX. If U64_MAX + 2 wrapped round, it would
  // become 1 and pass as affordable with 1,000 available.
  const auto funds = [](std::uint64_t available, std::uint64_t total) {
    return std::pair<std::string, std::string>{
        "not_enough_funds",
        fmt::format("you have {} sats available, and that would spend {} (the amount plus the fee)", available, total)};
  };
  const auto input = [](std::string message) { return std::pair<std::string, std::string>{"invalid_input", message}; };
  const std::vector<std::string> none, balance = {"balance"};
  // The bad address with amount 0 breaks two rules, and the address is the one reported. The limit
  // itself is allowed: 900 + 100 of 1,000 passes and 900 + 101 does not; 500 + 10 + 20 needs
  // exactly 530.
  const std::vector<Case> cases = {
      {"quote to spaces", "wallet_quote", payment(" \t\u00a0 ", 10, 0), 1'000, input("Enter an address to pay."), none},
      {"send to spaces", "wallet_send", payment("   ", 10, 0), 1'000, input("Enter an address to pay."), none},
      {"quote to no address, amount 0", "wallet_quote", payment("not an address", 0, 0), 1'000,
       input("that is not a BitNames address"), none},
      {"send to no address", "wallet_send", payment("0OIl", 10, 0), 1'000, input("that is not a BitNames address"),
       none},
      {"quote amount 0", "wallet_quote", payment(payee, 0, 5), 1'000, input("Enter an amount to send."), none},
      {"send amount 0", "wallet_send", payment(payee, 0, 5), 1'000, input("Enter an amount to send."), none},
      {"quote 900 + 100 of 1000", "wallet_quote", payment(payee, 900, 100), 1'000, std::nullopt, balance},
      {"quote 900 + 101 of 1000", "wallet_quote", payment(payee, 900, 101), 1'000, funds(1'000, 1'001), balance},
      {"send 900 + 101 of 1000", "wallet_send", payment(payee, 900, 101), 1'000, funds(1'000, 1'001), balance},
      {"quote of an overflowing sum", "wallet_quote", payment(payee, U64_MAX, 2), 1'000, funds(1'000, U64_MAX),
       balance},
      {"send with padding", "wallet_send", payment("  " + payee + "\n", 900, 100), 1'000, std::nullopt,
       {"balance", "create_transfer"}},
      {"withdraw to spaces", "wallet_withdraw", withdrawal("  ", 500, 10, 20), 1'000,
       input("Enter the Bitcoin address to withdraw to."), none},
      {"withdraw amount 0", "wallet_withdraw", withdrawal(BITCOIN_ADDRESS, 0, 10, 20), 1'000,
       input("Enter an amount to withdraw."), none},
      {"withdraw 500 + 10 + 20 of 529", "wallet_withdraw", withdrawal(BITCOIN_ADDRESS, 500, 10, 20), 529,
       funds(529, 530), balance},
      {"withdraw 500 + 10 + 20 of 530", "wallet_withdraw", withdrawal(BITCOIN_ADDRESS, 500, 10, 20), 530,
       std::nullopt, {"balance", "create_withdrawal"}},
      {"withdraw an overflowing sum", "wallet_withdraw", withdrawal(BITCOIN_ADDRESS, U64_MAX - 1, 1, 1), 530,
       funds(530, U64_MAX), balance},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row has its own wallet with exactly the stated funds, so a payment that succeeds
    // cannot lower what a later row has available.
    FakeNode& node = new_wallet();
    ASSERT_TRUE(node.fund(c.available));
    point_at(node);
    node.clear_calls();
    if (c.failure) {
      EXPECT_EQ(failure(c.command, c.args), *c.failure);
    } else {
      const auto result = ok(c.command, c.args);
      if (c.command == "wallet_quote") {
        // Only one quote in the table succeeds, so its figures can stand in the text. Comparing
        // the text also fixes the names and order of the fields.
        EXPECT_EQ(result.dump(), fmt::format(R"({{"to":"{}","sats":900,"fee_sats":100,"total_sats":1000,)"
                                             R"("available_sats":1000}})",
                                             payee));
      } else {
        EXPECT_TRUE(result.is_string()) << result.dump();
      }
    }
    // Compared on failure as well as on success, since a refusal in the right words could still
    // have cost a call to the node.
    EXPECT_EQ(node.calls(), c.calls);
  }
  // The padded payment reached Bob's address as it is, without the padding.
  chain_->mine_block();
  const auto outputs = bob_node_.call("get_wallet_utxos");
  ASSERT_TRUE(outputs);
  // The other sends in the table were refused, so exactly one output of 900 at this address is
  // expected.
  const auto paid = std::count_if(outputs->begin(), outputs->end(), [&](const OrderedJson& output) {
    return output["output"]["address"] == payee && output["output"]["content"] == OrderedJson{{"BitcoinSats", 900}};
  });
  EXPECT_EQ(paid, 1);
}

// The transfer as it goes out: the trimmed destination, the amount, the fee
// and a memo of null.
TEST_F(WalletCommandsTest, SendAsksForOneTransferWithoutMemo) {
  const std::string payee = address_of(bob_node_);
  vorn::testing::ScriptedHttpServer node;
  // The balance is answered with just enough for 900 + 100, and any other method with a made-up
  // txid. The id is echoed because a JSON-RPC reply must carry the id of its request.
  node.set_handler([](const vorn::testing::HttpRequest& request) {
    const auto call = Json::parse(request.body);
    Json result = "ab12";
    if (call["method"] == "balance") result = Json{{"total_sats", 1'000}, {"available_sats", 1'000}};
    return vorn::testing::HttpReply::json(Json{{"jsonrpc", "2.0"}, {"id", call["id"]}, {"result", result}}.dump());
  });
  // This server is not a FakeNode, so its URL is put into the settings directly.
  settings::NodeSettings settings;
  settings.url = node.url();
  ASSERT_TRUE(state_->save_node_settings(settings, std::nullopt));

  EXPECT_EQ(ok("wallet_send", payment(" " + payee + " ", 900, 100)), "ab12");
  const auto requests = node.requests();
  // The balance and then one transfer; the second request is the one taken apart below.
  ASSERT_EQ(requests.size(), 2U);
  const auto transfer = Json::parse(requests[1].body);
  EXPECT_EQ(transfer["method"], "create_transfer");
  EXPECT_EQ(transfer["params"], (Json{{"dest", payee}, {"value_sats", 900}, {"fee_sats", 100}, {"memo", nullptr}}));
  EXPECT_TRUE(transfer["params"].contains("memo"));
}

// A transfer whose reply never came is not asked for again: the node may
// have made it.
TEST_F(WalletCommandsTest, ATransferIsNeverSentTwice) {
  FakeNode& carol = new_wallet();
  ASSERT_TRUE(carol.fund(5'000));
  // On a connection kept open, the transfer may go out where the balance was asked before. HTTP
  // clients commonly take a drop there for the end of an idle connection and try again, which is
  // what must not happen here.
  ASSERT_TRUE(carol.keep_connections_open(true));
  point_at(carol);
  // Only one connection is dropped, so a second attempt would get through and show as another
  // create_transfer in the list.
  carol.drop_connection("create_transfer", 1);
  carol.clear_calls();

  // The address comes from Bob's node, so asking for it adds nothing to Carol's calls.
  const auto [kind, message] = failure("wallet_send", payment(address_of(bob_node_), 1'000, 10));
  EXPECT_EQ(kind, "unreachable");
  EXPECT_EQ(carol.calls(), (std::vector<std::string>{"balance", "create_transfer"}));
}

// ---- Overview and deposit address -------------------------------------------------

TEST_F(WalletCommandsTest, OverviewShowsBalanceAddressBundleAndHistory) {
  FakeNode& carol = new_wallet();
  point_at(carol);
  ASSERT_TRUE(carol.fund(50'000));
  carol.clear_calls();

  const auto overview = ok("wallet_overview");
  EXPECT_EQ(testing::keys_of(overview),
            (std::vector<std::string>{"balance", "receive_address", "withdrawal_pending", "history"}));
  EXPECT_EQ(overview["balance"].dump(), R"({"total_sats":50000,"available_sats":50000})");
  ASSERT_TRUE(overview["receive_address"].is_string());
  EXPECT_EQ(overview["withdrawal_pending"], false);
  EXPECT_EQ(overview["history"], ok("wallet_history"));
  EXPECT_EQ(overview["history"].size(), 1U);
  const auto calls = carol.calls();
  // Only the first three calls are compared, because the rest belong to the history, which was
  // also asked for once more on its own.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
            (std::vector<std::string>{"balance", "get_new_address", "pending_withdrawal_bundle"}));
  // The address is the wallet's own, and every overview asks for a new one.
  const auto addresses = carol.call("get_wallet_addresses");
  ASSERT_TRUE(addresses);
  EXPECT_NE(std::find(addresses->begin(), addresses->end(), overview["receive_address"]), addresses->end());
  EXPECT_NE(ok("wallet_overview")["receive_address"], overview["receive_address"]);

  // A real pending withdrawal.
  ok("wallet_withdraw", withdrawal(BITCOIN_ADDRESS, 1'000, 10, 10));
  EXPECT_EQ(ok("wallet_overview")["withdrawal_pending"], true);
}

TEST_F(WalletCommandsTest, OverviewDegradesInsteadOfFailing) {
  FakeNode& carol = new_wallet();
  point_at(carol);
  ASSERT_TRUE(carol.fund(50'000));
  // The undisturbed overview serves as the measure: after each failure below, the parts that did
  // not fail must equal it.
  const auto full = ok("wallet_overview");

  // Each prepared answer holds for one call, so every step starts again from a node that works.
  carol.fail_method("get_new_address", vorn::testing::NODE_REFUSED, "no address today", 1);
  auto overview = ok("wallet_overview");
  EXPECT_TRUE(overview["receive_address"].is_null());
  EXPECT_EQ(overview["balance"], full["balance"]);
  EXPECT_EQ(overview["history"], full["history"]);

  carol.answer_method("pending_withdrawal_bundle", nullptr, 1);
  // A null answer means nothing is pending, and any other value means something is, whatever its
  // content. A node without the method also counts as nothing pending.
  EXPECT_EQ(ok("wallet_overview")["withdrawal_pending"], false);
  carol.answer_method("pending_withdrawal_bundle", OrderedJson{{"anything", 1}}, 1);
  EXPECT_EQ(ok("wallet_overview")["withdrawal_pending"], true);
  carol.fail_method("pending_withdrawal_bundle", vorn::testing::METHOD_NOT_FOUND, "Method not found", 1);
  EXPECT_EQ(ok("wallet_overview")["withdrawal_pending"], false);

  carol.fail_method("get_stxos", vorn::testing::NODE_REFUSED, "busy", 1);
  overview = ok("wallet_overview");
  // A failed output list empties the whole history, unlike a failed get_transaction_info, which
  // costs a row only its confirmations and fee.
  EXPECT_EQ(overview["history"], OrderedJson::array());
  EXPECT_EQ(overview["balance"], full["balance"]);

  carol.fail_method("balance", vorn::testing::NODE_REFUSED, "busy", 1);
  // The balance is the one part the overview cannot do without, so its error becomes the command's
  // error.
  EXPECT_EQ(failure("wallet_overview", OrderedJson::object()),
            (std::pair<std::string, std::string>{"rpc", "`balance` failed: busy (code -32000)"}));

  carol.stop();
  EXPECT_EQ(failure("wallet_overview", OrderedJson::object()).first, "unreachable");
}

TEST_F(WalletCommandsTest, DepositAddressIsANewAddressInDepositForm) {
  FakeNode& carol = new_wallet();
  point_at(carol);
  carol.clear_calls();
  const auto deposit = ok("wallet_deposit_address");
  EXPECT_EQ(testing::keys_of(deposit), (std::vector<std::string>{"address", "deposit_address"}));
  EXPECT_EQ(carol.calls(), (std::vector<std::string>{"get_new_address", "format_deposit_address"}));
  // The node is asked to format the same address again, which gives an expected value without
  // writing the deposit form into the test.
  const auto formatted = carol.call("format_deposit_address", Json::array({deposit["address"]}));
  ASSERT_TRUE(formatted);
  EXPECT_EQ(deposit["deposit_address"], *formatted);
  const auto addresses = carol.call("get_wallet_addresses");
  ASSERT_TRUE(addresses);
  // The new address is the last in the wallet's list, so it was made by this call and not taken
  // from earlier ones.
  EXPECT_EQ(addresses->back(), deposit["address"]);

  // A method the node does not have gives the kind `unsupported`, where other refusals by the node
  // give `rpc`. The code -32601 is the JSON-RPC standard's own for this.
  carol.fail_method("format_deposit_address", vorn::testing::METHOD_NOT_FOUND, "Method not found", 1);
  EXPECT_EQ(failure("wallet_deposit_address", OrderedJson::object()),
            (std::pair<std::string, std::string>{"unsupported",
                                                 "`format_deposit_address` failed: Method not found (code -32601)"}));
}

// Without a node client every command fails with the error stored when it
// could not be built.
TEST_F(WalletCommandsTest, EveryCommandWithoutAClientGivesTheStoredError) {
  // The state opened next reads this file and cannot build a client for the scheme, but it still
  // opens and keeps the error.
  testing::write_text(config_dir() / "settings.json", R"({"node": {"url": "ftp://127.0.0.1:6002"}})");
  auto state = open();
  const auto stored = state->rpc();
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, ErrorKind::config);
  Dispatcher dispatcher{commands::all(), CommandContext{state}, 1};
  // All the arguments are of the right type, with a payable address and an amount above 0, so no
  // other check gives a reason to refuse.
  const std::vector<std::pair<std::string, OrderedJson>> calls = {
      {"wallet_history", OrderedJson::object()},
      {"wallet_overview", OrderedJson::object()},
      {"wallet_quote", payment(address_of(bob_node_), 1, 0)},
      {"wallet_send", payment(address_of(bob_node_), 1, 0)},
      {"wallet_withdraw", withdrawal(BITCOIN_ADDRESS, 1, 0, 0)},
      {"wallet_deposit_address", OrderedJson::object()},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    const Reply reply = dispatcher.invoke_sync(command, args.dump());
    EXPECT_EQ(reply.outcome, Reply::Outcome::rejected);
    // The whole body is compared, so each command must pass the stored error on without wording of
    // its own.
    EXPECT_EQ(reply.body, stored.error().rejection_text());
  }
}

TEST_F(WalletCommandsTest, ArgumentsOfTheWrongTypeStopBeforeTheBody) {
  alice_node_.clear_calls();
  // A negative amount, a number in place of text, a missing fee and a fraction. The address `x`
  // would be refused by the command's own check too, so the outcome invalid_args shows that the
  // types are read first.
  const std::vector<std::pair<std::string, OrderedJson>> calls = {
      {"wallet_quote", OrderedJson{{"to", "x"}, {"sats", -1}, {"feeSats", 0}}},
      {"wallet_send", OrderedJson{{"to", 5}, {"sats", 1}, {"feeSats", 0}}},
      {"wallet_send", OrderedJson{{"to", "x"}, {"sats", 1}}},
      {"wallet_withdraw", OrderedJson{{"mainchainAddress", "x"}, {"sats", 1}, {"feeSats", 0}, {"mainchainFeeSats", 1.5}}},
  };
  for (const auto& [command, args] : calls) {
    EXPECT_EQ(dispatcher_.invoke_sync(command, args.dump()).outcome, Reply::Outcome::invalid_args) << args.dump();
  }
  // Looked at once after the loop: none of the four calls may have reached the node.
  EXPECT_TRUE(alice_node_.calls().empty());
}

}  // namespace
}  // namespace vorn::app::commands
