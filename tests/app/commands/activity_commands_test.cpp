// The activity feed against the fake node: Alice's wallet is the user's, Bob's
// somebody else's on the same chain. Where a case needs a chain the fake
// cannot build quickly (hundreds of names, odd outputs) the node's answer to
// one method is replaced; where it needs a long name log, namelog.json is
// written before a state is opened on it.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/activity.hpp"
#include "app/state/namelog.hpp"
#include "app/state/state.hpp"
#include "bitnames-rpc/client.hpp"
#include "core/identity/address_book.hpp"
#include "core/identity/name_jobs.hpp"
#include "core/profile/publication.hpp"
#include "core/wallet/history.hpp"
#include "tests/app/wallet_fixture.hpp"
#include "tests/bitnames-rpc/node_client.hpp"
#include "util/json.hpp"

namespace vorn::app::commands {
namespace {

using bitnames::BitNameHash;
using core::identity::Stage;
using core::identity::UpdateStage;
using namelog::Change;
using testing::keys_of;
using util::json::OrderedJson;

// Compared as whole lists, so the order of the keys is checked as well as their presence.
const std::vector<std::string> FEED_KEYS = {"events", "total_names", "truncated", "watching"};
const std::vector<std::string> EVENT_KEYS = {"kind",  "detail", "name",     "hash",    "txid", "seq_id",
                                             "sats", "at_ms",  "position", "mine"};
// Events timed by the name log carry an extra `seen` between `at_ms` and `position`. Other events
// lack the key altogether instead of holding null.
const std::vector<std::string> SEEN_EVENT_KEYS = {"kind", "detail", "name",  "hash",     "txid", "seq_id",
                                                  "sats", "at_ms",  "seen", "position", "mine"};

// Read with `at`, so a kind without a sentence here throws and fails the test.
const std::map<core::wallet::Kind, std::string> WALLET_DETAILS = {
    {core::wallet::Kind::deposit, "You deposited from the parent chain"},
    {core::wallet::Kind::withdrawal, "You started a withdrawal to the parent chain"},
    {core::wallet::Kind::received, "You received coins"},
    {core::wallet::Kind::sent, "You sent coins"},
    {core::wallet::Kind::name, "You paid for a name"},
};

std::string hash_of(const std::string& name) { return BitNameHash::of(name).to_hex(); }

// A made-up hash that no name text of these tests has.
std::string made_hash(std::size_t n) { return BitNameHash::of("made-up " + std::to_string(n)).to_hex(); }

// One element of the node's name list with nothing but a sequence id.
OrderedJson listed(const std::string& hash, const std::string& seq_id) {
  // The fields without a value are present as null, and the result is the pair of hash and record
  // in which the node lists a name.
  OrderedJson record = OrderedJson::object();
  record["seq_id"] = seq_id;
  record["commitment"] = nullptr;
  record["socket_addr_v4"] = nullptr;
  record["socket_addr_v6"] = nullptr;
  record["encryption_pubkey"] = nullptr;
  record["signing_pubkey"] = nullptr;
  record["paymail_fee_sats"] = nullptr;
  return OrderedJson::array({hash, std::move(record)});
}

// One unspent output as "list_utxos" lists it.
OrderedJson output(OrderedJson outpoint, const std::string& address, OrderedJson content, OrderedJson memo) {
  // A null `memo` means that the output has none, which is a different case from an empty string;
  // the paid message test uses both.
  OrderedJson inner = OrderedJson::object();
  inner["address"] = address;
  inner["content"] = std::move(content);
  inner["memo"] = std::move(memo);
  OrderedJson pointed = OrderedJson::object();
  pointed["outpoint"] = std::move(outpoint);
  pointed["output"] = std::move(inner);
  return pointed;
}

// These three build the parts of an output: where it comes from, a content of plain coins, and a
// content that holds a name and states no amount.
OrderedJson regular(const std::string& txid) { return OrderedJson{{"Regular", {{"txid", txid}, {"vout", 0}}}}; }
OrderedJson coins(std::uint64_t sats) { return OrderedJson{{"BitcoinSats", sats}}; }
OrderedJson holding(const std::string& hash) { return OrderedJson{{"BitName", hash}}; }

// `hash` must be valid hex, since the parsed result is dereferenced unchecked. `to_sats` matters
// for fee changes: a number is the new fee, no value means the fee was taken away.
namelog::Event entry(std::uint64_t at_ms, const std::string& hash, Change change,
                     std::optional<std::uint64_t> to_sats = std::nullopt) {
  namelog::Event event;
  event.at_ms = at_ms;
  event.hash = *BitNameHash::from_hex(hash);
  event.change = change;
  event.to_sats = to_sats;
  return event;
}

// Keeps the feed's order, so positions in the result can be compared with the expected order. The
// events are copied, which lets callers pass a temporary feed.
std::vector<OrderedJson> of_kind(const OrderedJson& feed, std::string_view kind) {
  std::vector<OrderedJson> events;
  for (const auto& event : feed["events"]) {
    if (event["kind"] == kind) events.push_back(event);
  }
  return events;
}

// A set drops repeats, so a result as large as the input shows that no hash occurs twice. Each
// event must have a hash, as null would throw here.
std::set<std::string> hashes_of(const std::vector<OrderedJson>& events) {
  std::set<std::string> hashes;
  for (const auto& event : events) hashes.insert(event["hash"].get<std::string>());
  return hashes;
}

// Tests reach the feed in two ways: `ok` runs the command on the fixture's `state_`, while
// `feed_of` calls the function directly on a state that the test opened itself, usually through
// `with_log`. Alice's node answers in both cases, so its replies can be replaced or made to fail.
class ActivityFeedTest : public testing::WalletCommandTest {
 protected:
  // The feed of `state`, as the command writes it.
  static OrderedJson feed_of(AppState& state) {
    // On an error the failure is recorded and a null value returned, since a function that returns
    // a value cannot use the fatal assertions.
    auto feed = activity::activity_feed(state);
    EXPECT_TRUE(feed) << (feed ? "" : feed.error().message);
    return feed ? OrderedJson(*feed) : OrderedJson();
  }

  // A state opened on a name log holding these events (and no digests, so
  // that its first sample adds none).
  AppState& with_log(std::vector<namelog::Event> events) {
    namelog::OnDisk log;
    log.since_ms = 1;
    log.last_seen_ms = 1;
    log.events = std::move(events);
    // The file has to be there before `open`, because the state takes its log from disk.
    testing::write_text(data_file("namelog.json"), util::json::dump_compact(log.to_json()));
    // Kept in the fixture so that the returned reference stays valid after this function; another
    // call would replace the state behind it.
    logged_ = open();
    know_names(*logged_);
    return *logged_;
  }

  // Alice is the user's own name, Carol was looked up lately and Dave is a
  // saved contact; Bob is somebody the user does not know by name.
  static void know_names(AppState& state) {
    // A fatal assertion returns only from this function, which has to be void for it. The caller
    // carries on with the names remembered so far.
    ASSERT_TRUE(state.with_names([](names::NameBook& book) { return book.remember_own("alice"); }));
    state.with_names([](names::NameBook& book) { book.note_recent("carol"); });
    ASSERT_TRUE(state.update_contacts([](core::identity::AddressBook& book) {
      core::identity::Contact dave;
      dave.name = "dave";
      book.upsert(dave);
    }));
  }

  // The address of the unspent output that holds `name`.
  std::string holder_of(const std::string& name) {
    // Asks the node itself instead of assuming an address. Contents that are not objects are
    // skipped before the key lookup, and the first match wins.
    const auto outputs = alice_node_.call("list_utxos");
    for (const auto& pointed : *outputs) {
      const auto& content = pointed["output"]["content"];
      if (content.is_object() && content.contains("BitName") && content["BitName"] == hash_of(name)) {
        return pointed["output"]["address"].get<std::string>();
      }
    }
    ADD_FAILURE() << "nothing holds " << name;
    return {};
  }

  // Bob pays Alice's name-holding address with a memo; the payment is mined.
  std::string pay_alice(std::uint64_t sats, const std::string& memo) {
    // Funding comes first so that Bob can cover the value and the fee of 10. The payment goes to
    // the address that holds `alice`, since the feed links a payment to a name through that
    // address. A failed transfer yields an empty id.
    EXPECT_TRUE(bob_node_.fund(100'000));
    const auto txid = bob_node_.call(
        "create_transfer",
        util::json::Json{{"dest", holder_of("alice")}, {"value_sats", sats}, {"fee_sats", std::uint64_t{10}}, {"memo", memo}});
    EXPECT_TRUE(txid) << (txid ? "" : txid.error().message);
    chain_->mine_block();
    return txid ? txid->get<std::string>() : std::string();
  }

  std::shared_ptr<AppState> logged_;
};

TEST(PositionOf, TakesTheLeadingDecimalNumber) {
  const std::string max = std::to_string(std::numeric_limits<std::uint64_t>::max());
  const std::string past_max = "18446744073709551616";
  // Digits count when the text ends after them or goes on with `-`, `.` or `:`; a letter spoils
  // them, as in `12a`. One leading plus is allowed, but not two, nor a blank or a minus. A number
  // one past the 64-bit maximum gives nothing, even with a suffix behind it.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"123", 123},        {"123-4", 123}, {"123.4", 123},     {"123:4", 123},       {"+9", 9},
      {"007", 7},          {max, std::numeric_limits<std::uint64_t>::max()},          {"-3", std::nullopt},
      {".5", std::nullopt}, {"12a", std::nullopt}, {past_max, std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt}, {"++1", std::nullopt}, {" 1", std::nullopt}, {past_max + "-1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(activity::position_of(text), expected) << "\"" << text << "\"";
  }
}

TEST_F(ActivityFeedTest, GathersTheChainAndTheWalletInKeyOrder) {
  know_names(*state_);
  // Forgets the calls made during setup, so the list checked below belongs to this one feed.
  alice_node_.clear_calls();
  const OrderedJson feed = ok("activity_feed");
  EXPECT_EQ(keys_of(feed), FEED_KEYS);
  EXPECT_EQ(feed["total_names"], 2);
  EXPECT_EQ(feed["truncated"], false);
  // The time comes from the clock, so it is read back and then compared. On the first sample the
  // start and the last look are the same moment.
  const auto since = feed["watching"]["since_ms"].get<std::uint64_t>();
  EXPECT_GT(since, 0u);
  EXPECT_EQ(feed["watching"], (OrderedJson{{"since_ms", since}, {"last_seen_ms", since}, {"names", 2}}));
  EXPECT_TRUE(std::filesystem::exists(data_file("namelog.json")));

  // One question after another, the wallet history's own last.
  const auto calls = alice_node_.calls();
  // The size is asserted first because the next line takes six elements by iterator. The number of
  // calls after those six depends on the wallet's transactions, so they are checked by name only.
  ASSERT_GE(calls.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 6),
            (std::vector<std::string>{"bitnames", "list_utxos", "getblockcount", "get_wallet_addresses",
                                      "get_wallet_utxos", "get_stxos"}));
  for (std::size_t i = 6; i < calls.size(); ++i) EXPECT_EQ(calls[i], "get_transaction_info");

  for (const auto& event : feed["events"]) EXPECT_EQ(keys_of(event), EVENT_KEYS) << event.dump();

  // The first sample saw no registration happen: positions order the names.
  const auto names = of_kind(feed, "name_registered");
  // Both names were there before watching began, so neither has a time. The higher position leads,
  // which puts Bob first.
  ASSERT_EQ(names.size(), 2u);
  OrderedJson bob = OrderedJson::object();
  bob["kind"] = "name_registered";
  bob["detail"] = "A name was registered";
  bob["name"] = nullptr;
  bob["hash"] = bob_.hash;
  bob["txid"] = nullptr;
  bob["seq_id"] = chain_->name_record("bob")->at("seq_id");
  bob["sats"] = nullptr;
  bob["at_ms"] = nullptr;
  // The position of a name is the number at the start of its sequence id.
  bob["position"] = std::stoull(bob["seq_id"].get<std::string>());
  bob["mine"] = false;
  EXPECT_EQ(names[0], bob);
  EXPECT_EQ(names[1]["detail"], "alice was registered");
  EXPECT_EQ(names[1]["name"], "alice");
  EXPECT_EQ(names[1]["mine"], true);

  // Alice's wallet paid for her name; each row sits at its block.
  const auto rows = *core::wallet::history(*vorn::testing::client_for(alice_node_.url()), 200);
  const auto wallet = of_kind(feed, "wallet");
  ASSERT_EQ(wallet.size(), rows.size());
  ASSERT_FALSE(wallet.empty());
  const std::uint32_t blocks = chain_->block_count();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wallet[i]["txid"], rows[i].txid);
    EXPECT_EQ(wallet[i]["sats"], rows[i].net_sats);
    EXPECT_EQ(wallet[i]["detail"], WALLET_DETAILS.at(rows[i].kind));
    EXPECT_EQ(wallet[i]["mine"], true);
    EXPECT_EQ(wallet[i]["name"], nullptr);
    ASSERT_TRUE(rows[i].confirmations);
    // With 10 blocks and 3 confirmations a row sits at 7.
    EXPECT_EQ(wallet[i]["position"], blocks - *rows[i].confirmations);
  }
  EXPECT_TRUE(of_kind(feed, "paid_message").empty());
  EXPECT_TRUE(of_kind(feed, "job").empty());
}

TEST_F(ActivityFeedTest, CountsEveryNameAndCutsToTheHighestPositions) {
  // 37 shares no factor with 200 or 201, so the multiplication gives each index its own number:
  // with 201 names, index 1 gets 1037 and index 6 gets 1021, as 222 wraps past 201. Indexes in
  // `unnumbered` get an id that starts with a letter and so has no position.
  const auto names_of = [](std::size_t count, const std::set<std::size_t>& unnumbered) {
    OrderedJson list = OrderedJson::array();
    for (std::size_t i = 0; i < count; ++i) {
      // A shuffle of 1000 … 1000 + count - 1: the lowest position is the first name's.
      const std::string seq = unnumbered.contains(i) ? "x" + std::to_string(i) : std::to_string(1000 + (i * 37) % count);
      list.push_back(listed(made_hash(i), seq));
    }
    return list;
  };
  struct Case {
    std::size_t count;
    std::set<std::size_t> unnumbered;
    std::optional<std::size_t> left_out;
  };
  // The third case drops name 0, which has the lowest number, 1000. In the last case 199 names are
  // numbered, which leaves one of the 200 places for the two without a number: 50 comes earlier in
  // the list and keeps it.
  const std::vector<Case> cases = {
      {0, {}, std::nullopt},
      {200, {}, std::nullopt},
      {201, {}, 0},
      // Among names without a position the last in the node's order goes.
      {201, {50, 120}, 120},
  };
  for (const auto& [count, unnumbered, left_out] : cases) {
    SCOPED_TRACE(count);
    alice_node_.answer_method("bitnames", names_of(count, unnumbered), 1);
    const OrderedJson feed = ok("activity_feed");
    // The total counts the names before the cut, so it can exceed the number of events.
    EXPECT_EQ(feed["total_names"], count);
    EXPECT_EQ(feed["truncated"], count > 200);
    const auto names = of_kind(feed, "name_registered");
    ASSERT_EQ(names.size(), std::min<std::size_t>(count, 200));
    const auto shown = hashes_of(names);
    EXPECT_EQ(shown.size(), names.size());
    if (left_out) {
      EXPECT_FALSE(shown.contains(made_hash(*left_out)));
    }
    // Those without a time, highest position first, unnumbered last.
    std::optional<std::uint64_t> previous;
    bool unnumbered_seen = false;
    for (const auto& event : names) {
      // The passes share one state, so a name that an earlier sample did not contain may carry the
      // time it was first seen. Such events are ordered by time, and the check on positions leaves
      // them out.
      if (event["at_ms"] != nullptr) continue;
      if (event["position"] == nullptr) {
        unnumbered_seen = true;
        continue;
      }
      // Once a name without a position has appeared, no numbered one may follow.
      EXPECT_FALSE(unnumbered_seen);
      const auto position = event["position"].get<std::uint64_t>();
      if (previous) {
        // Strictly less, because no two names were given the same number.
        EXPECT_LT(position, *previous);
      }
      previous = position;
    }
  }
}

TEST_F(ActivityFeedTest, VisitsOnlyTheNewestTwoHundredLogEntries) {
  std::vector<namelog::Event> events;
  // 190 older key changes are followed by 60 newer registrations. The newest 200 entries are 50 to
  // 249; the registrations use up 60 of those, which leaves 140 changes. Were the limit applied to
  // the changes alone, all 190 would show.
  for (std::uint64_t i = 0; i < 190; ++i) events.push_back(entry(1000 + i, made_hash(i), Change::signing_key));
  for (std::uint64_t i = 190; i < 250; ++i) events.push_back(entry(1000 + i, made_hash(i), Change::registered));
  const OrderedJson feed = feed_of(with_log(std::move(events)));
  const auto changes = of_kind(feed, "name_changed");
  ASSERT_EQ(changes.size(), 140u);
  // Newest first: entries 189 down to 50.
  EXPECT_EQ(changes.front()["at_ms"], 1189);
  EXPECT_EQ(changes.back()["at_ms"], 1050);
  for (const auto& change : changes) EXPECT_EQ(keys_of(change), SEEN_EVENT_KEYS);
}

TEST_F(ActivityFeedTest, TellsEachChangeByItsLabel) {
  // Logged oldest first, while the expected list below runs newest first. The three known names
  // cover the three ways of knowing one, and the made-up hashes stand for names that cannot be put
  // into words.
  const OrderedJson feed = feed_of(with_log({
      entry(100, hash_of("alice"), Change::signing_key),
      entry(101, hash_of("carol"), Change::encryption_key),
      entry(102, hash_of("dave"), Change::profile),
      entry(103, made_hash(1), Change::address),
      entry(104, hash_of("alice"), Change::fee, 0),
      entry(105, hash_of("dave"), Change::fee, 2500),
      entry(106, made_hash(2), Change::fee),
  }));
  const auto changes = of_kind(feed, "name_changed");
  struct Expected {
    std::string detail;
    OrderedJson name;
    std::string hash;
    std::uint64_t at_ms;
    bool mine;
  };
  // A fee of 0 is still a fee and is told as a number; only a missing value reads as no longer
  // charging. `mine` holds for the user's own name alone, not for one looked up or saved as a
  // contact.
  const std::vector<Expected> expected = {
      {"A name stopped charging to be written to", nullptr, made_hash(2), 106, false},
      {"dave now asks 2500 sats to be written to", "dave", hash_of("dave"), 105, false},
      {"alice now asks 0 sats to be written to", "alice", hash_of("alice"), 104, true},
      {"A name changed where it can be reached", nullptr, made_hash(1), 103, false},
      {"dave published a new profile", "dave", hash_of("dave"), 102, false},
      {"carol published a different encryption key", "carol", hash_of("carol"), 101, false},
      {"alice published a different signing key", "alice", hash_of("alice"), 100, true},
  };
  ASSERT_EQ(changes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    OrderedJson want = OrderedJson::object();
    want["kind"] = "name_changed";
    want["detail"] = expected[i].detail;
    want["name"] = expected[i].name;
    want["hash"] = expected[i].hash;
    want["txid"] = nullptr;
    want["seq_id"] = nullptr;
    want["sats"] = nullptr;
    want["at_ms"] = expected[i].at_ms;
    // A logged change has a time but no position, transaction or sequence id, and these stay in
    // the event as null.
    want["seen"] = true;
    want["position"] = nullptr;
    want["mine"] = expected[i].mine;
    EXPECT_EQ(changes[i], want);
    // Compares the written text too, so the order of the keys counts.
    EXPECT_EQ(changes[i].dump(), want.dump());
  }
}

TEST_F(ActivityFeedTest, ANameSeenRegisteredTwiceTakesTheEarlierTime) {
  // Alice's two registrations, at 5000 and 7000, must become one event with the earlier time. The
  // key change between them shows that other entries stay events of their own.
  const OrderedJson feed = feed_of(with_log({
      entry(5000, alice_.hash, Change::registered),
      entry(6000, alice_.hash, Change::signing_key),
      entry(7000, alice_.hash, Change::registered),
  }));
  const auto names = of_kind(feed, "name_registered");
  // One event for each name the node lists: Alice with her logged time, and Bob without one.
  ASSERT_EQ(names.size(), 2u);
  // Timed events lead: Alice's change at 6000, then her registration at 5000.
  EXPECT_EQ(feed["events"][0]["kind"], "name_changed");
  EXPECT_EQ(feed["events"][1], names[0]);
  EXPECT_EQ(names[0]["hash"], alice_.hash);
  EXPECT_EQ(names[0]["at_ms"], 5000);
  EXPECT_EQ(names[0]["seen"], true);
  EXPECT_EQ(keys_of(names[0]), SEEN_EVENT_KEYS);
  // Bob has no log entry, and a log without digests gives the first sample nothing to compare him
  // with, so he is not taken for a new name.
  EXPECT_EQ(names[1]["hash"], bob_.hash);
  EXPECT_EQ(names[1]["at_ms"], nullptr);
  EXPECT_EQ(keys_of(names[1]), EVENT_KEYS);
}

TEST_F(ActivityFeedTest, MemoOutputsAreThePaidMessages) {
  know_names(*state_);
  // Of these eight outputs three are messages. `t1` and `t4` have text with coins and the coinbase
  // output has text without coins. An empty memo and a null one do not count. The outputs that
  // hold names serve to link an address to a name.
  OrderedJson outputs = OrderedJson::array({
      output(regular("t0"), "addr-alice", holding(hash_of("alice")), nullptr),
      output(regular("t1"), "addr-alice", coins(500), "hello"),
      output(regular("t2"), "addr-alice", coins(600), ""),
      output(regular("t3"), "addr-alice", coins(700), nullptr),
      output(OrderedJson{{"Deposit", "t4:2"}}, "addr-nobody", coins(800), "hi"),
      // No coins, no transaction; held by a name listed further down.
      output(OrderedJson{{"Coinbase", {{"merkle_root", "m"}, {"vout", 0}}}}, "addr-dave",
             OrderedJson{{"BitNameReservation", OrderedJson::array({"r", "c"})}}, "x"),
      output(regular("t6"), "addr-dave", holding(hash_of("dave")), nullptr),
      // A second holder of the same address does not take the first one's place.
      output(regular("t7"), "addr-alice", holding(hash_of("carol")), nullptr),
  });
  alice_node_.answer_method("list_utxos", outputs, 1);
  const auto paid = of_kind(ok("activity_feed"), "paid_message");
  struct Expected {
    std::string detail;
    OrderedJson name, hash, txid;
    std::int64_t sats;
    bool mine;
  };
  // The deposit's `t4:2` is cut to the transaction id `t4`. The coinbase output has no transaction
  // to name and counts as 0 sats. It still reaches dave, whose holding comes later in the list, so
  // holders must be known before messages are told.
  const std::vector<Expected> expected = {
      {"A paid message reached alice", "alice", hash_of("alice"), "t1", 500, true},
      {"A paid message went by", nullptr, nullptr, "t4", 800, false},
      {"A paid message reached dave", "dave", hash_of("dave"), nullptr, 0, false},
  };
  ASSERT_EQ(paid.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    OrderedJson want = OrderedJson::object();
    want["kind"] = "paid_message";
    want["detail"] = expected[i].detail;
    want["name"] = expected[i].name;
    want["hash"] = expected[i].hash;
    want["txid"] = expected[i].txid;
    want["seq_id"] = nullptr;
    want["sats"] = expected[i].sats;
    want["at_ms"] = nullptr;
    // Messages have neither a time nor a position, so they stay in the order in which the node
    // listed them.
    want["position"] = nullptr;
    want["mine"] = expected[i].mine;
    EXPECT_EQ(paid[i], want);
  }
}

TEST_F(ActivityFeedTest, OnlyTheFirstTwoHundredMemoOutputsAreShown) {
  OrderedJson outputs = OrderedJson::array();
  // Each output has its own transaction id, which lets the check below tell which ones were kept:
  // `t0` to `t199`, with the last five left out.
  for (int i = 0; i < 205; ++i) outputs.push_back(output(regular("t" + std::to_string(i)), "a", coins(1), "m"));
  alice_node_.answer_method("list_utxos", outputs, 1);
  const auto paid = of_kind(ok("activity_feed"), "paid_message");
  ASSERT_EQ(paid.size(), 200u);
  for (std::size_t i = 0; i < paid.size(); ++i) EXPECT_EQ(paid[i]["txid"], "t" + std::to_string(i));
}

TEST_F(ActivityFeedTest, APaymentWithAMemoOnTheChainReachesItsName) {
  know_names(*state_);
  // The same path without a replaced answer: a real transfer, mined, and found again in the node's
  // own list of outputs.
  const std::string txid = pay_alice(1234, "hello alice");
  const auto paid = of_kind(ok("activity_feed"), "paid_message");
  ASSERT_EQ(paid.size(), 1u);
  EXPECT_EQ(paid[0]["detail"], "A paid message reached alice");
  EXPECT_EQ(paid[0]["txid"], txid);
  // The amount is what the output holds; the sender's fee of 10 is not part of it.
  EXPECT_EQ(paid[0]["sats"], 1234);
  EXPECT_EQ(paid[0]["mine"], true);
}

TEST_F(ActivityFeedTest, AWalletRowSitsAtItsBlockButNeverBelowZero) {
  // Taken before the block count is replaced, so the confirmations are the chain's real ones.
  const auto rows = *core::wallet::history(*vorn::testing::client_for(alice_node_.url()), 200);
  ASSERT_FALSE(rows.empty());
  // The count and the confirmations come from separate calls and may disagree. Reported counts of
  // 0 and 1 cover the low end, and five more than the real count covers the ordinary subtraction.
  for (const std::uint32_t blocks : {0u, 1u, chain_->block_count() + 5}) {
    SCOPED_TRACE(blocks);
    alice_node_.answer_method("getblockcount", blocks, 1);
    const auto wallet = of_kind(ok("activity_feed"), "wallet");
    ASSERT_EQ(wallet.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::uint32_t confirmations = *rows[i].confirmations;
      // The values are unsigned: 1 block less 3 confirmations would wrap to a huge number, so the
      // comparison comes first and the result is 0.
      EXPECT_EQ(wallet[i]["position"], blocks > confirmations ? blocks - confirmations : 0);
    }
  }
}

TEST_F(ActivityFeedTest, AFailingPartIsLeftOutAndTheRestAnswered) {
  // Gives the feed a paid message to lose; without it the `list_utxos` pass would prove nothing.
  pay_alice(1234, "hello alice");
  const OrderedJson whole = ok("activity_feed");
  ASSERT_EQ(of_kind(whole, "paid_message").size(), 1u);
  ASSERT_FALSE(of_kind(whole, "wallet").empty());
  for (const std::string method : {"list_utxos", "getblockcount", "get_wallet_addresses", "get_stxos"}) {
    SCOPED_TRACE(method);
    // The node refuses one call only, so the next pass starts with a working node again.
    alice_node_.fail_method(method, vorn::testing::NODE_REFUSED, "not today", 1);
    const OrderedJson feed = ok("activity_feed");
    EXPECT_EQ(of_kind(feed, "name_registered").size(), 2u);
    // The outputs feed the paid messages and nothing else checked here, so the names and the
    // wallet rows survive their loss.
    EXPECT_EQ(of_kind(feed, "paid_message").size(), method == "list_utxos" ? 0u : 1u);
    const auto wallet = of_kind(feed, "wallet");
    // The wallet history needs both of these answers, and when one is missing its rows are left
    // out as a whole, not shown in part.
    if (method == "get_wallet_addresses" || method == "get_stxos") {
      EXPECT_TRUE(wallet.empty());
    } else {
      ASSERT_EQ(wallet.size(), of_kind(whole, "wallet").size());
      for (const auto& event : wallet) {
        // Without a block count the rows stay but lose their position; in the `list_utxos` pass
        // they keep it. The comparison of two conditions checks both directions.
        EXPECT_EQ(event["position"] == nullptr, method == "getblockcount") << event.dump();
      }
    }
  }
}

TEST_F(ActivityFeedTest, AFailingNameListFailsTheFeedAndSamplesNothing) {
  // The first feed writes the name log, which gives the comparison at the end something to start
  // from.
  ok("activity_feed");
  const std::string before = testing::read_text(data_file("namelog.json"));
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(bob_node_.register_names({"erin"}));  // a sample would now record her
  alice_node_.fail_method("bitnames", vorn::testing::NODE_REFUSED, "busy", 1);
  alice_node_.clear_calls();
  const auto [kind, message] = failure("activity_feed", OrderedJson::object());
  EXPECT_EQ(kind, "rpc");
  EXPECT_NE(message.find("busy"), std::string::npos) << message;
  // The name list is asked for first, and its failure ends the feed before another question goes
  // out.
  EXPECT_EQ(alice_node_.calls(), std::vector<std::string>{"bitnames"});
  // The text is unchanged to the last byte, so not even the time of the last look was moved
  // forward.
  EXPECT_EQ(testing::read_text(data_file("namelog.json")), before);
}

TEST_F(ActivityFeedTest, JobsTellTheirStages) {
  // The three helpers fill in just what the feed tells about a job. Rotations and publications get
  // a transaction id made from the name, so that a mix-up between jobs would show.
  const auto registration = [](std::string name, Stage stage, std::uint64_t at) {
    core::identity::Registration job;
    job.name = std::move(name);
    job.stage = std::move(stage);
    job.started_at_ms = at;
    return job;
  };
  const auto rotation = [](std::string name, UpdateStage stage, std::uint64_t at) {
    core::identity::KeyRotation job;
    job.name = std::move(name);
    job.txid = "rot-" + job.name;
    job.stage = std::move(stage);
    job.started_at_ms = at;
    return job;
  };
  const auto publication = [](std::string name, UpdateStage stage, std::uint64_t at) {
    core::profile::ProfilePublish job;
    job.name = std::move(name);
    job.txid = "pub-" + job.name;
    job.commitment = std::string(64, 'c');
    job.stage = std::move(stage);
    job.started_at_ms = at;
    return job;
  };
  // Start times rise from 10 to 80 in the order of insertion, one job for each stage tried, so the
  // feed must list them in reverse.
  state_->with_names([&](names::NameBook& book) {
    book.put_registration(registration("r1", Stage{Stage::Reserving{"tx"}}, 10));
    book.put_registration(registration("r2", Stage{Stage::Registering{"tx", {}, {}}}, 20));
    book.put_registration(registration("r3", Stage{Stage::Done{"7"}}, 30));
    book.put_registration(registration("r4", Stage{Stage::Failed{"no"}}, 40));
    book.put_rotation(rotation("k1", UpdateStage{UpdateStage::Pending{}}, 50));
    book.put_rotation(rotation("k2", UpdateStage{UpdateStage::Done{}}, 60));
    book.put_rotation(rotation("k3", UpdateStage{UpdateStage::Failed{"no"}}, 70));
    ASSERT_TRUE(book.put_profile_job(publication("p1", UpdateStage{UpdateStage::Pending{}}, 80)));
  });
  const auto jobs = of_kind(ok("activity_feed"), "job");
  // A registration shows no transaction, even in the stages that carry one; `r1` and `r2` were
  // both given `tx`.
  const std::vector<std::pair<std::string, OrderedJson>> expected = {
      {"You published p1's profile (pending)", "pub-p1"}, {"You changed k3's keys (failed)", "rot-k3"},
      {"You changed k2's keys (done)", "rot-k2"},         {"You changed k1's keys (pending)", "rot-k1"},
      {"You registered r4 (failed)", nullptr},            {"You registered r3 (done)", nullptr},
      {"You registered r2 (registering)", nullptr},       {"You registered r1 (reserving)", nullptr},
  };
  ASSERT_EQ(jobs.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(jobs[i]["detail"], expected[i].first);
    EXPECT_EQ(jobs[i]["txid"], expected[i].second);
    // Index 0 is the publication started at 80, index 7 the registration started at 10.
    EXPECT_EQ(jobs[i]["at_ms"], 80 - 10 * i);
    EXPECT_EQ(jobs[i]["mine"], true);
    // The time is when the job was started, not when the log saw something, so `seen` is absent
    // although `at_ms` is set.
    EXPECT_EQ(keys_of(jobs[i]), EVENT_KEYS);
  }
  EXPECT_EQ(jobs[0]["name"], "p1");
}

TEST_F(ActivityFeedTest, EqualEventsKeepTheGatheringOrder) {
  const std::string unnumbered = made_hash(9);
  // Four events share the time 9000, two from the log and two jobs. Both pairs are put in opposite
  // to the expected order, so the result cannot come from the order of insertion.
  AppState& state = with_log({
      entry(9000, unnumbered, Change::registered),
      entry(9000, made_hash(8), Change::address),
  });
  state.with_names([](names::NameBook& book) {
    core::identity::KeyRotation rotation;
    rotation.name = "alice";
    rotation.txid = "rot";
    rotation.started_at_ms = 9000;
    book.put_rotation(rotation);
    core::identity::Registration registration;
    registration.name = "zed";
    registration.started_at_ms = 9000;
    book.put_registration(registration);
  });
  // The name is added to the node's real list, which lets its logged registration appear among the
  // listed names. Its id holds no number, so its position is null like that of the name change,
  // and a position cannot settle the tie.
  OrderedJson list = *alice_node_.call("bitnames");
  list.push_back(listed(unnumbered, "not a number"));
  alice_node_.answer_method("bitnames", list, 1);
  const OrderedJson feed = feed_of(state);
  const auto& events = feed["events"];
  ASSERT_GE(events.size(), 4u);
  // Changes come before registrations, and registration jobs before key rotations.
  EXPECT_EQ(events[0]["kind"], "name_changed");
  EXPECT_EQ(events[1]["kind"], "name_registered");
  EXPECT_EQ(events[1]["hash"], unnumbered);
  EXPECT_EQ(events[1]["position"], nullptr);
  EXPECT_EQ(events[2]["detail"], "You registered zed (reserving)");
  EXPECT_EQ(events[3]["detail"], "You changed alice's keys (pending)");
  // Every timed event comes before the first wallet event.
  bool untimed = false;
  for (const auto& event : events) {
    if (event["at_ms"] == nullptr) {
      untimed = true;
    } else {
      EXPECT_FALSE(untimed) << event.dump();
    }
  }
  // Makes sure there were events without a time, since otherwise the loop above would have had
  // nothing to separate.
  EXPECT_FALSE(of_kind(feed, "wallet").empty());
}

TEST_F(ActivityFeedTest, WithoutANodeClientTheStoredErrorIsGiven) {
  // Written before the state is opened. The address has a scheme the client does not accept, so
  // the state opens but keeps an error in place of a client.
  testing::write_text(config_dir() / "settings.json", R"({"node": {"url": "ftp://127.0.0.1:6002"}})");
  auto state = open();
  const auto stored = state->rpc();
  ASSERT_FALSE(stored);
  const auto feed = activity::activity_feed(*state);
  ASSERT_FALSE(feed);
  // The caller gets the very error that the state stored, not one made up by the feed.
  EXPECT_EQ(feed.error(), stored.error());
  // The feed stopped before taking a sample, so no name log was started.
  EXPECT_FALSE(std::filesystem::exists(data_file("namelog.json")));
}

}  // namespace
}  // namespace vorn::app::commands
