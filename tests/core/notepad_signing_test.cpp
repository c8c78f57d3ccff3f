// Signing as a name and verifying, against the fake node: one wallet signs,
// another one checks.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bitnames-rpc/client.hpp"
#include "core/armor/armor.hpp"
#include "core/notepad/signing.hpp"
#include "core/notepad/wallet_error.hpp"
#include "tests/core/notepad_fixture.hpp"
#include "tests/support/fake_node.hpp"

namespace {

using namespace vorn::core;
using bitnames::BitNameHash;
using notepad::NotepadError;
using notepad::SignerStatus;
using vorn::testing::FakeNode;
using vorn::testing::client_for;
using vorn::testing::describe;

// Renames the inherited fixture for this suite. GoogleTest builds a new object for each test, so a
// rotated key, an injected failure or a stopped node in one test leaves nothing behind for the
// next: chain, nodes and clients start over.
class NotepadSigning : public vorn::testing::ThreeWallets {};

// Reads an armored block back into its fields so a test can inspect or alter them. The check here
// does not stop the test, because a fatal assertion needs a void function. If the text does not
// parse, the caller gets an empty message and its own comparisons fail; a block of another kind
// makes std::get throw, which GoogleTest reports as a failure.
armor::SignedMessage parsed_signed(const std::string& armored) {
  auto block = armor::parse(armored);
  EXPECT_TRUE(block && std::holds_alternative<armor::SignedMessage>(*block));
  return block ? std::get<armor::SignedMessage>(*block) : armor::SignedMessage{};
}

TEST_F(NotepadSigning, ResolveCleansTheNameAndFetchesItsRecord) {
  const auto resolved = notepad::resolve(*bob, "  alice\n");
  ASSERT_TRUE(resolved) << describe(resolved);
  EXPECT_EQ(resolved->name, "alice");
  EXPECT_EQ(resolved->hash, BitNameHash::of("alice"));
  EXPECT_EQ(resolved->record.signing_pubkey->text(), *alice_name.signing_key);
  EXPECT_EQ(resolved->record.encryption_pubkey->text(), *alice_name.encryption_key);

  // Trimming is the one change made to a typed name. " Alice " is looked up as "Alice", which is
  // not the registered "alice", and the error quotes the trimmed form. A name of blanks gives the
  // same error as clean_name does.
  EXPECT_EQ(notepad::resolve(*bob, " Alice ").error(), NotepadError::unknown_name("Alice"));
  EXPECT_EQ(notepad::resolve(*bob, " ").error(), NotepadError::invalid("Enter a BitName."));
}

TEST_F(NotepadSigning, SignedByOneWalletVerifiesInAnother) {
  // The input mixes what the canonical form removes: the two spaces and the CR after "Bob,", the
  // CR of the empty line, the tab after "you." and the closing line ends. The empty line between
  // the sentences stays, so the result is "Hello Bob,\n\nsee you.".
  const auto signed_text = notepad::sign(*alice, " alice ", "Hello Bob,  \r\n\r\nsee you.\t\r\n\r\n");
  ASSERT_TRUE(signed_text) << describe(signed_text);
  EXPECT_EQ(signed_text->signer, "alice");
  EXPECT_EQ(signed_text->verifying_key, *alice_name.signing_key);
  // Comparing the dumped strings rather than the JSON values also fixes the order of the members,
  // so reordering them in to_json breaks this test.
  EXPECT_EQ(signed_text->to_json().dump(),
            vorn::util::json::OrderedJson({{"armored", signed_text->armored},
                                           {"signer", "alice"},
                                           {"verifying_key", *alice_name.signing_key}})
                .dump());

  // The canonical text is what was signed and what the block carries.
  const auto block = parsed_signed(signed_text->armored);
  EXPECT_EQ(block.text, "Hello Bob,\n\nsee you.");
  EXPECT_EQ(block.signer, "alice");
  EXPECT_EQ(block.key, *alice_name.signing_key);
  EXPECT_EQ(block.signature.size(), 128u);

  // Read from the chain instead of written out, so the expectation does not depend on the order in
  // which the fixture registers its names.
  const auto seq_id = chain->name_record("alice")->at("seq_id").get<std::string>();
  // The text around the block stands for a whole pasted mail: verify has to find the block in it,
  // and none of the surrounding words may end up in the verified message.
  const auto verification = notepad::verify(*bob, "Pasted:\n" + signed_text->armored + "\nthanks");
  ASSERT_TRUE(verification) << describe(verification);
  EXPECT_EQ(*verification, (notepad::Verification{true, SignerStatus{SignerStatus::Verified{"alice", seq_id}},
                                                   *alice_name.signing_key, "Hello Bob,\n\nsee you."}));
}

// The verdict on the signature and the status of the signer are separate answers, and the cases
// vary them independently. Code that shows a result has to look at both: a tampered text still has
// the status Verified, because the header's name and key agree with the chain, while
// signature_valid is false.
TEST_F(NotepadSigning, VerdictAndSignerStatusOfAlteredBlocks) {
  const auto signed_text = notepad::sign(*alice, "alice", "pay 5 sats");
  ASSERT_TRUE(signed_text) << describe(signed_text);
  const auto original = parsed_signed(signed_text->armored);
  const auto seq_id = chain->name_record("alice")->at("seq_id").get<std::string>();

  struct Case {
    std::string what;
    armor::SignedMessage block;
    bool valid;
    SignerStatus status;
  };
  auto tampered = original;
  tampered.text = "pay 500 sats";
  auto renamed = original;
  // The signature stays valid under another signer header, so the name is not part of what is
  // signed. That is why the status has to come from comparing the block's key with the name's
  // record. The blanks check that the name is trimmed before it is looked up and reported.
  renamed.signer = "  nobody ";
  auto claimed_by_bob = original;
  // Bob is registered, but with a key of his own, so the status is KeyMismatch and carries the key
  // his record holds, not the one in the block.
  claimed_by_bob.signer = "bob";
  auto unsigned_header = original;
  // With no name to look up, the search runs the other way, from the key to the names that publish
  // it. Alice's key leads to the hash of "alice"; the result holds hashes rather than names. A
  // signer header of blanks counts as no header.
  unsigned_header.signer = std::nullopt;
  auto blank_header = original;
  blank_header.signer = "   ";
  auto foreign_key = original;
  foreign_key.signer = std::nullopt;
  // A new key from Carol's wallet, which has no names, so the search by key finds nothing and the
  // list is empty. The signature was made with Alice's key and therefore fails under this one.
  foreign_key.key = *carol->get_new_verifying_key().map([](const auto& key) { return key.text(); });
  const std::vector<Case> cases = {
      {"tampered text", tampered, false, {SignerStatus::Verified{"alice", seq_id}}},
      {"unknown signer", renamed, true, {SignerStatus::UnknownName{"nobody"}}},
      {"signer with another key", claimed_by_bob, true,
       {SignerStatus::KeyMismatch{"bob", *bob_name.signing_key}}},
      {"no signer header", unsigned_header, true, {SignerStatus::Unclaimed{{BitNameHash::of("alice")}}}},
      {"blank signer header", blank_header, true, {SignerStatus::Unclaimed{{BitNameHash::of("alice")}}}},
      {"key of no registered name", foreign_key, false, {SignerStatus::Unclaimed{{}}}},
  };
  for (const Case& c : cases) {
    // Through the text form, as a user would paste it.
    const auto verification = notepad::verify(*bob, c.block.armor());
    ASSERT_TRUE(verification) << c.what << ": " << describe(verification);
    EXPECT_EQ(verification->signature_valid, c.valid) << c.what;
    EXPECT_EQ(verification->signer, c.status) << c.what << ": " << verification->signer.to_json().dump();
  }
}

TEST_F(NotepadSigning, ARotatedKeyNoLongerVerifiesAsTheName) {
  const auto signed_text = notepad::sign(*alice, "alice", "before the rotation");
  ASSERT_TRUE(signed_text) << describe(signed_text);

  const auto new_key = alice->get_new_verifying_key();
  ASSERT_TRUE(new_key);
  bitnames::BitNameDataUpdates updates;
  // Sets the signing key alone; the other fields of the update keep their defaults.
  updates.signing_pubkey = bitnames::Update<bitnames::VerifyingKey>::Set(*new_key);
  const auto txid = alice->update_bitname(BitNameHash::of("alice"), updates);
  // Two things can be missing here: the call itself may fail, or it may succeed without giving a
  // transaction id. Both have to be ruled out before the block is mined and the new key is
  // expected on chain.
  ASSERT_TRUE(txid && *txid);
  chain->mine_block();

  const auto verification = notepad::verify(*bob, signed_text->armored);
  ASSERT_TRUE(verification) << describe(verification);
  EXPECT_TRUE(verification->signature_valid);  // still the old key's signature
  // The status compares with the record as it is at the time of checking, not as it was when the
  // text was signed. An old signature therefore turns into a mismatch that names the new key,
  // although its mathematics still hold.
  EXPECT_EQ(verification->signer, (SignerStatus{SignerStatus::KeyMismatch{"alice", new_key->text()}}));

  // Signing now uses the published key.
  const auto again = notepad::sign(*alice, "alice", "after the rotation");
  ASSERT_TRUE(again) << describe(again);
  // sign takes the key from the name's current record, so it follows a rotation without being told
  // about it.
  EXPECT_EQ(again->verifying_key, new_key->text());
  const auto fresh = notepad::verify(*bob, again->armored);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(std::holds_alternative<SignerStatus::Verified>(fresh->signer.value));
}

TEST_F(NotepadSigning, SignerStatusJson) {
  const std::string hash = BitNameHash::of("alice").to_hex();
  // Missing values keep their place in the JSON: a name without a published key gives
  // "onchain_key":null, and a search without matches gives an empty list. Readers of this JSON can
  // rely on the member being there.
  const std::vector<std::pair<SignerStatus, std::string>> cases = {
      {{SignerStatus::Verified{"alice", "7"}}, R"({"status":"verified","name":"alice","seq_id":"7"})"},
      {{SignerStatus::KeyMismatch{"bob", "bn-svk1x"}},
       R"({"status":"key_mismatch","name":"bob","onchain_key":"bn-svk1x"})"},
      {{SignerStatus::KeyMismatch{"bob", std::nullopt}},
       R"({"status":"key_mismatch","name":"bob","onchain_key":null})"},
      {{SignerStatus::UnknownName{"eve"}}, R"({"status":"unknown_name","name":"eve"})"},
      {{SignerStatus::Unclaimed{{}}}, R"({"status":"unclaimed","matching_names":[]})"},
      {{SignerStatus::Unclaimed{{BitNameHash::of("alice")}}},
       R"({"status":"unclaimed","matching_names":[")" + hash + R"("]})"},
  };
  for (const auto& [status, json] : cases) EXPECT_EQ(status.to_json().dump(), json);
}

TEST_F(NotepadSigning, SigningFailuresExplainThemselves) {
  vorn::testing::RegisterOptions without_key;
  // The name is registered in Alice's own wallet, so the failure below comes from the key missing
  // in the record, not from a wallet that does not hold it.
  without_key.signing_key = false;
  auto quiet = alice_node.register_name("quiet", without_key);
  ASSERT_TRUE(quiet);
  // Shares the chain but gets no seed phrase. The name "alice" can be looked up through this node,
  // so signing gets as far as the wallet before it fails.
  FakeNode unseeded(chain);
  const auto empty_wallet = client_for(unseeded.url());

  struct Case {
    std::string what;
    tl::expected<notepad::Signed, NotepadError> outcome;
    NotepadError error;
  };
  // The outcomes are computed while this table is built; the loop only compares them. The first
  // row has both a blank text and an empty name and expects the error about the text, which fixes
  // the order of the two checks. The rows with blanks around "quiet" and "alice" expect the
  // trimmed name in the error.
  const std::vector<Case> cases = {
      {"blank text", notepad::sign(*alice, "", " \r\n\t\n"), NotepadError::invalid("There is nothing to sign.")},
      {"empty signer", notepad::sign(*alice, "", "text"), NotepadError::invalid("Enter a BitName.")},
      {"unregistered signer", notepad::sign(*alice, "zed", "text"), NotepadError::unknown_name("zed")},
      {"no signing key published", notepad::sign(*alice, " quiet ", "text"),
       NotepadError::not_published("quiet", notepad::PublishedKey::Signing)},
      {"another wallet's name", notepad::sign(*bob, " alice", "text"),
       NotepadError::not_held_for_signing("alice")},
      {"wallet without seed", notepad::sign(*empty_wallet, "alice", "text"), NotepadError::no_seed()},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.outcome) << c.what;
    EXPECT_EQ(c.outcome.error(), c.error) << c.what << ": " << c.outcome.error().display();
  }
  EXPECT_EQ(NotepadError::not_held_for_signing("alice").display(),
            "Your wallet doesn't hold the signing key for `alice`, so you can't sign as it.");

  // A blank text never reaches the node, whatever the name.
  alice_node.clear_calls();
  EXPECT_FALSE(notepad::sign(*alice, "", "\n \n"));
  // Holds because the log was emptied just before: the cases above have already asked this node
  // about other names.
  EXPECT_TRUE(alice_node.calls().empty());
}

TEST_F(NotepadSigning, WalletErrorAsksAboutTheSeedOnlyForAnUnknownKey) {
  const bitnames::Error unknown_key =
      bitnames::Error::Rpc{"sign_arbitrary_msg", -32000, "verifying key bn-svk1… does not exist in the wallet", {}};
  const bitnames::Error missing_seed = bitnames::Error::Rpc{"decrypt_msg", -32000, "the wallet does not have a seed", {}};
  // Same method and same code as unknown_key, so the message text is what tells the two apart. If
  // the node's wording for an unknown key changes, wallet_error has to change with it.
  const bitnames::Error other = bitnames::Error::Rpc{"sign_arbitrary_msg", -32000, "disk full", {}};
  const bitnames::Error down = bitnames::Error::Unreachable{"http://127.0.0.1:1/", "Connection refused"};
  using notepad::WalletCall;

  FakeNode unseeded(chain);
  const auto empty_wallet = client_for(unseeded.url());
  struct Case {
    std::string what;
    bitnames::Error error;
    const bitnames::RpcClient* client;
    WalletCall call;
    NotepadError expected;
    // Counts the calls that reach Carol's node. In the row without a seed the question goes to the
    // unseeded node instead, so 0 there does not mean that none was asked.
    std::size_t seed_questions;
  };
  const std::vector<Case> cases = {
      {"missing seed", missing_seed, carol.get(), WalletCall::Decrypting, NotepadError::no_seed(), 0},
      {"unknown key, seeded", unknown_key, carol.get(), WalletCall::Signing,
       NotepadError::not_held_for_signing("alice"), 1},
      {"unknown key, seeded, decrypting", unknown_key, carol.get(), WalletCall::Decrypting,
       NotepadError::not_held_for_decrypting("alice"), 1},
      {"unknown key, no seed", unknown_key, empty_wallet.get(), WalletCall::Signing, NotepadError::no_seed(), 0},
      {"another refusal", other, carol.get(), WalletCall::Signing, NotepadError::from_rpc(other), 0},
      {"node down", down, carol.get(), WalletCall::Signing, NotepadError::from_rpc(down), 0},
  };
  for (const Case& c : cases) {
    // Emptied for each row, or the questions of earlier rows would add to the count.
    carol_node.clear_calls();
    EXPECT_EQ(notepad::wallet_error(c.error, *c.client, "alice", c.call), c.expected) << c.what;
    EXPECT_EQ(carol_node.call_count("get_wallet_master_xvk"), c.seed_questions) << c.what;
  }

  // When the seed question fails too, the key is reported as not held.
  carol_node.fail_method("get_wallet_master_xvk", -32603, "internal error");
  EXPECT_EQ(notepad::wallet_error(unknown_key, *carol, "alice", WalletCall::Signing),
            NotepadError::not_held_for_signing("alice"));
  // The injected failure is removed before the node stops, so the second check meets a refused
  // connection and not the same error again.
  carol_node.clear_injections();
  carol_node.stop();
  EXPECT_EQ(notepad::wallet_error(unknown_key, *carol, "bob", WalletCall::Decrypting),
            NotepadError::not_held_for_decrypting("bob"));
}

TEST_F(NotepadSigning, VerifyRefusesOtherBlocksAndDamagedOnes) {
  const auto signed_text = notepad::sign(*alice, "alice", "hi");
  ASSERT_TRUE(signed_text);
  const auto block = parsed_signed(signed_text->armored);
  auto short_signature = block;
  short_signature.signature.pop_back();
  auto encryption_key = block;
  encryption_key.key = *alice_name.encryption_key;
  auto upper_key = block;
  // The cast matters: std::toupper is undefined for negative values, which a plain char can hold.
  for (auto& c : upper_key.key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto control_signer = block;
  // The hex escape ends at the "i", which is no hex digit, so this is "al", the byte 0x7F and
  // "ice".
  control_signer.signer = "al\x7Fice";

  const std::string key_message = "`" + *alice_name.encryption_key +
                                  "` is not a valid verifying key (expected `bn-svk1…`)";
  const std::vector<std::pair<std::string, NotepadError>> cases = {
      {armor::EncryptedMessage{"bob", *bob_name.encryption_key, "Y2lwaGVy"}.armor(),
       NotepadError::invalid("This message is encrypted. Decrypt it first; its signature is checked automatically.")},
      {armor::SealedMessage{"bob", "ab", 0, 1, std::nullopt, std::nullopt, "Y2lwaGVy"}.armor(),
       NotepadError::invalid("This message belongs to a conversation in Chat, which opens it there. Sealed "
                             "messages can't be read anywhere else.")},
      {armor::PasswordMessage{"c2FsdA==", "bm9uY2U=", 65536, 3, 1, "Y2lwaGVy"}.armor(),
       NotepadError::invalid("This message is encrypted with a password. Open it with the password; any "
                             "signature inside is checked then.")},
      {"no block at all", NotepadError::from_armor(armor::ArmorError{armor::ArmorError::NotFound{}})},
      {short_signature.armor(), NotepadError::invalid("The signature block is damaged.")},
      {encryption_key.armor(), NotepadError::invalid("The signature block is damaged: " + key_message)},
      {control_signer.armor(), NotepadError::invalid("A BitName cannot contain control characters.")},
  };
  for (const auto& [text, error] : cases) {
    bob_node.clear_calls();
    const auto verification = notepad::verify(*bob, text);
    ASSERT_FALSE(verification) << text;
    EXPECT_EQ(verification.error(), error) << verification.error().display();
    EXPECT_EQ(notepad::command_kind(verification.error()), "invalid_input");
  }
  // A damaged block never reaches the node.
  bob_node.clear_calls();
  // This key is missing from the table above, so its refusal is checked here without fixing the
  // wording.
  EXPECT_FALSE(notepad::verify(*bob, upper_key.armor()));
  EXPECT_FALSE(notepad::verify(*bob, short_signature.armor()));
  EXPECT_TRUE(bob_node.calls().empty());
}

TEST_F(NotepadSigning, NodeFailuresFailTheWholeVerification) {
  const auto signed_text = notepad::sign(*alice, "alice", "hi");
  ASSERT_TRUE(signed_text);

  bob_node.fail_method("bitname_data", -32603, "database locked");
  auto lookup = notepad::verify(*bob, signed_text->armored);
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().display(), "`bitname_data` failed: database locked (code -32603)");
  // An error from the node has no kind of its own at this level; the empty result tells the caller
  // to use the node client's kind.
  EXPECT_EQ(notepad::command_kind(lookup.error()), std::nullopt);
  bob_node.clear_injections();

  auto unsigned_block = parsed_signed(signed_text->armored);
  // Without a signer, verify lists the names to find the key's owner, so this half goes through
  // `bitnames` where the first went through `bitname_data`. A failure on either path has to
  // surface as an error, not as UnknownName or an empty Unclaimed, which would be false statements
  // about the chain.
  unsigned_block.signer = std::nullopt;
  bob_node.fail_method("bitnames", -32601, "Method not found");
  auto listing = notepad::verify(*bob, unsigned_block.armor());
  ASSERT_FALSE(listing);
  EXPECT_TRUE(std::holds_alternative<NotepadError::Rpc>(listing.error().value));
  bob_node.clear_injections();

  bob_node.stop();
  auto down = notepad::verify(*bob, signed_text->armored);
  ASSERT_FALSE(down);
  const auto* rpc = std::get_if<NotepadError::Rpc>(&down.error().value);
  ASSERT_NE(rpc, nullptr);
  EXPECT_TRUE(rpc->error.is<bitnames::Error::Unreachable>()) << down.error().display();
  auto sign_down = notepad::sign(*bob, "bob", "hi");
  ASSERT_FALSE(sign_down);
  EXPECT_TRUE(std::holds_alternative<NotepadError::Rpc>(sign_down.error().value));
}

}  // namespace

namespace {

// Goes through the notary objects instead of the free functions and expects the same behaviour:
// the signer is trimmed, the other wallet verifies the block, and signing with a name held
// elsewhere gives the same error.
TEST_F(NotepadSigning, TheNodeNotarySignsAndVerifiesThroughTheNode) {
  notepad::NodeNotary alices(*alice), bobs(*bob);
  const auto signed_text = alices.sign(" alice", "through the notary");
  ASSERT_TRUE(signed_text) << describe(signed_text);
  const auto checked = bobs.verify(signed_text->armored);
  ASSERT_TRUE(checked) << describe(checked);
  EXPECT_TRUE(checked->signature_valid);
  EXPECT_TRUE(std::holds_alternative<SignerStatus::Verified>(checked->signer.value));
  EXPECT_EQ(bobs.sign("alice", "x").error(), NotepadError::not_held_for_signing("alice"));
}

}  // namespace
