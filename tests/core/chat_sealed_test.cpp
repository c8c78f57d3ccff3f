// Reading sealed chat messages: the block's header and body, the names bound
// to a message, and the verdicts on real signatures checked through the fake
// node, with the device note of the judged name.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/armor/armor.hpp"
#include "core/chat/sealed.hpp"
#include "core/notepad/signing.hpp"
#include "tests/core/notepad_fixture.hpp"
#include "tests/support/sealed_block.hpp"
#include "util/codecs.hpp"

namespace vorn::core::chat {
namespace {

using notepad::NotepadError;
using notepad::SignerStatus;
using notepad::Verification;
using ratchet::KeyPair;
using ratchet::Session;

constexpr std::string_view NOT_A_KEY = "that is not an X25519 public key";
// The device id that messages are said to arrive from. No name in these tests publishes an
// endpoint, so the expected note is that the name lists none, not that this device is missing.
constexpr std::string_view DEVICE = "1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f809";

// Gives failed assertions a readable line for either outcome.
std::string describe(const tl::expected<Received, ReceiveError>& outcome) {
  return outcome ? "received from " + outcome->from : outcome.error().display();
}

// The first messages of a conversation: the sender started against the
// recipient's prekey, and the recipient builds its session from the first
// message that arrives, as the chat service does.
struct Exchange {
  // The recipient's key pair, kept whole because the test plays both sides. It must be declared
  // before the sender, whose initialiser reads its public half.
  KeyPair prekey = KeyPair::generate();
  Session sender = Session::start(prekey.public_key).value();

  // Sealing advances the sender's session, so each call produces the next message of one
  // conversation. The two names go in as associated data: they are not readable in the ciphertext,
  // but opening fails unless the reader supplies the same pair in the same order.
  std::string seal(std::string_view plaintext, std::string_view from, std::string_view to) {
    const auto ad = conversation(from, to);
    return vorn::testing::sealed_block(sender.seal(util::as_bytes(plaintext), util::as_bytes(ad)).value(), to);
  }
  // Builds the recipient's session from the header alone. The body is not opened here, so the
  // message is still unread when the session is passed to receive_sealed.
  Session responder(std::string_view block) const {
    const auto parts = sealed_header(block);
    EXPECT_TRUE(parts);
    return Session::accept(prekey, parts->header).value();
  }
};

// ---- The block ----------------------------------------------------------------------

TEST(SealedHeader, ChecksInOrderWithTheirTexts) {
  const std::string dh(64, 'a'), eph = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // Upper-case digits on purpose: the first row shows that they are accepted as a key.
  const std::string pre(64, 'C');
  const util::Bytes body = {1, 2, 3, 4, 5};
  // Five bytes make 40 bits: six full characters, then a seventh with four bits of data and two
  // zero bits, then one "=". The rows on missing padding and trailing bits start from this text.
  const std::string good_body = util::base64_encode(body);  // "AQIDBAU="
  // The numbers 2 and 9 are fixed and different, so a reader that swapped them would fail the rows
  // that succeed.
  const auto block = [&](std::string ratchet, std::optional<std::string> ephemeral, std::optional<std::string> prekey,
                         std::string ciphertext) {
    return armor::SealedMessage{"bob", std::move(ratchet), 2, 9, std::move(ephemeral), std::move(prekey),
                                std::move(ciphertext)}
        .armor();
  };
  const auto key = [](std::string_view hex) { return ratchet::parse_key(hex).value(); };
  const auto plain = [](std::string_view text) { return NotepadError::invalid(std::string(text)); };
  using Outcome = tl::expected<SealedParts, NotepadError>;

  struct Case {
    const char* what;
    std::string text;
    Outcome outcome;
  };
  // Base64 must be exact. "U" is 010100 and "V" is 010101, so "AQIDBAV=" sets a bit that belongs
  // to no byte and is refused, although a lenient decoder would give the same five bytes. The row
  // with "!" has a bad key and a bad body at once, and the key's error has to win. Other kinds of
  // block are turned away by kind, while text without a block keeps the armor error.
  const std::vector<Case> cases = {
      {"every line", block(dh, eph, pre, good_body),
       SealedParts{{key(dh), 2, 9, key(eph), key(pre)}, body}},
      {"no Ephemeral and Prekey lines", block(dh, std::nullopt, std::nullopt, good_body),
       SealedParts{{key(dh), 2, 9, std::nullopt, std::nullopt}, body}},
      {"a 63-digit Ratchet", block(dh.substr(1), eph, pre, good_body), tl::unexpected(plain(NOT_A_KEY))},
      {"a non-hex Ephemeral", block(dh, "g" + eph.substr(1), pre, good_body), tl::unexpected(plain(NOT_A_KEY))},
      {"a non-hex Prekey", block(dh, eph, pre.substr(1) + "x", good_body), tl::unexpected(plain(NOT_A_KEY))},
      {"one Base64 character removed", block(dh, eph, pre, good_body.substr(1)),
       tl::unexpected(plain("The sealed block is damaged."))},
      {"padding missing", block(dh, eph, pre, "AQIDBAU"), tl::unexpected(plain("The sealed block is damaged."))},
      {"trailing bits set", block(dh, eph, pre, "AQIDBAV="), tl::unexpected(plain("The sealed block is damaged."))},
      {"the keys are checked before the body", block(dh.substr(1), eph, pre, "!"), tl::unexpected(plain(NOT_A_KEY))},
      {"an ENCRYPTED block", armor::EncryptedMessage{"bob", "bn-enc1xyz", "AAAA"}.armor(),
       tl::unexpected(plain("That is not a sealed message."))},
      {"a SIGNED block", armor::SignedMessage{"hi", "bob", "bn-svk1xyz", "00"}.armor(),
       tl::unexpected(plain("That is not a sealed message."))},
      {"no block at all", "hello bob", tl::unexpected(NotepadError::from_armor({armor::ArmorError::NotFound{}}))},
  };
  for (const Case& c : cases) {
    const auto parts = sealed_header(c.text);
    EXPECT_EQ(parts, c.outcome) << c.what << ": " << (parts ? "read" : parts.error().display());
  }
}

TEST(SealedHeader, TheConversationTextNamesSenderThenRecipient) {
  // The order carries the direction, so a message from alice to bob has a different text from one
  // sent the other way.
  EXPECT_EQ(conversation("alice", "bob"), "vorn conversation v1\nalice\nbob");
  // Names are put in byte for byte, without trimming or changing case. Both sides must therefore
  // use identical spelling.
  EXPECT_EQ(conversation(" Alice", "bob\n"), "vorn conversation v1\n Alice\nbob\n");
}

// ---- Receiving ------------------------------------------------------------------------

class SealedMessages : public vorn::testing::ThreeWallets {
 protected:
  // This override hides the base version, so the wallets and nodes exist only because it is called
  // first.
  void SetUp() override {
    ThreeWallets::SetUp();
    options.allow_private = true;
  }

  // Alice's wallet signs whatever name is passed in, so the name must be one that her wallet can
  // sign for. On failure an empty string comes back and the failure is recorded, which lets the
  // caller finish.
  std::string signed_as(std::string_view name, std::string_view text) {
    const auto signed_text = notepad::sign(*alice, name, text);
    EXPECT_TRUE(signed_text) << vorn::testing::describe(signed_text);
    return signed_text ? signed_text->armored : std::string();
  }

  // Carol receives as carol through her own node.
  tl::expected<Received, ReceiveError> receive(std::string_view from, std::string_view block, Session& session,
                                               std::string_view as = "carol") {
    // The session is passed by reference and is changed by opening a message. Tests that need the
    // earlier state must pass a copy.
    return receive_sealed(from, as, block, DEVICE, *carol, session, options);
  }

  profile::ResolveOptions options;
};

TEST_F(SealedMessages, OpenedCheckedJudgedAndNotedOnce) {
  Exchange exchange;
  const std::string block = exchange.seal(signed_as("alice", "hello carol"), "alice", "carol");
  // The first flight names the prekey and the ephemeral key it started with.
  const auto parts = sealed_header(block);
  ASSERT_TRUE(parts);
  // These two header fields are what lets the recipient build a session from the first message
  // without any earlier exchange.
  EXPECT_EQ(parts->header.prekey, exchange.prekey.public_key);
  EXPECT_EQ(parts->header.ephemeral, exchange.sender.ephemeral);

  Session session = exchange.responder(block);
  const auto received = receive("alice", block, session);
  ASSERT_TRUE(received) << describe(received);
  // The expected value gives the judged sender, the inner text, the receiving name, the verdict
  // and the device note. The last field is true here and false when judge is called alone, as the
  // final test shows.
  EXPECT_EQ(*received, (Received{"alice", "hello carol", "carol", Trust::verified(),
                                 "alice doesn't publish a chat endpoint", true}));

  // The session kept after the success refuses the same message.
  const auto again = receive("alice", block, session);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "this message was already read");
  // The error carries both the text for the reader and the ratchet's own cause, so a caller can
  // tell a repeated message from other failures without comparing strings.
  EXPECT_EQ(again.error(), (ReceiveError{NotepadError::invalid("this message was already read"),
                                         ratchet::already_read()}));
}

TEST_F(SealedMessages, AGivenNoteIsAskedForTheJudgedNameOnce) {
  Exchange exchange;
  const std::string block = exchange.seal(signed_as("alice", "hi"), "alice", "carol");
  Session session = exchange.responder(block);
  std::vector<std::string> asked;
  // Stands in for the lookup of the device note. Without it the note would be "alice doesn't
  // publish a chat endpoint", so seeing "noted ahead" proves that the callback was used.
  const DeviceNote note = [&](std::string_view name) {
    asked.emplace_back(name);
    return std::optional<std::string>("noted ahead");
  };
  const auto received = receive_sealed("alice", "carol", block, DEVICE, *carol, session, options, note);
  ASSERT_TRUE(received) << describe(received);
  EXPECT_EQ(received->note, "noted ahead");
  // One entry means one call, made with the name the verdict settled on.
  EXPECT_EQ(asked, std::vector<std::string>{"alice"});
}

TEST_F(SealedMessages, AMessageOpensOnlyBetweenTheNamesItWasSealedFor) {
  Exchange exchange;
  const std::string block = exchange.seal(signed_as("alice", "for carol"), "alice", "carol");
  const Session stored = exchange.responder(block);
  const std::string wrong = "the message could not be decrypted (wrong key, or it was altered)";
  // The first pair swaps the direction, the second changes the case of one letter, and the third
  // adds a space. Each gives a conversation text that differs from the sealed one, so decryption
  // itself fails before any signature is looked at.
  const std::vector<std::pair<std::string, std::string>> others = {
      {"carol", "alice"}, {"Alice", "carol"}, {"alice", "carol "}};
  for (const auto& [from, as] : others) {
    // Every attempt works on its own copy, so one failure cannot influence the next.
    Session session = stored;
    const auto received = receive(from, block, session, as);
    ASSERT_FALSE(received) << from << " to " << as;
    EXPECT_EQ(received.error(), (ReceiveError{NotepadError::invalid(wrong), ratchet::decrypt_failed()}))
        << from << " to " << as;
  }
  Session session = stored;
  // The same stored session opens the block under the right names, which shows that the failures
  // above came from the names and not from the session or the block.
  EXPECT_TRUE(receive("alice", block, session)) << "as sealed";
}

TEST_F(SealedMessages, WhatIsInsideMustBeSignedText) {
  struct Case {
    const char* what;
    std::string plaintext;
    ReceiveError error;
  };
  // These messages decrypt correctly and fail afterwards, so the errors hold no ratchet cause. The
  // byte 0xff never occurs in UTF-8, which makes the first row certain to be refused.
  const std::vector<Case> cases = {
      {"not UTF-8", "\xff\xfe hi", {NotepadError::invalid("The message inside is damaged.")}},
      {"plain text", "hi carol", {NotepadError::from_armor({armor::ArmorError::NotFound{}})}},
      {"a sealed block inside",
       armor::SealedMessage{std::nullopt, std::string(64, 'a'), 0, 0, std::nullopt, std::nullopt, "AAAA"}.armor(),
       {NotepadError::invalid("This message belongs to a conversation in Chat, which opens it there. Sealed "
                              "messages can't be read anywhere else.")}},
  };
  for (const Case& c : cases) {
    // A fresh exchange for each row makes its message the first of a conversation, which is what
    // responder needs to build a session.
    Exchange exchange;
    const std::string block = exchange.seal(c.plaintext, "alice", "carol");
    Session session = exchange.responder(block);
    const auto received = receive("alice", block, session);
    ASSERT_FALSE(received) << c.what;
    EXPECT_EQ(received.error(), c.error) << c.what << ": " << received.error().display();
  }

  // A damaged block fails before the session is touched.
  Exchange exchange;
  const std::string block = exchange.seal(signed_as("alice", "hi"), "alice", "carol");
  Session session = exchange.responder(block);
  const Session before = session;
  std::string damaged = block;
  // "Ratchet: " is nine characters long, so adding 9 lands on the first digit of the key. Putting
  // a z there keeps the length right and makes the key invalid hex.
  damaged.replace(damaged.find("Ratchet: ") + 9, 1, "z");
  const auto received = receive("alice", damaged, session);
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error(), (ReceiveError{NotepadError::invalid(std::string(NOT_A_KEY))}));
  // Because the header is checked first, the session can still open the undamaged block.
  EXPECT_EQ(session, before);
}

TEST_F(SealedMessages, VerdictsOnRealSignatures) {
  // Registered beside the existing lower-case name, so the two spellings are separate names with
  // their own signatures.
  ASSERT_TRUE(alice_node.register_name("Alice"));
  ASSERT_TRUE(alice_node.register_name("erin"));

  const std::string by_alice = signed_as("alice", "hi");
  const std::string by_capital_alice = signed_as("Alice", "hi");
  // Takes the armored text apart so single fields can be altered without signing again.
  const auto block_of = [](const std::string& text) {
    return std::get<armor::SignedMessage>(armor::parse(text).value());
  };
  auto tampered = block_of(by_alice);
  // The signature still covers "hi", so it no longer matches the text.
  tampered.text = "hi!";
  auto unknown = block_of(by_alice);
  // Only the signer is changed. The signature stays valid for the text, so the verdict turns on
  // the name not being registered.
  unknown.signer = "nobody";
  auto unsigned_block = block_of(by_alice);
  unsigned_block.signer = std::nullopt;

  // Erin's key changes on chain after she signed.
  const std::string by_erin = signed_as("erin", "hi");
  // Runs after erin has signed. If the key were changed first, her signature could match the new
  // key and the row would show nothing.
  const auto new_key = alice->get_new_verifying_key();
  ASSERT_TRUE(new_key);
  util::json::Json changes = util::json::Json::object();
  changes["signing_pubkey"] = util::json::Json::object({{"Set", new_key->text()}});
  ASSERT_TRUE(alice_node.update_name("erin", changes));

  const auto no_endpoint = [](std::string name) { return std::optional(name + " doesn't publish a chat endpoint"); };
  struct Case {
    const char* what;
    std::string signed_block;
    std::string arrived_as;
    Received expected;
  };
  // The judged name is not always the one the message arrived as. With a valid signature it is the
  // signer the block names, so alice's message arriving as bob is attributed to alice. With a bad
  // signature or no signer the claim is worth nothing, and the arrival name is used. The note
  // follows the judged name, which is why "nobody" gets none.
  const std::vector<Case> cases = {
      {"alice as alice", by_alice, "alice", {"alice", "hi", "carol", Trust::verified(), no_endpoint("alice"), true}},
      {"alice's signature arriving as bob", by_alice, "bob",
       {"alice", "hi", "carol", Trust::unverified("it is signed by alice, but arrived as bob"), no_endpoint("alice"),
        true}},
      {"Alice arriving as alice", by_capital_alice, "alice",
       {"Alice", "hi", "carol", Trust::unverified("it is signed by Alice, but arrived as alice"), no_endpoint("Alice"),
        true}},
      {"a bad signature", tampered.armor(), "bob",
       {"bob", "hi!", "carol", Trust::unverified("the signature doesn't match the message"), no_endpoint("bob"), true}},
      {"a key changed on chain after signing", by_erin, "erin",
       {"erin", "hi", "carol", Trust::unverified("it isn't signed with the key erin publishes now"),
        no_endpoint("erin"), true}},
      {"an unknown name, which gets no note", unknown.armor(), "alice",
       {"nobody", "hi", "carol", Trust::unverified("no BitName called `nobody` is registered"), std::nullopt, true}},
      {"no signer", unsigned_block.armor(), "alice",
       {"alice", "hi", "carol", Trust::unverified("it doesn't say who signed it"), no_endpoint("alice"), true}},
  };
  for (const Case& c : cases) {
    Exchange exchange;
    // Sealed under the name it arrives as, so decryption succeeds in every row and only the
    // verdict on the inner signature varies.
    const std::string block = exchange.seal(c.signed_block, c.arrived_as, "carol");
    Session session = exchange.responder(block);
    const auto received = receive(c.arrived_as, block, session);
    ASSERT_TRUE(received) << c.what << ": " << describe(received);
    EXPECT_EQ(*received, c.expected) << c.what << ": " << received->trust.reason();
  }
}

TEST_F(SealedMessages, AFailedCheckLeavesTheStoredSessionToOpenTheMessageLater) {
  Exchange exchange;
  const std::string block = exchange.seal(signed_as("alice", "while you were away"), "alice", "carol");
  const Session stored = exchange.responder(block);

  // Decryption needs only the session, but checking the signature goes through carol's node.
  // Stopping it makes the second step fail after the first has worked.
  carol_node.stop();
  Session attempt = stored;
  const auto failed = receive("alice", block, attempt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::holds_alternative<NotepadError::Rpc>(failed.error().error.value)) << failed.error().display();
  // No ratchet cause is set, since the message did decrypt. A caller can see from this that trying
  // again may help.
  EXPECT_FALSE(failed.error().ratchet);
  EXPECT_NE(attempt, stored);  // the attempt used up the message's key

  ASSERT_TRUE(carol_node.start());
  // Starts from the stored session, not from the failed attempt, whose key for this message is
  // gone. This is the rule for callers: keep the changed session only after a success.
  Session retry = stored;
  const auto received = receive("alice", block, retry);
  ASSERT_TRUE(received) << describe(received);
  EXPECT_EQ(received->text, "while you were away");
  EXPECT_EQ(received->trust, Trust::verified());

  // The kept copy goes on with the conversation.
  const std::string next = exchange.seal(signed_as("alice", "and now"), "alice", "carol");
  // The retried session has moved past the first message and opens the next one, so going back to
  // the stored copy did not put it out of step with the sender.
  const auto second = receive("alice", next, retry);
  ASSERT_TRUE(second) << describe(second);
  EXPECT_EQ(second->text, "and now");
}

// ---- Verdicts -------------------------------------------------------------------------

TEST(Judge, TheFirstMatchingRowDecides) {
  // The key and the text are the same in every row, so only validity and signer status decide the
  // outcome.
  const auto verification = [](bool valid, SignerStatus signer) {
    return Verification{valid, std::move(signer), "bn-svk1key", "the text"};
  };
  const SignerStatus verified_alice{SignerStatus::Verified{"alice", "7"}};
  struct Case {
    const char* what;
    Verification verification;
    std::string arrived_as;
    std::string from;
    Trust trust;
  };
  // Validity is checked first: an invalid signature gives the same reason even when the status
  // says verified or names an unknown signer. After that the status decides. A verified signer
  // must equal the arrival name exactly, so "alice " with a trailing space is a mismatch. An
  // unclaimed signature is attributed to the arrival name, and the name it could belong to is not
  // mentioned.
  const std::vector<Case> cases = {
      {"invalid, whatever the status", verification(false, verified_alice), "alice", "alice",
       Trust::unverified("the signature doesn't match the message")},
      {"invalid with an unknown name", verification(false, {SignerStatus::UnknownName{"zed"}}), "bob", "bob",
       Trust::unverified("the signature doesn't match the message")},
      {"verified as the name it arrived as", verification(true, verified_alice), "alice", "alice", Trust::verified()},
      {"names are compared byte for byte", verification(true, verified_alice), "alice ", "alice",
       Trust::unverified("it is signed by alice, but arrived as alice ")},
      {"key mismatch", verification(true, {SignerStatus::KeyMismatch{"alice", std::nullopt}}), "alice", "alice",
       Trust::unverified("it isn't signed with the key alice publishes now")},
      {"unknown name", verification(true, {SignerStatus::UnknownName{"zed"}}), "alice", "zed",
       Trust::unverified("no BitName called `zed` is registered")},
      {"unclaimed", verification(true, {SignerStatus::Unclaimed{{bitnames::BitNameHash::of("alice")}}}), "bob", "bob",
       Trust::unverified("it doesn't say who signed it")},
  };
  for (const Case& c : cases) {
    // Judging fills in the sender, the text and the trust. The receiving name and the note stay
    // unset and the last field false; receive_sealed returns them filled in.
    EXPECT_EQ(judge(c.arrived_as, c.verification),
              (Received{c.from, "the text", std::nullopt, c.trust, std::nullopt, false}))
        << c.what;
  }
}

}  // namespace
}  // namespace vorn::core::chat
