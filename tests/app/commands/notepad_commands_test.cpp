// The notepad and name commands through the dispatcher, with an application
// state whose node is the fake node: Alice's wallet is the user's, Bob's is
// somebody else's on the same chain.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/commands/all.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/state/state.hpp"
#include "bitnames-rpc/client.hpp"
#include "core/armor/armor.hpp"
#include "core/identity/address_book.hpp"
#include "core/notepad/encryption.hpp"
#include "core/notepad/signing.hpp"
#include "tests/app/wallet_fixture.hpp"
#include "tests/bitnames-rpc/node_client.hpp"
#include "tests/support/fake_node.hpp"
#include "util/json.hpp"

namespace vorn::app {
namespace {

using bitnames::BitNameHash;
using core::identity::Contact;
using util::json::Json;
using util::json::OrderedJson;
using testing::keys_of;
using vorn::testing::client_for;
using Outcome = Reply::Outcome;

// Tests compare these with keys_of as vectors, so the order counts as well as the names. The same
// list serves the reply of notepad_verify and the nested verification of notepad_decrypt, so a
// field added to one view has to appear in the other too.
const std::vector<std::string> VIEW_KEYS = {"signature_valid", "signer",        "verifying_key", "message",
                                            "trusted",         "known_matches", "contact"};

// Commands run through the dispatcher against Alice's wallet. What comes from another person is
// made with the core functions and Bob's client, so that it leaves no trace in the state under
// test.
class NotepadCommandsTest : public testing::WalletCommandTest {
 protected:
  // The name must be registered on the fake chain, because its record is read without a check. The
  // seq_id comes from that record, so a contact differs from the chain just in the keys a test
  // passes. It returns void because ASSERT_TRUE needs that.
  void save_contact(const std::string& name, const std::optional<std::string>& signing_key,
                    const std::optional<std::string>& encryption_key) {
    Contact contact;
    contact.name = name;
    contact.seq_id = chain_->name_record(name)->at("seq_id").get<std::string>();
    contact.signing_key = signing_key;
    contact.encryption_key = encryption_key;
    ASSERT_TRUE(state_->update_contacts([&](core::identity::AddressBook& book) { book.upsert(contact); }));
  }

  // Set up while the fixture is constructed, after the inherited members and before SetUp runs, so
  // Bob's node must already have its address by then.
  std::shared_ptr<bitnames::RpcClient> bob_client_ = client_for(bob_node_.url());
};

// A command missing from the registry would otherwise show up as a confusing failure in another
// test, so each name is looked up by itself first.
TEST_F(NotepadCommandsTest, EveryCommandIsRegistered) {
  for (const char* name : {"resolve_name", "my_identities", "label_identity", "name_suggestions", "notepad_sign",
                           "notepad_verify", "notepad_encrypt", "notepad_encrypt_many", "notepad_decrypt"}) {
    EXPECT_TRUE(dispatcher_.registry().contains(name)) << name;
  }
  // Decoding the arguments fails before the command does any work. The outcome is then
  // invalid_args with a plain sentence as the body, not the kind and message pair that the
  // command's own failures give.
  const Reply missing = dispatcher_.invoke_sync("notepad_sign", R"({"signer": "alice"})");
  EXPECT_EQ(missing.outcome, Outcome::invalid_args);
  EXPECT_EQ(missing.body, "invalid args `text` for command `notepad_sign`: missing field `text`");
}

// The node closing the connection after reading the signing request may have
// signed: the command fails as unreachable and the request went out once.
TEST_F(NotepadCommandsTest, ANodeThatClosesMidCallIsUnreachableAndAskedOnce) {
  // With connections kept open, the warm-up call leaves one behind that the next request can
  // reuse. A close on a reused connection is where an HTTP client is most tempted to send the
  // request again by itself.
  ASSERT_TRUE(alice_node_.keep_connections_open(true));
  ASSERT_TRUE(ok("notepad_sign", {{"signer", "alice"}, {"text", "warm up"}}).contains("armored"));
  // Forgets the warm-up call, which would otherwise make the count below 2.
  alice_node_.clear_calls();
  alice_node_.drop_connection("sign_arbitrary_msg", 1);
  EXPECT_EQ(failure("notepad_sign", {{"signer", "alice"}, {"text", "Hello"}}),
            std::make_pair(std::string("unreachable"), "cannot reach the BitNames node at " + alice_node_.url() +
                                                           " (the connection closed before the reply)"));
  // A silent retry would make this 2, and the node might then have signed twice for one click.
  EXPECT_EQ(alice_node_.call_count("sign_arbitrary_msg"), 1u);
  // The drop was set for a single call, so the same client works again without being rebuilt.
  EXPECT_TRUE(ok("notepad_sign", {{"signer", "alice"}, {"text", "Hello"}}).contains("armored"));
}

// Follows one text from signing to verifying. The spaces around the signer and the line break at
// the end of the text are gone in what comes back: \" alice \" is reported as \"alice\", and
// \"Hello\\r\\n\" verifies as \"Hello\".
TEST_F(NotepadCommandsTest, SignRemembersTheSignerAndVerifyShowsTheView) {
  const OrderedJson signed_text = ok("notepad_sign", {{"signer", " alice "}, {"text", "Hello\r\n"}});
  EXPECT_EQ(keys_of(signed_text), (std::vector<std::string>{"armored", "signer", "verifying_key"}));
  EXPECT_EQ(signed_text["signer"], "alice");
  EXPECT_EQ(signed_text["verifying_key"], *alice_.signing_key);
  // A successful signature shows that the wallet holds the name's key, so the name is kept as an
  // own name without a separate labelling step.
  EXPECT_EQ(state_->own_names(), std::vector<std::string>{"alice"});

  // Saved with the very keys on the chain, so the comparison in the view below comes out as
  // unchanged.
  save_contact("alice", alice_.signing_key, alice_.encryption_key);
  const OrderedJson view = ok("notepad_verify", {{"text", signed_text["armored"]}});
  EXPECT_EQ(keys_of(view), VIEW_KEYS);
  const auto seq_id = chain_->name_record("alice")->at("seq_id").get<std::string>();
  // Comparing the dumped text fixes the order of the nested fields too. known_matches is empty
  // although alice is an own name and a contact: this block names its signer, and the matches are
  // filled for a block that names none, as the next tests show.
  EXPECT_EQ(view.dump(), OrderedJson({{"signature_valid", true},
                                      {"signer", {{"status", "verified"}, {"name", "alice"}, {"seq_id", seq_id}}},
                                      {"verifying_key", *alice_.signing_key},
                                      {"message", "Hello"},
                                      {"trusted", true},
                                      {"known_matches", OrderedJson::array()},
                                      {"contact", {{"status", "unchanged"}}}})
                             .dump());
  EXPECT_EQ(recent(), std::vector<std::string>{"alice"});
}

// One genuine block from Bob is copied and changed in one field at a time. The steps depend on
// their order: the tampered block puts bob among the recent names, and that is what lets the block
// without a signer be matched to him later.
TEST_F(NotepadCommandsTest, VerifyOfUntrustedBlocks) {
  const auto signed_text = core::notepad::sign(*bob_client_, "bob", "from bob");
  ASSERT_TRUE(signed_text);
  // Parsing can yield more than one kind of block, and std::get throws if this one is not a signed
  // message.
  auto block = std::get<core::armor::SignedMessage>(*core::armor::parse(signed_text->armored));

  // A tampered text: valid false, so not trusted; still noted as recent.
  auto tampered = block;
  // The signer line and the key stay as they were, so the name still checks out as verified while
  // the signature over the text does not. The two results are separate, and trusted needs both.
  tampered.text = "from eve";
  const OrderedJson altered = ok("notepad_verify", {{"text", tampered.armor()}});
  EXPECT_FALSE(altered["signature_valid"]);
  EXPECT_FALSE(altered["trusted"]);
  EXPECT_EQ(altered["signer"]["status"], "verified");
  EXPECT_EQ(recent(), std::vector<std::string>{"bob"});

  // An unknown signer is shown, not noted.
  auto renamed = block;
  renamed.signer = "mallory";
  const OrderedJson unknown = ok("notepad_verify", {{"text", renamed.armor()}});
  // The name the block claims is still reported, so the user can see who it pretends to come from.
  EXPECT_EQ(unknown["signer"].dump(), R"({"status":"unknown_name","name":"mallory"})");
  EXPECT_FALSE(unknown["trusted"]);
  EXPECT_EQ(recent(), std::vector<std::string>{"bob"});

  // A block without signer: the hash is known once bob is a contact, whose
  // status is then looked up.
  auto unclaimed = block;
  unclaimed.signer = std::nullopt;
  const OrderedJson stranger = ok("notepad_verify", {{"text", unclaimed.armor()}});
  // The chain knows names by their hash, so the signer part can offer no more than the hash. The
  // readable name in known_matches comes from what this user's own state already knows.
  EXPECT_EQ(stranger["signer"]["matching_names"], OrderedJson::array({BitNameHash::of("bob").to_hex()}));
  EXPECT_EQ(stranger["known_matches"], OrderedJson::array({"bob"}));  // recent names know it
  EXPECT_TRUE(stranger["contact"].is_null());
  EXPECT_FALSE(stranger["trusted"]);  // an unclaimed block is never trusted

  // The signing key differs from the chain and the encryption key is the current one, so exactly
  // one of the two change flags below must be true.
  save_contact("bob", "bn-svk1pinnedearlier", bob_.encryption_key);
  const OrderedJson contact = ok("notepad_verify", {{"text", unclaimed.armor()}});
  EXPECT_EQ(contact["contact"].dump(),
            R"({"status":"keys_changed","signing_changed":true,"encryption_changed":false})");
  // When the contact's record can't be fetched, the view goes without it.
  alice_node_.fail_method("bitname_data", -32603, "busy");
  // The failing lookup costs the contact field alone: the helper ok still expects the command as a
  // whole to succeed.
  EXPECT_TRUE(ok("notepad_verify", {{"text", unclaimed.armor()}})["contact"].is_null());
  // The injected failure would otherwise also hit the calls that follow.
  alice_node_.clear_injections();

  // With the node down the signature can't be checked: no partial view.
  alice_node_.stop();
  // Uses the unchanged block, so the stopped node is the one reason left for the failure.
  const auto [kind, message] = failure("notepad_verify", {{"text", block.armor()}});
  EXPECT_EQ(kind, "unreachable");
  EXPECT_NE(message.find("cannot reach the BitNames node"), std::string::npos) << message;
}

TEST_F(NotepadCommandsTest, AnUnclaimedKeyIsKnownThroughASavedContactAlone) {
  // Neither an own nor a recent name: only the address book knows the hash.
  const auto signed_text = core::notepad::sign(*bob_client_, "bob", "from bob");
  ASSERT_TRUE(signed_text);
  auto unclaimed = std::get<core::armor::SignedMessage>(*core::armor::parse(signed_text->armored));
  unclaimed.signer = std::nullopt;
  save_contact("bob", bob_.signing_key, bob_.encryption_key);
  // Guards the premise of the test. If bob were already a recent name, the match below would prove
  // nothing about the address book.
  ASSERT_TRUE(recent().empty());

  const OrderedJson view = ok("notepad_verify", {{"text", unclaimed.armor()}});
  EXPECT_EQ(view["known_matches"], OrderedJson::array({"bob"}));
  EXPECT_EQ(view["contact"].dump(), R"({"status":"unchanged"})");
  // A saved contact with unchanged keys is not enough for trust, because the block itself doesn't
  // say who signed it.
  EXPECT_FALSE(view["trusted"]);
  EXPECT_TRUE(recent().empty());  // only a verified signer is noted
}

TEST_F(NotepadCommandsTest, FailedSigningRemembersNothing) {
  // Each row fails at a different point: a text that is blank once trimmed, a registered name
  // whose key is in Bob's wallet, and a name that nobody has registered. Each has its own kind, so
  // the interface can tell them apart.
  const std::vector<std::tuple<OrderedJson, std::string, std::string>> cases = {
      {{{"signer", "alice"}, {"text", " \n "}}, "invalid_input", "There is nothing to sign."},
      {{{"signer", "bob"}, {"text", "hi"}},
       "not_your_key",
       "Your wallet doesn't hold the signing key for `bob`, so you can't sign as it."},
      {{{"signer", "nobody"}, {"text", "hi"}}, "not_found", "no BitName called `nobody` is registered"},
  };
  for (const auto& [args, kind, message] : cases) {
    EXPECT_EQ(failure("notepad_sign", args), std::make_pair(kind, message)) << args.dump();
  }
  // Checked after all the rows, so a name remembered before its signature was made would be caught
  // here, whichever row let it in.
  EXPECT_TRUE(state_->own_names().empty());
}

// Encrypting notes the recipient as a recent name, while a signer goes to the own names. The test
// keeps the two lists apart by first encrypting without a signer and then with one.
TEST_F(NotepadCommandsTest, EncryptNotesTheRecipientAndRemembersTheSigner) {
  // A signAs of nothing but blanks counts as no signer, and is not looked up as a name.
  const OrderedJson plain = ok("notepad_encrypt", {{"recipient", " bob "}, {"text", "hi"}, {"signAs", "   "}});
  EXPECT_EQ(keys_of(plain), (std::vector<std::string>{"armored", "recipient", "encryption_key", "signer"}));
  EXPECT_EQ(plain["recipient"], "bob");
  EXPECT_EQ(plain["encryption_key"], *bob_.encryption_key);
  // The field is present and null, so the reply has the same keys with and without a signer.
  EXPECT_TRUE(plain["signer"].is_null());
  EXPECT_EQ(recent(), std::vector<std::string>{"bob"});
  EXPECT_TRUE(state_->own_names().empty());

  // Signed: the signer becomes an own name. The command succeeds even when
  // names.json cannot be written.
  testing::block_writes_to(state_->paths().names);
  // Remembering the signer is a side effect: the block is already made when the name is saved. The
  // name still reaches the list in memory, as the check of own_names shows while the file is
  // blocked.
  const OrderedJson signed_text = ok("notepad_encrypt", {{"recipient", "bob"}, {"text", "hi"}, {"signAs", " alice "}});
  EXPECT_EQ(signed_text["signer"], "alice");
  EXPECT_EQ(state_->own_names(), std::vector<std::string>{"alice"});
  testing::allow_writes_to(state_->paths().names);

  // Bob opens it in his wallet and finds Alice's signature inside.
  const auto opened = core::notepad::decrypt(*bob_client_, signed_text["armored"].get<std::string>());
  // Decrypting with Bob's client proves the block against the wallet it was meant for. The inner
  // verification is optional, so it is asserted before it is read.
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->verification);
  EXPECT_TRUE(opened->verification->signature_valid);

  // A failed encryption leaves the recent names as they were.
  const auto before = recent();
  // The first call fails on an unknown recipient. The second has a good recipient and fails on a
  // text that is empty once its line break is trimmed.
  EXPECT_EQ(failure("notepad_encrypt", {{"recipient", "nobody"}, {"text", "hi"}}),
            std::make_pair(std::string("not_found"), std::string("no BitName called `nobody` is registered")));
  EXPECT_EQ(failure("notepad_encrypt", {{"recipient", "bob"}, {"text", "\n"}}),
            std::make_pair(std::string("invalid_input"), std::string("There is nothing to encrypt.")));
  EXPECT_EQ(recent(), before);
}

TEST_F(NotepadCommandsTest, EncryptManyGivesOneBlockPerDistinctRecipient) {
  // Names are trimmed and repeats dropped, keeping the first place of each: \"bob\", \" alice\",
  // \"bob\" becomes bob, alice. A null signAs means the same as leaving it out.
  const OrderedJson many = ok("notepad_encrypt_many", {{"recipients", {"bob", " alice", "bob"}},
                                                       {"text", "to both"},
                                                       {"signAs", nullptr}});
  EXPECT_EQ(keys_of(many), (std::vector<std::string>{"armored", "blocks", "recipients", "signer"}));
  EXPECT_EQ(many["recipients"], OrderedJson::array({"bob", "alice"}));
  ASSERT_EQ(many["blocks"].size(), 2u);
  EXPECT_EQ(many["blocks"][0]["recipient"], "bob");
  EXPECT_EQ(many["blocks"][1]["recipient"], "alice");
  // The combined text is the blocks in recipient order with one empty line between them, so it can
  // be copied as a whole or block by block.
  EXPECT_EQ(many["armored"], many["blocks"][0]["armored"].get<std::string>() + "\n\n" +
                                 many["blocks"][1]["armored"].get<std::string>());
  EXPECT_TRUE(many["signer"].is_null());
  // The recipients are noted in turn and each goes to the front, so bob then alice reads back as
  // alice, bob.
  EXPECT_EQ(recent(), (std::vector<std::string>{"alice", "bob"}));  // the last one first

  const OrderedJson signed_many =
      ok("notepad_encrypt_many", {{"recipients", {"bob"}}, {"text", "signed"}, {"signAs", "alice"}});
  // The signer is given both for the whole reply and in each block.
  EXPECT_EQ(signed_many["signer"], "alice");
  EXPECT_EQ(signed_many["blocks"][0]["signer"], "alice");
  EXPECT_EQ(state_->own_names(), std::vector<std::string>{"alice"});

  // An empty list is a well-formed argument, so the command itself refuses it with a message for
  // the user. A bare string in place of the list, below, is already refused while the arguments
  // are decoded.
  EXPECT_EQ(failure("notepad_encrypt_many", {{"recipients", OrderedJson::array()}, {"text", "x"}}),
            std::make_pair(std::string("invalid_input"), std::string("Enter at least one BitName to encrypt to.")));
  EXPECT_EQ(dispatcher_.invoke_sync("notepad_encrypt_many", R"({"recipients": "bob", "text": "x"})").outcome,
            Outcome::invalid_args);
}

// The blocks are made through Bob's client, so Alice's lists start empty and the checks that
// decryption remembers nothing mean something. Two blocks are for alice, one signed inside and one
// plain, and the third is for bob.
TEST_F(NotepadCommandsTest, DecryptShowsTheInnerSignature) {
  const auto signed_to_alice = core::notepad::encrypt(*bob_client_, "alice", "from bob", "bob");
  const auto plain_to_alice = core::notepad::encrypt(*bob_client_, "alice", "plain", std::nullopt);
  const auto to_bob = core::notepad::encrypt(*bob_client_, "bob", "not yours", std::nullopt);
  ASSERT_TRUE(signed_to_alice && plain_to_alice && to_bob);

  const OrderedJson opened = ok("notepad_decrypt", {{"text", signed_to_alice->armored}});
  EXPECT_EQ(keys_of(opened), (std::vector<std::string>{"plaintext", "recipient", "verification"}));
  EXPECT_EQ(opened["recipient"], "alice");
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The plaintext is the whole signed block, not just the message in it, which lets the user pass
  // it on or verify it again.
  EXPECT_EQ(opened["plaintext"].get<std::string>().rfind(std::string(core::armor::SIGNED_BEGIN), 0), 0u);
  EXPECT_EQ(keys_of(opened["verification"]), VIEW_KEYS);
  EXPECT_EQ(opened["verification"]["signer"]["name"], "bob");
  // The inner block names bob and his key matches his record, so it can be trusted although he is
  // not a contact.
  EXPECT_TRUE(opened["verification"]["trusted"]);

  const OrderedJson plain = ok("notepad_decrypt", {{"text", plain_to_alice->armored}});
  EXPECT_EQ(plain["plaintext"], "plain");
  EXPECT_TRUE(plain["verification"].is_null());

  auto nameless = std::get<core::armor::EncryptedMessage>(*core::armor::parse(plain_to_alice->armored));
  nameless.to = std::nullopt;
  // The recipient shown is what the block says. Without that line the message still opens, because
  // the wallet finds the key by itself, and the field is null.
  EXPECT_TRUE(ok("notepad_decrypt", {{"text", nameless.armor()}})["recipient"].is_null());

  // Decryption remembers nothing.
  EXPECT_TRUE(recent().empty());
  EXPECT_TRUE(state_->own_names().empty());

  // Because the block names its recipient, the refusal can say whose message it is.
  EXPECT_EQ(failure("notepad_decrypt", {{"text", to_bob->armored}}),
            std::make_pair(std::string("not_your_key"),
                           std::string("This message was encrypted for bob, and your wallet doesn't hold that key.")));

  // A ciphertext the node can't decrypt is a damaged message, not a node failure.
  auto altered = std::get<core::armor::EncryptedMessage>(*core::armor::parse(plain_to_alice->armored));
  // Swaps one character for a different letter: an A becomes B, and everything else becomes A. The
  // block still parses, so the failure comes from the node and not from the armor.
  altered.ciphertext[10] = altered.ciphertext[10] == 'A' ? 'B' : 'A';
  // The node's own words are kept in the parentheses at the end.
  EXPECT_EQ(failure("notepad_decrypt", {{"text", altered.armor()}}),
            std::make_pair(std::string("invalid_input"),
                           std::string("This message is damaged, or it was not encrypted for this wallet: the node "
                                       "could not decrypt it (failed to decrypt the message).")));
}

TEST_F(NotepadCommandsTest, ResolveNameComparesWithTheSavedContact) {
  const OrderedJson view = ok("resolve_name", {{"name", "  bob "}});
  // The contact is present as null while bob is not saved. Comparing dumps also fixes the order of
  // the fields.
  EXPECT_EQ(view.dump(), OrderedJson({{"name", "bob"},
                                      {"hash", BitNameHash::of("bob").to_hex()},
                                      {"seq_id", chain_->name_record("bob")->at("seq_id")},
                                      {"signing_key", *bob_.signing_key},
                                      {"encryption_key", *bob_.encryption_key},
                                      {"contact", nullptr}})
                             .dump());
  EXPECT_EQ(recent(), std::vector<std::string>{"bob"});
  // Looking up the same name again must not list it twice.
  ok("resolve_name", {{"name", "bob"}});
  EXPECT_EQ(recent(), std::vector<std::string>{"bob"});

  save_contact("bob", "bn-svk1pinnedearlier", bob_.encryption_key);
  EXPECT_EQ(ok("resolve_name", {{"name", "bob"}})["contact"].dump(),
            R"({"status":"keys_changed","signing_changed":true,"encryption_changed":false})");

  // A name may be registered without an encryption key. It still resolves, with null in that
  // field, so a caller must not take the key for granted.
  vorn::testing::RegisterOptions signing_only;
  signing_only.encryption_key = false;
  ASSERT_TRUE(bob_node_.register_name("quiet", signing_only));
  EXPECT_TRUE(ok("resolve_name", {{"name", "quiet"}})["encryption_key"].is_null());

  // Names are case-sensitive, so Bob is a different name from the registered bob. It reaches the
  // node and is not found there, while the two inputs below are refused for their form: blank
  // after trimming, and a tab inside the name, where trimming doesn't reach.
  EXPECT_EQ(failure("resolve_name", {{"name", "Bob"}}),
            std::make_pair(std::string("not_found"), std::string("no BitName called `Bob` is registered")));
  EXPECT_EQ(failure("resolve_name", {{"name", " "}}),
            std::make_pair(std::string("invalid_input"), std::string("Enter a BitName.")));
  EXPECT_EQ(failure("resolve_name", {{"name", "a\tb"}}),
            std::make_pair(std::string("invalid_input"), std::string("A BitName cannot contain control characters.")));
}

TEST_F(NotepadCommandsTest, MyIdentitiesListsEveryHeldNameOnce) {
  // Registered with neither key, zed covers a name that is held but can neither sign nor receive.
  // The default registration used for unlabelled gives both.
  vorn::testing::RegisterOptions no_keys;
  no_keys.signing_key = false;
  no_keys.encryption_key = false;
  ASSERT_TRUE(alice_node_.register_name("zed", no_keys));
  ASSERT_TRUE(alice_node_.register_name("unlabelled"));

  // Builds the entry expected for a name. The text is passed separately because the wallet reports
  // hashes: a name is listed even when nothing local tells what its hash stands for, and then its
  // text is null.
  const auto entry = [](const std::string& name, std::optional<std::string> text, bool sign, bool receive) {
    return OrderedJson({{"hash", BitNameHash::of(name).to_hex()},
                        {"name", text ? OrderedJson(*text) : OrderedJson(nullptr)},
                        {"can_sign", sign},
                        {"can_receive", receive}});
  };

  // Nothing known yet: every name without text, in hash order.
  std::vector<std::string> held = {"alice", "zed", "unlabelled"};
  // The expected order is worked out from the hashes, so the test doesn't depend on which of the
  // three happens to hash lowest.
  std::sort(held.begin(), held.end(),
            [](const std::string& a, const std::string& b) { return BitNameHash::of(a) < BitNameHash::of(b); });
  OrderedJson unnamed = OrderedJson::array();
  for (const auto& name : held) unnamed.push_back(entry(name, std::nullopt, name != "zed", name != "zed"));
  EXPECT_EQ(ok("my_identities"), unnamed);

  // A resolved name shows through the recent names, a labelled one as own.
  ok("resolve_name", {{"name", "zed"}});
  EXPECT_TRUE(ok("label_identity", {{"name", " alice "}}).is_null());
  EXPECT_EQ(state_->own_names(), std::vector<std::string>{"alice"});
  EXPECT_TRUE(ok("label_identity", {{"name", "alice"}}).is_null());  // known already: no change
  // Entries with a known text come before those without. The lookup of zed was enough to give it
  // one, though it can't be used for signing.
  EXPECT_EQ(ok("my_identities"), OrderedJson::array({entry("alice", "alice", true, true),
                                                     entry("zed", "zed", false, false),
                                                     entry("unlabelled", std::nullopt, true, true)}));

  // The name is hashed as typed, and the hash of Alice is not among those the wallet holds.
  EXPECT_EQ(failure("label_identity", {{"name", "Alice"}}),
            std::make_pair(std::string("not_your_key"),
                           std::string("`Alice` is not a BitName held by this wallet. Names are case-sensitive.")));
  EXPECT_EQ(failure("label_identity", {{"name", "bob"}}).first, "not_your_key");

  // A wallet without a seed: the node refuses the output query.
  alice_node_.fail_method("get_wallet_utxos", vorn::testing::NODE_REFUSED, "the wallet does not have a seed");
  const auto no_seed = std::make_pair(std::string("wallet_not_set_up"),
                                      std::string("your wallet is not set up yet (it has no seed)"));
  EXPECT_EQ(failure("my_identities", OrderedJson::object()), no_seed);
  // Fails although alice is labelled already, so the wallet is asked even for a known name.
  EXPECT_EQ(failure("label_identity", {{"name", "alice"}}), no_seed);
}

TEST_F(NotepadCommandsTest, MyIdentitiesFailsWholeWhenARecordLookupFails) {
  // A list that left out the failed names would look complete, so one failed record lookup fails
  // the command. The JSON-RPC code -32601 means an unknown method, hence the kind unsupported.
  alice_node_.fail_method("bitname_data", -32601, "Method not found");
  EXPECT_EQ(failure("my_identities", OrderedJson::object()),
            std::make_pair(std::string("unsupported"),
                           std::string("`bitname_data` failed: Method not found (code -32601)")));
}

TEST_F(NotepadCommandsTest, NameSuggestionsOwnThenContactsThenRecent) {
  // The wallet holds carol, but she is never labelled, so she counts as a recent name and not as
  // an own one.
  ASSERT_TRUE(alice_node_.register_name("carol"));
  ok("label_identity", {{"name", "alice"}});
  save_contact("alice", alice_.signing_key, alice_.encryption_key);
  save_contact("bob", bob_.signing_key, bob_.encryption_key);
  ok("resolve_name", {{"name", "bob"}});
  ok("resolve_name", {{"name", "carol"}});
  // alice is both own and a contact, bob both a contact and recent, and each appears once, in the
  // first group that has it. Carol was looked up after bob, so the recent names alone would put
  // her first.
  EXPECT_EQ(ok("name_suggestions"), OrderedJson::array({"alice", "bob", "carol"}));
}

// A node address that cannot be used: every command that needs the node
// fails with the error recorded when the client was built.
class NotepadCommandsWithoutClientTest : public testing::StateTest {};

TEST_F(NotepadCommandsWithoutClientTest, FailWithTheStoredError) {
  // Written before the state is opened, because the client is built from these settings at that
  // point. The address is well formed, but its scheme is not one the client can use.
  testing::write_text(config_dir() / "settings.json", R"({"node": {"url": "ftp://127.0.0.1:1"}})");
  const auto state = open();
  const auto stored = state->rpc();
  ASSERT_FALSE(stored);
  ASSERT_EQ(stored.error().kind, ErrorKind::config);
  Dispatcher dispatcher(commands::all(), CommandContext{state}, 2);

  // The arguments all decode, so no call stops at invalid_args. The text \"hi\" is not an armored
  // block, yet verify and decrypt must report the stored error too: the client is asked for before
  // the text is parsed.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"resolve_name", R"({"name": "alice"})"},
      {"my_identities", "{}"},
      {"label_identity", R"({"name": "alice"})"},
      {"notepad_sign", R"({"signer": "alice", "text": "hi"})"},
      {"notepad_verify", R"({"text": "hi"})"},
      {"notepad_encrypt", R"({"recipient": "alice", "text": "hi"})"},
      {"notepad_encrypt_many", R"({"recipients": ["alice"], "text": "hi"})"},
      {"notepad_decrypt", R"({"text": "hi"})"},
  };
  for (const auto& [command, args] : calls) {
    const Reply reply = dispatcher.invoke_sync(command, args);
    EXPECT_EQ(reply, (Reply{Outcome::rejected, stored.error().rejection_text()})) << command;
  }
  // Suggestions come from local state alone, so they work without a client. A fresh state knows no
  // names, hence the empty list.
  EXPECT_EQ(dispatcher.invoke_sync("name_suggestions", "{}"), (Reply{Outcome::resolved, "[]"}));
}

}  // namespace
}  // namespace vorn::app
