// Sending chat messages on the chat fixture: the refusals and their order,
// sealing with the ratchet or the node, direct delivery over loopback QUIC,
// the mailbox of the real hub, and the reasons of a failed delivery with a
// scripted hub.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/commands/chat.hpp"
#include "chat/records.hpp"
#include "core/hub/client.hpp"
#include "core/hub/texts.hpp"
#include "core/profile/resolve.hpp"
#include "core/ratchet/key_pair.hpp"
#include "core/ratchet/session.hpp"
#include "tests/app/state_fixture.hpp"
#include "tests/app/wallet_fixture.hpp"
#include "tests/app/temp_files.hpp"
#include "tests/support/chat_fixture.hpp"
#include "tests/support/chat_test.hpp"
#include "util/blake3.hpp"
#include "util/time.hpp"

namespace vorn::app {
namespace {

namespace chat = commands::chat;
using core::chat::Message;
using util::json::Json;
using util::json::OrderedJson;
using vorn::testing::HttpReply;
using vorn::testing::HttpRequest;
using vorn::testing::ChatFixture;
using vorn::testing::ChatTest;
using vorn::testing::ChatUser;
using vorn::testing::Refusal;

// The armor's first line tells the two ways of encrypting apart: this one stands on a message
// sealed with a ratchet session, the next one on a message the node encrypted.
constexpr std::string_view SEALED_BEGIN = "-----BEGIN BITNAMES SEALED MESSAGE-----";
constexpr std::string_view ENCRYPTED_BEGIN = "-----BEGIN BITNAMES ENCRYPTED MESSAGE-----";

using testing::keys_of;

// substr clamps its count to the length of the text, so a text shorter than the start compares
// unequal instead of throwing.
bool starts_with(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

using vorn::testing::rpc_reply;

// The JSON-RPC method of a recorded request. A body that does not parse, or has no method, gives
// an empty string, so a comparison fails with readable output; a method that is not a string would
// throw.
std::string method_of(const HttpRequest& request) {
  const auto parsed = util::json::parse_strict(request.body);
  return parsed && parsed->contains("method") ? parsed->at("method").get<std::string>() : std::string();
}

class ChatSendTest : public ChatTest {
 protected:
  // The sender is a pointer because a default argument cannot call alice() on the fixture; null
  // stands for her.
  OrderedJson sent(std::string_view to, std::string_view text, ChatUser* as = nullptr) {
    return ChatTest::sent(as ? *as : alice(), to, text);
  }

  // The request always goes through alice's app; `from` changes only the name it claims to write
  // as. Name and text are passed on untouched, so blanks in them reach the command.
  Refusal refused(std::string_view to, std::string_view text, std::string_view from = "alice") {
    return alice().refused("chat_send", {{"from", from}, {"to", to}, {"text", text}});
  }

  // What the hub's mailbox holds for the name.
  std::vector<core::hub::Waiting> mailbox(std::string_view name) {
    // Reads the in-process hub object directly instead of asking over the network as a client
    // would.
    return fix_.hub().hub().mailboxes()->list(name, util::now_ms());
  }

  // Loads the settings first and changes one field, so the others are saved back as they were. A
  // failed ASSERT leaves only this helper, not the test that called it.
  void set_allow_private(ChatUser& user, bool on) {
    auto profiles = user.state().profile_settings();
    profiles.allow_private = on;
    ASSERT_TRUE(user.state().save_profile_settings(profiles));
  }

  // Publishes a document of the user's own and mines it.
  void publish_document(ChatUser& user, const Json& document) {
    // A refused publish returns before the block is mined, so the reply's body in the failure
    // output is the first thing to look at.
    const Reply reply = user.invoke("publish_profile", {{"name", user.name()}, {"document", OrderedJson(document)}});
    ASSERT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.body;
    fix_.mine();
  }

  // Bob charges strangers.
  void bob_charges(std::uint64_t sats) {
    // The price is set on the name's record, not in bob's app settings; alice meets it when her
    // node reads that record.
    ASSERT_TRUE(bob().node().update_name("bob", Json{{"paymail_fee_sats", {{"Set", sats}}}}));
  }

  // Returns a copy, so a test can hold it across a send and compare it with the state afterwards.
  // Keys that cannot be read and a peer without a session both give nullopt; a test that must tell
  // them apart has to check chat_keys() itself.
  std::optional<core::ratchet::Session> session_with(ChatUser& user, std::string_view peer) {
    const auto keys = user.state().chat_keys();
    if (!keys) return std::nullopt;
    const auto found = keys->sessions.find(peer);
    if (found == keys->sessions.end()) return std::nullopt;
    return found->second;
  }
};

// Follows one message from the reply through bob's endpoint to alice's history, then sends a
// second to show that the ratchet session goes on instead of starting anew.
TEST_F(ChatSendTest, ASealedMessageIsDeliveredDirectlyAndStoredWithTheEnvelopesId) {
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  // The blanks and the line break around the text are deliberate: a text counts as empty when only
  // blanks are in it, but one with content is kept exactly as typed.
  const OrderedJson message = sent("bob", "  hello bob \n");
  EXPECT_EQ(keys_of(message), (std::vector<std::string>{"id", "from_me", "text", "at_ms", "trust", "own", "sealed"}));
  EXPECT_EQ(message["from_me"], true);
  EXPECT_EQ(message["own"], "alice");  // the name it went as
  EXPECT_EQ(message["text"], "  hello bob \n");
  EXPECT_EQ(message["trust"], "verified");
  EXPECT_EQ(message["sealed"], true);

  const auto received = bob().received();
  ASSERT_EQ(received.size(), 1u);
  const auto& envelope = received[0].envelope;
  EXPECT_EQ(received[0].endpoint_id, alice().endpoint_id());
  EXPECT_EQ(envelope.from, "alice");
  EXPECT_TRUE(starts_with(envelope.armored, SEALED_BEGIN)) << envelope.armored;
  EXPECT_NE(envelope.armored.find("To: bob"), std::string::npos);
  EXPECT_FALSE(envelope.attachment);
  EXPECT_EQ(message["at_ms"], envelope.sent_at_ms);
  // The digest of what was sealed, behind its length; the send time is no
  // part of it.
  std::string digested(8, '\0');
  // Writes the length as eight bytes, highest first. For 300 bytes of armor (0x012C), i = 6 shifts
  // by 8 and gives 0x01, i = 7 shifts by 0 and the cast keeps 0x2C, and the six bytes before them
  // are zero.
  for (std::size_t i = 0; i < 8; ++i) {
    digested[i] = static_cast<char>(static_cast<std::uint64_t>(envelope.armored.size()) >> (8 * (7 - i)));
  }
  digested += envelope.armored;
  // 32 hex digits are the first 16 bytes of the digest.
  EXPECT_EQ(message["id"], util::blake3_hex(digested).substr(0, 32));
  EXPECT_EQ(message["id"], chat::message_id(envelope));
  core::chat::Envelope later = envelope;
  later.sent_at_ms += 1;
  EXPECT_EQ(chat::message_id(later), chat::message_id(envelope));

  const auto history = alice().state().history();
  ASSERT_EQ(history.messages("bob").size(), 1u);
  // The answer to the command and the stored entry must be the same JSON, so a client can show the
  // reply now and the history later without a difference.
  EXPECT_EQ(OrderedJson(history.messages("bob")[0].to_json()), message);
  // A direct delivery leaves no second copy at the hub.
  EXPECT_TRUE(mailbox("bob").empty());
  EXPECT_EQ(alice().state().own_names(), (std::vector<std::string>{"alice"}));

  // The session is stored and the next message continues it.
  const auto first = session_with(alice(), "bob");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sent, 1u);
  // Cleared here so that the count below covers the second send alone.
  alice().node().clear_calls();
  const OrderedJson second = sent("bob", "again");
  // One read of bob's record gives his price and his routing; alice's own
  // gives the signing key.
  EXPECT_EQ(alice().node().call_count("bitname_data"), 2u);
  EXPECT_NE(second["id"], message["id"]);
  // The counter goes from 1 to 2; a session started afresh would have left it at 1.
  EXPECT_EQ(session_with(alice(), "bob")->sent, 2u);
  ASSERT_EQ(bob().received().size(), 2u);
  // The header carries 1, the value the sent counter had before this message.
  EXPECT_NE(bob().received()[1].envelope.armored.find("N: 1"), std::string::npos);
}

// Sealing needs a usable prekey in the recipient's profile. Without one the node's encryption
// takes over, and a session already stored for that peer must be neither used nor advanced.
TEST_F(ChatSendTest, WithoutAPrekeyTheNodeEncryptsAndAStoredSessionStaysAsItWas) {
  // Bob lists his endpoint but no prekey.
  publish_document(bob(), Json{{"chat", {{"endpoint", bob().endpoint_id()}, {"hubs", {hub()}}}}});
  // A session with an unrelated random key is enough, since the test only asks whether the stored
  // entry changes.
  const auto peer = core::ratchet::KeyPair::generate();
  const auto started = core::ratchet::Session::start(peer.public_key);
  ASSERT_TRUE(started);
  const std::optional<core::ratchet::Session> stored = *started;
  ASSERT_TRUE(alice().state().with_chat_keys([&](ChatKeys& keys) { keys.sessions.insert_or_assign("bob", *stored); }));

  const OrderedJson message = sent("bob", "plain");
  EXPECT_EQ(message["sealed"], false);
  // A note appears on messages that wait at a hub, so its absence says this one went directly.
  EXPECT_FALSE(message.contains("note"));
  ASSERT_EQ(bob().received().size(), 1u);
  EXPECT_TRUE(starts_with(bob().received()[0].envelope.armored, ENCRYPTED_BEGIN));
  // Compares the whole session, so an advanced counter or a replaced key would show.
  EXPECT_EQ(session_with(alice(), "bob"), stored);

  // A prekey that is no key is no prekey.
  publish_document(bob(), Json{{"chat", {{"endpoint", bob().endpoint_id()}, {"prekey", std::string(64, 'z')}}}});
  // The string has the length of 32 bytes in hex, but z is no hex digit, so the prekey has to be
  // turned down for its content.
  EXPECT_EQ(sent("bob", "still plain")["sealed"], false);
  EXPECT_EQ(session_with(alice(), "bob"), stored);
}

// The mailbox is the second choice: the direct path is tried first, and only its failure leads to
// a deposit.
TEST_F(ChatSendTest, ToAStoppedEndpointTheMessageWaitsInTheHubsMailbox) {
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  // Stopped after publishing, so the profile still lists the endpoint and the send fails at
  // reaching it, not at finding it listed.
  bob().stop_endpoint();
  alice().node().clear_calls();
  const OrderedJson message = sent("bob", "are you there?");
  EXPECT_EQ(message["note"], "waiting at " + hub() + " until they collect it");
  // The deposit is signed with the key the message was signed with: no
  // read of alice's record more than a direct send makes.
  EXPECT_EQ(alice().node().call_count("bitname_data"), 2u);
  EXPECT_EQ(keys_of(message),
            (std::vector<std::string>{"id", "from_me", "text", "at_ms", "trust", "note", "own", "sealed"}));
  const auto waiting = mailbox("bob");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].from, "alice");
  EXPECT_TRUE(starts_with(waiting[0].armored, SEALED_BEGIN));
  // The id is computed from the envelope as the hub holds it, so the recipient who collects it
  // arrives at the id alice has stored.
  EXPECT_EQ(message["id"], chat::message_id(waiting[0].envelope()));
  EXPECT_EQ(message["at_ms"], waiting[0].sent_at_ms);
  // Waiting at a hub counts as sent: the message is in the history just like a delivered one.
  EXPECT_EQ(alice().state().history().messages("bob").size(), 1u);
}

TEST_F(ChatSendTest, AnEndpointThatAnswersBusyCountsAsFailedAndTheMailboxTakesIt) {
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  // The endpoint is up and takes the message in, but its handler asks for a later try. A
  // connection alone must therefore not count as delivery.
  bob().receive_with([](AppState&, const vorn::chat::Incoming&, std::string_view) {
    return ReceiveOutcome::of(ReceiveOutcome::Kind::retry_later);
  });
  const OrderedJson message = sent("bob", "busy?");
  EXPECT_EQ(message["note"], "waiting at " + hub() + " until they collect it");
  EXPECT_EQ(mailbox("bob").size(), 1u);
}

// With no second way left, the reason of the direct attempt becomes the refusal, and nothing may
// remain in the history or at the hub.
TEST_F(ChatSendTest, WithTheMailboxOffAFailedDirectDeliveryIsUndeliveredWithItsReason) {
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  bob().stop_endpoint();
  // The hub stays configured and only the mailbox is turned off, so the refusal cannot come from a
  // missing hub.
  set_chat(alice(), {hub()}, false);
  const Refusal refusal = refused("bob", "hello?");
  EXPECT_EQ(refusal.kind, "chat_undelivered");
  EXPECT_TRUE(starts_with(refusal.message, "Couldn't get that to bob: could not reach them: ")) << refusal.message;
  EXPECT_FALSE(refusal.data);
  EXPECT_TRUE(alice().state().history().messages("bob").empty());
  EXPECT_TRUE(mailbox("bob").empty());

  // Not published at all, and no peer-to-peer networking: the first reason.
  const std::vector<std::pair<std::function<void()>, std::string>> firsts = {
      {[] {}, "Couldn't get that to carol: carol publishes no chat endpoint"},
      {[this] { alice().stop_endpoint(); }, "Couldn't get that to carol: peer-to-peer networking hasn't started yet"},
  };
  // The arrangements add up: in the second round carol still publishes nothing, yet the reason
  // names alice's own stopped endpoint, so that check comes before carol's listing.
  for (const auto& [arrange, message] : firsts) {
    SCOPED_TRACE(message);
    arrange();
    EXPECT_EQ(refused("carol", "hi"), (Refusal{"chat_undelivered", message, std::nullopt}));
    // Now the mailbox is on but there is no hub to use. That is a second failure, and the message
    // must still give the first one.
    set_chat(alice(), {}, true);
    EXPECT_EQ(refused("carol", "hi").message, message);  // the missing hub comes later
    // Puts the settings back for the next round.
    set_chat(alice(), {hub()}, false);
  }
}

// Tests the two halves of a delivery on their own, dial_addr for finding the address and mail for
// the deposit, and then both together through chat_send.
TEST_F(ChatSendTest, FindingTheEndpointAndLeavingTheEnvelopeGiveTheirReasons) {
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  const std::string bob_id = bob().endpoint_id();
  auto good = core::hub::Hub::create(hub())->get_endpoint(bob_id);
  ASSERT_TRUE(good && *good);
  const auto good_addr = vorn::chat::addr_from_record(**good);
  ASSERT_TRUE(good_addr);
  core::hub::EndpointRecord forged = **good;
  // The time is changed after signing, so the record still parses but its signature no longer
  // covers its content.
  forged.at_ms += 1;  // the signature no longer holds

  auto& scripted = fix_.bad_hub();
  const std::string bad = scripted.url();
  using Answer = std::function<HttpReply(const HttpRequest&)>;
  const Answer failing = [](const HttpRequest&) { return HttpReply::json("down", 503); };
  // Captures the forged record by value, as the hub keeps the handler beyond this statement.
  const Answer unsigned_record = [forged](const HttpRequest& request) {
    return HttpReply::json(rpc_reply(request, forged.to_json_value(), "result"));
  };
  // A null result is a proper answer, that no record is known, unlike the 503 above, which is a
  // failed request.
  const Answer none = [](const HttpRequest& request) { return HttpReply::json(rpc_reply(request, nullptr, "result")); };
  // The refusal is an error inside a JSON-RPC reply, so its message can be carried into the
  // reason.
  const Answer refuse_deposit = [](const HttpRequest& request) {
    return HttpReply::json(rpc_reply(request, Json{{"code", -32000}, {"message", "this mailbox is full"}}, "error"));
  };

  // In a ListedHub, true marks a hub from the recipient's list and false one of the sender's own.
  // The checks are functions because one case expects a bare id and another an error, not the good
  // address.
  struct Dial {
    std::string what;
    std::vector<chat::ListedHub> hubs;
    Answer answer;
    std::string endpoint_id;
    std::function<void(const tl::expected<vorn::chat::p2p::EndpointAddr, std::string>&)> check;
  };
  const std::vector<Dial> dials = {
      {"an unusable first entry is skipped", {{"ftp://nope", true}, {hub(), true}}, none, bob_id,
       [&](const auto& addr) { EXPECT_EQ(addr, *good_addr); }},
      {"a failing lookup is passed over", {{bad, true}, {hub(), false}}, failing, bob_id,
       [&](const auto& addr) { EXPECT_EQ(addr, *good_addr); }},
      {"an unsigned record, then a good one", {{bad, true}, {hub(), true}}, unsigned_record, bob_id,
       [&](const auto& addr) { EXPECT_EQ(addr, *good_addr); }},
      {"no hub knows it: the bare id", {{bad, true}}, none, bob_id,
       [&](const auto& addr) {
         // An unknown endpoint is not an error here: the id alone is returned, without addresses,
         // and finding a path is left to the dial.
         ASSERT_TRUE(addr);
         EXPECT_EQ(addr->id(), good_addr->id());
         EXPECT_TRUE(addr->addrs().empty());
       }},
      {"no hub at all and an invalid id", {}, none, "not-an-id",
       [](const auto& addr) { EXPECT_EQ(addr, tl::make_unexpected(std::string("`not-an-id` is not a valid endpoint id"))); }},
  };
  for (const Dial& d : dials) {
    SCOPED_TRACE(d.what);
    // Set before the call in each round; cases that do not list the scripted hub never reach this
    // answer.
    scripted.set_handler(d.answer);
    d.check(chat::dial_addr(d.hubs, d.endpoint_id, true));
  }

  const auto client = alice().state().rpc();
  ASSERT_TRUE(client);
  vorn::testing::RegisterOptions no_signing_key;
  // A name without a signing key can be written from, but it has nothing to sign a deposit with.
  no_signing_key.signing_key = false;
  ASSERT_TRUE(alice().node().register_name("nosig", no_signing_key));
  // The armor is a begin line and one letter. That will do, because a deposit is taken without the
  // content being opened.
  const core::chat::Envelope envelope{"alice", "-----BEGIN BITNAMES SEALED MESSAGE-----\nx", 5, std::nullopt};
  const core::chat::Envelope unsigned_envelope{"nosig", envelope.armored, 6, std::nullopt};
  using Left = tl::expected<std::string, std::vector<std::string>>;
  // The expected value is the address of the hub that took the envelope, or one reason for each
  // hub tried, in the order of the list.
  struct Mail {
    std::string what;
    std::vector<chat::ListedHub> hubs;
    core::chat::Envelope envelope;
    Left expected;
  };
  // An address that cannot be used gives a reason quoting it, while a hub that was asked puts its
  // address before the reason. With no hub at all, the list holds the single NO_HUB text.
  const std::vector<Mail> mails = {
      {"no hub", {}, envelope, tl::make_unexpected(std::vector<std::string>{std::string(chat::NO_HUB)})},
      {"an unusable entry, then the hub", {{"ftp://nope", true}, {hub(), false}}, envelope, hub()},
      {"refused at the recipient's hub, taken by the own hub", {{bad, true}, {hub(), false}}, envelope, hub()},
      {"every hub fails", {{"ftp://nope", true}, {bad, true}}, envelope,
       tl::make_unexpected(std::vector<std::string>{"`ftp://nope` is not a usable hub address",
                                                    bad + ": this mailbox is full"})},
      {"a sender without signing key", {{hub(), false}}, unsigned_envelope,
       tl::make_unexpected(std::vector<std::string>{
           hub() + ": `nosig` publishes no signing key, so it can't prove itself to a hub"})},
  };
  // The handler stays in place to the end of the test, also for the send through chat_send below.
  // It answers every method alike, so looking up bob's endpoint at this hub fails as well.
  scripted.set_handler(refuse_deposit);
  for (const Mail& m : mails) {
    SCOPED_TRACE(m.what);
    EXPECT_EQ(chat::mail(*client, m.hubs, "bob", m.envelope, true), m.expected);
  }
  EXPECT_EQ(mailbox("bob").size(), 1u);  // the same envelope, taken twice under one id

  // End to end: bob lists the scripted hub first; the deposit it refuses is
  // taken by alice's own hub.
  set_chat(bob(), {bad}, true);
  // Published again after the settings changed, so that bob's profile lists the scripted hub
  // before alice resolves it.
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  bob().stop_endpoint();
  EXPECT_EQ(sent("bob", "via yours")["note"], "waiting at " + hub() + " until they collect it");
}

// dial_early starts the address lookup while the message is still being sealed. It must find what
// a lookup made afterwards would find, and must not start when no dial can follow.
TEST_F(ChatSendTest, TheAddressAskedForWhileSealingIsTheOneADialFinds) {
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  auto record = core::hub::Hub::create(hub())->get_endpoint(bob().endpoint_id());
  ASSERT_TRUE(record && *record);
  const auto good_addr = vorn::chat::addr_from_record(**record);
  ASSERT_TRUE(good_addr);
  const auto client = alice().state().rpc();
  ASSERT_TRUE(client);
  // Resolved with alice's own options, as the routing handed to dial_early depends on her profile
  // settings.
  const auto routing =
      core::chat::routing_for(**client, "bob", alice().state().profile_settings().resolve_options());
  ASSERT_TRUE(routing);
  ASSERT_EQ(routing->endpoints, std::vector<std::string>{bob().endpoint_id()});

  const auto early = chat::dial_early(alice().state(), *routing);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->endpoint_id, bob().endpoint_id());
  // get() waits for the lookup to finish, so no other waiting is needed.
  EXPECT_EQ(early->addr.get(), *good_addr);

  // Nothing is asked for without an endpoint to dial, or while the user's
  // own endpoint is not running.
  core::chat::Routing unlisted = *routing;
  unlisted.endpoints.clear();
  EXPECT_EQ(chat::dial_early(alice().state(), unlisted), nullptr);
  // Stopped last, because the lookup above needs it running. The routing is the one that worked
  // before, so the null can only come from the stopped endpoint.
  alice().stop_endpoint();
  EXPECT_EQ(chat::dial_early(alice().state(), *routing), nullptr);
}

// Each case meets several conditions for a refusal at once, and the one reported shows which is
// checked first: empty text, then a blocked name, then the price. The rest settles who counts as
// having written.
TEST_F(ChatSendTest, RefusalsComeInTheirOrder) {
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  ASSERT_TRUE(alice().state().update_contacts([](core::identity::AddressBook& book) { book.block("bob"); }));
  alice().node().clear_calls();
  // The two blanks are right: the name is trimmed to find the contact but quoted as it was typed.
  const std::string blocked = "You blocked  bob . Unblock them in Contacts to write to them.";

  // Bob is blocked here too, so this reason also shows that the text is checked before the
  // contact.
  EXPECT_EQ(refused(" bob ", " \n\t "), (Refusal{"invalid_input", "Write something first.", std::nullopt}));
  EXPECT_EQ(refused(" bob ", "hi"), (Refusal{"blocked", blocked, std::nullopt}));
  EXPECT_TRUE(alice().node().calls().empty());  // all of that without the node
  ASSERT_TRUE(alice().state().update_contacts([](core::identity::AddressBook& book) { book.unblock("bob"); }));

  // A charging recipient.
  bob_charges(500);
  // The price travels as data beside the sentence, so a client can offer the payment without
  // reading the number out of the text.
  const OrderedJson data = {{"name", "bob"}, {"price_sats", 500}};
  const Refusal unpaid{"payment_required",
                       "bob asks 500 sats from people they haven't talked to. Send it with the message, and after "
                       "they reply you can write for free.",
                       data};
  EXPECT_EQ(refused("bob", "hi"), unpaid);
  EXPECT_EQ(keys_of(*refused("bob", "hi").data), (std::vector<std::string>{"name", "price_sats"}));
  EXPECT_TRUE(bob().received().empty());

  // What the user's own data says of bob does not make him one who wrote.
  ASSERT_TRUE(alice().state().update_contacts([](core::identity::AddressBook& book) {
    book.allow("bob", core::identity::Allowance::once);
  }));
  // Allowing bob in is alice's choice about her inbox and says nothing of whether bob has ever
  // answered.
  EXPECT_EQ(refused("bob", "hi"), unpaid);
  Message mine;
  mine.id = "1-mine";
  mine.from_me = true;
  ASSERT_TRUE(alice().state().with_history([&](core::chat::History& history) { history.add("bob", mine); }));
  // A message of alice's own in the thread is no reply from him.
  EXPECT_EQ(refused("bob", "hi"), unpaid);
  Message unproven;
  unproven.id = "2-unproven";
  unproven.trust = core::chat::Trust::unverified("the signature doesn't match the message");
  ASSERT_TRUE(alice().state().with_history([&](core::chat::History& history) { history.add("bob", unproven); }));
  // An entry whose signature failed could be from anyone, so it does not lift the price.
  EXPECT_EQ(refused("bob", "hi"), unpaid);
  // The two tests differ for the same contact: for writing, only a proven message from bob ends
  // being a stranger, while for receiving, what alice herself has recorded is enough.
  EXPECT_TRUE(chat::is_stranger_to_write_to(alice().state(), "bob"));
  EXPECT_FALSE(chat::is_stranger(alice().state(), "bob"));  // the receiving side's test

  // (Bob lets alice in from here on: his own price rule is not what these
  // cases are about.)
  ASSERT_TRUE(bob().state().update_contacts([](core::identity::AddressBook& book) {
    book.allow("alice", core::identity::Allowance::always);
  }));
  // A price that cannot be learned never refuses.
  alice().node().fail_method("bitname_data", -32000, "node trouble", 1);
  EXPECT_EQ(sent("bob", "price unknown")["from_me"], true);

  // A verified message from bob does.
  Message his;
  his.id = "3-his";
  ASSERT_TRUE(alice().state().with_history([&](core::chat::History& history) { history.add("bob", his); }));
  EXPECT_EQ(sent("bob", "now free")["from_me"], true);

  // A price of 0 never refuses, stranger or not.
  EXPECT_EQ(sent("carol", "hi", &bob())["from_me"].is_boolean(), true);
}

// Bob is blocked as well, yet the refusal is the node client's error: the client is needed before
// contacts are looked at, and only the empty text comes earlier.
TEST_F(ChatSendTest, WithoutANodeClientOnlyAnEmptyTextIsToldApart) {
  ASSERT_TRUE(alice().state().update_contacts([](core::identity::AddressBook& book) { book.block("bob"); }));
  // The scheme is not one a node client can be made from, so rpc() fails without a connection. The
  // reload is needed for the app to read the changed file.
  testing::write_text(alice().config_dir() / "settings.json", R"({"node": {"url": "ftp://127.0.0.1:6002"}})");
  alice().reload();
  const auto stored = alice().state().rpc();
  ASSERT_FALSE(stored);
  EXPECT_EQ(refused("bob", "  ").message, "Write something first.");
  // The expected kind and message are taken from the state itself, so the command must pass its
  // error on unchanged.
  EXPECT_EQ(refused("bob", "hi"), (Refusal{std::string(kind_code(stored.error().kind)), stored.error().message,
                                           std::nullopt}));
}

// Whatever has to be saved is checked before anything leaves: a message that went out while its
// session or history could not be kept would be lost to the sender.
TEST_F(ChatSendTest, NothingGoesOutThatCouldNotBeKept) {
  struct Case {
    std::string what;
    std::function<void(ChatUser&)> arrange;
    std::string message_start;
    // False where the failure shows only after the node was needed, as with the keys, which are
    // written once the message is sealed.
    bool before_the_node = true;
  };
  const std::vector<Case> cases = {
      {"locked", [](ChatUser& user) { user.lock(); }, std::string(AppState::LOCKED)},
      {"chat.vault unreadable",
       [](ChatUser& user) {
         // The reload makes the app read the damaged file instead of what it holds in memory.
         testing::write_text(user.data_file("chat.vault"), "not a vault");
         user.reload();
       },
       std::string(AppState::HISTORY_UNREADABLE)},
      {"chat-keys.vault cannot be written",
       [](ChatUser& user) { testing::block_writes_to(user.data_file("chat-keys.vault")); }, "cannot save chat keys: ",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fixture of its own for each case, because a locked or damaged user cannot serve the next
    // one.
    ChatFixture fix;
    ASSERT_TRUE(fix.publish_endpoint(fix.bob()));
    ChatUser& user = fix.alice();
    c.arrange(user);
    // Cleared after publishing and arranging, so the checks below see the send's calls alone.
    user.node().clear_calls();
    fix.hub_node().clear_calls();
    const Reply reply = user.invoke("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "hi"}});
    ASSERT_EQ(reply.outcome, Reply::Outcome::rejected) << reply.body;
    const auto error = util::json::parse_strict(reply.body);
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["kind"], "internal");
    EXPECT_TRUE(starts_with((*error)["message"].get<std::string>(), c.message_start)) << reply.body;
    if (c.before_the_node) {
      EXPECT_TRUE(user.node().calls().empty());
    }
    EXPECT_TRUE(fix.hub_node().calls().empty());
    // Both ways out are checked, bob's endpoint here and the mailbox next, as a failed direct
    // delivery could otherwise hide in a deposit.
    EXPECT_TRUE(fix.bob().received().empty());
    EXPECT_TRUE(fix.hub().hub().mailboxes()->list("bob", util::now_ms()).empty());
  }
}

// The counterpart of the test above: once the message is delivered, a failing save must not turn
// into a refusal, which would tell the user that nothing went out.
TEST_F(ChatSendTest, AHistoryThatCannotBeSavedAfterDeliveryIsLoggedAndTheMessageAnswered) {
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  testing::LogCapture logs;
  // Only the writing is blocked. The history can still be read, so the checks made before sending
  // pass.
  testing::block_writes_to(alice().data_file("chat.vault"));
  const OrderedJson message = sent("bob", "delivered anyway");
  EXPECT_EQ(message["from_me"], true);
  EXPECT_EQ(bob().received().size(), 1u);
  const std::string text = logs.text();
  const auto first = text.find("cannot save chat history");
  ASSERT_NE(first, std::string::npos) << text;
  // Searches on from just behind the first match, so a second log line for the same failure is
  // caught.
  EXPECT_EQ(text.find("cannot save chat history", first + 1), std::string::npos) << text;
}

// The address of a hub in someone else's profile is their choice, so alice's private-address rule
// has to hold for it before any connection is made.
TEST_F(ChatSendTest, AProfileHubOnLoopbackIsNeverContactedWithoutPrivateAddresses) {
  // Bob lists only the scripted hub, on 127.0.0.1; alice has no hub of her own.
  set_chat(bob(), {fix_.bad_hub().url()}, true);
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  bob().stop_endpoint();
  set_chat(alice(), {}, true);
  set_allow_private(alice(), false);
  // Taken after bob's endpoint was stopped, as the starting point for both comparisons below.
  const std::size_t announced = fix_.bad_hub().requests().size();  // bob's own announcements

  const Refusal refusal = refused("bob", "hi");
  EXPECT_EQ(refusal.kind, "chat_undelivered");
  // The message was meant to wait at that hub: why it could not is the reason.
  const std::string bad = fix_.bad_hub().url();
  // The address appears twice: first as the prefix naming the hub that was tried, then within the
  // hub client's own error text.
  EXPECT_EQ(refusal.message, fmt::format("Couldn't get that to bob: {}: cannot reach the hub at {} ({})", bad, bad,
                                         core::profile::LOCAL_NETWORK_ADDRESS));
  // The refusal text alone would not prove it; the unchanged count shows that no request reached
  // the hub.
  EXPECT_EQ(fix_.bad_hub().requests().size(), announced);

  // With private addresses allowed, it is asked.
  set_allow_private(alice(), true);
  (void)refused("bob", "hi");
  const auto requests = fix_.bad_hub().requests();
  ASSERT_GT(requests.size(), announced);
  // The count from before is the index of the first new request. It is the endpoint lookup, which
  // comes before any deposit.
  EXPECT_EQ(method_of(requests[announced]), "vorn_endpoint_get");
}

}  // namespace
}  // namespace vorn::app
