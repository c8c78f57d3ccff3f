// Paid messages on the chat fixture: Bob prices his name, Carol quotes and
// pays it with the message in the memo, Bob collects it into chat and lists
// it in the paid-mail inbox; the refusals that pay nothing, and the paid
// messages a collection keeps, marks or leaves out.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/own_names.hpp"
#include "app/commands/paymail.hpp"
#include "app/runtime/lifecycle.hpp"
#include "bitnames-rpc/records.hpp"
#include "core/notepad/encryption.hpp"
#include "core/wallet/history.hpp"
#include "tests/app/state_fixture.hpp"
#include "tests/app/wallet_fixture.hpp"
#include "tests/support/chat_fixture.hpp"
#include "tests/support/chat_test.hpp"
#include "util/bytes.hpp"
#include "util/codecs.hpp"

namespace vorn::app {
namespace {

using core::chat::Message;
using util::json::Json;
using util::json::OrderedJson;
using vorn::testing::ChatTest;
using vorn::testing::ChatUser;
using vorn::testing::Refusal;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t FEE = 10;
constexpr std::string_view ENCRYPTED_BEGIN = "-----BEGIN BITNAMES ENCRYPTED MESSAGE-----";

using testing::keys_of;

// An output of a wallet as the node lists it.
struct Output {
  std::string txid;
  std::uint64_t sats = 0;
  std::optional<std::string> memo;
};

class PaymailCommandsTest : public ChatTest {
 protected:
  PaymailCommandsTest() : ChatTest(without_endpoints()) {}

  void SetUp() override {
    for (ChatUser* user : {&alice(), &carol()}) ASSERT_TRUE(user->node().fund(1'000'000));
  }

  Refusal rejected(ChatUser& user, std::string_view command, const OrderedJson& args) {
    return user.refused(command, args);
  }

  void set_price(ChatUser& user, std::uint64_t sats) {
    const OrderedJson txid = resolved(user, "paymail_set_price", {{"name", user.name()}, {"priceSats", sats}});
    EXPECT_TRUE(txid.is_string() && !txid.get<std::string>().empty()) << txid.dump();
    fix_.mine();
  }

  // The record's paymail_fee_sats as the chain holds it (null when none).
  OrderedJson price_on_chain(std::string_view name) {
    const auto record = fix_.chain().name_record(name);
    return record ? (*record)["paymail_fee_sats"] : OrderedJson("no record");
  }

  OrderedJson send(ChatUser& from, ChatUser& to, std::string_view text, std::uint64_t sats) {
    return resolved(from, "paymail_send",
                    {{"from", from.name()}, {"to", to.name()}, {"text", text}, {"sats", sats}, {"feeSats", FEE}});
  }

  OrderedJson collect(ChatUser& user) { return resolved(user, "paymail_collect"); }

  // A memo made by hand: `text` encrypted to `to` (signed as `from` when
  // `signed_inside`), paid with `sats` to the output that holds `to`.
  std::string pay_by_hand(ChatUser& from, ChatUser& to, std::string_view text, std::uint64_t sats,
                          bool signed_inside = true) {
    const auto client = from.state().rpc();
    EXPECT_TRUE(client);
    const auto sealed = core::notepad::encrypt(**client, to.name(), text,
                                               signed_inside ? std::optional<std::string_view>(from.name())
                                                             : std::nullopt);
    EXPECT_TRUE(sealed) << (sealed ? "" : sealed.error().display());
    const auto address = bitnames::Address::parse(to.node().holder_address(to.name()).value_or(""));
    EXPECT_TRUE(address);
    const auto txid = (*client)->create_transfer(*address, sats, FEE, util::hex_encode(util::as_bytes(sealed->armored)));
    EXPECT_TRUE(txid);
    return txid ? txid->text : std::string();
  }

  std::vector<Output> outputs_of(ChatUser& user) {
    const auto client = user.state().rpc();
    EXPECT_TRUE(client);
    const auto listed = (*client)->get_wallet_utxos();
    EXPECT_TRUE(listed);
    std::vector<Output> outputs;
    for (const auto& pointed : listed ? *listed : std::vector<bitnames::PointedOutput>{}) {
      outputs.push_back(Output{core::wallet::outpoint_txid(pointed.outpoint).value_or(""),
                               pointed.output.sats().value_or(0), pointed.output.memo});
    }
    return outputs;
  }

  OrderedJson inbox(ChatUser& user) { return resolved(user, "paymail_inbox"); }

  // The inbox row of a payment, or null.
  OrderedJson row_of(const OrderedJson& inbox, std::string_view txid) {
    for (const auto& row : inbox["messages"]) {
      if (row["txid"] == txid) return row;
    }
    return OrderedJson();
  }

  static vorn::testing::ChatFixtureOptions without_endpoints() {
    vorn::testing::ChatFixtureOptions options;
    options.start_endpoints = false;  // paid mail goes through the chain alone
    return options;
  }
};

TEST_F(PaymailCommandsTest, APricedNameIsQuotedPaidCollectedOnceAndListed) {
  set_price(bob(), 500);
  EXPECT_EQ(price_on_chain("bob"), OrderedJson(500));
  const auto own = bob().state().own_names();
  EXPECT_NE(std::find(own.begin(), own.end(), "bob"), own.end());

  // What Carol is told writing costs.
  const std::string holder = bob().node().holder_address("bob").value_or("");
  const std::string alices = alice().node().holder_address("alice").value_or("");
  struct Quote {
    std::string to;
    std::uint64_t sats, fee, price, amount, total;
  };
  for (const Quote& q : std::vector<Quote>{
           {"bob", 0, FEE, 500, 500, 510},
           {"bob", 499, FEE, 500, 500, 510},  // below the price
           {"bob", 500, 0, 500, 500, 500},    // the price
           {"bob", 501, FEE, 500, 501, 511},  // above it
           {"alice", 0, FEE, 0, 0, FEE},      // a free name
           {"alice", U64_MAX, 1, 0, U64_MAX, U64_MAX},
       }) {
    SCOPED_TRACE(q.to + " " + std::to_string(q.sats));
    const OrderedJson quote = resolved(carol(), "paymail_quote", {{"to", q.to}, {"sats", q.sats}, {"feeSats", q.fee}});
    EXPECT_EQ(quote.dump(), OrderedJson({{"to", q.to},
                                         {"address", q.to == "bob" ? holder : alices},
                                         {"price_sats", q.price},
                                         {"sats", q.amount},
                                         {"fee_sats", q.fee},
                                         {"total_sats", q.total}})
                                .dump());
  }

  // Carol pays: one transfer whose memo is the block in lowercase hex.
  carol().node().clear_calls();
  const OrderedJson sent = send(carol(), bob(), "Hello Bob", 500);
  EXPECT_EQ(keys_of(sent), (std::vector<std::string>{"id", "from_me", "text", "at_ms", "trust", "note", "sealed"}));
  const std::string txid = sent.value("id", "");
  EXPECT_EQ(sent["from_me"], true);
  EXPECT_EQ(sent["text"], "Hello Bob");
  EXPECT_EQ(sent["trust"], "verified");
  EXPECT_EQ(sent["note"], "paid 500 sats to reach them");
  EXPECT_EQ(sent["sealed"], false);
  EXPECT_EQ(carol().node().call_count("create_transfer"), 1u);
  const auto carols = messages(carol(), "bob");
  ASSERT_EQ(carols.size(), 1u);
  EXPECT_EQ(carols[0].to_json(), sent);

  const auto outputs = outputs_of(bob());
  const auto paid = std::find_if(outputs.begin(), outputs.end(), [&](const Output& o) { return o.txid == txid; });
  ASSERT_NE(paid, outputs.end());
  EXPECT_EQ(paid->sats, 500u);
  ASSERT_TRUE(paid->memo);
  EXPECT_TRUE(std::all_of(paid->memo->begin(), paid->memo->end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  const auto block = util::hex_decode(*paid->memo);
  ASSERT_TRUE(block);
  EXPECT_EQ(std::string(block->begin(), block->end()).substr(0, ENCRYPTED_BEGIN.size()), ENCRYPTED_BEGIN);

  // Bob collects it once.
  EXPECT_EQ(collect(bob()), OrderedJson::array({"carol"}));
  auto bobs = messages(bob(), "carol");
  ASSERT_EQ(bobs.size(), 1u);
  EXPECT_EQ(bobs[0].id, txid);
  EXPECT_FALSE(bobs[0].from_me);
  EXPECT_EQ(bobs[0].text, "Hello Bob");
  EXPECT_EQ(bobs[0].trust, core::chat::Trust::verified());
  EXPECT_EQ(bobs[0].note, "paid 500 sats to reach you");
  EXPECT_FALSE(bobs[0].sealed);
  const std::string vault = app::testing::read_text(bob().data_file("chat.vault"));
  EXPECT_EQ(collect(bob()), OrderedJson::array());
  EXPECT_EQ(messages(bob(), "carol"), bobs);
  EXPECT_EQ(app::testing::read_text(bob().data_file("chat.vault")), vault);  // not saved again

  // Listed while the wallet holds the output, then from the history.
  const OrderedJson row = {{"txid", txid},           {"from", "carol"},          {"text", "Hello Bob"},
                           {"trust", "verified"},    {"sats", 500},              {"at_ms", bobs[0].at_ms},
                           {"unspent", true},        {"contact", nullptr}};
  EXPECT_EQ(inbox(bob()).dump(),
            OrderedJson({{"messages", OrderedJson::array({row})}, {"prices", OrderedJson::array({{"bob", 500}})}})
                .dump());

  fix_.mine();
  std::uint64_t coins = 0;
  for (const Output& output : outputs_of(bob())) coins += output.sats;
  ASSERT_GE(coins, 500u);
  const auto client = bob().state().rpc();
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->create_transfer(*bitnames::Address::parse(alices), coins - FEE, FEE, std::nullopt));
  const auto left = outputs_of(bob());
  EXPECT_TRUE(std::none_of(left.begin(), left.end(), [&](const Output& o) { return o.txid == txid; }));
  OrderedJson spent = row;
  spent["unspent"] = false;
  EXPECT_EQ(inbox(bob())["messages"].dump(), OrderedJson::array({spent}).dump());

  // Price 0 deletes the fee once the update is in a block.
  const OrderedJson update = resolved(bob(), "paymail_set_price", {{"name", "bob"}, {"priceSats", 0}});
  EXPECT_TRUE(update.is_string());
  EXPECT_EQ(price_on_chain("bob"), OrderedJson(500));
  fix_.mine();
  EXPECT_EQ(price_on_chain("bob"), OrderedJson());
  EXPECT_EQ(resolved(carol(), "paymail_quote", {{"to", "bob"}, {"sats", 0}, {"feeSats", 0}})["price_sats"], 0);

  // Only a name the wallet holds has a price to set.
  EXPECT_EQ(rejected(carol(), "paymail_set_price", {{"name", "bob"}, {"priceSats", 5}}),
            (Refusal{"invalid_input", "Your wallet doesn't hold `bob`, so its price is not yours to set.", {}}));
}

TEST_F(PaymailCommandsTest, ASendThatMustNotGoOutPaysNothing) {
  set_price(bob(), 500);
  EXPECT_EQ(resolved(carol(), "paymail_quote", {{"to", "bob"}, {"sats", 0}, {"feeSats", FEE}})["sats"], 500);
  set_price(bob(), 800);  // raised after Carol saw 500

  auto args = [](std::string_view from, std::string_view to, std::string_view text, std::uint64_t sats) {
    return OrderedJson{{"from", from}, {"to", to}, {"text", text}, {"sats", sats}, {"feeSats", FEE}};
  };
  carol().node().clear_calls();
  EXPECT_EQ(rejected(carol(), "paymail_send", args("carol", "bob", "hi", 500)),
            (Refusal{"payment_required", "bob charges 800 sats to be written to, and that would send 500",
                     OrderedJson{{"price_sats", 800}}}));
  EXPECT_EQ(rejected(carol(), "paymail_send", args("carol", "nobody", "hi", 500)),
            (Refusal{"not_found", "no BitName called `nobody` is registered", {}}));
  EXPECT_EQ(rejected(carol(), "paymail_send", args("carol", "bob", " \n ", 800)),
            (Refusal{"invalid_input", "Write something first.", {}}));
  // Carol's wallet cannot sign as Alice.
  EXPECT_EQ(rejected(carol(), "paymail_send", args("alice", "bob", "hi", 800)).kind, "not_your_key");

  // Blocked comes before the text is looked at; names are trimmed.
  resolved(carol(), "contact_block", {{"name", "bob"}});
  EXPECT_EQ(rejected(carol(), "paymail_send", args("carol", " bob ", "", 800)),
            (Refusal{"blocked", "You blocked bob. Unblock them in Contacts to write to them.", {}}));
  resolved(carol(), "contact_unblock", {{"name", "bob"}});

  // A locked app pays nothing.
  carol().lock();
  EXPECT_EQ(rejected(carol(), "paymail_send", args("carol", "bob", "hi", 800)),
            (Refusal{"internal", std::string(AppState::LOCKED), {}}));
  carol().unlock();

  EXPECT_EQ(carol().node().call_count("create_transfer"), 0u);
  EXPECT_TRUE(messages(carol(), "bob").empty());

  const OrderedJson sent = resolved(carol(), "paymail_send", args(" carol ", " bob ", "at the new price", 800));
  EXPECT_EQ(sent["note"], "paid 800 sats to reach them");
  ASSERT_EQ(messages(carol(), "bob").size(), 1u);
  EXPECT_EQ(messages(carol(), "bob")[0].id.str(), sent["id"]);
  EXPECT_TRUE(messages(carol(), " bob ").empty());
  const auto own = carol().state().own_names();
  EXPECT_NE(std::find(own.begin(), own.end(), "carol"), own.end());

  // Paid is paid: a history that cannot be saved does not fail the send
  // (and, as everywhere, a change that was not saved is not kept).
  testing::block_writes_to(carol().data_file("chat.vault"));
  const OrderedJson unsaved = resolved(carol(), "paymail_send", args("carol", "bob", "not saved", 800));
  EXPECT_EQ(unsaved["text"], "not saved");
  EXPECT_EQ(carol().node().call_count("create_transfer"), 2u);
  EXPECT_EQ(messages(carol(), "bob").size(), 1u);
  testing::allow_writes_to(carol().data_file("chat.vault"));
}

TEST_F(PaymailCommandsTest, ACollectionKeepsMarksOrLeavesOutEachPaidMessage) {
  set_price(bob(), 500);
  const BackgroundSteps steps = state_lifecycle().background_steps(bob().shared_state(), AppHandle{});
  ASSERT_TRUE(steps.collect_paid);

  // Nothing is collected while locked; the mail task collects after.
  const std::string first = send(carol(), bob(), "first", 500).value("id", "");
  bob().lock();
  EXPECT_EQ(steps.collect_paid(), std::vector<std::string>{});
  bob().unlock();
  EXPECT_TRUE(messages(bob(), "carol").empty());
  EXPECT_EQ(steps.collect_paid(), std::vector<std::string>{"carol"});

  // Blocked: neither stored nor reported, but listed while unspent.
  resolved(bob(), "contact_block", {{"name", "carol"}});
  const std::string blocked = send(carol(), bob(), "while blocked", 500).value("id", "");
  EXPECT_EQ(collect(bob()), OrderedJson::array());
  const OrderedJson listed = row_of(inbox(bob()), blocked);
  EXPECT_EQ(listed["unspent"], true);
  EXPECT_EQ(listed["at_ms"], nullptr);
  EXPECT_EQ(messages(bob(), "carol").size(), 1u);
  resolved(bob(), "contact_unblock", {{"name", "carol"}});
  EXPECT_EQ(collect(bob()), OrderedJson::array({"carol"}));

  // A sat below the price is kept, as underpaid; an unsigned message is not
  // kept at all; two from one sender are reported once.
  const std::string cheap = pay_by_hand(carol(), bob(), "one sat", 1);
  const std::string anonymous = pay_by_hand(alice(), bob(), "guess who", 500, false);
  const std::string one = send(alice(), bob(), "one", 500).value("id", "");
  const std::string two = send(alice(), bob(), "two", 600).value("id", "");
  EXPECT_EQ(collect(bob()), OrderedJson::array({"carol", "alice"}));
  const auto carols = messages(bob(), "carol");
  ASSERT_EQ(carols.size(), 3u);
  EXPECT_EQ(carols[2].id, cheap);
  EXPECT_EQ(carols[2].note, "paid 1 sats, less than the 500 sats bob asks");
  const auto alices = messages(bob(), "alice");
  ASSERT_EQ(alices.size(), 2u);
  EXPECT_EQ(alices[0].id, one);
  EXPECT_EQ(alices[1].id, two);
  EXPECT_EQ(alices[1].note, "paid 600 sats to reach you");
  EXPECT_TRUE(messages(bob(), "").empty());
  const OrderedJson rows = inbox(bob());
  EXPECT_EQ(row_of(rows, anonymous), OrderedJson());
  EXPECT_EQ(row_of(rows, cheap)["sats"], 1);
  EXPECT_EQ(row_of(rows, cheap)["unspent"], true);

  // Signed with a key Alice no longer publishes.
  const std::string old_key = send(alice(), bob(), "before my new key", 500).value("id", "");
  const auto key = alice().node().call("get_new_verifying_key");
  ASSERT_TRUE(key);
  ASSERT_TRUE(alice().node().update_name("alice", Json{{"signing_pubkey", {{"Set", Json(*key)}}}}));
  EXPECT_EQ(collect(bob()), OrderedJson::array({"alice"}));
  const auto judged = messages(bob(), "alice");
  ASSERT_EQ(judged.size(), 3u);
  EXPECT_EQ(judged[2].id, old_key);
  EXPECT_EQ(judged[2].trust, core::chat::Trust::unverified("it isn't signed with the key alice publishes now"));
  const OrderedJson row = row_of(inbox(bob()), old_key);
  EXPECT_EQ(row["trust"], "unverified");
  EXPECT_EQ(row["reason"], "it isn't signed with the key alice publishes now");
  EXPECT_EQ(collect(bob()), OrderedJson::array());

  // What could not be saved, or not be listed, is collected next time.
  const std::string later = send(carol(), bob(), "later", 500).value("id", "");
  bob().node().fail_method("get_wallet_utxos", -32000, "busy", 1);
  EXPECT_EQ(collect(bob()), OrderedJson::array());
  testing::block_writes_to(bob().data_file("chat.vault"));
  EXPECT_EQ(collect(bob()), OrderedJson::array());
  testing::allow_writes_to(bob().data_file("chat.vault"));
  EXPECT_EQ(messages(bob(), "carol").size(), 3u);
  EXPECT_EQ(collect(bob()), OrderedJson::array({"carol"}));
  EXPECT_EQ(messages(bob(), "carol").back().id, later);
}

TEST_F(PaymailCommandsTest, TheInboxListsWhatTheWalletHoldsThenWhatTheHistoryKeeps) {
  set_price(bob(), 500);
  const std::string stored = send(carol(), bob(), "stored", 500).value("id", "");
  EXPECT_EQ(collect(bob()), OrderedJson::array({"carol"}));
  resolved(bob(), "contact_block", {{"name", "alice"}});
  const std::string unstored = send(alice(), bob(), "never stored", 500).value("id", "");

  // Incoming messages of the history whose notes are read back, or not.
  struct Kept {
    std::string id, note;
    std::uint64_t at_ms;
    bool from_me;
    std::optional<std::uint64_t> listed_sats;
  };
  const std::vector<Kept> kept = {
      {"plus", "paid +25 sats to reach you", 3'000, false, 25},
      {"blanks", "paid  25 sats to reach you", 4'000, false, std::nullopt},
      {"them", "paid 25 sats to reach them", 5'000, false, std::nullopt},
      {"mine", "paid 25 sats to reach you", 6'000, true, std::nullopt},
      {"more", "paid 7 sats to reach you, and then some", 2'000'000'000'000'000, false, 7},
  };
  ASSERT_TRUE(bob().state().with_history([&](core::chat::History& history) {
    for (const Kept& k : kept) {
      Message message;
      message.id = k.id;
      message.from_me = k.from_me;
      message.text = "text of " + k.id;
      message.at_ms = k.at_ms;
      message.note = k.note;
      history.add("dave", message);
    }
  }));
  commands::remember_own(bob().state(), "ghost");  // no record: no price
  ASSERT_TRUE(bob().node().register_name("bobby"));
  commands::remember_own(bob().state(), "bobby");

  const OrderedJson answer = inbox(bob());
  std::vector<std::string> order;
  for (const auto& row : answer["messages"]) order.push_back(row["txid"].get<std::string>());
  // Newest first: "more" (far ahead), the stored payment, then "plus"; the
  // row never stored last.
  EXPECT_EQ(order, (std::vector<std::string>{"more", stored, "plus", unstored}));
  for (const Kept& k : kept) {
    if (!k.listed_sats) continue;
    SCOPED_TRACE(k.id);
    const OrderedJson row = row_of(answer, k.id);
    EXPECT_EQ(row["sats"], *k.listed_sats);
    EXPECT_EQ(row["from"], "dave");
    EXPECT_EQ(row["at_ms"], k.at_ms);
    EXPECT_EQ(row["unspent"], false);
  }
  EXPECT_EQ(row_of(answer, stored)["unspent"], true);
  EXPECT_EQ(row_of(answer, unstored)["at_ms"], nullptr);
  EXPECT_EQ(answer["prices"], OrderedJson::array({{"bob", 500}, {"bobby", 0}}));

  // Without the wallet's outputs only the history speaks: the stored
  // payment from its note, the one never stored not at all.
  bob().node().fail_method("get_wallet_utxos", -32000, "busy", 2);  // the collection's and the inbox's
  const OrderedJson history_only = inbox(bob());
  order.clear();
  for (const auto& row : history_only["messages"]) order.push_back(row["txid"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"more", stored, "plus"}));
  EXPECT_EQ(row_of(history_only, stored)["unspent"], false);
  EXPECT_EQ(row_of(history_only, stored)["sats"], 500);
}

// Bob asks 5000 sats, Alice pays them, then Bob asks 8000: her message paid
// the price of its day. Payments made once 8000 stood fall short of it.
// Bob deletes the conversation with Alice: no collection brings her paid
// messages back, nor does a restart, and only what the wallet still holds
// is remembered.
TEST_F(PaymailCommandsTest, APaymentIsJudgedByThePriceOfItsDayAndADeletedOneStaysDeleted) {
  set_price(bob(), 5000);
  const std::string earlier_block = send(alice(), bob(), "a block before the raise", 5000).value("id", "");
  fix_.mine();
  const std::string same_block = send(alice(), bob(), "the raise's block, before it", 5000).value("id", "");
  set_price(bob(), 8000);
  const std::string mined_after = pay_by_hand(carol(), bob(), "after the raise", 5000);
  fix_.mine();
  const std::string pending_after = pay_by_hand(carol(), bob(), "after the raise, not in a block yet", 5000);

  EXPECT_EQ(collect(bob()), OrderedJson::array({"alice", "carol"}));
  const std::string short_of_8000 = "paid 5000 sats, less than the 8000 sats bob asks";
  struct Case {
    std::string_view peer;
    std::string txid;
    std::string note;
  };
  for (const Case& c : std::vector<Case>{{"alice", earlier_block, "paid 5000 sats to reach you"},
                                         {"alice", same_block, "paid 5000 sats to reach you"},
                                         {"carol", mined_after, short_of_8000},
                                         {"carol", pending_after, short_of_8000}}) {
    SCOPED_TRACE(c.txid);
    const auto held = messages(bob(), c.peer);
    const auto found = std::find_if(held.begin(), held.end(), [&](const Message& m) { return m.id == c.txid; });
    ASSERT_NE(found, held.end());
    EXPECT_EQ(found->note, c.note);
  }

  // Deleted: set aside for good.
  ASSERT_EQ(bob().invoke("chat_forget", {{"name", "alice"}}).outcome, Reply::Outcome::resolved);
  EXPECT_EQ(collect(bob()), OrderedJson::array());
  EXPECT_TRUE(messages(bob(), "alice").empty());
  const OrderedJson listed = inbox(bob());
  EXPECT_EQ(row_of(listed, earlier_block), OrderedJson());
  EXPECT_EQ(row_of(listed, same_block), OrderedJson());
  EXPECT_EQ(row_of(listed, mined_after)["unspent"], true);
  const auto remembered = bob().state().marks<ForgottenPaid>();
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->entries, (std::vector<std::string>{earlier_block, same_block}));
  bob().reload();
  EXPECT_EQ(collect(bob()), OrderedJson::array());
  EXPECT_TRUE(messages(bob(), "alice").empty());

  // What she pays next arrives.
  const std::string next = send(alice(), bob(), "at 8000", 8000).value("id", "");
  EXPECT_EQ(collect(bob()), OrderedJson::array({"alice"}));
  const auto alices = messages(bob(), "alice");
  ASSERT_EQ(alices.size(), 1u);
  EXPECT_EQ(alices[0].id, next);
  EXPECT_EQ(alices[0].note, "paid 8000 sats to reach you");

  // Set aside only while it could come back: once Bob has spent the coins,
  // the next collection lets go of them.
  fix_.mine();
  std::uint64_t coins = 0;
  for (const Output& output : outputs_of(bob())) coins += output.sats;
  const auto client = bob().state().rpc();
  ASSERT_TRUE(client);
  const auto alices_address = bitnames::Address::parse(alice().node().holder_address("alice").value_or(""));
  ASSERT_TRUE(alices_address);
  ASSERT_TRUE((*client)->create_transfer(*alices_address, coins - FEE, FEE, std::nullopt));
  EXPECT_EQ(collect(bob()), OrderedJson::array());
  const auto after_spending = bob().state().marks<ForgottenPaid>();
  ASSERT_TRUE(after_spending);
  EXPECT_TRUE(after_spending->entries.empty());
}

// Carol pays Bob's price and they talk through the hub's mailboxes; she
// deletes the conversation: Bob wrote to her, so she is no stranger to him,
// and her app sends her next message free (also after a restart). Bob takes
// it free too.
TEST_F(PaymailCommandsTest, ThePayersForgetKeepsHerNoStrangerToTheOneWhoAnswered) {
  set_price(bob(), 5000);
  send(carol(), bob(), "may I?", 5000);
  EXPECT_EQ(collect(bob()), OrderedJson::array({"carol"}));
  (void)sent(bob(), "carol", "of course");
  EXPECT_EQ(resolved(carol(), "chat_collect"), OrderedJson::array({"bob"}));
  (void)sent(carol(), "bob", "thanks");
  EXPECT_EQ(resolved(bob(), "chat_collect"), OrderedJson::array({"carol"}));

  ASSERT_EQ(carol().invoke("chat_forget", {{"name", "bob"}}).outcome, Reply::Outcome::resolved);
  ASSERT_TRUE(messages(carol(), "bob").empty());
  carol().reload();
  const OrderedJson again = sent(carol(), "bob", "me again, free");
  EXPECT_EQ(again["note"], "waiting at " + hub() + " until they collect it");
  EXPECT_EQ(resolved(bob(), "chat_collect"), OrderedJson::array({"carol"}));
  const Message last = messages(bob(), "carol").back();
  EXPECT_EQ(last.text, "me again, free");
  EXPECT_TRUE(last.trust.is_verified()) << last.trust.reason();

  // Only one who wrote to her: alice, whom she never heard from, still
  // asks the price.
  set_price(alice(), 700);
  EXPECT_EQ(rejected(carol(), "chat_send", {{"from", "carol"}, {"to", "alice"}, {"text", "hi"}}).kind,
            "payment_required");
}

// A conversation whose paid messages cannot be set aside is not deleted;
// one without paid messages is, whatever the file holds.
TEST_F(PaymailCommandsTest, AConversationWhosePaidMessagesCannotBeSetAsideIsKept) {
  set_price(bob(), 500);
  send(carol(), bob(), "paid", 500);
  EXPECT_EQ(collect(bob()), OrderedJson::array({"carol"}));
  ASSERT_TRUE(bob().state().with_history([](core::chat::History& history) {
    Message unpaid;
    unpaid.id = "1-unpaid";
    unpaid.text = "not paid";
    history.add("dave", unpaid);
  }));
  app::testing::write_text(bob().data_file(std::string(ForgottenPaid::FILE_NAME)), "damaged");

  const Refusal refused = rejected(bob(), "chat_forget", {{"name", "carol"}});
  EXPECT_EQ(refused.kind, "internal");
  EXPECT_TRUE(refused.message.starts_with("The paid messages from carol could not be set aside for good"))
      << refused.message;
  EXPECT_EQ(messages(bob(), "carol").size(), 1u);
  ASSERT_EQ(bob().invoke("chat_forget", {{"name", "dave"}}).outcome, Reply::Outcome::resolved);
  EXPECT_TRUE(messages(bob(), "dave").empty());
  EXPECT_EQ(app::testing::read_text(bob().data_file(std::string(ForgottenPaid::FILE_NAME))), "damaged");
  // New paid mail still arrives.
  send(alice(), bob(), "still collected", 500);
  EXPECT_EQ(collect(bob()), OrderedJson::array({"alice"}));
}

TEST(ForgottenPaidTest, KeepsEachPaymentOnceAndAtMostTheNewest) {
  ForgottenPaid forgotten;
  for (std::size_t i = 0; i <= ForgottenPaid::MAX; ++i) forgotten.add("tx" + std::to_string(i));
  forgotten.add("tx5");  // held already
  ASSERT_EQ(forgotten.entries.size(), ForgottenPaid::MAX);
  EXPECT_EQ(forgotten.entries.front(), "tx1");
  EXPECT_EQ(forgotten.entries.back(), "tx" + std::to_string(ForgottenPaid::MAX));
  EXPECT_FALSE(forgotten.holds("tx0"));

  EXPECT_FALSE(forgotten.keep_only({forgotten.entries.begin(), forgotten.entries.end()}));
  EXPECT_TRUE(forgotten.keep_only({"tx2", "tx7", "elsewhere"}));
  EXPECT_EQ(forgotten.entries, (std::vector<std::string>{"tx2", "tx7"}));

  const auto read = ForgottenPaid::from_json(Json(forgotten.to_json()));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, forgotten);
  for (const char* text : {R"([])", R"({})", R"({"txids": "tx2"})", R"({"txids": [2]})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ForgottenPaid::from_json(Json::parse(text)));
  }
}

}  // namespace
}  // namespace vorn::app
