// The name update transaction: against the fake node for what it does, and
// against a scripted server for exactly what it sends.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bitnames-rpc/client.hpp"
#include "tests/bitnames-rpc/node_client.hpp"
#include "tests/support/fake_node.hpp"
#include "tests/support/scripted_http_server.hpp"

namespace {

using bitnames::BitNameDataUpdates;
using bitnames::BitNameHash;
using bitnames::Error;
using bitnames::Update;
using vorn::testing::HttpReply;
using vorn::testing::HttpRequest;
using vorn::testing::ScriptedHttpServer;
using vorn::testing::client_for;
using vorn::testing::describe;
using vorn::testing::FakeChain;
using vorn::testing::FakeNode;
using vorn::testing::RegisterOptions;
using vorn::testing::value_of;
namespace json = vorn::util::json;

// Fields left alone in the update must come back unchanged, and the new record must not show
// before a block is mined.
TEST(UpdateBitname, ChangingOneFieldKeepsTheOthers) {
  FakeNode node;
  ASSERT_TRUE(node.seed_new_phrase());
  RegisterOptions options;
  options.socket_addr_v4 = "192.0.2.7:4000";
  options.paymail_fee_sats = 50;
  const auto alice = node.register_name("alice", options);
  ASSERT_TRUE(alice) << alice.error().message;
  const auto rpc = client_for(node.url());
  const auto hash = BitNameHash::of("alice");
  const auto before = value_of(rpc->bitname_data(hash));
  ASSERT_TRUE(before);
  // The list of outputs is a temporary that ends with this statement, so the outpoint is copied
  // out here for the comparison after the update.
  const auto held_before = bitnames::holder_output(value_of(rpc->get_wallet_utxos()), hash)->outpoint;

  BitNameDataUpdates updates;
  updates.paymail_fee_sats = Update<std::uint64_t>::Set(1000);
  const auto txid = rpc->update_bitname(hash, updates);
  // The result has two layers: an error if a call failed, and an empty value if the wallet holds
  // no output for the name. Both must be ruled out before the id is read.
  ASSERT_TRUE(txid && *txid) << describe(txid);
  EXPECT_EQ(value_of(rpc->bitname_data(hash)), before) << "changed before it was mined";

  node.chain().mine_block();
  const auto after = value_of(rpc->bitname_data(hash));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->paymail_fee_sats, 1000u);
  // Spending the name into a new output does not renumber it; the sequence id stays as
  // registration gave it.
  EXPECT_EQ(after->seq_id, before->seq_id);
  EXPECT_EQ(after->signing_pubkey, before->signing_pubkey);
  EXPECT_EQ(after->encryption_pubkey, before->encryption_pubkey);
  EXPECT_EQ(after->socket_addr_v4, before->socket_addr_v4);
  EXPECT_EQ(after->commitment, before->commitment);

  // The name moved to a new output of the same wallet.
  const auto outputs = value_of(rpc->get_wallet_utxos());
  // The result points into `outputs`, so that list has to stay alive while `held_after` is used.
  const auto* held_after = bitnames::holder_output(outputs, hash);
  ASSERT_NE(held_after, nullptr);
  EXPECT_NE(held_after->outpoint, held_before);
  // The new output belongs to the update transaction itself, which ties the returned id to the
  // move.
  EXPECT_EQ(held_after->outpoint["Regular"]["txid"], (*txid)->text);
  const auto info = value_of(rpc->get_transaction_info((*txid)->text));
  // `txin` is filled in once the transaction is in a block.
  ASSERT_TRUE(info && info->txin);
}

// Covers the three kinds of change in one update: set for the encryption key and the commitment,
// delete for the fee, and no change for the signing key.
TEST(UpdateBitname, RotatedKeysAndDeletedFieldsReachTheRecord) {
  FakeNode node;
  ASSERT_TRUE(node.seed_new_phrase());
  RegisterOptions options;
  options.paymail_fee_sats = 50;
  ASSERT_TRUE(node.register_name("alice", options));
  const auto rpc = client_for(node.url());
  const auto hash = BitNameHash::of("alice");
  const auto before = value_of(rpc->bitname_data(hash));
  // Asking the wallet for another key alters nothing in the record; the update below is what puts
  // it there.
  const auto fresh = value_of(rpc->get_new_encryption_key());

  BitNameDataUpdates updates;
  updates.encryption_pubkey = Update<bitnames::EncryptionPubKey>::Set(fresh);
  updates.paymail_fee_sats = Update<std::uint64_t>::Delete();
  updates.commitment = Update<bitnames::Commitment>::Set(bitnames::Commitment{1, 2, 3});
  ASSERT_TRUE(value_of(rpc->update_bitname(hash, updates)));
  node.chain().mine_block();

  const auto after = value_of(rpc->bitname_data(hash));
  ASSERT_TRUE(after && before);
  EXPECT_EQ(after->encryption_pubkey, fresh);
  EXPECT_EQ(after->signing_pubkey, before->signing_pubkey);
  // A deleted fee is absent, not zero. It was registered as 50, so the delete did take effect.
  EXPECT_FALSE(after->paymail_fee_sats);
  EXPECT_EQ(after->commitment, (bitnames::Commitment{1, 2, 3}));
}

TEST(UpdateBitname, AWalletThatHoldsNoOutputForTheNameSendsNothingElse) {
  // Both nodes share one chain, so the name exists for each of them while only the wallet of
  // `holder` has its output.
  auto chain = std::make_shared<FakeChain>();
  FakeNode holder(chain), other(chain);
  ASSERT_TRUE(holder.seed_new_phrase());
  ASSERT_TRUE(other.seed_new_phrase());
  ASSERT_TRUE(holder.register_name("alice"));
  const auto hash = BitNameHash::of("alice");

  // An empty wallet, then one with coins and a name of its own.
  const auto rpc = client_for(other.url());
  const auto empty = rpc->update_bitname(hash, {});
  // Not holding the name is a successful call with an empty value, not an error.
  ASSERT_TRUE(empty) << describe(empty);
  EXPECT_FALSE(empty->has_value());
  // The search of the wallet's outputs comes first and ends the call, so nothing is signed or
  // submitted.
  EXPECT_EQ(other.calls(), std::vector<std::string>{"get_wallet_utxos"});

  ASSERT_TRUE(other.fund(5'000));
  ASSERT_TRUE(other.register_name("bob"));
  // Empties the call log, so that the check below sees just the second attempt and not the one
  // made with an empty wallet.
  other.clear_calls();
  const auto not_held = rpc->update_bitname(hash, {});
  ASSERT_TRUE(not_held) << describe(not_held);
  EXPECT_FALSE(not_held->has_value());
  EXPECT_EQ(other.calls(), std::vector<std::string>{"get_wallet_utxos"});
}

// Updates that start together must queue up, each spending the output made by the one before. Two
// that read the same output would conflict.
TEST(UpdateBitname, ConcurrentUpdatesOfOneNameNeverSpendTheSameOutput) {
  FakeNode node;
  ASSERT_TRUE(node.seed_new_phrase());
  ASSERT_TRUE(node.register_name("alice"));
  const auto hash = BitNameHash::of("alice");
  constexpr int UPDATES = 8;

  // Sized before the threads start, so each writes its own element and the vector never moves. The
  // initial value is a success without an id, which the check after the join would reject if a
  // slot were left unwritten.
  std::vector<tl::expected<std::optional<bitnames::Txid>, Error>> results(UPDATES, std::optional<bitnames::Txid>());
  std::vector<std::thread> threads;
  for (int i = 0; i < UPDATES; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      // A client of its own for each, as separate commands would hold.
      const auto rpc = client_for(node.url());
      BitNameDataUpdates updates;
      // Each update has its own fee, 100 to 107, so the final record can be matched to the range.
      updates.paymail_fee_sats = Update<std::uint64_t>::Set(static_cast<std::uint64_t>(100 + i));
      results[static_cast<std::size_t>(i)] = rpc->update_bitname(hash, updates);
    });
  }
  // Joining first makes the results complete and safe to read without a lock.
  for (auto& thread : threads) thread.join();

  std::set<std::string> txids;
  for (const auto& result : results) {
    ASSERT_TRUE(result && *result) << describe(result);
    txids.insert((*result)->text);
  }
  // The set drops duplicates, so a size of eight means eight different transactions.
  EXPECT_EQ(txids.size(), static_cast<std::size_t>(UPDATES));
  // The eight wait together before any block, so later updates built on unconfirmed outputs and
  // none pushed out another.
  EXPECT_EQ(node.chain().mempool_size(), static_cast<std::size_t>(UPDATES));

  // One chain of spends: the name ends on exactly one output, and the record
  // carries the fee of whichever update came last.
  node.chain().mine_block();
  const auto rpc = client_for(node.url());
  std::size_t holders = 0;
  for (const auto& output : value_of(rpc->get_wallet_utxos())) holders += output.output.bitname() == hash ? 1 : 0;
  EXPECT_EQ(holders, 1u);
  const auto record = value_of(rpc->bitname_data(hash));
  ASSERT_TRUE(record && record->paymail_fee_sats);
  EXPECT_GE(*record->paymail_fee_sats, 100u);
  // The order of the threads is not fixed, so any fee from 100 to 107 is right.
  EXPECT_LT(*record->paymail_fee_sats, 100u + UPDATES);
}

// ---- What goes on the wire -----------------------------------------------------------

// Answers each method with the result given as JSON text, others with null.
void answer(ScriptedHttpServer& server, std::map<std::string, std::string> results,
            std::map<std::string, std::string> errors = {}) {
  // The maps are moved into the handler because it runs after this function has returned.
  server.set_handler([results = std::move(results), errors = std::move(errors)](const HttpRequest& request) {
    const auto body = json::parse_strict(request.body);
    const auto method = (*body)["method"].get<std::string>();
    // Dumped as JSON so that the reply repeats the id with its type, whether number or string.
    const auto id = (*body)["id"].dump();
    // Errors are looked up before results, so a method listed in both fails.
    if (const auto error = errors.find(method); error != errors.end()) {
      // The message is inserted without escaping, so it must not contain quotes or backslashes.
      return HttpReply::json(
          fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32000,"message":"{}"}}}})", id, error->second));
    }
    const auto result = results.find(method);
    return HttpReply::json(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id,
                                       result == results.end() ? "null" : result->second));
  });
}

// Lists the requests as the server recorded them, so a repeated or additional call shows up in the
// comparison.
std::vector<std::string> methods_of(const ScriptedHttpServer& server) {
  std::vector<std::string> out;
  for (const auto& request : server.requests()) out.push_back((*json::parse_strict(request.body))["method"]);
  return out;
}

// The params of the request to `method`, in wire order.
std::string params_of(const ScriptedHttpServer& server, std::string_view method) {
  for (const auto& request : server.requests()) {
    // The ordered parser keeps the keys as they were sent; a sorting one would hide a change of
    // order.
    const auto body = json::parse_strict_ordered(request.body);
    if ((*body)["method"] == method) return json::dump_compact((*body)["params"]);
  }
  // Records a failure but lets the function return, which the fatal form cannot do in a function
  // with a result.
  ADD_FAILURE() << "no request to " << method;
  return {};
}

std::string utxos_holding(const BitNameHash& hash) {
  std::string upper = hash.to_hex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto other = BitNameHash::of("someone else").to_hex();
  // Coins and another name come first, then two outputs for the wanted name. The first of these,
  // `t1`, spells the hash in upper case with `0x`, so it is found only if hashes are compared by
  // value and not as text. Its outpoint also carries an additional member `z` with keys out of
  // order.
  return fmt::format(
      R"([{{"outpoint":{{"Regular":{{"txid":"c0","vout":0}}}},"output":{{"address":"Coins","content":{{"BitcoinSats":5}},"memo":null}}}},)"
      R"({{"outpoint":{{"Regular":{{"txid":"o1","vout":0}}}},"output":{{"address":"Other","content":{{"BitName":"{}"}}}}}},)"
      R"({{"outpoint":{{"Regular":{{"txid":"t1","vout":3}},"z":[1,{{"b":2,"a":1}}]}},"output":{{"address":"Holder","content":{{"BitName":"0x{}"}},"memo":"old memo"}}}},)"
      R"({{"outpoint":{{"Regular":{{"txid":"t2","vout":0}}}},"output":{{"address":"Second","content":{{"BitName":"{}"}}}}}}])",
      other, upper, hash.to_hex());
}

TEST(UpdateBitnameWire, SpendsTheFirstHeldOutputIntoOneNameOutput) {
  const auto hash = BitNameHash::of("alice");
  ScriptedHttpServer server;
  answer(server, {{"get_wallet_utxos", utxos_holding(hash)},
                  {"sign_transaction", R"({"signed":{"by":"node"},"parts":[1,2]})"},
                  {"submit_transaction", R"("the-txid")"}});
  const auto rpc = client_for(server.url());
  BitNameDataUpdates updates;
  updates.paymail_fee_sats = Update<std::uint64_t>::Set(1000);

  const auto txid = rpc->update_bitname(hash, updates);
  ASSERT_TRUE(txid && *txid) << describe(txid);
  EXPECT_EQ((*txid)->text, "the-txid");
  EXPECT_EQ(methods_of(server), (std::vector<std::string>{"get_wallet_utxos", "sign_transaction", "submit_transaction"}));
  EXPECT_EQ(params_of(server, "get_wallet_utxos"), "[]");
  // The input is the whole outpoint of `t1`, with `z` kept and its inner keys sorted. The new
  // output stays at the same address but drops the old memo, and its content is the bare word
  // `BitName` without the hash. Fields not set in the update are sent as `Retain`.
  EXPECT_EQ(params_of(server, "sign_transaction"),
            R"([{"data":{"BitNameUpdate":{"commitment":"Retain","encryption_pubkey":"Retain",)"
            R"("paymail_fee_sats":{"Set":1000},"signing_pubkey":"Retain","socket_addr_v4":"Retain",)"
            R"("socket_addr_v6":"Retain"}},"inputs":[{"Regular":{"txid":"t1","vout":3},"z":[1,{"a":1,"b":2}]}],)"
            R"("memo":"","outputs":[{"address":"Holder","content":"BitName","memo":""}]},false])");
  // The signed transaction is handed on in full without being interpreted; just its keys come out
  // sorted, `parts` before `signed`.
  EXPECT_EQ(params_of(server, "submit_transaction"), R"([{"parts":[1,2],"signed":{"by":"node"}}])");
}

TEST(UpdateBitnameWire, AFailedSigningSubmitsNothing) {
  const auto hash = BitNameHash::of("alice");
  ScriptedHttpServer server;
  // The output is found, so the failure falls between the search and the submission.
  answer(server, {{"get_wallet_utxos", utxos_holding(hash)}}, {{"sign_transaction", "the wallet is locked"}});
  const auto rpc = client_for(server.url());
  const auto txid = rpc->update_bitname(hash, {});
  ASSERT_FALSE(txid);
  EXPECT_EQ(txid.error().display(), "`sign_transaction` failed: the wallet is locked (code -32000)");
  // No retry and no submission follow the refusal.
  EXPECT_EQ(methods_of(server), (std::vector<std::string>{"get_wallet_utxos", "sign_transaction"}));
}

TEST(UpdateBitnameWire, ASubmittedIdThatIsNoTextIsADecodingFailure) {
  const auto hash = BitNameHash::of("alice");
  ScriptedHttpServer server;
  // The empty object passes as a signed transaction, so the call reaches the submission, where the
  // number 42 cannot be read as an id.
  answer(server, {{"get_wallet_utxos", utxos_holding(hash)}, {"sign_transaction", "{}"}, {"submit_transaction", "42"}});
  const auto txid = client_for(server.url())->update_bitname(hash, {});
  ASSERT_FALSE(txid);
  // `rfind` from position 0 tests for a prefix, which leaves the rest of the message open.
  EXPECT_EQ(txid.error().display().rfind("`submit_transaction` returned an unexpected shape: ", 0), 0u)
      << txid.error().display();
}

}  // namespace
