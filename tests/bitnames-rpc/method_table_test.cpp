// Every typed node method at once: the node method it calls, the params it
// sends, and that every failure comes back unchanged.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bitnames-rpc/client.hpp"
#include "tests/bitnames-rpc/node_client.hpp"
#include "tests/support/fake_node.hpp"
#include "tests/support/scripted_http_server.hpp"

namespace {

using bitnames::Address;
using bitnames::BitNameHash;
using bitnames::EncryptionPubKey;
using bitnames::Error;
using bitnames::RpcClient;
using bitnames::Signature;
using bitnames::SigningDomain;
using bitnames::VerifyingKey;
using vorn::testing::HttpReply;
using vorn::testing::HttpRequest;
using vorn::testing::ScriptedHttpServer;
using vorn::testing::client_for;
using vorn::testing::failure_of;
using vorn::testing::FakeNode;
namespace json = vorn::util::json;

// One row of the table: a typed client call with the request it must produce. run drops the value
// of a successful call and gives an empty optional, so that calls with different result types fit
// one signature.
struct Method {
  const char* node_method;
  std::string params;  // as sent, in wire order
  std::function<std::optional<Error>(const RpcClient&)> run;
};

// A signature of 64 bytes as hex. Its row in the table expects the "0x" to go out as it was given.
const std::string SIGNATURE = "0x" + std::string(128, 'a');

// The rows shared by the tests below; a new typed method needs a row here to be covered by them.
// The lambdas capture hash, enc and svk by value because those locals are gone once the table is
// returned. Named params are expected with their keys in alphabetical order, not in argument
// order: create_transfer(Dest, 1, 2, nullopt) sends fee_sats 2 before value_sats 1. Most rows
// carry the name of the C++ method, but wallet_has_seed asks the node for get_wallet_master_xvk.
std::vector<Method> all_methods() {
  const auto hash = BitNameHash::of("alice");
  const auto enc = EncryptionPubKey::from_text("bn-enc1key");
  const auto svk = VerifyingKey::from_text("bn-svk1key");
  return {
      {"bitnames", "[]", [](const RpcClient& c) { return failure_of(c.bitnames()); }},
      {"bitname_data", fmt::format(R"(["{}"])", hash.to_hex()),
       [=](const RpcClient& c) { return failure_of(c.bitname_data(hash)); }},
      {"get_new_encryption_key", "[]", [](const RpcClient& c) { return failure_of(c.get_new_encryption_key()); }},
      {"get_new_verifying_key", "[]", [](const RpcClient& c) { return failure_of(c.get_new_verifying_key()); }},
      {"encrypt_msg", R"(["bn-enc1key"," two\nlines "])",
       [=](const RpcClient& c) { return failure_of(c.encrypt_msg(enc, " two\nlines ")); }},
      {"decrypt_msg", R"(["bn-enc1key","ciphertext"])",
       [=](const RpcClient& c) { return failure_of(c.decrypt_msg(enc, "ciphertext")); }},
      {"sign_arbitrary_msg", R"(["bn-svk1key","signed text"])",
       [=](const RpcClient& c) { return failure_of(c.sign_arbitrary_msg(svk, "signed text")); }},
      {"verify_signature", fmt::format(R"(["{}","bn-svk1key","arbitrary","signed text"])", SIGNATURE),
       [=](const RpcClient& c) {
         return failure_of(
             c.verify_signature(*Signature::parse(SIGNATURE), svk, SigningDomain::Arbitrary, "signed text"));
       }},
      {"balance", "[]", [](const RpcClient& c) { return failure_of(c.balance()); }},
      {"get_new_address", "[]", [](const RpcClient& c) { return failure_of(c.get_new_address()); }},
      {"get_wallet_addresses", "[]", [](const RpcClient& c) { return failure_of(c.get_wallet_addresses()); }},
      {"get_wallet_utxos", "[]", [](const RpcClient& c) { return failure_of(c.get_wallet_utxos()); }},
      {"get_stxos", "[[]]", [](const RpcClient& c) { return failure_of(c.get_stxos({})); }},
      {"create_transfer", R"({"dest":"Dest","fee_sats":2,"memo":null,"value_sats":1})",
       [](const RpcClient& c) { return failure_of(c.create_transfer(Address::from_text("Dest"), 1, 2, std::nullopt)); }},
      {"create_withdrawal", R"({"amount_sats":1,"fee_sats":2,"mainchain_address":"bc1q","mainchain_fee_sats":3})",
       [](const RpcClient& c) { return failure_of(c.create_withdrawal("bc1q", 1, 2, 3)); }},
      {"format_deposit_address", R"(["Addr"])",
       [](const RpcClient& c) { return failure_of(c.format_deposit_address(Address::from_text("Addr"))); }},
      {"get_transaction_info", R"(["tx"])", [](const RpcClient& c) { return failure_of(c.get_transaction_info("tx")); }},
      {"generate_mnemonic", "[]", [](const RpcClient& c) { return failure_of(c.generate_mnemonic()); }},
      {"set_seed_from_mnemonic", R"([" As Typed "])",
       [](const RpcClient& c) { return failure_of(c.set_seed_from_mnemonic(" As Typed ")); }},
      {"get_wallet_master_xvk", "[]", [](const RpcClient& c) { return failure_of(c.wallet_has_seed()); }},
      {"reserve_bitname", R"([" Name "])", [](const RpcClient& c) { return failure_of(c.reserve_bitname(" Name ")); }},
      {"register_bitname", R"(["name",null])",
       [](const RpcClient& c) { return failure_of(c.register_bitname("name", std::nullopt)); }},
      {"getblockcount", "[]", [](const RpcClient& c) { return failure_of(c.getblockcount()); }},
      {"sidechain_wealth", "[]", [](const RpcClient& c) { return failure_of(c.sidechain_wealth()); }},
      {"pending_withdrawal_bundle", "[]",
       [](const RpcClient& c) { return failure_of(c.pending_withdrawal_bundle()); }},
      {"get_best_mainchain_block_hash", "[]",
       [](const RpcClient& c) { return failure_of(c.get_best_mainchain_block_hash()); }},
      {"get_best_sidechain_block_hash", "[]",
       [](const RpcClient& c) { return failure_of(c.get_best_sidechain_block_hash()); }},
      {"get_bmm_inclusions", R"(["hash"])", [](const RpcClient& c) { return failure_of(c.get_bmm_inclusions("hash")); }},
      {"list_utxos", "[]", [](const RpcClient& c) { return failure_of(c.list_utxos()); }},
      {"list_peers", "[]", [](const RpcClient& c) { return failure_of(c.list_peers()); }},
      {"connect_peer", R"(["10.1.2.3:4012"])",
       [](const RpcClient& c) { return failure_of(c.connect_peer("10.1.2.3:4012")); }},
      {"mine", "[]", [](const RpcClient& c) { return failure_of(c.mine()); }},
  };
}

// The null result does not suit every typed method, so the outcomes are thrown away; only the
// requests that reached the server count.
TEST(MethodTable, EachMethodSendsItsParams) {
  ScriptedHttpServer server;
  server.set_handler([](const HttpRequest& request) {
    // The reply repeats the id of its request, as JSON-RPC demands. Dumping the parsed value keeps
    // its JSON form, whether it is a number or a string.
    const auto id = (*json::parse_strict(request.body))["id"].dump();
    return HttpReply::json(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":null}})", id));
  });
  const auto rpc = client_for(server.url());
  const auto methods = all_methods();
  for (const auto& m : methods) (void)m.run(*rpc);
  const auto requests = server.requests();
  // One request per row, in row order, is what lets the loop pair them by index; a retry or an
  // extra call would shift the pairs, so a different count stops the test.
  ASSERT_EQ(requests.size(), methods.size());
  for (std::size_t i = 0; i < methods.size(); ++i) {
    // The ordered parser keeps the keys as they came over the wire. Parsing into a sorted object
    // would hide a wrong key order.
    const auto body = json::parse_strict_ordered(requests[i].body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["method"], methods[i].node_method);
    EXPECT_EQ(json::dump_compact((*body)["params"]), methods[i].params) << methods[i].node_method;
  }
}

// Covers the argument forms that the table leaves out. The reply "x" is good enough for the calls
// that return a text; the outcomes of get_stxos and verify_signature are ignored, since only their
// params matter.
TEST(MethodTable, OptionalAndListParamsTakeTheirOtherForms) {
  ScriptedHttpServer server;
  server.set_handler([](const HttpRequest& request) {
    const auto id = (*json::parse_strict(request.body))["id"].dump();
    return HttpReply::json(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":"x"}})", id));
  });
  const auto rpc = client_for(server.url());
  // An empty memo is still a memo: it goes out as "", whereas the table's nullopt goes out as
  // null.
  ASSERT_TRUE(rpc->create_transfer(Address::from_text("Dest"), 5, 0, std::string_view("")));
  ASSERT_TRUE(rpc->create_transfer(Address::from_text("Dest"), 5, 0, std::string_view("hi")));
  (void)rpc->get_stxos({Address::from_text("A"), Address::from_text("B")});
  // Only the fee is set. The other five fields must still be sent, as null, and not be left out of
  // the object.
  bitnames::MutableBitNameData data;
  data.paymail_fee_sats = 7;
  ASSERT_TRUE(rpc->register_bitname("name", data));
  (void)rpc->verify_signature(Signature::from_text("s"), VerifyingKey::from_text("k"), SigningDomain::Transaction, "m");

  std::vector<std::string> params;
  for (const auto& request : server.requests()) {
    params.push_back(json::dump_compact((*json::parse_strict_ordered(request.body))["params"]));
  }
  // One entry for each of the five calls above, in the order they were made.
  EXPECT_EQ(params, (std::vector<std::string>{
                        R"({"dest":"Dest","fee_sats":0,"memo":"","value_sats":5})",
                        R"({"dest":"Dest","fee_sats":0,"memo":"hi","value_sats":5})",
                        R"([["A","B"]])",
                        R"(["name",{"commitment":null,"encryption_pubkey":null,"paymail_fee_sats":7,)"
                        R"("signing_pubkey":null,"socket_addr_v4":null,"socket_addr_v6":null}])",
                        R"(["s","k","transaction","m"])",
                    }));
}

TEST(MethodTable, AnErrorObjectComesBackUnchanged) {
  FakeNode node;
  const auto rpc = client_for(node.url());
  for (const auto& m : all_methods()) {
    // The error is good for one call and the row's own call uses it up, so nothing is left over
    // for the next row.
    node.fail_method(m.node_method, -32601, "Method not found", 1);
    const auto error = m.run(*rpc);
    ASSERT_TRUE(error) << m.node_method;
    const auto* rpc_error = error->get_if<Error::Rpc>();
    ASSERT_NE(rpc_error, nullptr) << m.node_method << ": " << error->display();
    // The error carries the node's method name and not the C++ one, so wallet_has_seed reports
    // get_wallet_master_xvk.
    EXPECT_EQ(rpc_error->method, m.node_method);
    EXPECT_EQ(error->display(), fmt::format("`{}` failed: Method not found (code -32601)", m.node_method));
  }
  // The name update's first call stands for it.
  node.fail_method("get_wallet_utxos", -32000, "busy", 1);
  // update_bitname starts by reading the wallet's outputs; an error there ends the update and is
  // handed on as it is.
  const auto update = rpc->update_bitname(BitNameHash::of("alice"), {});
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().display(), "`get_wallet_utxos` failed: busy (code -32000)");
}

// The calls that change the wallet or the chain, and the signing calls:
// never sent twice.
const std::set<std::string> SENT_ONCE = {
    "get_new_encryption_key", "get_new_verifying_key", "sign_arbitrary_msg", "get_new_address",
    "create_transfer",        "create_withdrawal",     "set_seed_from_mnemonic", "reserve_bitname",
    "register_bitname",       "connect_peer",          "mine",
};

// A node that closes a kept connection right after reading a request: a
// call that changes nothing at the node goes again on a fresh connection and
// is answered as it would have been; one that changes the wallet or the
// chain, or signs, went out once and fails.
TEST(MethodTable, OnlyCallsThatChangeNothingGoAgainWhenAKeptConnectionCloses) {
  FakeNode node;
  // Without kept connections the client would have none to reuse, and the case tested here could
  // not arise.
  ASSERT_TRUE(node.keep_connections_open(true));
  const auto rpc = client_for(node.url());
  // Turns an outcome into text, so that success and any error can be compared with one string
  // check.
  const auto shown = [](const std::optional<Error>& error) { return error ? error->display() : "answered"; };
  for (const auto& m : all_methods()) {
    SCOPED_TRACE(m.node_method);
    const bool changing = SENT_ONCE.contains(m.node_method);
    // The outcome to compare with, taken before the connection is disturbed. It may itself be an
    // error, as the wallet has no seed; what matters is that the repeated call ends the same way.
    // A changing call is not run here, because its expected error is fixed.
    const auto undisturbed = changing ? std::string() : shown(m.run(*rpc));
    ASSERT_TRUE(rpc->getblockcount());  // the connection the next call finds kept
    // Cleared after the warm-up call and before the call under test, so the log holds nothing but
    // the attempts of this row.
    node.clear_calls();
    node.drop_connection(m.node_method, 1);
    const auto error = m.run(*rpc);
    // This builds a list of one or two copies of the name. The dropped attempt is logged too, as
    // the node had read it: a changing call shows up once, any other call twice.
    EXPECT_EQ(node.calls(), std::vector<std::string>(changing ? 1 : 2, m.node_method));
    if (changing) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->display(), "cannot reach the BitNames node at " + node.url() +
                                      " (the connection closed before the reply)");
    } else {
      EXPECT_EQ(shown(error), undisturbed);
    }
  }

  // A name update reads the wallet's outputs again.
  ASSERT_TRUE(rpc->getblockcount());
  node.clear_calls();
  node.drop_connection("get_wallet_utxos", 1);
  EXPECT_TRUE(rpc->update_bitname(BitNameHash::of("alice"), {}));
  // The repeated read is the whole log, so the update succeeds here without submitting a
  // transaction.
  EXPECT_EQ(node.calls(), (std::vector<std::string>{"get_wallet_utxos", "get_wallet_utxos"}));
}

TEST(MethodTable, AStoppedNodeIsUnreachableForEveryMethod) {
  FakeNode node;
  const auto rpc = client_for(node.url());
  // The client exists before the node stops, so the failure belongs to the call and not to setting
  // up the client.
  node.stop();
  for (const auto& m : all_methods()) {
    const auto error = m.run(*rpc);
    ASSERT_TRUE(error) << m.node_method;
    EXPECT_TRUE(error->is<Error::Unreachable>()) << m.node_method << ": " << error->display();
  }
  // update_bitname has no row in the table, so it is checked separately.
  EXPECT_TRUE(rpc->update_bitname(BitNameHash::of("alice"), {}).error().is<Error::Unreachable>());

  // Started again, the same address answers.
  ASSERT_TRUE(node.start());
  EXPECT_EQ(rpc->getblockcount(), 0u);
}

TEST(MethodTable, ASlowNodeTimesOutAndRejectedCredentialsAreUnauthorized) {
  FakeNode node;
  // The delay is far longer than the client's limit of 1000 milliseconds, so the client gives up
  // first.
  node.set_delay(std::chrono::seconds(30), "getblockcount");
  const auto impatient = client_for(node.url(), std::chrono::milliseconds(1000));
  const auto late = impatient->getblockcount();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is<Error::Timeout>()) << late.error().display();
  EXPECT_EQ(impatient->balance(), (bitnames::Balance{0, 0})) << "only the named method is slow";

  // Removes the delay, so that the getblockcount calls below are decided by the credentials alone.
  node.clear_injections();
  node.require_authorization("Bearer letmein");
  const auto anonymous = client_for(node.url());
  const auto refused = anonymous->getblockcount();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "the node (or its proxy) rejected the credentials (HTTP 401)");

  auto config = bitnames::ClientConfig::create(node.url());
  ASSERT_TRUE(config);
  // The config takes the bare token and the client adds the scheme: the node expects "Bearer
  // letmein". It has to be set before the config is moved into RpcClient::create.
  config->auth = bitnames::auth::Bearer{"letmein"};
  const auto authorized = RpcClient::create(std::move(*config));
  ASSERT_TRUE(authorized);
  EXPECT_EQ((*authorized)->getblockcount(), 0u);
}

}  // namespace
