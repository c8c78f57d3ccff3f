// Encrypting to names and decrypting in the holders' wallets, against the
// fake node.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bitnames-rpc/client.hpp"
#include "core/armor/armor.hpp"
#include "core/notepad/encryption.hpp"
#include "tests/core/notepad_fixture.hpp"
#include "tests/support/fake_node.hpp"
#include "util/codecs.hpp"

namespace {

using namespace vorn::core;
using notepad::NotepadError;
using notepad::SignerStatus;
using vorn::testing::FakeNode;
using vorn::testing::RegisteredName;
using vorn::testing::client_for;
using vorn::testing::describe;

// Gives the suite its own name; the chain, the nodes and clients of alice, bob and carol, and the
// registered names come from ThreeWallets. Some tests end with a node failure still injected, so
// nodes must not be shared between tests.
class NotepadEncryption : public vorn::testing::ThreeWallets {};

// Returns the fields of an encrypted block so that a test can inspect or alter them and armor the
// block again. A parse failure is recorded and yields an empty message; a block of another kind
// also makes std::get throw.
armor::EncryptedMessage parsed_encrypted(const std::string& armored) {
  auto block = armor::parse(armored);
  EXPECT_TRUE(block && std::holds_alternative<armor::EncryptedMessage>(*block));
  return block ? std::get<armor::EncryptedMessage>(*block) : armor::EncryptedMessage{};
}

// Names are trimmed before duplicates are dropped, so " alice " and "alice" are one recipient and
// three entries give two blocks, in the order first named.
TEST_F(NotepadEncryption, EncryptToTwoNamesAndDecryptInEachHoldersWallet) {
  // The trailing blanks and the CRLF are there to be lost if anything tidies the text. Signing
  // does so, as the next test shows; plain encryption must not.
  const std::string text = "Meet at noon.  \r\n";
  const auto many = notepad::encrypt_many(*carol, {" alice ", "alice", "bob"}, text, std::nullopt);
  ASSERT_TRUE(many) << describe(many);
  ASSERT_EQ(many->blocks.size(), 2u);
  EXPECT_EQ(many->armored, many->blocks[0].armored + "\n\n" + many->blocks[1].armored);

  // Listed in block order, because the loop uses one index for both the holder and the block.
  const std::vector<std::pair<const RegisteredName*, const bitnames::RpcClient*>> holders = {
      {&alice_name, alice.get()}, {&bob_name, bob.get()}};
  for (std::size_t i = 0; i < holders.size(); ++i) {
    const auto& [name, wallet] = holders[i];
    const auto& block = many->blocks[i];
    EXPECT_EQ(block.recipient, name->name);
    EXPECT_EQ(block.encryption_key.text(), *name->encryption_key);
    EXPECT_EQ(block.signer, std::nullopt);
    const auto parsed = parsed_encrypted(block.armored);
    EXPECT_EQ(parsed.to, name->name);
    EXPECT_EQ(parsed.key, *name->encryption_key);

    // Each holder opens the joined text: the block that is theirs.
    const auto opened = notepad::decrypt(*wallet, many->armored);
    ASSERT_TRUE(opened) << name->name << ": " << describe(opened);
    EXPECT_EQ(opened->plaintext, text);  // unsigned: exactly as typed
    EXPECT_EQ(opened->recipient, name->name);
    EXPECT_EQ(opened->verification, std::nullopt);
  }

  // A third wallet holds neither key and hears about the first block.
  const auto refused = notepad::decrypt(*carol, many->armored);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), NotepadError::not_held_for_decrypting("alice"));
  EXPECT_EQ(refused.error().display(),
            "This message was encrypted for alice, and your wallet doesn't hold that key.");
  // The caller gets the same error in two forms, a sentence from display and a short tag from
  // command_kind, and both are fixed here.
  EXPECT_EQ(notepad::command_kind(refused.error()), "not_your_key");
}

// The text is signed first and the whole signed block is then encrypted, so the signature travels
// inside. Decrypting returns that block as the plaintext and verifies it in the same call.
TEST_F(NotepadEncryption, SignedInsideAndCheckedOnTheWayOut) {
  const auto sealed = notepad::encrypt(*alice, "bob", "  Hi Bob,\r\nit's me.  \r\n", "  alice ");
  ASSERT_TRUE(sealed) << describe(sealed);
  EXPECT_EQ(sealed->signer, "alice");
  EXPECT_EQ(sealed->recipient, "bob");
  // Comparing dumps of an ordered object fixes the member order too. The signer member is present
  // even without a signer, as null, which the end of this test checks.
  EXPECT_EQ(sealed->to_json().dump(),
            vorn::util::json::OrderedJson({{"armored", sealed->armored},
                                           {"recipient", "bob"},
                                           {"encryption_key", *bob_name.encryption_key},
                                           {"signer", "alice"}})
                .dump());
  // The encrypted block itself names no signer.
  EXPECT_EQ(sealed->armored.find("Signer"), std::string::npos);

  const auto opened = notepad::decrypt(*bob, sealed->armored);
  ASSERT_TRUE(opened) << describe(opened);
  // The plaintext is the armored signed block and not the bare message, so it has to be parsed
  // again to reach the text.
  const auto inner = armor::parse(opened->plaintext);
  ASSERT_TRUE(inner && std::holds_alternative<armor::SignedMessage>(*inner));
  // Signing turned CRLF into LF and dropped the blanks and line break at the end, but kept the two
  // leading spaces.
  EXPECT_EQ(std::get<armor::SignedMessage>(*inner).text, "  Hi Bob,\nit's me.");
  ASSERT_TRUE(opened->verification);
  EXPECT_TRUE(opened->verification->signature_valid);
  EXPECT_EQ(opened->verification->verifying_key, *alice_name.signing_key);
  EXPECT_TRUE(std::holds_alternative<SignerStatus::Verified>(opened->verification->signer.value));

  const auto unsigned_json = notepad::encrypt(*alice, "bob", "x", std::nullopt);
  ASSERT_TRUE(unsigned_json);
  EXPECT_TRUE(unsigned_json->to_json().at("signer").is_null());
}

// Decryption and verification are separate results: a bad signature inside a block that opens is
// reported in verification, while the call itself succeeds.
TEST_F(NotepadEncryption, AnInvalidInnerSignatureIsAVerdictNotAFailure) {
  const auto signed_text = notepad::sign(*alice, "alice", "original");
  ASSERT_TRUE(signed_text);
  // Takes a copy, since the parse result is a temporary that ends with this statement. Changing
  // just the text leaves the old signature and key in place, giving a well-formed block whose
  // signature no longer matches.
  auto block = std::get<armor::SignedMessage>(*armor::parse(signed_text->armored));
  block.text = "forged";
  // Carol encrypts without a signer, yet the result is verified: decrypt goes by what the
  // plaintext turns out to be, not by how it was sealed.
  const auto sealed = notepad::encrypt(*carol, "bob", block.armor(), std::nullopt);
  ASSERT_TRUE(sealed) << describe(sealed);

  const auto opened = notepad::decrypt(*bob, sealed->armored);
  ASSERT_TRUE(opened) << describe(opened);
  ASSERT_TRUE(opened->verification);
  EXPECT_FALSE(opened->verification->signature_valid);
  EXPECT_EQ(opened->verification->message, "forged");

  // A decrypted text that is another kind of block stays without verification.
  const auto nested = notepad::encrypt(*carol, "bob", sealed->armored, std::nullopt);
  ASSERT_TRUE(nested);
  const auto outer = notepad::decrypt(*bob, nested->armored);
  ASSERT_TRUE(outer) << describe(outer);
  EXPECT_EQ(outer->plaintext, sealed->armored);
  EXPECT_EQ(outer->verification, std::nullopt);

  // A failing check of the inner signature fails the block.
  bob_node.fail_method("verify_signature", -32603, "busy");
  // Here the signature is good and the block opens, but Bob's node cannot check it. That is an
  // error and not a verdict, so no plaintext is returned. Encryption runs on Carol's node and is
  // untouched by the failure.
  const auto failed = notepad::decrypt(*bob, notepad::encrypt(*carol, "bob", signed_text->armored, std::nullopt)->armored);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "`verify_signature` failed: busy (code -32603)");
}

TEST_F(NotepadEncryption, EncryptRefusals) {
  vorn::testing::RegisterOptions without_key;
  without_key.encryption_key = false;
  // Registered through Bob's node but found by Alice's: the case below gets "not published" and
  // not "unknown name", so the lookup succeeds and just the key is absent.
  auto mute = bob_node.register_name("mute", without_key);
  ASSERT_TRUE(mute);
  struct Case {
    std::string what;
    std::vector<std::string> recipients;
    std::string text;
    std::optional<std::string_view> signer;
    NotepadError error;
  };
  // The bytes C2 A0 are a no-break space in UTF-8, so blank means more than ASCII blanks. One bad
  // entry refuses the whole list even between good names, and the error carries the trimmed name,
  // "mute" for " mute".
  const std::vector<Case> cases = {
      {"blank text", {"alice"}, " \n\xC2\xA0\t", std::nullopt, NotepadError::invalid("There is nothing to encrypt.")},
      {"no recipients", {}, "text", std::nullopt, NotepadError::invalid("Enter at least one BitName to encrypt to.")},
      {"a blank entry", {"alice", "  ", "bob"}, "text", std::nullopt, NotepadError::invalid("Enter a BitName.")},
      {"a control character", {"bo\tb"}, "text", std::nullopt,
       NotepadError::invalid("A BitName cannot contain control characters.")},
      {"unregistered", {"alice", "Bob"}, "text", std::nullopt, NotepadError::unknown_name("Bob")},
      {"no encryption key", {"alice", " mute", "bob"}, "text", "alice",
       NotepadError::not_published("mute", notepad::PublishedKey::Encryption)},
      {"signer not held", {"alice", "bob"}, "text", "bob", NotepadError::not_held_for_signing("bob")},
  };
  for (const Case& c : cases) {
    // Starts the log afresh, so the zero counts below speak of this case alone.
    alice_node.clear_calls();
    const auto many = notepad::encrypt_many(*alice, c.recipients, c.text, c.signer);
    ASSERT_FALSE(many) << c.what;
    EXPECT_EQ(many.error(), c.error) << c.what << ": " << many.error().display();
    // Nothing is signed or encrypted unless every name resolved.
    EXPECT_EQ(alice_node.call_count("encrypt_msg"), 0u) << c.what;
    // Signing comes before encrypting, and a signer whose key is not in the wallet may be found
    // out by asking the node to sign. That case is therefore held just to making no encrypt_msg
    // call.
    if (c.what != "signer not held") {
      EXPECT_EQ(alice_node.call_count("sign_arbitrary_msg"), 0u) << c.what;
    }
    // A single recipient must be refused alike by both functions. This covers the blank text and
    // the control character, the two cases with exactly one entry.
    if (c.recipients.size() == 1) {
      const auto one = notepad::encrypt(*alice, c.recipients[0], c.text, c.signer);
      ASSERT_FALSE(one) << c.what;
      EXPECT_EQ(one.error(), c.error) << c.what;
    }
  }
  EXPECT_EQ(NotepadError::not_published("mute", notepad::PublishedKey::Encryption).display(),
            "`mute` has not published an encryption key");

  // A blank text is refused before any lookup.
  alice_node.clear_calls();
  EXPECT_FALSE(notepad::encrypt(*alice, "", "\n", "alice"));
  EXPECT_TRUE(alice_node.calls().empty());

  // The node failing on the last recipient fails the whole call.
  alice_node.clear_calls();
  alice_node.fail_method("encrypt_msg", -32603, "out of memory");
  const auto failed = notepad::encrypt_many(*alice, {"alice", "bob"}, "text", "alice");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "`encrypt_msg` failed: out of memory (code -32603)");
  // The signature was already made when encryption failed, and made once although two recipients
  // were given.
  EXPECT_EQ(alice_node.call_count("sign_arbitrary_msg"), 1u);
}

// One signed block is made and then encrypted for each recipient, so the number of signatures does
// not grow with the list: two names cost one sign_arbitrary_msg and two encrypt_msg calls.
TEST_F(NotepadEncryption, SignsOnceForManyRecipients) {
  alice_node.clear_calls();
  const auto many = notepad::encrypt_many(*alice, {"bob", "Alice ", "alice"}, "hello", " alice");
  // "Alice" is not registered: case matters.
  ASSERT_FALSE(many);
  // "Alice " is trimmed but its case is kept, so it is not folded into the "alice" that follows
  // it.
  EXPECT_EQ(many.error(), NotepadError::unknown_name("Alice"));

  alice_node.clear_calls();
  const auto ok = notepad::encrypt_many(*alice, {"bob", "alice"}, "hello", " alice");
  ASSERT_TRUE(ok) << describe(ok);
  EXPECT_EQ(alice_node.call_count("sign_arbitrary_msg"), 1u);
  EXPECT_EQ(alice_node.call_count("encrypt_msg"), 2u);
  for (const auto& block : ok->blocks) EXPECT_EQ(block.signer, "alice");
  const auto in_bob = notepad::decrypt(*bob, ok->armored);
  ASSERT_TRUE(in_bob);
  EXPECT_EQ(in_bob->recipient, "bob");
  ASSERT_TRUE(in_bob->verification);
  EXPECT_TRUE(in_bob->verification->signature_valid);
}

// Blocks are tried from the top until one opens. If none does, the first failure is the one
// reported, apart from the missing seed covered by the last test.
TEST_F(NotepadEncryption, DecryptTriesTheEncryptedBlocksInOrder) {
  const auto to_alice = notepad::encrypt(*carol, "alice", "for alice", std::nullopt);
  const auto to_bob = notepad::encrypt(*carol, "bob", "for bob", std::nullopt);
  ASSERT_TRUE(to_alice && to_bob);
  auto nameless = parsed_encrypted(to_alice->armored);
  // The To header is just a label, as the Key header decides which wallet can open the block.
  // Without it the error has no name to give and says "its recipient".
  nameless.to = std::nullopt;
  auto wrong_key_kind = parsed_encrypted(to_bob->armored);
  // A real key of the wrong kind: the block still reads as armor, and the fault is found when
  // decrypt takes the key for an encryption key.
  wrong_key_kind.key = *bob_name.signing_key;
  const std::string signed_block =
      armor::SignedMessage{"hi", "alice", *alice_name.signing_key, std::string(128, 'a')}.armor();
  // Has a To header but no Key, so it does not parse. Next to a readable block it is skipped;
  // alone, its parse error becomes the answer.
  const std::string garbage_block = std::string(armor::ENCRYPTED_BEGIN) + "\nTo: bob\n\nAAAA\n" +
                                    std::string(armor::ENCRYPTED_END);

  // Bob holds the second block's key: its text and recipient come back.
  bob_node.clear_calls();
  const auto second = notepad::decrypt(*bob, to_alice->armored + "\n\n" + to_bob->armored);
  ASSERT_TRUE(second) << describe(second);
  EXPECT_EQ(second->plaintext, "for bob");
  EXPECT_EQ(second->recipient, "bob");
  // One call is refused for Alice's block and one opens Bob's.
  EXPECT_EQ(bob_node.call_count("decrypt_msg"), 2u);

  // Other blocks, and encrypted blocks that do not read, are passed over.
  const auto mixed = notepad::decrypt(*bob, signed_block + "\n" + garbage_block + "\n" + to_bob->armored);
  ASSERT_TRUE(mixed) << describe(mixed);
  EXPECT_EQ(mixed->plaintext, "for bob");

  // The first block that opens ends the search.
  bob_node.clear_calls();
  EXPECT_TRUE(notepad::decrypt(*bob, to_bob->armored + "\n" + to_alice->armored));
  EXPECT_EQ(bob_node.call_count("decrypt_msg"), 1u);

  struct Case {
    std::string what;
    std::string text;
    NotepadError error;
  };
  const std::string damaged = "`" + *bob_name.signing_key + "` is not a valid encryption key (expected `bn-enc1…`)";
  // In the second case "its recipient" shows that the first failure was kept, as the second block
  // would have named alice. Where there is no encrypted block to try, the message depends on what
  // was found: a signed block points to Verify, a sealed one to Chat, a password block to its
  // password.
  const std::vector<Case> cases = {
      {"no To header", nameless.armor(), NotepadError::not_held_for_decrypting("its recipient")},
      {"neither held: the first block's failure", nameless.armor() + "\n" + to_alice->armored,
       NotepadError::not_held_for_decrypting("its recipient")},
      {"a verifying key as Key", wrong_key_kind.armor(),
       NotepadError::invalid("The encrypted block is damaged: " + damaged)},
      {"only a signed block", signed_block,
       NotepadError::invalid("This message is signed, not encrypted. Use Verify instead.")},
      {"only a sealed block", armor::SealedMessage{"bob", "ab", 0, 1, std::nullopt, std::nullopt, "eA=="}.armor(),
       NotepadError::invalid("This message belongs to a conversation in Chat. It is encrypted to that "
                             "conversation's keys, not to a BitName, so only Chat can open it.")},
      {"only a password block", armor::PasswordMessage{"c2FsdA==", "bm9uY2U=", 65536, 3, 1, "eA=="}.armor(),
       NotepadError::invalid(
           "This message is encrypted with a password, not to a BitName. Enter the password to open it.")},
      {"no block", "just words", NotepadError::from_armor(armor::ArmorError{armor::ArmorError::NotFound{}})},
      {"Key header missing", garbage_block,
       NotepadError::from_armor(armor::ArmorError{armor::ArmorError::MissingHeader{"encrypted message", "Key"}})},
  };
  for (const Case& c : cases) {
    bob_node.clear_calls();
    const auto opened = notepad::decrypt(*bob, c.text);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error(), c.error) << c.what << ": " << opened.error().display();
  }
  // A damaged key never reaches the node.
  bob_node.clear_calls();
  EXPECT_FALSE(notepad::decrypt(*bob, wrong_key_kind.armor()));
  EXPECT_EQ(bob_node.call_count("decrypt_msg"), 0u);
}

// Tells apart three outcomes of decrypt_msg: a wallet with no seed, an answer whose bytes are not
// text, and any other error, which keeps the node's own message and code.
TEST_F(NotepadEncryption, WalletStatesWhileDecrypting) {
  const auto to_alice = notepad::encrypt(*carol, "alice", "one", std::nullopt);
  const auto to_bob = notepad::encrypt(*carol, "bob", "two", std::nullopt);
  ASSERT_TRUE(to_alice && to_bob);
  const std::string both = to_alice->armored + "\n\n" + to_bob->armored;

  // A wallet without a seed: the first block ends the search.
  FakeNode unseeded(chain);
  const auto empty_wallet = client_for(unseeded.url());
  const auto no_seed = notepad::decrypt(*empty_wallet, both);
  ASSERT_FALSE(no_seed);
  EXPECT_EQ(no_seed.error(), NotepadError::no_seed());
  EXPECT_EQ(notepad::command_kind(no_seed.error()), "wallet_not_set_up");
  // One call for two blocks shows that the search stopped. A key that is merely not held would
  // have led on to the second block.
  EXPECT_EQ(unseeded.call_count("decrypt_msg"), 1u);

  // Bytes that are not text.
  bob_node.answer_method("decrypt_msg", "fffe00");
  const auto binary = notepad::decrypt(*bob, to_bob->armored);
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error(), NotepadError::not_text());
  // Removes the injected answer, so that the failure set next is the one injection in effect.
  bob_node.clear_injections();

  // Any other node failure is the node's own.
  bob_node.fail_method("decrypt_msg", -32603, "crashed");
  const auto crashed = notepad::decrypt(*bob, to_bob->armored);
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().display(), "`decrypt_msg` failed: crashed (code -32603)");
}

// A key that is not held lets the search go on and is kept as the first failure; a missing seed
// outranks it and becomes the result even when it comes later.
TEST_F(NotepadEncryption, AMissingSeedOnALaterBlockReplacesTheFirstFailure) {
  const auto to_alice = notepad::encrypt(*carol, "alice", "one", std::nullopt);
  const auto to_bob = notepad::encrypt(*carol, "bob", "two", std::nullopt);
  ASSERT_TRUE(to_alice && to_bob);
  // Carol's first attempt is refused as not held; the second says no seed.
  carol_node.fail_method("decrypt_msg", -32000, "encryption key x does not exist in the wallet", 1);
  // Each failure serves one call, in the order added, so the first block meets "does not exist"
  // and the second "no seed". Both have the code -32000, so the wording alone can tell them apart.
  carol_node.fail_method("decrypt_msg", -32000, "the wallet does not have a seed", 1);
  const auto outcome = notepad::decrypt(*carol, to_alice->armored + "\n" + to_bob->armored);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), NotepadError::no_seed());
}

}  // namespace
