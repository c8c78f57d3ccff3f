// Receiving chat messages on the chat fixture: sealed conversations over
// loopback QUIC and the node's way, what becomes of each envelope (stored,
// duplicate, dropped, unreadable, retry later), and the rules that only a
// message proven to come from its sender may bend.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/chat.hpp"
#include "app/commands/own_names.hpp"
#include "core/chat/sealed.hpp"
#include "core/notepad/encryption.hpp"
#include "core/notepad/signing.hpp"
#include "core/ratchet/key_pair.hpp"
#include "core/ratchet/session.hpp"
#include "tests/app/state_fixture.hpp"
#include "tests/support/chat_fixture.hpp"
#include "tests/support/chat_test.hpp"
#include "tests/support/sealed_block.hpp"
#include "tests/support/waiting.hpp"
#include "util/codecs.hpp"
#include "util/time.hpp"

namespace vorn::app {

// Prints a ReceiveOutcome in words when an expectation fails, then checks what receiving does to
// messages, sessions and allowances. PrintTo stands outside the anonymous namespace so that gtest
// finds it by argument-dependent lookup. Some messages go through the running fixture with sent();
// others are made with composed() or arriving() and handed to receive() later, so a test can hold,
// repeat, alter or reorder them. A session read with session_with() before a step and compared
// after it shows whether the step changed it. State carries over within a test, so later blocks
// depend on earlier ones.
void PrintTo(const ReceiveOutcome& outcome, std::ostream* out) {
  static constexpr const char* KINDS[] = {"stored", "duplicate", "dropped", "unreadable", "retry_later"};
  *out << KINDS[static_cast<int>(outcome.kind)] << (outcome.name.empty() ? "" : " " + outcome.name);
}

namespace {

namespace chat = commands::chat;
namespace ratchet = core::ratchet;
using core::chat::Envelope;
using core::chat::Message;
using Kind = ReceiveOutcome::Kind;
using util::json::Json;
using util::json::OrderedJson;
using vorn::testing::ChatTest;
using vorn::testing::ChatUser;
using vorn::testing::SeenEvent;
using vorn::testing::eventually;

// Keeps making an envelope apart from delivering it, since these tests turn on the state the
// receiver is in at the moment an envelope arrives.
class ChatReceiveTest : public ChatTest {
 protected:
  OrderedJson sent(ChatUser& from, ChatUser& to, std::string_view text) {
    // Qualified because the method here hides ChatTest::sent by name; an unqualified call would
    // not find the base's version.
    return ChatTest::sent(from, to.name(), text);
  }

  // An envelope as `from` seals or encrypts it for `to`, not delivered.
  vorn::chat::Incoming composed(ChatUser& from, ChatUser& to, std::string_view text) {
    // Sealed from the sender's state as it is now, so the moment of this call, not that of
    // delivery, decides which session the envelope is under. A failure is recorded and leaves an
    // empty block.
    auto made = chat::compose_for(from.state(), client_of(from), from.name(), to.name(), text);
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    return arriving(from, made ? made->armored : std::string());
  }

  // A name in `as` changes only what the envelope claims; the endpoint stays that of `from`, and
  // the armored text is taken as it is.
  vorn::chat::Incoming arriving(ChatUser& from, std::string armored, std::string_view as = {}) {
    vorn::chat::Incoming incoming;
    incoming.endpoint_id = from.endpoint_id();
    incoming.envelope = Envelope{as.empty() ? from.name() : std::string(as), std::move(armored), util::now_ms(),
                                 std::nullopt};
    return incoming;
  }

  ReceiveOutcome receive(ChatUser& user, const vorn::chat::Incoming& incoming) {
    return chat::receive_envelope(user.state(), incoming, incoming.endpoint_id);
  }

  // Returns a copy, so a session taken before a step can be compared with the one after it.
  // Missing keys and a missing session both give nullopt.
  std::optional<ratchet::Session> session_with(ChatUser& user, std::string_view peer) {
    const auto keys = user.state().chat_keys();
    if (!keys) return std::nullopt;
    const auto found = keys->sessions.find(peer);
    if (found == keys->sessions.end()) return std::nullopt;
    return found->second;
  }

  std::vector<Message> messages(ChatUser& user, std::string_view peer) {
    return user.state().conversation_messages(peer);
  }

  std::size_t chat_events(ChatUser& user, std::string_view name) {
    std::size_t count = 0;
    for (const SeenEvent& event : user.events()) {
      // The payload is JSON text, so the name is compared together with its quotes.
      if (event.name == "chat-message" && event.payload == "\"" + std::string(name) + "\"") ++count;
    }
    return count;
  }

  void charges(ChatUser& user, std::uint64_t sats) {
    // A failed ASSERT returns from this helper only; the test that called it goes on with the
    // failure recorded.
    ASSERT_TRUE(user.node().update_name(user.name(), Json{{"paymail_fee_sats", {{"Set", sats}}}}));
  }

  void allow_once(ChatUser& user, std::string_view name) {
    const Reply reply = user.invoke("chat_allow", {{"name", name}, {"once", true}});
    ASSERT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.body;
  }

  // Signed by `signer`, sealed with a new session against `to`'s current
  // prekey and bound to a conversation from `as` to `to`: a first message
  // that claims to come from `as`.
  std::string forged_first(ChatUser& signer, ChatUser& to, std::string_view as, std::string_view text) {
    // Only the public half of the prekey is used, so the forger needs nothing secret of the
    // receiver's. The session lives in this function alone and is not put among the signer's keys.
    const auto keys = to.state().chat_keys();
    EXPECT_TRUE(keys && keys->prekeys.contains(to.name()));
    auto session = ratchet::Session::start(keys->prekeys.at(to.name()).public_key);
    EXPECT_TRUE(session);
    auto signed_block = core::notepad::sign(*client_of(signer), signer.name(), text);
    EXPECT_TRUE(signed_block);
    // The associated data names `as` and not the signer, so the seal fits the name the envelope
    // claims, and only the signature inside tells who wrote the text. With carol as signer and
    // alice as `as`, the block opens as one from alice and is then found to be signed by carol.
    const std::string ad = core::chat::conversation(as, to.name());
    auto sealed = session->seal(util::as_bytes(signed_block->armored), util::as_bytes(ad));
    EXPECT_TRUE(sealed);
    return sealed ? vorn::testing::sealed_block(*sealed, to.name()) : std::string();
  }

  // The user's book of own names knows the name, as after any operation as it.
  void knows_own(ChatUser& user) { commands::remember_own(user.state(), user.name()); }

  void publish_all() {
    for (ChatUser* user : {&alice(), &bob(), &carol()}) ASSERT_TRUE(fix_.publish_endpoint(*user));
  }
};

TEST_F(ChatReceiveTest, ASealedConversationGoesBothWaysAndOnAfterBothStatesReload) {
  publish_all();
  struct Turn {
    ChatUser* from;
    ChatUser* to;
    std::string text;
  };
  const auto turns = [this](const std::vector<Turn>& list) {
    for (const Turn& turn : list) {
      SCOPED_TRACE(turn.text);
      // The count is taken before sending, so the check below can ask for exactly one event more,
      // however many the earlier turns left.
      const std::size_t before = chat_events(*turn.to, turn.from->name());
      const OrderedJson mine = sent(*turn.from, *turn.to, turn.text);
      EXPECT_EQ(mine["sealed"], true);
      const auto theirs = messages(*turn.to, turn.from->name());
      ASSERT_FALSE(theirs.empty());
      const Message& got = theirs.back();
      EXPECT_EQ(got.id, mine["id"].get<std::string>());
      EXPECT_FALSE(got.from_me);
      EXPECT_EQ(got.text, turn.text);
      EXPECT_TRUE(got.trust.is_verified()) << got.trust.reason();
      EXPECT_TRUE(got.sealed);
      EXPECT_FALSE(got.note) << *got.note;
      // Each side keeps its own name on the message: the one it went as, the one it came to.
      EXPECT_EQ(mine["own"], turn.from->name());
      ASSERT_TRUE(got.own);
      EXPECT_EQ(*got.own, turn.to->name());
      // The event goes out once the sender has its answer.
      EXPECT_TRUE(eventually([&] { return chat_events(*turn.to, turn.from->name()) > before; }));
      EXPECT_EQ(chat_events(*turn.to, turn.from->name()), before + 1);
      EXPECT_EQ(turn.to->outcomes().back(), ReceiveOutcome::stored(turn.from->name()));
    }
  };
  turns({{&alice(), &bob(), "hello bob"}, {&bob(), &alice(), "hi alice"}, {&alice(), &bob(), "how are you?"}});
  EXPECT_EQ(messages(bob(), "alice").size(), 3u);
  EXPECT_EQ(messages(alice(), "bob").size(), 3u);

  // Both users read their state again, and the turns after this must still be sealed and verified,
  // so the sessions have to survive as well as the messages. The histories then go from 3 messages
  // to 5.
  alice().reload();
  bob().reload();
  ASSERT_EQ(messages(bob(), "alice").size(), 3u);
  EXPECT_EQ(messages(bob(), "alice").front().own, core::chat::OptionalText("bob"));  // kept in chat.vault
  turns({{&bob(), &alice(), "fine, and you?"}, {&alice(), &bob(), "well"}});
  EXPECT_EQ(messages(alice(), "bob").size(), 5u);
}

// Both write first at the same moment: each starts a session, then takes
// the one the other started. What is still on its way under the first ones,
// and the replies to it, open all the same, and the conversation goes on
// both ways, also after both states are read again.
TEST_F(ChatReceiveTest, FirstMessagesThatCrossStillOpenAndTheConversationGoesOn) {
  publish_all();
  // All three are sealed before any is delivered: neither side knows of the other's session yet,
  // and a2 is held back until both have moved on.
  const auto a1 = composed(alice(), bob(), "alice first");
  const auto a2 = composed(alice(), bob(), "alice again, on her first session");
  const auto b1 = composed(bob(), alice(), "bob first");
  EXPECT_EQ(receive(bob(), a1), ReceiveOutcome::stored("alice"));
  EXPECT_EQ(receive(alice(), b1), ReceiveOutcome::stored("bob"));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string n = std::to_string(round);
    EXPECT_EQ(receive(bob(), composed(alice(), bob(), "from alice " + n)), ReceiveOutcome::stored("alice"));
    EXPECT_EQ(receive(alice(), composed(bob(), alice(), "from bob " + n)), ReceiveOutcome::stored("bob"));
    if (round == 0) {
      // Coming after `from alice 0`, a2 is under a session that alice has since left, so bob can
      // open it only if he kept that session when he took another.
      EXPECT_EQ(receive(bob(), a2), ReceiveOutcome::stored("alice"));
    }
  }
  alice().reload();
  bob().reload();
  EXPECT_EQ(receive(bob(), composed(alice(), bob(), "after reload")), ReceiveOutcome::stored("alice"));
  EXPECT_EQ(receive(alice(), composed(bob(), alice(), "back")), ReceiveOutcome::stored("bob"));
  const auto texts = [&](ChatUser& user, std::string_view peer) {
    std::vector<std::string> out;
    for (const Message& m : messages(user, peer)) {
      if (!m.from_me) out.push_back(m.text);
    }
    return out;
  };
  // The order is that of arrival, not of sealing: a2 was sealed second but stands third.
  EXPECT_EQ(texts(bob(), "alice"),
            (std::vector<std::string>{"alice first", "from alice 0", "alice again, on her first session", "from alice 1",
                                      "from alice 2", "after reload"}));
  EXPECT_EQ(texts(alice(), "bob"),
            (std::vector<std::string>{"bob first", "from bob 0", "from bob 1", "from bob 2", "back"}));
  // Only the sessions in play are kept.
  const auto keys = bob().state().chat_keys();
  ASSERT_TRUE(keys);
  EXPECT_LE(keys->earlier.at("alice").size(), ChatKeys::MAX_EARLIER);
  // A reset lets go of them all for sending: they are kept only to open
  // what alice still sends under them.
  EXPECT_EQ(bob().invoke("chat_reset_session", {{"name", "alice"}}).body, "true");
  const auto reset = bob().state().chat_keys();
  ASSERT_TRUE(reset);
  EXPECT_FALSE(reset->sessions.contains("alice"));
  ASSERT_TRUE(reset->earlier.contains("alice"));
  for (const auto& kept : reset->earlier.at("alice")) EXPECT_TRUE(kept.opening_only);
  EXPECT_EQ(receive(bob(), composed(alice(), bob(), "after the reset")), ReceiveOutcome::stored("alice"));
  // The message after the reset was still opened by a kept session, yet that does not bring the
  // session back for sending.
  EXPECT_FALSE(bob().state().chat_keys()->sessions.contains("alice"));
}

// Without a prekey there is nothing to start a session against, so the message is encrypted by the
// node. It is still signed and verified; `sealed` is what tells the two ways apart, and no session
// is left behind.
TEST_F(ChatReceiveTest, WithoutAPrekeyTheNodeDecryptsAndJudges) {
  // Bob lists his endpoint but publishes no prekey.
  const Reply published = bob().invoke(
      "publish_profile",
      {{"name", "bob"}, {"document", OrderedJson{{"chat", {{"endpoint", bob().endpoint_id()}}}}}});
  ASSERT_EQ(published.outcome, Reply::Outcome::resolved) << published.body;
  fix_.mine();
  const OrderedJson mine = sent(alice(), bob(), "by the node");
  EXPECT_EQ(mine["sealed"], false);
  const auto theirs = messages(bob(), "alice");
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].id, mine["id"].get<std::string>());
  EXPECT_EQ(theirs[0].text, "by the node");
  EXPECT_TRUE(theirs[0].trust.is_verified()) << theirs[0].trust.reason();
  EXPECT_FALSE(theirs[0].sealed);
  EXPECT_TRUE(eventually([&] { return chat_events(bob(), "alice") > 0; }));
  EXPECT_EQ(chat_events(bob(), "alice"), 1u);
  EXPECT_FALSE(session_with(bob(), "alice"));
}

TEST_F(ChatReceiveTest, EachEnvelopeHasItsOutcome) {
  publish_all();
  // A conversation to build on: alice wrote, bob answered.
  const vorn::chat::Incoming first = composed(alice(), bob(), "first");
  ASSERT_EQ(receive(bob(), first), ReceiveOutcome::stored("alice"));
  // The answer puts alice's next messages in a new chain, so from here on `first` belongs to a
  // chain the conversation has left.
  sent(bob(), alice(), "reply");

  {
    SCOPED_TRACE("a message twice");
    EXPECT_EQ(receive(bob(), first), ReceiveOutcome::of(Kind::duplicate));
  }
  {
    SCOPED_TRACE("a damaged block");
    vorn::chat::Incoming damaged = composed(alice(), bob(), "damaged");
    // `Ratchet: ` is 9 characters long, so this is the first character of its value. A 0 becomes 1
    // and anything else becomes 0, so the value is sure to change.
    const auto at = damaged.envelope.armored.find("Ratchet: ") + 9;
    damaged.envelope.armored[at] = damaged.envelope.armored[at] == '0' ? '1' : '0';
    const auto session = session_with(bob(), "alice");
    const std::size_t held = messages(bob(), "alice").size();
    // No key opens it: its sending device is told so (and seals it anew).
    EXPECT_EQ(receive(bob(), damaged), ReceiveOutcome::of(Kind::no_session));
    EXPECT_EQ(session_with(bob(), "alice"), session);  // nothing reset
    EXPECT_EQ(messages(bob(), "alice").size(), held);
    // What can never be opened is kept in sight, unverified, not dropped.
    vorn::chat::Incoming broken = composed(alice(), bob(), "broken");
    // Here the ratchet line is intact and the block is spoiled just before its closing line. The
    // changed line above gets no_session and leaves nothing in the history; this one is stored
    // with a placeholder text.
    broken.envelope.armored.insert(broken.envelope.armored.rfind("-----END"), "!!\n");
    EXPECT_EQ(receive(bob(), broken), ReceiveOutcome::stored("alice"));
    EXPECT_EQ(messages(bob(), "alice").back().text, chat::UNOPENED_TEXT);
  }
  {
    SCOPED_TRACE("no matching prekey");
    const auto stranger_key = ratchet::KeyPair::generate();
    auto started = ratchet::Session::start(stranger_key.public_key);
    ASSERT_TRUE(started);
    // Planting the session makes composed() seal under it. Bob has no private key to match, so the
    // block can't be opened, and neither a message nor a session of carol's may be kept.
    ASSERT_TRUE(carol().state().with_chat_keys([&](ChatKeys& keys) { keys.sessions.insert_or_assign("bob", *started); }));
    EXPECT_EQ(receive(bob(), composed(carol(), bob(), "to a key you lack")), ReceiveOutcome::of(Kind::no_session));
    EXPECT_FALSE(session_with(bob(), "carol"));
    EXPECT_TRUE(messages(bob(), "carol").empty());
  }
  {
    SCOPED_TRACE("the first flight replayed once the conversation is gone");
    sent(alice(), bob(), "the conversation moves on");
    // Forgetting the history takes away the record of `first`, so the replay has to be recognised
    // without it, and the session must come through unchanged.
    ASSERT_TRUE(bob().state().with_history([](core::chat::History& history) { (void)history.forget("alice"); }));
    const auto session = session_with(bob(), "alice");
    // Not opened, but not lost from sight either.
    EXPECT_EQ(receive(bob(), first), ReceiveOutcome::stored("alice"));
    EXPECT_EQ(session_with(bob(), "alice"), session);
    ASSERT_EQ(messages(bob(), "alice").size(), 1u);
    ASSERT_TRUE(messages(bob(), "alice")[0].note);
    EXPECT_TRUE(messages(bob(), "alice")[0].note->starts_with(chat::REPLAYED_FIRST));
    // Also once the session is gone (reset): the prekey starts nothing twice.
    ASSERT_TRUE(bob().state().with_history([](core::chat::History& history) { (void)history.forget("alice"); }));
    // With the session erased too, `first` could pass for a fresh start against bob's prekey, and
    // accepting it would build a session from an old message. It is kept as unopened text instead.
    ASSERT_TRUE(bob().state().with_chat_keys([](ChatKeys& keys) { keys.sessions.erase("alice"); }));
    EXPECT_EQ(receive(bob(), first), ReceiveOutcome::stored("alice"));
    EXPECT_FALSE(session_with(bob(), "alice"));
    ASSERT_EQ(messages(bob(), "alice").size(), 1u);
    EXPECT_EQ(messages(bob(), "alice")[0].text, chat::UNOPENED_TEXT);
    // Clears the history and puts the saved session back, so that the blocks below can go on with
    // alice's conversation.
    ASSERT_TRUE(bob().state().with_history([](core::chat::History& history) { (void)history.forget("alice"); }));
    ASSERT_TRUE(bob().state().with_chat_keys([&](ChatKeys& keys) { keys.sessions.insert_or_assign("alice", *session); }));
  }
  {
    SCOPED_TRACE("a message of the current chain twice, once it is gone from the history");
    const vorn::chat::Incoming again = composed(alice(), bob(), "twice");
    ASSERT_EQ(receive(bob(), again), ReceiveOutcome::stored("alice"));
    ASSERT_TRUE(bob().state().with_history([](core::chat::History& history) { (void)history.forget("alice"); }));
    const auto session = session_with(bob(), "alice");
    // The history no longer holds the message, yet it still counts as a duplicate: one already
    // read in the current chain is not filed a second time.
    EXPECT_EQ(receive(bob(), again), ReceiveOutcome::of(Kind::duplicate));
    EXPECT_EQ(session_with(bob(), "alice"), session);
    EXPECT_TRUE(messages(bob(), "alice").empty());
  }
  {
    SCOPED_TRACE("the node stopped during verification");
    const vorn::chat::Incoming later = composed(alice(), bob(), "when the node is back");
    const auto session = session_with(bob(), "alice");
    // With no node the signature can't be checked, so the message is not stored and the session
    // must stay as it was: had it moved on, the second delivery of the same envelope could find
    // its key already used.
    bob().node().stop();
    EXPECT_EQ(receive(bob(), later), ReceiveOutcome::of(Kind::retry_later));
    ASSERT_TRUE(bob().node().start());
    EXPECT_EQ(session_with(bob(), "alice"), session);
    EXPECT_EQ(receive(bob(), later), ReceiveOutcome::stored("alice"));
    EXPECT_NE(session_with(bob(), "alice"), session);
  }
  {
    SCOPED_TRACE("chat.vault writes blocked, and a direct sender told busy");
    testing::block_writes_to(bob().data_file("chat.vault"));
    const vorn::chat::Incoming blocked = composed(alice(), bob(), "not now");
    const auto session = session_with(bob(), "alice");
    // Nothing can be saved, so the session must not move on in memory either, or this envelope
    // could not be opened once writing works again.
    EXPECT_EQ(receive(bob(), blocked), ReceiveOutcome::of(Kind::retry_later));
    EXPECT_EQ(session_with(bob(), "alice"), session);
    // This one goes to bob's live endpoint, and his busy answer makes alice leave it at the hub.
    // The envelope held in `blocked` is then delivered again by hand and still opens.
    const OrderedJson mailed = sent(alice(), bob(), "told busy");
    EXPECT_EQ(mailed["note"], "waiting at " + fix_.hub().url() + " until they collect it");
    EXPECT_EQ(bob().outcomes().back(), ReceiveOutcome::of(Kind::retry_later));
    testing::allow_writes_to(bob().data_file("chat.vault"));
    EXPECT_EQ(receive(bob(), blocked), ReceiveOutcome::stored("alice"));
  }
}

// The send time an envelope claims is bound to nothing it carries: the same
// sealed or encrypted text arriving again under another is the message
// already held, whichever way it opened and however far the conversation
// has moved on since.
TEST_F(ChatReceiveTest, AMessageAgainUnderAnotherSendTimeIsTheMessageHeld) {
  publish_all();
  // The replies between these three move the conversation on, so they are sealed in different
  // chains, and only the last belongs to the chain being read when the loop starts.
  const vorn::chat::Incoming first = composed(alice(), bob(), "first flight");
  ASSERT_EQ(receive(bob(), first), ReceiveOutcome::stored("alice"));
  sent(bob(), alice(), "reply");
  const vorn::chat::Incoming second = composed(alice(), bob(), "a chain of its own");
  ASSERT_EQ(receive(bob(), second), ReceiveOutcome::stored("alice"));
  sent(bob(), alice(), "reply again");
  const vorn::chat::Incoming current = composed(alice(), bob(), "the current chain");
  ASSERT_EQ(receive(bob(), current), ReceiveOutcome::stored("alice"));
  // Filed under carol, who signed it, so the loop below counts messages in her conversation for
  // this case.
  const vorn::chat::Incoming forged = arriving(alice(), forged_first(carol(), bob(), "alice", "it is me, alice"));
  ASSERT_EQ(receive(bob(), forged), ReceiveOutcome::stored("carol"));
  const auto by_node = core::notepad::encrypt(*client_of(alice()), "bob", "by the node", "alice");
  ASSERT_TRUE(by_node);
  const vorn::chat::Incoming encrypted = arriving(alice(), by_node->armored);
  ASSERT_EQ(receive(bob(), encrypted), ReceiveOutcome::stored("alice"));

  // The pointers lead to the envelopes declared above, which outlive the loop; the loop changes a
  // copy and leaves them as they were delivered.
  struct Case {
    std::string_view what;
    const vorn::chat::Incoming* incoming;
    std::string_view peer;
  };
  for (const Case& c : std::vector<Case>{{"the first flight, its chain left", &first, "alice"},
                                         {"a chain left since", &second, "alice"},
                                         {"the chain read now", &current, "alice"},
                                         {"a first flight whose session was not kept", &forged, "carol"},
                                         {"encrypted by the node", &encrypted, "alice"}}) {
    SCOPED_TRACE(c.what);
    const std::size_t held = messages(bob(), c.peer).size();
    const auto session = session_with(bob(), "alice");
    vorn::chat::Incoming later = *c.incoming;
    // Only the claimed time moves, by 60,000 ms or one minute. The armored text is the same, so
    // recognising a message by its send time would let this one in as new.
    later.envelope.sent_at_ms += 60'000;
    EXPECT_EQ(receive(bob(), later), ReceiveOutcome::of(Kind::duplicate));
    EXPECT_EQ(messages(bob(), c.peer).size(), held);
    EXPECT_EQ(session_with(bob(), "alice"), session);
  }
}

TEST_F(ChatReceiveTest, AFirstFlightAsAliceSignedByCarolLeavesTheSessionWithAliceAlone) {
  publish_all();
  ASSERT_EQ(receive(bob(), composed(alice(), bob(), "really alice")), ReceiveOutcome::stored("alice"));
  const auto session = session_with(bob(), "alice");
  ASSERT_TRUE(session);

  const auto forged = arriving(alice(), forged_first(carol(), bob(), "alice", "it is me, alice"));
  // The signature decides where the message goes: to carol's conversation, unverified, with no
  // session gained or lost under either name. Were the forged session taken for alice's, bob's
  // replies to her would be sealed for whoever made it.
  EXPECT_EQ(receive(bob(), forged), ReceiveOutcome::stored("carol"));
  EXPECT_EQ(session_with(bob(), "alice"), session);
  EXPECT_FALSE(session_with(bob(), "carol"));
  const auto kept = messages(bob(), "carol");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_FALSE(kept[0].trust.is_verified());
  EXPECT_EQ(kept[0].trust.reason(), "it is signed by carol, but arrived as alice");
  // The real alice goes on as before.
  EXPECT_EQ(receive(bob(), composed(alice(), bob(), "still me")), ReceiveOutcome::stored("alice"));
}

TEST_F(ChatReceiveTest, AStrangerToAChargingNameIsDroppedUnlessAllowedOnce) {
  publish_all();
  charges(bob(), 500);
  EXPECT_EQ(receive(bob(), composed(carol(), bob(), "free?")), ReceiveOutcome::of(Kind::unpaid));
  EXPECT_TRUE(messages(bob(), "carol").empty());

  // The allowance lets one message past the fee of 500 and is used up once that message is stored:
  // the next one is unpaid again, and a single message is all that is kept.
  allow_once(bob(), "carol");
  EXPECT_EQ(receive(bob(), composed(carol(), bob(), "allowed once")), ReceiveOutcome::stored("carol"));
  EXPECT_FALSE(bob().state().contacts().is_allowed("carol"));
  EXPECT_EQ(receive(bob(), composed(carol(), bob(), "and again?")), ReceiveOutcome::of(Kind::unpaid));
  EXPECT_EQ(messages(bob(), "carol").size(), 1u);
}

TEST_F(ChatReceiveTest, AnUnsignedMessageAsAliceSpendsNoneOfHerAllowance) {
  knows_own(bob());
  // A message that merely uses alice's name must not spend what was granted to her, so the
  // allowance is still there after the unsigned one is stored. Bob charges nothing yet, which is
  // why it gets in at all.
  allow_once(bob(), "alice");
  auto encrypted = core::notepad::encrypt(*client_of(alice()), "bob", "unsigned", std::nullopt);
  ASSERT_TRUE(encrypted);
  EXPECT_EQ(receive(bob(), arriving(alice(), encrypted->armored)), ReceiveOutcome::stored("alice"));
  const auto kept = messages(bob(), "alice");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].trust.reason(), "it isn't signed, so there's no proof of who sent it");
  EXPECT_TRUE(bob().state().contacts().is_allowed("alice"));

  // Charging, the allowance does not let an unproven message through.
  charges(bob(), 500);
  auto again = core::notepad::encrypt(*client_of(alice()), "bob", "unsigned again", std::nullopt);
  ASSERT_TRUE(again);
  // The unproven message meets the fee as if there were no allowance, which is left for one that
  // proves to be from alice.
  EXPECT_EQ(receive(bob(), arriving(alice(), again->armored)), ReceiveOutcome::of(Kind::unpaid));
  EXPECT_TRUE(bob().state().contacts().is_allowed("alice"));
}

TEST_F(ChatReceiveTest, TheNodeWaysAddresseeIsTheKeyNotTheToHeader) {
  knows_own(bob());
  charges(bob(), 500);
  auto encrypted = core::notepad::encrypt(*client_of(carol()), "bob", "pay? no", "carol");
  ASSERT_TRUE(encrypted);
  std::string armored = encrypted->armored;
  const auto to = armored.find("To: bob");
  ASSERT_NE(to, std::string::npos) << armored;
  // 7 is the length of `To: bob`. The text is still encrypted to bob's key; were the header
  // believed, carol's name would decide, and the message would get in without meeting bob's fee of
  // 500.
  armored.replace(to, 7, "To: carol");  // a name that charges nothing
  EXPECT_EQ(receive(bob(), arriving(carol(), armored)), ReceiveOutcome::of(Kind::unpaid));
  EXPECT_TRUE(messages(bob(), "carol").empty());
}

}  // namespace
}  // namespace vorn::app
