// The wallet, chain and peer methods against the fake node over HTTP.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitnames-rpc/client.hpp"
#include "tests/bitnames-rpc/node_client.hpp"
#include "tests/support/fake_node.hpp"
#include "util/text.hpp"

namespace {

using bitnames::Address;
using bitnames::Error;
using bitnames::PeerStatus;
using vorn::testing::client_for;
using vorn::testing::describe;
using vorn::testing::FakeChain;
using vorn::testing::FakeNode;
using vorn::testing::value_of;
using OJson = vorn::util::json::OrderedJson;

TEST(WalletMethods, TheSeedIsSetOnceFromAPhrase) {
  FakeNode node;
  const auto rpc = client_for(node.url());
  // Comparing the result directly with `false` also fails on an error, so this asserts both that
  // the call worked and what it said.
  EXPECT_EQ(rpc->wallet_has_seed(), false);

  // A fresh phrase changes nothing by itself.
  const auto phrase = rpc->generate_mnemonic();
  ASSERT_TRUE(phrase) << describe(phrase);
  EXPECT_EQ(vorn::util::split_white_space(*phrase).size(), 12u);
  EXPECT_EQ(rpc->wallet_has_seed(), false);

  // Refused by the node, so the seed is still unset when the valid phrase is sent below.
  const auto bad = rpc->set_seed_from_mnemonic("one two three");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().get_if<Error::Rpc>()->message.rfind("failed to parse mnemonic: ", 0), 0u);

  ASSERT_TRUE(rpc->set_seed_from_mnemonic(*phrase));
  EXPECT_EQ(rpc->wallet_has_seed(), true);
  const auto address = rpc->get_new_address();
  ASSERT_TRUE(address);

  // The same phrase again succeeds and changes nothing; another is refused.
  ASSERT_TRUE(rpc->set_seed_from_mnemonic(*phrase));
  const auto addresses = rpc->get_wallet_addresses();
  ASSERT_TRUE(addresses);
  // Still the single address made before, so repeating the phrase did not reset the wallet or add
  // to it.
  EXPECT_EQ(*addresses, std::vector<Address>{*address});
  // A valid phrase of another length, so the refusal is about the seed already present and not
  // about the words.
  const auto other = rpc->set_seed_from_mnemonic(vorn::testing::generate_phrase(24));
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().get_if<Error::Rpc>()->message.find("seed has already been set"), std::string::npos);
}

TEST(WalletMethods, TheSamePhraseGivesTheSameWallet) {
  auto chain = std::make_shared<FakeChain>();
  // Two nodes on one chain have separate wallets, so equal keys and addresses can come only from
  // the phrase.
  FakeNode first(chain), second(chain);
  const auto phrase = first.seed_new_phrase();
  ASSERT_TRUE(phrase);
  ASSERT_TRUE(second.set_seed(*phrase));
  EXPECT_EQ(value_of(client_for(first.url())->get_new_verifying_key()),
            value_of(client_for(second.url())->get_new_verifying_key()));
  // Each wallet hands out its first address here, so the derivation must also run in the same
  // order.
  EXPECT_EQ(*first.new_address(), *second.new_address());
}

// The probe asks for the wallet's master key and turns just one failure, the missing seed, into
// `false`. Anything else has to stay an error, or a locked or stopped node would look like a new
// wallet.
TEST(WalletMethods, TheSeedProbeTellsOnlyNoSeedApart) {
  FakeNode node;
  const auto rpc = client_for(node.url());
  // A number is a successful reply of the wrong type, so it counts neither as a seed nor as a
  // missing one.
  node.answer_method("get_wallet_master_xvk", 5, 1);
  const auto number = rpc->wallet_has_seed();
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().display().rfind("`get_wallet_master_xvk` returned an unexpected shape: ", 0), 0u);

  // An RPC error too, but not the one for a missing seed, so it is passed on.
  node.fail_method("get_wallet_master_xvk", -32000, "wallet is locked", 1);
  const auto locked = rpc->wallet_has_seed();
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().is<Error::Rpc>());

  // With the server gone there is no reply to interpret, which gives a different kind of error
  // from a refusal by the node.
  node.stop();
  const auto stopped = rpc->wallet_has_seed();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is<Error::Unreachable>()) << stopped.error().display();
}

TEST(WalletMethods, SettingTheSeedExpectsNoResult) {
  FakeNode node;
  const auto rpc = client_for(node.url());
  // A reply with no `result` member at all is treated like one with a null result.
  node.answer_http("set_seed_from_mnemonic", 200, R"({"jsonrpc":"2.0","id":1})", 1);
  EXPECT_TRUE(rpc->set_seed_from_mnemonic("anything"));
  node.answer_method("set_seed_from_mnemonic", nullptr, 1);
  EXPECT_TRUE(rpc->set_seed_from_mnemonic("anything"));
  // Any real value is refused, even `true`, which might be taken for a success.
  node.answer_method("set_seed_from_mnemonic", true, 1);
  const auto result = rpc->set_seed_from_mnemonic("anything");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display().rfind("`set_seed_from_mnemonic` returned an unexpected shape: ", 0), 0u);
}

// Follows 10,000 sats through one transfer: 3,000 to the payee, 10 in fees and 6,990 back as
// change, checked before and after a block.
TEST(WalletMethods, ATransferPaysAnotherWalletWithItsMemo) {
  auto chain = std::make_shared<FakeChain>();
  FakeNode payer_node(chain), payee_node(chain);
  ASSERT_TRUE(payer_node.seed_new_phrase());
  ASSERT_TRUE(payee_node.seed_new_phrase());
  const auto funded = payer_node.fund(10'000);
  ASSERT_TRUE(funded);
  const auto payer = client_for(payer_node.url());
  const auto payee = client_for(payee_node.url());
  EXPECT_EQ(payer->balance(), (bitnames::Balance{10'000, 10'000}));

  const auto to = payee->get_new_address();
  ASSERT_TRUE(to);
  const auto txid = payer->create_transfer(*to, 3'000, 10, std::string_view("a memo for you"));
  ASSERT_TRUE(txid) << describe(txid);

  // No block has been mined since the transfer, so the payee's wallet lists unconfirmed outputs as
  // well.
  const auto received = payee->get_wallet_utxos();
  ASSERT_TRUE(received) << describe(received);
  ASSERT_EQ(received->size(), 1u);
  const auto& output = (*received)[0].output;
  EXPECT_EQ(output.address, *to);
  EXPECT_EQ(output.sats(), 3'000u);
  EXPECT_EQ(output.memo, "a memo for you");
  EXPECT_EQ((*received)[0].outpoint["Regular"]["txid"], txid->text);

  // The change waits for a block before it counts as available.
  EXPECT_EQ(payer->balance(), (bitnames::Balance{6'990, 0}));
  const auto unconfirmed = payer->get_transaction_info(txid->text);
  ASSERT_TRUE(unconfirmed && *unconfirmed);
  // An absent `txin` is how a transaction still waiting for a block is told apart; the fee is
  // known already.
  EXPECT_FALSE((*unconfirmed)->txin);
  EXPECT_EQ((*unconfirmed)->fee_sats, 10u);

  ASSERT_TRUE(payer->mine());
  EXPECT_EQ(payer->balance(), (bitnames::Balance{6'990, 6'990}));
  const auto confirmed = payer->get_transaction_info(txid->text);
  ASSERT_TRUE(confirmed && *confirmed);
  ASSERT_TRUE((*confirmed)->txin);
  EXPECT_EQ((*confirmed)->confirmations, 1u);

  // The deposit now shows as spent by the transfer.
  const auto addresses = payer->get_wallet_addresses();
  ASSERT_TRUE(addresses);
  // Takes the wallet's own addresses, so the payment to the other wallet plays no part in the
  // answer.
  const auto spent = payer->get_stxos(*addresses);
  ASSERT_TRUE(spent) << describe(spent);
  ASSERT_EQ(spent->size(), 1u);
  EXPECT_EQ((*spent)[0].sats(), 10'000u);
  EXPECT_EQ((*spent)[0].spent_by(), txid->text);

  // Everyone sees every output; the wealth counts all coins.
  const auto all = payee->list_utxos();
  ASSERT_TRUE(all);
  // The payment and the change; the spent deposit is no longer listed.
  EXPECT_EQ(all->size(), 2u);
  // 3,000 plus 6,990. The fee of 10 has left the outputs, so the sum is below the 10,000
  // deposited.
  EXPECT_EQ(payee->sidechain_wealth(), 9'990u);

  // More than the 6,990 left, even without a fee, so the node has to refuse it.
  const auto too_much = payer->create_transfer(*to, 7'000, 0, std::nullopt);
  ASSERT_FALSE(too_much);
  EXPECT_TRUE(too_much.error().is<Error::Rpc>());
}

// No memo and an empty memo are different values, and the difference must survive the request, the
// node and the reply.
TEST(WalletMethods, AnAbsentMemoStaysAbsentAndAnEmptyOneEmpty) {
  auto chain = std::make_shared<FakeChain>();
  FakeNode payer(chain), payee(chain);
  ASSERT_TRUE(payer.seed_new_phrase());
  ASSERT_TRUE(payee.seed_new_phrase());
  ASSERT_TRUE(payer.fund(1'000));
  const auto rpc = client_for(payer.url());
  // Each payment gets its own address, so the two outputs can be told apart by more than their
  // position.
  const auto none = payee.new_address();
  const auto empty = payee.new_address();
  ASSERT_TRUE(none && empty);
  ASSERT_TRUE(rpc->create_transfer(Address::from_text(*none), 100, 0, std::nullopt));
  ASSERT_TRUE(rpc->create_transfer(Address::from_text(*empty), 100, 0, std::string_view("")));
  const auto outputs = client_for(payee.url())->get_wallet_utxos();
  ASSERT_TRUE(outputs);
  ASSERT_EQ(outputs->size(), 2u);
  EXPECT_EQ((*outputs)[0].output.address.text(), *none);
  EXPECT_EQ((*outputs)[0].output.memo, std::nullopt);
  EXPECT_EQ((*outputs)[1].output.address.text(), *empty);
  EXPECT_EQ((*outputs)[1].output.memo, "");
}

TEST(WalletMethods, AnUnknownTransactionHasNoInfo) {
  FakeNode node;
  // The id has the full length of 64 hex digits, so it is unknown rather than malformed. That
  // gives a success without a value.
  const auto info = client_for(node.url())->get_transaction_info(std::string(64, 'a'));
  ASSERT_TRUE(info) << describe(info);
  EXPECT_FALSE(info->has_value());
}

TEST(WalletMethods, AWithdrawalWaitsInTheBundle) {
  FakeNode node;
  ASSERT_TRUE(node.seed_new_phrase());
  ASSERT_TRUE(node.fund(5'000));
  const auto rpc = client_for(node.url());
  const auto nothing = rpc->pending_withdrawal_bundle();
  ASSERT_TRUE(nothing);
  // Having no bundle is an ordinary answer, reported as an empty value.
  EXPECT_FALSE(nothing->has_value());

  const auto txid = rpc->create_withdrawal("tb1qexampleaddress", 1'000, 10, 20);
  ASSERT_TRUE(txid) << describe(txid);
  const auto bundle = rpc->pending_withdrawal_bundle();
  ASSERT_TRUE(bundle && *bundle) << describe(bundle);
  EXPECT_TRUE((*bundle)->is_object());
  // The amount and both fees, 1,000 + 10 + 20, leave the balance at once, without a block: 3,970
  // remain.
  EXPECT_EQ(rpc->balance()->total_sats, 5'000u - 1'030u);

  // The client does not check the address itself; the refusal comes back from the node as an RPC
  // error.
  const auto blank = rpc->create_withdrawal(" ", 1, 0, 0);
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().is<Error::Rpc>());
}

TEST(WalletMethods, ADepositAddressIsTheNodesFormOfAnAddress) {
  FakeNode node;
  ASSERT_TRUE(node.seed_new_phrase());
  const auto rpc = client_for(node.url());
  const auto address = rpc->get_new_address();
  ASSERT_TRUE(address);
  const auto deposit = rpc->format_deposit_address(*address);
  ASSERT_TRUE(deposit) << describe(deposit);
  EXPECT_NE(deposit->find(address->text()), std::string::npos);
  // These are the four characters that Base58 leaves out because they look alike. `from_text`
  // takes them without a check, so it is the node that refuses.
  const auto refused = rpc->format_deposit_address(Address::from_text("0OIl"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<Error::Rpc>());
}

TEST(ChainMethods, MiningAdvancesBothChains) {
  FakeNode node;
  const auto rpc = client_for(node.url());
  EXPECT_EQ(rpc->getblockcount(), 0u);
  // Before the first block there is no best hash, which is an empty value and not an error.
  EXPECT_EQ(value_of(rpc->get_best_sidechain_block_hash()), std::nullopt);
  EXPECT_EQ(value_of(rpc->get_best_mainchain_block_hash()), std::nullopt);

  const auto answer = rpc->mine();
  ASSERT_TRUE(answer) << describe(answer);
  EXPECT_EQ(rpc->getblockcount(), 1u);
  const auto side = rpc->get_best_sidechain_block_hash();
  const auto main = rpc->get_best_mainchain_block_hash();
  ASSERT_TRUE(side && *side && main && *main);
  // The new main chain block is the one that includes the new sidechain block, which links the two
  // hashes.
  EXPECT_EQ(rpc->get_bmm_inclusions(**main), std::vector<std::string>{**side});
  // An unknown block hash gives an empty list and no error.
  EXPECT_EQ(rpc->get_bmm_inclusions(std::string(64, '0')), std::vector<std::string>{});

  // Mining directly on the chain, without the RPC, shows in the client's next count, so the count
  // is asked for afresh.
  node.chain().mine_block();
  EXPECT_EQ(rpc->getblockcount(), 2u);
}

TEST(ChainMethods, NumbersAreReadWithinTheirRange) {
  struct Case {
    const char* method;
    OJson answer;
    bool ok;
  };
  // The block count is read as a 32-bit number: 4294967295 is the largest accepted and one more is
  // refused, not wrapped. Negative numbers, null and even 1.0, a whole number in floating-point
  // form, are refused. The wealth goes up to the 64-bit maximum.
  const std::vector<Case> cases = {
      {"getblockcount", 4294967295u, true},
      {"getblockcount", 4294967296u, false},
      {"getblockcount", -1, false},
      {"getblockcount", 1.0, false},
      {"getblockcount", nullptr, false},
      {"sidechain_wealth", 18446744073709551615u, true},
      {"sidechain_wealth", -5, false},
  };
  FakeNode node;
  const auto rpc = client_for(node.url());
  for (const auto& c : cases) {
    node.answer_method(c.method, c.answer, 1);
    // The two methods return different types, so each is reduced to whether it gave a value.
    const auto ok = std::string(c.method) == "getblockcount" ? rpc->getblockcount().has_value()
                                                             : rpc->sidechain_wealth().has_value();
    EXPECT_EQ(ok, c.ok) << c.method << " " << c.answer.dump();
  }
}

TEST(ChainMethods, RawAnswersPassThrough) {
  FakeNode node;
  const auto rpc = client_for(node.url());
  // An empty object still counts as a bundle; it must not be confused with having none.
  node.answer_method("pending_withdrawal_bundle", OJson::object(), 1);
  const auto empty = rpc->pending_withdrawal_bundle();
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, bitnames::Json::object());

  // The content of this reply is ignored, so both an object and null mean success.
  node.answer_method("connect_peer", OJson::object(), 1);
  EXPECT_TRUE(rpc->connect_peer("127.0.0.1:4012"));
  node.answer_method("connect_peer", nullptr, 1);
  EXPECT_TRUE(rpc->connect_peer("127.0.0.1:4012"));
  node.answer_method("mine", OJson::array({1, 2}), 1);
  // The answer to `mine` has no fixed shape for the client, which returns the JSON as it is.
  EXPECT_EQ(rpc->mine(), bitnames::Json::array({1, 2}));
  // The list is typed, unlike the answers above: a number among the block hashes fails the whole
  // call.
  node.answer_method("get_bmm_inclusions", OJson::array({1}), 1);
  EXPECT_FALSE(rpc->get_bmm_inclusions("x"));
}

TEST(PeerMethods, ConnectingAddsAPeer) {
  FakeNode node;
  const auto rpc = client_for(node.url());
  EXPECT_EQ(rpc->list_peers(), std::vector<bitnames::Peer>{});
  ASSERT_TRUE(rpc->connect_peer("127.0.0.1:4012"));
  // Added at the node with its status as text, so the test also covers reading a status other than
  // `Connected`.
  node.add_peer("[::1]:4013", "Connecting");
  const auto peers = rpc->list_peers();
  ASSERT_TRUE(peers) << describe(peers);
  // The comparison includes the order, so peers must be listed as they were added.
  EXPECT_EQ(*peers, (std::vector<bitnames::Peer>{{"127.0.0.1:4012", PeerStatus::Connected},
                                                 {"[::1]:4013", PeerStatus::Connecting}}));
  // The node rejects the text, and the client reports that as an RPC error and not as a failed
  // connection.
  const auto refused = rpc->connect_peer("not an address");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<Error::Rpc>());
}

}  // namespace
