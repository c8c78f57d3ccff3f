// Paid mail against the fake node, with two wallets on one chain: Alice
// writes and pays, Bob holds the name being written to. Prices and quotes,
// the inbox of real paid messages, and the arrival note.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bitnames-rpc/client.hpp"
#include "bitnames-rpc/records.hpp"
#include "core/armor/armor.hpp"
#include "core/notepad/encryption.hpp"
#include "core/notepad/signing.hpp"
#include "core/paymail/paymail.hpp"
#include "core/wallet/history.hpp"
#include "tests/bitnames-rpc/node_client.hpp"
#include "tests/support/fake_node.hpp"
#include "util/codecs.hpp"
#include "util/json.hpp"

namespace {

using namespace vorn::core;
using paymail::Paid;
using paymail::PaymailError;
using vorn::testing::FakeNode;
using vorn::testing::RegisteredName;
using vorn::testing::client_for;
using vorn::util::json::Json;
using vorn::util::json::OrderedJson;

// Used as an amount and as an expected total, so the tests reach the point where adding a fee
// would no longer fit in 64 bits.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
// The fixture registers "bob" with this price, and the payment helpers send it unless a test gives
// another amount.
constexpr std::uint64_t BOB_PRICE = 1'000;
constexpr std::uint64_t FEE = 10;

// These three are reasons expected in the fourth field of a Paid. An empty optional in that place
// means the signature was verified.
const char* const UNSIGNED = "it isn't signed, so there's no proof of who sent it";
const char* const ALTERED = "the signature doesn't match the message";
const char* const UNCLAIMED = "it doesn't say who signed it";

// Accepts a result of any value type because the value itself is never printed: success becomes a
// fixed word and failure the error's own text.
template <class T>
std::string describe(const tl::expected<T, PaymailError>& outcome) {
  return outcome ? std::string("success") : outcome.error().display();
}

// Encodes the raw bytes, not characters, so a memo holds exactly two digits for each byte of the
// text.
std::string hex_of(const std::string& text) {
  return vorn::util::hex_encode(vorn::util::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string upper(std::string text) {
  // The step through unsigned char matters: std::toupper has undefined behaviour for a negative
  // value, which a plain char above 0x7f can be.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Both nodes share one chain, so what Alice submits can turn up in Bob's wallet and either node
// can look up either name. GoogleTest builds a new fixture for each test, so names, payments,
// canned answers and call logs don't carry over.
class Paymail : public ::testing::Test {
 protected:
  // A failed ASSERT here returns from SetUp at once, and GoogleTest then skips the test body, so
  // no test runs on a half-built chain.
  void SetUp() override {
    for (FakeNode* node : {&alice_node, &bob_node}) ASSERT_TRUE(node->seed_new_phrase());
    auto a = alice_node.register_name("alice");
    // Only Bob's registration carries a price. Alice's leaves it out, which gives the quote tests
    // a name that is free to write to.
    vorn::testing::RegisterOptions priced;
    priced.paymail_fee_sats = BOB_PRICE;
    auto b = bob_node.register_name("bob", priced);
    ASSERT_TRUE(a && b);
    alice_name = *a;
    bob_name = *b;
    ASSERT_TRUE(alice_node.fund(1'000'000));
    // The tests read Bob's inbox straight after paying and never ask for a block themselves, so
    // they depend on this setting.
    chain->set_auto_mine(true);
  }

  // The address of the output that holds `name`, as the node lists it.
  std::string holder_of(FakeNode& node, const std::string& name) {
    const auto holder = node.holder_address(name);
    // ADD_FAILURE records the problem without returning, which a helper with a return value needs:
    // the ASSERT macros work only in functions that return void.
    if (!holder) ADD_FAILURE() << "nothing holds " << name;
    return holder.value_or("");
  }

  // Alice pays Bob's name `sats` with this memo; gives the payment's txid.
  std::string pay_bob(std::optional<std::string> memo, std::uint64_t sats = BOB_PRICE) {
    const auto address = bitnames::Address::parse(holder_of(bob_node, "bob"));
    EXPECT_TRUE(address);
    // The memo goes out exactly as given, with no hex encoding, so a test can pay with a malformed
    // one. Encoding is left to the caller, as mail_bob does.
    const auto txid = alice->create_transfer(*address, sats, FEE, memo);
    EXPECT_TRUE(txid) << (txid ? "" : txid.error().display());
    return txid ? txid->text : std::string();
  }

  // Alice pays Bob a memo carrying `armored`, as a paid message does.
  std::string mail_bob(const std::string& armored, std::uint64_t sats = BOB_PRICE) {
    return pay_bob(hex_of(armored), sats);
  }

  // An ENCRYPTED block of `text` for Bob, signed inside as `signer` when one
  // is given.
  std::string sealed_for_bob(const std::string& text, std::optional<std::string> signer) {
    // An empty signer gives an encrypted block with no signature of its own. The inbox test uses
    // that to wrap text that already holds a signed block it has tampered with.
    const auto sealed = notepad::encrypt(*alice, "bob", text, signer);
    EXPECT_TRUE(sealed) << (sealed ? "" : sealed.error().display());
    return sealed ? sealed->armored : std::string();
  }

  // Alice's signed block of `text`, parsed so that a test can alter it.
  armor::SignedMessage signed_by_alice(const std::string& text) {
    // The signature covers the text as it was signed here. A test that changes a field of the
    // returned struct and calls armor() gets a block with the old signature around the new
    // contents.
    const auto signed_text = notepad::sign(*alice, "alice", text);
    EXPECT_TRUE(signed_text);
    const auto block = armor::parse(signed_text->armored);
    EXPECT_TRUE(block && std::holds_alternative<armor::SignedMessage>(*block));
    return std::get<armor::SignedMessage>(*block);
  }

  // A failed call yields an empty list but is also recorded as a failure, so a test that expects
  // an empty inbox can't pass because of an error.
  std::vector<Paid> inbox_of_bob() {
    const auto paid = paymail::inbox(*bob);
    EXPECT_TRUE(paid) << describe(paid);
    return paid ? *paid : std::vector<Paid>{};
  }

  // Declaration order matters from here on: members are initialized in this order, the nodes take
  // the chain, and the clients take the nodes' URLs. Moving the chain below the nodes would hand
  // them a pointer not yet built.
  std::shared_ptr<vorn::testing::FakeChain> chain = std::make_shared<vorn::testing::FakeChain>();
  FakeNode alice_node{chain}, bob_node{chain};
  std::shared_ptr<bitnames::RpcClient> alice = client_for(alice_node.url());
  std::shared_ptr<bitnames::RpcClient> bob = client_for(bob_node.url());
  RegisteredName alice_name, bob_name;
};

// ---- Prices and quotes ---------------------------------------------------------------

TEST_F(Paymail, QuoteRaisesTheAmountToThePriceAndSaturatesTheTotal) {
  // The last three fields are what the quote should say: the name's price, the amount after
  // raising it to that price, and that amount plus the fee.
  struct Case {
    std::string to;
    std::uint64_t sats, fee_sats;
    std::uint64_t price, amount, total;
  };
  // An amount of 400 against a price of 1000 becomes 1000, and a fee of 10 makes the total 1010.
  // In the last row U64_MAX - 5 plus 10 would pass the maximum by 5, so the total stops at U64_MAX
  // instead of wrapping round to 4.
  const std::vector<Case> cases = {
      {"bob", 400, FEE, BOB_PRICE, BOB_PRICE, BOB_PRICE + FEE},  // below the price
      {"bob", 5'000, FEE, BOB_PRICE, 5'000, 5'000 + FEE},         // above it
      {"bob", BOB_PRICE, 0, BOB_PRICE, BOB_PRICE, BOB_PRICE},
      {"alice", 0, FEE, 0, 0, FEE},  // no paymail_fee_sats: free
      {"alice", 250, FEE, 0, 250, 250 + FEE},
      {"alice", U64_MAX, 1, 0, U64_MAX, U64_MAX},
      {"bob", U64_MAX - 5, 10, BOB_PRICE, U64_MAX - 5, U64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to + " " + std::to_string(c.sats) + "+" + std::to_string(c.fee_sats));
    // The log is emptied for each case because price_of at the end of the previous round made a
    // call of its own.
    alice_node.clear_calls();
    const auto quote = paymail::quote(*alice, c.to, c.sats, c.fee_sats);
    ASSERT_TRUE(quote) << describe(quote);
    // holder_of runs between clearing the log and checking it, so the check also relies on that
    // lookup adding nothing to the log.
    EXPECT_EQ(*quote, (paymail::Quote{c.to, holder_of(alice_node, c.to), c.price,
                                      c.amount, c.fee_sats, c.total}));
    // The record is read for the price and again for the address.
    EXPECT_EQ(alice_node.calls(), (std::vector<std::string>{"bitname_data", "bitname_data", "list_utxos"}));
    EXPECT_EQ(paymail::price_of(*alice, c.to), c.price);
  }

  // Asking for 1 sat gives an amount of 1000 and a total of 1002, so the JSON must carry the
  // raised amount and not the one asked for.
  OrderedJson written = *paymail::quote(*alice, "bob", 1, 2);
  // Comparing the dumped text of ordered JSON checks the order of the fields as well as their
  // values.
  EXPECT_EQ(written.dump(), OrderedJson({{"to", "bob"},
                                         {"address", holder_of(bob_node, "bob")},
                                         {"price_sats", BOB_PRICE},
                                         {"sats", BOB_PRICE},
                                         {"fee_sats", 2},
                                         {"total_sats", BOB_PRICE + 2}})
                                .dump());
}

TEST_F(Paymail, QuoteFailsAtTheFirstStepThatFails) {
  // Names are hashed as given: " bob" is another name, and nobody has it.
  for (const std::string name : {"nobody", " bob", "Bob", ""}) {
    // Each name must stop at the first lookup, so the log has to start empty for the one-call
    // check below.
    alice_node.clear_calls();
    const auto quote = paymail::quote(*alice, name, 1, 1);
    ASSERT_FALSE(quote);
    EXPECT_EQ(quote.error(), PaymailError::not_registered(name));
    EXPECT_EQ(quote.error().display(), "no BitName called `" + name + "` is registered");
    EXPECT_EQ(paymail::command_kind(quote.error()), "not_found");
    EXPECT_EQ(alice_node.calls(), (std::vector<std::string>{"bitname_data"}));  // no "list_utxos"
    EXPECT_EQ(paymail::price_of(*alice, name).error(), PaymailError::not_registered(name));
  }

  // Registered, but no unspent output carries it.
  const auto everything = alice_node.call("list_utxos");
  ASSERT_TRUE(everything);
  OrderedJson without_bob = OrderedJson::array();
  for (const auto& pointed : *everything) {
    // Bob's output is recognised by its address. Leaving it out keeps the record in place, so the
    // price lookup still succeeds and only the search for a holder comes up empty.
    if (pointed["output"]["address"] != holder_of(bob_node, "bob")) without_bob.push_back(pointed);
  }
  // The closing 1 limits the canned answer to one call. Later calls see the real list again.
  alice_node.answer_method("list_utxos", without_bob, 1);
  const auto not_held = paymail::quote(*alice, "bob", 1, 1);
  ASSERT_FALSE(not_held);
  EXPECT_EQ(not_held.error(), PaymailError::not_held("bob"));
  EXPECT_EQ(not_held.error().display(), "`bob` is registered but nothing on-chain holds it right now");
  EXPECT_EQ(paymail::command_kind(not_held.error()), "not_found");

  // Node failures, wherever they happen.
  alice_node.fail_method("bitname_data", -32000, "busy", 1);
  // The error must pass through as the node gave it. A failed lookup must not be taken for a name
  // that isn't registered.
  const auto no_price = paymail::quote(*alice, "bob", 1, 1);
  ASSERT_FALSE(no_price);
  EXPECT_EQ(no_price.error().display(), "`bitname_data` failed: busy (code -32000)");
  EXPECT_TRUE(std::holds_alternative<PaymailError::Rpc>(no_price.error().value));
  alice_node.fail_method("bitname_data", -32000, "busy", 1);
  EXPECT_EQ(paymail::price_of(*alice, "bob").error().display(), "`bitname_data` failed: busy (code -32000)");

  // This quote gets past both record lookups, which shows that the two single-use failures set
  // above have been used up, and then fails at the listing.
  alice_node.fail_method("list_utxos", -32000, "rebuilding", 1);
  const auto no_outputs = paymail::quote(*alice, "bob", 1, 1);
  ASSERT_FALSE(no_outputs);
  EXPECT_EQ(no_outputs.error().display(), "`list_utxos` failed: rebuilding (code -32000)");
}

// ---- The inbox ---------------------------------------------------------------------------

TEST_F(Paymail, InboxJudgesEveryPaidMessageBySignature) {
  // The text changes after signing, so the signature no longer fits it, while the signer named in
  // the block stays "alice".
  auto altered = signed_by_alice("pay 5 sats");
  altered.text = "pay 500 sats";
  auto unknown = signed_by_alice("from a stranger");
  // The blanks around the name are there to be trimmed: the expected sender and the expected
  // reason both say `nobody` without them.
  unknown.signer = "  nobody ";
  auto unclaimed = signed_by_alice("guess who");
  unclaimed.signer = std::nullopt;

  // The txid is known only once the payment is made, so the loop below fills it in, together with
  // the block.
  struct Case {
    std::string what;
    std::string armored;
    std::uint64_t sats;
    Paid expected;  // without the txid and the block
  };
  // Signed text comes back normalized, with CRLF turned into LF and trailing blanks gone, while
  // unsigned text keeps its blanks. With an altered signature the inbox shows the whole signed
  // block and no sender. With an unknown or missing signer it shows the inner text, plus the name
  // if one was given.
  const std::vector<Case> cases = {
      {"verified", sealed_for_bob("Hello Bob,\r\nit's me.  ", "alice"), BOB_PRICE,
       {"", "alice", "Hello Bob,\nit's me.", std::nullopt, BOB_PRICE, ""}},
      {"not signed", sealed_for_bob("anonymous tip  ", std::nullopt), 1'500,
       {"", "", "anonymous tip  ", UNSIGNED, 1'500, ""}},
      {"altered signature", sealed_for_bob(altered.armor(), std::nullopt), BOB_PRICE,
       {"", "", altered.armor(), ALTERED, BOB_PRICE, ""}},
      {"signer not registered", sealed_for_bob(unknown.armor(), std::nullopt), BOB_PRICE,
       {"", "nobody", "from a stranger", "no BitName called `nobody` is registered", BOB_PRICE, ""}},
      {"no signer named", sealed_for_bob(unclaimed.armor(), std::nullopt), BOB_PRICE,
       {"", "", "guess who", UNCLAIMED, BOB_PRICE, ""}},
  };
  std::vector<Paid> expected;
  // Payments go out in the order of the cases, and the comparison below goes by position, so it
  // also expects the node to list them in that order.
  for (const auto& c : cases) {
    Paid paid = c.expected;
    paid.txid = mail_bob(c.armored, c.sats);
    paid.armored = c.armored;
    expected.push_back(std::move(paid));
  }
  const auto paid = inbox_of_bob();
  // This has to be an ASSERT: the loop below indexes by case number and would read past the end of
  // a shorter list.
  ASSERT_EQ(paid.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(paid[i], expected[i]) << cases[i].what;

  // Only Bob's wallet can open them.
  const auto alices = paymail::inbox(*alice);
  ASSERT_TRUE(alices) << describe(alices);
  EXPECT_TRUE(alices->empty());
}

TEST_F(Paymail, ASenderWhoseKeyRotatedSinceIsNamedButNotProven) {
  const std::string armored = sealed_for_bob("before the rotation", "alice");
  const std::string txid = mail_bob(armored);
  // Reading once before the rotation shows that the message did verify, so the later reason can
  // come only from the key change.
  ASSERT_EQ(inbox_of_bob(),
            (std::vector<Paid>{{txid, "alice", "before the rotation", std::nullopt, BOB_PRICE, armored}}));

  bitnames::BitNameDataUpdates updates;
  // The new key comes from Alice's own wallet and replaces the one in her record. The message
  // already paid for keeps its old signature.
  updates.signing_pubkey = bitnames::Update<bitnames::VerifyingKey>::Set(*alice->get_new_verifying_key());
  const auto rotated = alice->update_bitname(bitnames::BitNameHash::of("alice"), updates);
  ASSERT_TRUE(rotated && *rotated);
  // The sender, text, amount and block stay the same and only the reason appears. The signature is
  // judged again on each read against the key published at that moment, so a verdict can change
  // without any new payment.
  EXPECT_EQ(inbox_of_bob(), (std::vector<Paid>{{txid, "alice", "before the rotation",
                                                "it isn't signed with the key alice publishes now", BOB_PRICE,
                                                armored}}));
}

TEST_F(Paymail, InboxPassesOverEveryOutputWithoutReadableMail) {
  const std::string hello = "Hello Bob";
  const std::string valid = sealed_for_bob(hello, "alice");
  // This is a well-formed block, signed and encrypted, but to Alice's key. Bob's wallet can't open
  // it, so it must not show up or cause an error.
  const auto for_alice = notepad::encrypt(*alice, "alice", "a note to self", "alice");
  ASSERT_TRUE(for_alice);
  // Memos the node is never asked about.
  for (const std::optional<std::string>& memo : std::vector<std::optional<std::string>>{
           std::nullopt,                  // an ordinary payment
           "",                            // empty
           hex_of(valid).substr(1),       // odd length
           "zz" + hex_of(valid).substr(2),  // not hex
           "0x" + hex_of(valid),           // not hex either
           "c328ff" + hex_of(valid),       // not UTF-8
       }) {
    // The memos go out raw. Those built from the valid block would be readable mail but for one
    // defect each: a digit dropped from the front, a character that isn't a hex digit, or a byte
    // c3 followed by 28, which can't continue a UTF-8 sequence.
    pay_bob(memo);
  }
  // Bob's log is cleared after the payments, so what follows records nothing but the reading of
  // the inbox.
  bob_node.clear_calls();
  EXPECT_TRUE(inbox_of_bob().empty());
  // Listing the outputs is the one call made. No decrypt request follows, so each of these memos
  // was dropped before the node was asked about it.
  EXPECT_EQ(bob_node.calls(), (std::vector<std::string>{"get_wallet_utxos"}));

  // Text that is no mail for Bob: a plain memo, a block for someone else.
  pay_bob(hex_of("thanks for lunch"));
  pay_bob(hex_of(for_alice->armored));
  EXPECT_TRUE(inbox_of_bob().empty());

  // Upper-case hex is hex.
  const std::string txid = pay_bob(upper(hex_of(valid)));
  // The eight earlier payments are still in Bob's wallet, yet one message is listed. Its block
  // equals the original because upper-case digits decode to the same bytes.
  EXPECT_EQ(inbox_of_bob(), (std::vector<Paid>{{txid, "alice", hello, std::nullopt, BOB_PRICE, valid}}));
}

TEST_F(Paymail, InboxKeepsTheNodesOrderAndChecksTheOutpointFirst) {
  std::vector<std::string> sent;
  for (const std::string text : {"first", "second", "third"}) sent.push_back(mail_bob(sealed_for_bob(text, "alice")));

  // The node's own order of Bob's outputs, reversed.
  const OrderedJson listed = *bob_node.call("get_wallet_utxos");
  // Reversing the list tells "keeps the node's order" apart from "sorts by something": an inbox
  // with an order of its own would not follow this list.
  OrderedJson reversed = OrderedJson::array();
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) reversed.push_back(*it);
  bob_node.answer_method("get_wallet_utxos", reversed, 1);
  const auto paid = inbox_of_bob();
  ASSERT_EQ(paid.size(), 3u);
  // The expected txids run from the last sent to the first, matching the reversed answer.
  EXPECT_EQ((std::vector<std::string>{paid[0].txid, paid[1].txid, paid[2].txid}),
            (std::vector<std::string>{sent[2], sent[1], sent[0]}));
  EXPECT_EQ(paid[0].text, "third");

  // An outpoint that names no transaction is passed over before its memo
  // reaches the node.
  OrderedJson coinbase = OrderedJson::array();
  // Each entry is taken by value because its outpoint is replaced below, while the original
  // listing is const.
  for (auto pointed : listed) {
    if (!pointed["output"]["memo"].is_null()) {
      // A Coinbase outpoint has a merkle root and an index but no txid, so there is nothing to put
      // in a Paid. Outputs without a memo are left alone, since the inbox skips them anyway.
      pointed["outpoint"] = OrderedJson{{"Coinbase", OrderedJson{{"merkle_root", "00"}, {"vout", 0}}}};
    }
    coinbase.push_back(pointed);
  }
  bob_node.answer_method("get_wallet_utxos", coinbase, 1);
  bob_node.clear_calls();
  EXPECT_TRUE(inbox_of_bob().empty());
  // The three memos are still valid mail, so the missing decrypt calls show that the outpoint is
  // checked before the memo.
  EXPECT_EQ(bob_node.calls(), (std::vector<std::string>{"get_wallet_utxos"}));

  // Only listing the outputs can fail the inbox.
  bob_node.fail_method("get_wallet_utxos", -32000, "the wallet is locked", 1);
  const auto failed = paymail::inbox(*bob);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "`get_wallet_utxos` failed: the wallet is locked (code -32000)");
  // With no count this failure stays in force, so it meets each of the three messages. They are
  // passed over one by one and the inbox as a whole still succeeds.
  bob_node.fail_method("decrypt_msg", -32000, "busy");
  EXPECT_TRUE(inbox_of_bob().empty());
}

TEST_F(Paymail, APaidOutputThatHoldsANameHasNoCoins) {
  ASSERT_TRUE(alice_node.register_name("gift"));
  const std::string armored = sealed_for_bob("a name for you", "alice");
  const std::string memo = hex_of(armored);
  // The output is built by hand, so Bob's address has to come from his node; otherwise his wallet
  // wouldn't list the output.
  const auto bob_address = bob_node.new_address();
  ASSERT_TRUE(bob_address);

  // Alice hands her name "gift" to Bob in an output that carries the memo.
  const auto alices = alice_node.call("get_wallet_utxos");
  ASSERT_TRUE(alices);
  Json gift_outpoint;
  for (const auto& pointed : *alices) {
    // Outputs that hold plain coins have no "BitName" key and give the empty default, which can't
    // equal a hash in hex. The chain stores a name as its hash, so the search uses the hash of
    // "gift".
    if (pointed["output"]["content"].value("BitName", "") == bitnames::BitNameHash::of("gift").to_hex()) {
      gift_outpoint = pointed["outpoint"];
    }
  }
  ASSERT_FALSE(gift_outpoint.is_null());
  Json output = Json::object();
  output["address"] = *bob_address;
  output["content"] = "BitName";
  output["memo"] = memo;
  Json tx = Json::object();
  // The name's output is the single input and goes on as the single output, so no coins move in
  // this transaction.
  tx["inputs"] = Json::array({gift_outpoint});
  tx["outputs"] = Json::array({output});
  const auto signed_tx = alice_node.call("sign_transaction", Json::array({tx, false}));
  ASSERT_TRUE(signed_tx) << signed_tx.error().message;
  const auto txid = alice_node.call("submit_transaction", Json::array({Json(*signed_tx)}));
  ASSERT_TRUE(txid) << txid.error().message;

  // The amount is 0, below Bob's price of 1000, and the message is still listed. The inbox reports
  // what was paid and doesn't enforce the price.
  EXPECT_EQ(inbox_of_bob(),
            (std::vector<Paid>{{txid->get<std::string>(), "alice", "a name for you", std::nullopt, 0, armored}}));
}

// ---- Setting a price and sending ----------------------------------------------------------

TEST_F(Paymail, SetPriceSetsTheFeeOrDeletesItAndKeepsEveryOtherField) {
  const auto before = bob->bitname_data(bitnames::BitNameHash::of("bob"));
  ASSERT_TRUE(before && *before);
  // The order counts: 0 comes after 500, so there is a price to delete, and U64_MAX comes after 0,
  // so a price can be set again once it has been deleted.
  for (const std::uint64_t price : {std::uint64_t{500}, std::uint64_t{0}, U64_MAX}) {
    SCOPED_TRACE(price);
    const auto txid = paymail::set_price(*bob, "bob", price);
    ASSERT_TRUE(txid) << describe(txid);
    EXPECT_FALSE(txid->text.empty());
    EXPECT_EQ(paymail::price_of(*bob, "bob"), price);
    const auto record = chain->name_record("bob");
    ASSERT_TRUE(record);
    // 0 removes the field rather than setting it to 0.
    EXPECT_EQ((*record)["paymail_fee_sats"], price > 0 ? OrderedJson(price) : OrderedJson());
    const auto after = bob->bitname_data(bitnames::BitNameHash::of("bob"));
    ASSERT_TRUE(after && *after);
    // The update names one field. The keys and the commitment must match the record read before
    // the first change, or setting a price would cost Bob his mail or his identity.
    EXPECT_EQ((*after)->signing_pubkey, (*before)->signing_pubkey);
    EXPECT_EQ((*after)->encryption_pubkey, (*before)->encryption_pubkey);
    EXPECT_EQ((*after)->commitment, (*before)->commitment);
  }

  // Alice's wallet does not hold "bob": nothing is signed or submitted.
  alice_node.clear_calls();
  const auto not_hers = paymail::set_price(*alice, "bob", 10);
  ASSERT_FALSE(not_hers);
  EXPECT_EQ(not_hers.error(), PaymailError::invalid("Your wallet doesn't hold `bob`, so its price is not yours to set."));
  // Whether the wallet holds the name is settled from its own outputs, and the refusal comes right
  // after that single call.
  EXPECT_EQ(alice_node.calls(), (std::vector<std::string>{"get_wallet_utxos"}));
  alice_node.fail_method("get_wallet_utxos", -32000, "busy", 1);
  // Alice does hold "alice", so an error here must be the node's. A failed listing must not be
  // reported as a name she doesn't hold.
  EXPECT_EQ(paymail::set_price(*alice, "alice", 10).error().display(),
            "`get_wallet_utxos` failed: busy (code -32000)");
}

TEST_F(Paymail, SendPaysTheQuoteWithTheEncryptedBlockAsLowercaseHex) {
  // One sat above the price shows that send pays the amount asked for and not just the minimum:
  // 1001 plus a fee of 10 makes 1011.
  const auto sent = paymail::send(*alice, "alice", "bob", "Hello Bob ", BOB_PRICE + 1, FEE);
  ASSERT_TRUE(sent) << describe(sent);
  EXPECT_EQ(sent->quote, (paymail::Quote{"bob", holder_of(bob_node, "bob"), BOB_PRICE, BOB_PRICE + 1, FEE,
                                         BOB_PRICE + 1 + FEE}));
  const auto paid = inbox_of_bob();
  ASSERT_EQ(paid.size(), 1u);
  EXPECT_EQ(paid[0].txid, sent->txid);
  EXPECT_EQ(paid[0].from, "alice");
  EXPECT_EQ(paid[0].sats, BOB_PRICE + 1);
  // The memo is the block's bytes in lowercase hex, and the block is the
  // signed text encrypted to Bob.
  const auto outputs = bob_node.call("get_wallet_utxos");
  ASSERT_TRUE(outputs);
  std::string memo;
  for (const auto& pointed : *outputs) {
    // The loop keeps the last memo it meets, which is enough because one message has been paid so
    // far.
    if (pointed["output"]["memo"].is_string()) memo = pointed["output"]["memo"].get<std::string>();
  }
  EXPECT_EQ(memo, hex_of(paid[0].armored));
  EXPECT_EQ(armor::detect(paid[0].armored), armor::ArmorKind::Encrypted);
  const auto opened = notepad::decrypt(*bob, paid[0].armored);
  ASSERT_TRUE(opened);
  // The verification is optional and is present when the decrypted text holds a signed block, so
  // it has to be checked before it is read.
  ASSERT_TRUE(opened->verification);
  // The trailing blank of "Hello Bob " is gone because signing normalizes the text.
  EXPECT_EQ(opened->verification->message, "Hello Bob");

  // Two sends of one text are two payments.
  const auto again = paymail::send(*alice, "alice", "bob", "Hello Bob ", BOB_PRICE, FEE);
  ASSERT_TRUE(again) << describe(again);
  EXPECT_NE(again->txid, sent->txid);
}

TEST_F(Paymail, SendRefusesBeforePayingAnything) {
  struct Case {
    std::string what, from, to, text;
    std::uint64_t sats;
    PaymailError error;
    std::vector<std::string> calls;
  };
  // The expected calls show how far each send got: blank text stops before the node is asked
  // anything, and an unknown name stops at its first lookup. For a low amount send differs from
  // quote: 999 against a price of 1000 is refused, not raised to 1000.
  const std::vector<Case> cases = {
      {"blank text", "alice", "bob", " \t\n", BOB_PRICE, PaymailError::invalid("Write something first."), {}},
      {"unknown name", "alice", "nobody", "hi", 5, PaymailError::not_registered("nobody"), {"bitname_data"}},
      {"below the price", "alice", "bob", "hi", BOB_PRICE - 1, PaymailError::underpaid("bob", BOB_PRICE, BOB_PRICE - 1),
       {"bitname_data", "bitname_data", "list_utxos"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    alice_node.clear_calls();
    const auto sent = paymail::send(*alice, c.from, c.to, c.text, c.sats, FEE);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), c.error);
    EXPECT_EQ(alice_node.calls(), c.calls);
  }
  EXPECT_EQ(paymail::command_kind(PaymailError::underpaid("bob", BOB_PRICE, 1)), "payment_required");
  EXPECT_EQ(PaymailError::underpaid("bob", BOB_PRICE, 1).display(),
            "bob charges 1000 sats to be written to, and that would send 1");

  // The wallet cannot sign as Bob; Bob's name without an encryption key.
  alice_node.clear_calls();
  // Bob's name exists and the amount meets its price, so the failure comes from signing: his key
  // is not in Alice's wallet.
  const auto not_signer = paymail::send(*alice, "bob", "bob", "hi", BOB_PRICE, FEE);
  ASSERT_FALSE(not_signer);
  EXPECT_TRUE(std::holds_alternative<PaymailError::Notepad>(not_signer.error().value));
  EXPECT_EQ(alice_node.call_count("create_transfer"), 0u);
  bitnames::BitNameDataUpdates no_key;
  // Deleting the key leaves the name registered and held, so the quote still succeeds and the send
  // fails at encryption.
  no_key.encryption_pubkey = bitnames::Update<bitnames::EncryptionPubKey>::Delete();
  ASSERT_TRUE(bob->update_bitname(bitnames::BitNameHash::of("bob"), no_key));
  const auto keyless = paymail::send(*alice, "alice", "bob", "hi", BOB_PRICE, FEE);
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().display(), "`bob` has not published an encryption key");
  // The log hasn't been cleared since the attempt to sign as Bob, so this zero covers both refused
  // sends.
  EXPECT_EQ(alice_node.call_count("create_transfer"), 0u);
}

TEST_F(Paymail, AMemoCarriesAtMostFourKilobytesOfArmor) {
  // The node's ciphertext sized so that the block comes to the limit and to
  // one byte more.
  const auto bob_key = bob->bitname_data(bitnames::BitNameHash::of("bob"));
  ASSERT_TRUE(bob_key && *bob_key && (*bob_key)->encryption_pubkey);
  // Tries ciphertext lengths until the finished block has the size asked for, so the test needs no
  // knowledge of how many bytes the armor adds. The recipient and key must be those send writes,
  // or the sizes would differ. The search can stop below the target because the block contains the
  // ciphertext.
  auto ciphertext_for = [&](std::size_t armored_bytes) {
    for (std::size_t n = 1; n < armored_bytes; ++n) {
      const armor::EncryptedMessage block{"bob", (*bob_key)->encryption_pubkey->text(), std::string(n, 'A')};
      if (block.armor().size() == armored_bytes) return block.ciphertext;
    }
    ADD_FAILURE() << "no ciphertext gives " << armored_bytes << " bytes";
    return std::string();
  };
  for (const std::size_t bytes : {paymail::MAX_ARMORED_BYTES, paymail::MAX_ARMORED_BYTES + 1}) {
    SCOPED_TRACE(bytes);
    // The canned ciphertext replaces the node's real one, so the message text has no bearing on
    // the size. It can't be decrypted, which doesn't matter because nobody opens it here.
    alice_node.answer_method("encrypt_msg", ciphertext_for(bytes), 1);
    alice_node.clear_calls();
    const auto sent = paymail::send(*alice, "alice", "bob", "a long one", BOB_PRICE, FEE);
    if (bytes == paymail::MAX_ARMORED_BYTES) {
      ASSERT_TRUE(sent) << describe(sent);
      EXPECT_EQ(alice_node.call_count("create_transfer"), 1u);
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().display(), "that message is too long for a payment memo (4097 bytes; the limit is 4096)");
      // The length is checked before any coins are spent: a block of 4097 bytes leaves no payment
      // behind.
      EXPECT_EQ(alice_node.call_count("create_transfer"), 0u);
    }
  }
}

// ---- The arrival note ------------------------------------------------------------------

TEST(PaymailNote, ArrivalNotesReadBack) {
  EXPECT_EQ(paymail::arrival_note(1500), "paid 1500 sats to reach you");
  // The note is the only place the amount is kept in text, so writing and reading must agree, up
  // to the largest 64-bit value.
  EXPECT_EQ(paymail::sats_in_note(paymail::arrival_note(1500)), 1500u);
  EXPECT_EQ(paymail::sats_in_note(paymail::arrival_note(U64_MAX)), U64_MAX);

  // The reader expects "paid ", an amount ending at the next blank, and then a rest that begins
  // with "sats to reach you". That is a prefix match, so "youuu" passes. One plus sign and leading
  // zeros are accepted. A comma, a second blank, a tab or a value of 2^64 and above gives no
  // amount.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"paid 0 sats to reach you", 0},
      {"paid 1500 sats to reach you, thanks", 1500},  // words after the note
      {"paid 1500 sats to reach youuu", 1500},
      {"paid +7 sats to reach you", 7},
      {"paid 007 sats to reach you", 7},
      {"paid 18446744073709551615 sats to reach you", U64_MAX},
      {"paid 18446744073709551616 sats to reach you", std::nullopt},  // 2^64
      {"paid 99999999999999999999 sats to reach you", std::nullopt},
      {"paid -5 sats to reach you", std::nullopt},
      {"paid  sats to reach you", std::nullopt},  // empty amount
      {"paid + sats to reach you", std::nullopt},
      {"paid - sats to reach you", std::nullopt},
      {"paid ++5 sats to reach you", std::nullopt},
      {"paid 1,500 sats to reach you", std::nullopt},
      {"paid 1500 sats to reach them", std::nullopt},  // another closing phrase
      {"paid 1500 sats to reach", std::nullopt},
      {"paid 1500  sats to reach you", std::nullopt},
      {"paid 1500\tsats to reach you", std::nullopt},
      {"paid 1500", std::nullopt},  // no blank after the amount
      {"Paid 1500 sats to reach you", std::nullopt},
      {" paid 1500 sats to reach you", std::nullopt},
      {"paid", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [note, sats] : cases) EXPECT_EQ(paymail::sats_in_note(note), sats) << '"' << note << '"';
}

// ---- The errors ------------------------------------------------------------------------

TEST(PaymailErrors, TextsAndKindsOfEveryVariant) {
  // The expected text is taken from this error itself, so the row checks that wrapping it adds
  // nothing and keeps working if the wording changes.
  const notepad::NotepadError no_seed = notepad::NotepadError::no_seed();
  // Errors made by paymail itself have a kind that a command can report. The two wrapped ones,
  // from the notepad and from the node, have none, so the caller must be ready for an empty
  // optional.
  const std::vector<std::tuple<PaymailError, std::string, std::optional<std::string_view>>> cases = {
      {PaymailError::invalid("Write something first."), "Write something first.", "invalid_input"},
      {PaymailError::not_registered("al ice"), "no BitName called `al ice` is registered", "not_found"},
      {PaymailError::not_held("bob"), "`bob` is registered but nothing on-chain holds it right now", "not_found"},
      {PaymailError::underpaid("bob", 1000, 400), "bob charges 1000 sats to be written to, and that would send 400",
       "payment_required"},
      {PaymailError::memo_too_long(5000, paymail::MAX_ARMORED_BYTES),
       "that message is too long for a payment memo (5000 bytes; the limit is 4096)", "invalid_input"},
      {PaymailError::from_notepad(no_seed), no_seed.display(), std::nullopt},
      {PaymailError::from_rpc(bitnames::Error::Rpc{"list_utxos", -32000, "busy", std::nullopt}),
       "`list_utxos` failed: busy (code -32000)", std::nullopt},
      {PaymailError::not_enough_funds(900, 1500),
       "you have 900 sats available, and that would spend 1500 (the amount plus the fee)", "not_enough_funds"},
  };
  for (const auto& [error, text, kind] : cases) {
    EXPECT_EQ(error.display(), text);
    EXPECT_EQ(paymail::command_kind(error), kind) << text;
  }
}

}  // namespace
