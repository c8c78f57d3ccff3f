/*
 * Checks the store of chat keys: prekeys by name with their retired predecessors, sessions by peer
 * with the earlier ones they replaced, and the list of accepted first messages. The first tests
 * work on a ChatKeys in memory and pin the limits, the order of entries and what falls out. Others
 * send it through to_json and from_json, where absent keys are tolerated but one malformed entry
 * refuses the whole store. The last test goes through the application state and shows that saved
 * sessions still work with their live peers after a reload.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/state/chat_keys.hpp"
#include "core/ratchet/session.hpp"
#include "tests/app/state_fixture.hpp"
#include "util/json.hpp"

namespace vorn::app {
namespace {

using core::ratchet::KeyPair;
using core::ratchet::Sealed;
using core::ratchet::Session;
using util::as_bytes;
using util::json::Json;

// Passed to every seal and open here. The zero in the middle would cut it short for code that
// treated it as a C string.
const util::Bytes AD = {'a', 0, 'b'};

// Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
// If from_json refuses the store, the failure is recorded and an empty ChatKeys is returned, so
// the caller's comparison fails as well.
ChatKeys read(std::string_view text) {
  auto json = util::json::parse_strict(text);
  EXPECT_TRUE(json) << text;
  auto keys = ChatKeys::from_json(*json);
  EXPECT_TRUE(keys) << (keys ? "" : keys.error().message);
  return keys ? std::move(*keys) : ChatKeys{};
}

TEST(ChatKeys, PrekeyIsMadeOnceAndKept) {
  ChatKeys keys;
  const KeyPair first = keys.prekey("alice");
  const KeyPair again = keys.prekey("alice");
  EXPECT_EQ(first, again);
  EXPECT_EQ(keys.prekeys.size(), 1u);
  // The public half must belong to the stored secret; two unrelated random values would pass the
  // equality check above.
  EXPECT_EQ(first.public_key, util::x25519_public(first.secret.view()));
  EXPECT_NE(keys.prekey("Alice"), first);  // names are exact
}

TEST(ChatKeys, RotationKeepsTheFourNewestReplacedPairs) {
  ChatKeys keys;
  const KeyPair original = keys.prekey("alice");
  std::vector<KeyPair> made;
  // The five rotations replace the original, made[0], made[1], made[2] and made[3] in turn, and
  // made[4] stays current.
  for (int i = 0; i < 5; ++i) made.push_back(keys.rotate_prekey("alice"));

  EXPECT_EQ(keys.prekeys.at("alice"), made[4]);
  ASSERT_EQ(keys.retired.size(), ChatKeys::MAX_RETIRED);
  // Replaced by rotations 2 to 5, the most recent first; the original is gone.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(keys.retired[i].name, "alice");
    // With i = 0 this is made[3], the last pair replaced, and with i = 3 it is made[0].
    EXPECT_EQ(keys.retired[i].pair, made[3 - i]);
  }
  // A pair that fell past the limit can no longer be found by its public key, so its secret is
  // gone for good.
  EXPECT_FALSE(keys.prekey_matching(original.public_key));
}

TEST(ChatKeys, RotatingANameWithoutPrekeyRetiresNothing) {
  ChatKeys keys;
  // Without a current pair, rotation acts like a first prekey call: it stores a new pair and has
  // nothing to retire.
  const KeyPair fresh = keys.rotate_prekey("bob");
  EXPECT_EQ(keys.prekeys.at("bob"), fresh);
  EXPECT_TRUE(keys.retired.empty());
}

TEST(ChatKeys, RetiredLimitIsSharedByAllNames) {
  ChatKeys keys;
  for (const char* name : {"a", "b", "c"}) keys.prekey(name);
  // Pairs retire in the order a, b, c, a, b. Newest first that is b, a, c, b, and the very first a
  // is cut. A limit per name would have kept all five.
  for (const char* name : {"a", "b", "c", "a", "b"}) keys.rotate_prekey(name);
  ASSERT_EQ(keys.retired.size(), 4u);
  EXPECT_EQ(keys.retired[0].name, "b");
  EXPECT_EQ(keys.retired[1].name, "a");
  EXPECT_EQ(keys.retired[2].name, "c");
  EXPECT_EQ(keys.retired[3].name, "b");
}

TEST(ChatKeys, ThePairACommittedProfilePublishesIsKeptPastTheLimit) {
  ChatKeys keys;
  const KeyPair shown = keys.prekey("alice");
  keys.prekey("bob");
  // Rotations of alice before any is committed, then of bob: alice's
  // committed pair stays, the others go as ever.
  for (int i = 0; i < 5; ++i) (void)keys.rotate_prekey("alice", shown.public_key);
  // These calls name no published key, yet alice's pair survives them, so the key given earlier
  // must be remembered under her name. Bob's five retirements push out all of alice's other pairs.
  for (int i = 0; i < 5; ++i) (void)keys.rotate_prekey("bob");
  // The published pair is the oldest one and lies past the limit, so it is kept in addition to
  // bob's four newest.
  ASSERT_EQ(keys.retired.size(), ChatKeys::MAX_RETIRED + 1);
  EXPECT_EQ(keys.retired.back(), (RetiredPrekey{"alice", shown}));
  EXPECT_EQ(keys.prekey_matching(shown.public_key)->first, "alice");

  // Kept in the stored form, which older readers skip.
  const std::string text = util::json::dump_compact(keys.to_json());
  EXPECT_NE(text.find("\"published\":{\"alice\":\"" + core::ratchet::key_hex(shown.public_key) + "\"}"),
            std::string::npos);
  // The equality includes the published keys. If they were lost on reading, the first rotation
  // after a restart could drop the pair that others still use.
  EXPECT_EQ(read(text), keys);

  // Once the profile shows another pair, the old one goes with the next cut.
  const KeyPair now = keys.prekeys.at("alice");
  (void)keys.rotate_prekey("alice", now.public_key);
  // Passing the new key replaced the remembered one, so nothing protects the old pair any more and
  // this same rotation cuts it.
  EXPECT_FALSE(keys.prekey_matching(shown.public_key));
  // The pair published now is also the newest retired one. It lies within the limit and needs no
  // extra place.
  EXPECT_EQ(keys.retired.size(), ChatKeys::MAX_RETIRED);
}

TEST(ChatKeys, PrekeyMatchingSearchesCurrentThenRetired) {
  ChatKeys keys;
  const KeyPair old = keys.prekey("alice");
  const KeyPair current = keys.rotate_prekey("alice");

  auto found_old = keys.prekey_matching(old.public_key);
  ASSERT_TRUE(found_old);
  EXPECT_EQ(found_old->first, "alice");
  // The whole pair comes back, including the secret, along with the name it was made for.
  EXPECT_EQ(found_old->second, old);

  auto found_current = keys.prekey_matching(current.public_key);
  ASSERT_TRUE(found_current);
  EXPECT_EQ(found_current->second, current);

  EXPECT_FALSE(keys.prekey_matching(KeyPair::generate().public_key));
}

TEST(ChatKeys, JsonRoundTripInKeyOrder) {
  ChatKeys keys;
  keys.prekey("zed");
  // Added after zed but expected first in the text below: names are written in sorted order, not
  // in order of insertion.
  keys.prekey("amy");
  keys.rotate_prekey("amy");
  keys.sessions.emplace("peer", Session::start(KeyPair::generate().public_key).value());
  keys.sessions.emplace("another", Session::start(KeyPair::generate().public_key).value());

  // The key is left out while no earlier session exists.
  EXPECT_EQ(util::json::dump_compact(keys.to_json()).find("earlier"), std::string::npos);
  // Replacing an existing session is what fills the earlier list, so that the round trip below
  // covers it.
  keys.keep_session("peer", Session::start(KeyPair::generate().public_key).value(), OpenedWith::fresh);

  const std::string text = util::json::dump_compact(keys.to_json());
  EXPECT_EQ(text.rfind(R"({"prekeys":{"amy":{"public":[)", 0), 0u) << text;
  EXPECT_LT(text.find("\"sessions\""), text.find("\"retired\""));
  EXPECT_NE(text.find(R"("earlier":{"peer":[{"root":)"), std::string::npos) << text;
  EXPECT_EQ(read(text), keys);
}

// The session that opened a message becomes the current one; the one it
// took over from is kept first among the earlier ones, two at most.
TEST(ChatKeys, KeepingASessionKeepsTheOneItReplaces) {
  std::vector<Session> made;
  for (int i = 0; i < 4; ++i) made.push_back(Session::start(KeyPair::generate().public_key).value());
  ChatKeys keys;
  // There is no session to take over from yet, so no empty earlier entry may appear.
  keys.keep_session("peer", made[0], OpenedWith::fresh);
  EXPECT_EQ(keys.sessions.at("peer"), made[0]);
  EXPECT_FALSE(keys.earlier.contains("peer"));
  keys.keep_session("peer", made[1], OpenedWith::fresh);
  keys.keep_session("peer", made[2], OpenedWith::fresh);
  keys.keep_session("peer", made[3], OpenedWith::fresh);
  EXPECT_EQ(keys.sessions.at("peer"), made[3]);
  // made[0] was replaced first and is the one dropped by the limit of two.
  EXPECT_EQ(keys.earlier.at("peer"), (std::vector<Session>{made[2], made[1]}));
  // An earlier one that opened a message changes place with the current one.
  keys.keep_session("peer", made[1], OpenedWith::earlier, 1);
  EXPECT_EQ(keys.sessions.at("peer"), made[1]);
  // The last argument above was the place of made[1] in the list. It leaves that place before
  // made[3] goes in front, so made[2] is not pushed out by the swap.
  EXPECT_EQ(keys.earlier.at("peer"), (std::vector<Session>{made[3], made[2]}));
  // The current one moved on replaces itself.
  keys.keep_session("peer", made[0], OpenedWith::current);
  EXPECT_EQ(keys.sessions.at("peer"), made[0]);
  // With OpenedWith::current the old state is overwritten and not kept, so the earlier list stays
  // as it was.
  EXPECT_EQ(keys.earlier.at("peer"), (std::vector<Session>{made[3], made[2]}));
  // Clears the current and the earlier sessions of the peer and tells whether there were any,
  // hence false on the second call.
  EXPECT_TRUE(keys.drop_sessions("peer"));
  EXPECT_TRUE(keys.sessions.empty());
  EXPECT_TRUE(keys.earlier.empty());
  EXPECT_FALSE(keys.drop_sessions("peer"));
}

TEST(ChatKeys, AcceptedFirstMessagesAreBoundedNewestFirstAndKept) {
  ChatKeys keys;
  EXPECT_EQ(util::json::dump_compact(keys.to_json()).find("accepted"), std::string::npos);
  std::vector<AcceptedFirst> firsts;
  // Two more than the limit, so firsts[0] and firsts[1] fall out and firsts[2] is the oldest one
  // left.
  for (std::size_t i = 0; i < ChatKeys::MAX_ACCEPTED + 2; ++i) {
    firsts.push_back(AcceptedFirst{KeyPair::generate().public_key, KeyPair::generate().public_key});
    keys.remember_accepted(firsts.back());
    keys.remember_accepted(firsts.back());  // once only
  }
  ASSERT_EQ(keys.accepted.size(), ChatKeys::MAX_ACCEPTED);
  EXPECT_EQ(keys.accepted.front(), firsts.back());
  EXPECT_TRUE(keys.was_accepted(firsts[2]));
  EXPECT_FALSE(keys.was_accepted(firsts[1]));
  // Both keys occur in the list, but in different entries. Only the combination counts.
  EXPECT_FALSE(keys.was_accepted(AcceptedFirst{firsts[2].prekey, firsts[3].ephemeral}));
  EXPECT_EQ(read(util::json::dump_compact(keys.to_json())), keys);
}

// A sender who has not heard back sends each message with the keys of its
// first flight: after a reset a later one of them starts the session again,
// while what was read already (or is older) stays a replay.
TEST(ChatKeys, OnlyMessagesUpToTheHighestOneAcceptedOfAFlightAreReplays) {
  ChatKeys keys;
  const AcceptedFirst first{KeyPair::generate().public_key, KeyPair::generate().public_key, 0};
  keys.remember_accepted(first);
  AcceptedFirst third = first;
  third.n = 2;
  EXPECT_TRUE(keys.was_accepted(first));
  EXPECT_FALSE(keys.was_accepted(third));
  keys.remember_accepted(third);
  // The same two keys update the existing entry, so a long flight does not use up the limited
  // list.
  ASSERT_EQ(keys.accepted.size(), 1u);
  EXPECT_EQ(keys.accepted.front().n, 2u);
  for (const std::uint32_t n : {0u, 1u, 2u}) {
    AcceptedFirst older = first;
    older.n = n;
    EXPECT_TRUE(keys.was_accepted(older)) << n;
  }
  keys.remember_accepted(first);  // an older number lowers nothing
  EXPECT_EQ(keys.accepted.front().n, 2u);
  const std::string text = util::json::dump_compact(keys.to_json());
  // The number is the last element of its entry. If it were not stored, messages 1 and 2 would
  // count as new again after a restart.
  EXPECT_NE(text.find("\",2]]"), std::string::npos) << text;
  EXPECT_EQ(read(text), keys);
}

TEST(ChatKeys, MissingAndUnknownKeysAreTolerated) {
  const KeyPair pair = KeyPair::generate();
  const std::string only_prekeys =
      R"({"extra":1,"prekeys":{"me":)" + util::json::dump_compact(pair.to_json()) + "}}";
  // A store without the other sections reads as if they were empty, and the unknown key is
  // skipped.
  const ChatKeys keys = read(only_prekeys);
  EXPECT_EQ(keys.prekeys.at("me"), pair);
  EXPECT_TRUE(keys.sessions.empty());
  EXPECT_TRUE(keys.retired.empty());
  EXPECT_EQ(read("{}"), ChatKeys{});
}

TEST(ChatKeys, MalformedStoresAreRefusedWhole) {
  const std::string good = util::json::dump_compact(KeyPair::generate().to_json());
  // Every text is valid JSON, so the refusal has to come from from_json. The cases cover a wrong
  // container, an explicit null, keys of the wrong length, absent fields, entries with too few or
  // too many elements, and text that is not hex.
  const std::string cases[] = {
      R"([])",
      R"({"prekeys":[]})",
      R"({"prekeys":null})",
      R"({"prekeys":{"me":{"public":[1,2,3],"secret":[1]}}})",
      R"({"prekeys":{"me":{"secret":[]}}})",
      R"({"sessions":{"peer":[]}})",
      R"({"sessions":{"peer":{}}})",
      R"({"sessions":{"peer":{"root":[1],"skipped":{}}}})",
      R"({"retired":{}})",
      R"({"retired":[["me"]]})",
      R"({"retired":[[1,)" + good + "]]}",
      R"({"retired":[["me",)" + good + ",3]]}",
      R"({"accepted":{}})",
      R"({"accepted":[["00"]]})",
      R"({"accepted":[[")" + std::string(64, 'a') + R"(","zz"]]})",
  };
  for (const std::string& text : cases) {
    auto json = util::json::parse_strict(text);
    ASSERT_TRUE(json) << text;
    EXPECT_FALSE(ChatKeys::from_json(*json)) << text;
  }
  std::string big = good;
  // The offset 10 is the length of the searched text, so 256 becomes the first element of the
  // array. No byte can hold it, and the array grows by one element.
  big.replace(big.find("\"secret\":[") + 10, 0, "256,");
  EXPECT_FALSE(KeyPair::from_json(*util::json::parse_strict(big)));
  // The unchanged text has to pass, which ties the refusal above to the inserted number.
  EXPECT_TRUE(KeyPair::from_json(*util::json::parse_strict(good)));
}

// ---- stored through the application state ------------------------------------

using ChatKeysStore = testing::StateTest;

TEST_F(ChatKeysStore, SessionsSavedThroughWithChatKeysContinueAfterANewLoad) {
  // bob's side of two conversations: with alice, who wrote three messages
  // of which bob read the last (two keys stored), and with carol, whom bob
  // started with and wrote to.
  const KeyPair bob_prekey = KeyPair::generate();
  Session alice = Session::start(bob_prekey.public_key).value();
  std::vector<Sealed> from_alice;
  // Sealed in order and kept, so that bob can receive them out of order.
  for (const char* text : {"one", "two", "three"}) from_alice.push_back(alice.seal(as_bytes(text), AD).value());
  const KeyPair carol_prekey = KeyPair::generate();
  Session carol;

  {
    auto state = open();
    ASSERT_TRUE(state->with_chat_keys([&](ChatKeys& keys) {
      keys.prekeys.emplace("bob", bob_prekey);
      // Starting from the third header makes bob's session step over the first two messages and
      // store a key for each.
      Session with_alice = Session::accept(bob_prekey, from_alice[2].header).value();
      EXPECT_TRUE(with_alice.open(from_alice[2].header, from_alice[2].ciphertext, AD));
      keys.sessions.emplace("alice", std::move(with_alice));

      Session with_carol = Session::start(carol_prekey.public_key).value();
      const Sealed first = with_carol.seal(as_bytes("hello carol"), AD).value();
      // Carol's side lives outside the block and is never saved, so the reloaded session has to
      // continue with a peer that did not restart.
      carol = Session::accept(carol_prekey, first.header).value();
      EXPECT_TRUE(carol.open(first.header, first.ciphertext, AD));
      keys.sessions.emplace("carol", std::move(with_carol));
    }));
  }

  // The first state went out of scope with the block, so what follows can come only from the
  // stored files.
  auto state = open();  // a new AppState::load of the same folders
  auto keys = state->chat_keys();
  ASSERT_TRUE(keys) << keys.error().message;
  ASSERT_EQ(keys->sessions.size(), 2u);
  Session& with_alice = keys->sessions.at("alice");
  // The keys of the two unread messages must be stored, or these could never be opened after a
  // restart.
  EXPECT_EQ(with_alice.skipped.size(), 2u);
  for (int i : {0, 1}) {
    auto opened = with_alice.open(from_alice[i].header, from_alice[i].ciphertext, AD);
    ASSERT_TRUE(opened) << opened.error().display();
  }
  // Tests the sending side: carol can open this only if the reloaded session goes on from where it
  // stood after its first message.
  const Sealed later = keys->sessions.at("carol").seal(as_bytes("still there?"), AD).value();
  auto opened = carol.open(later.header, later.ciphertext, AD);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(util::as_chars(opened->view()), "still there?");

  // What was read is what was written.
  ASSERT_TRUE(state->with_chat_keys([&](ChatKeys& stored) { stored = *keys; }));
  // The opened messages and the new seal have changed the sessions since the load, so this saves
  // and reads back a later state than the one first written.
  EXPECT_EQ(open()->chat_keys().value(), *keys);
}

}  // namespace
}  // namespace vorn::app
