// The contact commands and the lookup of one name through the dispatcher,
// against the fake node: Alice's wallet is the user's, Bob's somebody else's
// on the same chain.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/all.hpp"
#include "app/commands/contacts.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/secrets/vault.hpp"
#include "app/state/state.hpp"
#include "bitnames-rpc/client.hpp"
#include "core/identity/address_book.hpp"
#include "tests/app/wallet_fixture.hpp"
#include "tests/bitnames-rpc/node_client.hpp"
#include "util/json.hpp"

namespace vorn::app {
namespace {

using core::identity::AddressBook;
using core::identity::Contact;
using testing::keys_of;
using util::json::OrderedJson;
using vorn::testing::client_for;
using Failure = std::pair<std::string, std::string>;

// Compared as a vector against keys_of, so the order of the fields counts as well as their names.
// Adding a contact and trusting its keys must both answer with this same shape.
const std::vector<std::string> VIEW_KEYS = {"name",   "seq_id",     "signing_key",
                                            "encryption_key", "note", "added_at_ms",
                                            "status", "current_signing_key", "current_encryption_key"};

// The view's status field holds an object that itself has a status member, so tests compare
// view["status"] with this whole object and not with a bare string.
const OrderedJson UNCHANGED = {{"status", "unchanged"}};
// What a rotation by rotate_bob_signing_key must lead to: one flag set, the other still present
// and false.
const OrderedJson SIGNING_CHANGED = {{"status", "keys_changed"}, {"signing_changed", true}, {"encryption_changed", false}};

// Passes the name on untouched, so tests can send surrounding blanks and control characters and
// see what the command itself does with them.
OrderedJson name_arg(const std::string& name) { return OrderedJson{{"name", name}}; }
OrderedJson name_note(const std::string& name, const std::string& note) {
  return OrderedJson{{"name", name}, {"note", note}};
}

// The commands under test talk to Alice's node, while bob_client_ changes Bob's records through
// his own node on the shared chain. Changes made that way reach Alice as somebody else's and stay
// out of the call list kept by alice_node_.
class ContactCommandsTest : public testing::WalletCommandTest {
 protected:
  // Bob's wallet gives his name a new signing key; the update is mined.
  std::string rotate_bob_signing_key() {
    // EXPECT is used here because the ASSERT macros return without a value, which a function
    // returning a string does not allow.
    const auto key = bob_client_->get_new_verifying_key();
    EXPECT_TRUE(key);
    bitnames::BitNameDataUpdates updates;
    // Only the signing key is set. The encryption key keeps its old value, which the tests rely on
    // when they expect encryption_changed to be false.
    updates.signing_pubkey = bitnames::Update<bitnames::VerifyingKey>::Set(*key);
    const auto txid = bob_client_->update_bitname(bitnames::BitNameHash::of("bob"), updates);
    // Two checks in one: that the call succeeded, and that the value it carries is itself set.
    EXPECT_TRUE(txid && *txid);
    chain_->mine_block();
    return key->text();
  }

  // Writes to the book past the commands, so a test can pin a sequence id or a name that
  // contact_add, which takes its data from the node, would not produce. The ASSERT leaves only
  // this helper on failure, not the calling test.
  void save_directly(Contact contact) {
    ASSERT_TRUE(state_->update_contacts([&](AddressBook& book) { book.upsert(contact); }));
  }

  OrderedJson saved_book() { return state_->contacts().to_json(); }

  // Initialised right after the base fixture is constructed and before SetUp runs, so bob_node_
  // must already have its URL by then.
  std::shared_ptr<bitnames::RpcClient> bob_client_ = client_for(bob_node_.url());
};

// ---- Saving contacts ---------------------------------------------------------------------

TEST_F(ContactCommandsTest, AddSavesTheTrimmedNameWithItsPinnedKeysAndKeepsTimeAndNoteOfASavedOne) {
  // Drops the calls made while the fixture was set up, so that the exact list compared below holds
  // this command's calls alone.
  alice_node_.clear_calls();
  const OrderedJson first = ok("contact_add", name_note("  bob \n", " met at the fair "));
  EXPECT_EQ(keys_of(first), VIEW_KEYS);
  EXPECT_EQ(first["name"], "bob");
  EXPECT_EQ(first["seq_id"], chain_->name_record("bob")->at("seq_id"));
  EXPECT_EQ(first["signing_key"], *bob_.signing_key);
  EXPECT_EQ(first["encryption_key"], *bob_.encryption_key);
  EXPECT_EQ(first["note"], "met at the fair");
  EXPECT_GT(first["added_at_ms"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(first["status"], UNCHANGED);
  EXPECT_EQ(first["current_signing_key"], *bob_.signing_key);
  EXPECT_EQ(first["current_encryption_key"], *bob_.encryption_key);
  // The resolution, then the view.
  EXPECT_EQ(alice_node_.calls(), (std::vector<std::string>{"bitname_data", "bitname_data"}));
  // Shows that the contact reached the disk and not just the book in memory.
  EXPECT_TRUE(std::filesystem::exists(data_file("contacts.vault")));

  // Saving it again after the name changed a key: a blank note keeps the
  // saved note and time, the keys are the current ones.
  const std::string new_key = rotate_bob_signing_key();
  const OrderedJson again = ok("contact_add", name_note("bob", " \t"));
  EXPECT_EQ(again["note"], "met at the fair");
  EXPECT_EQ(again["added_at_ms"], first["added_at_ms"]);
  // Adding a saved contact again pins the current key without a separate trust step, which is why
  // the status is unchanged straight after a rotation.
  EXPECT_EQ(again["signing_key"], new_key);
  EXPECT_EQ(again["status"], UNCHANGED);

  const OrderedJson noted = ok("contact_add", name_note("bob", "neighbour"));
  EXPECT_EQ(noted["note"], "neighbour");
  EXPECT_EQ(noted["added_at_ms"], first["added_at_ms"]);
  // Three adds of the same name leave one entry, because saving replaces the contact of that name
  // instead of appending another.
  EXPECT_EQ(saved_book()["contacts"].size(), 1u);
}

TEST_F(ContactCommandsTest, AddSavesNothingForANameTheNodeCannotResolve) {
  // The last name is written as two literals because a hex escape takes in every hex digit after
  // it, and the letter b is one; joined up, it would no longer mean the byte 0x7f followed by b.
  const std::vector<std::pair<std::string, Failure>> cases = {
      {" nobody ", {"not_found", "no BitName called `nobody` is registered"}},
      {" \n ", {"invalid_input", "Enter a BitName."}},
      {"bo\x7f" "b", {"invalid_input", "A BitName cannot contain control characters."}},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(failure("contact_add", name_note(name, "x")), expected) << name;
  }
  // Set up only after the loop, so that the unregistered name above gets the node's real answer.
  // From here on the same query fails, and the error must come out as rpc and not as not_found.
  alice_node_.fail_method("bitname_data", -32000, "the node is busy");
  const auto [kind, message] = failure("contact_add", name_note("bob", ""));
  EXPECT_EQ(kind, "rpc");
  EXPECT_EQ(message, "`bitname_data` failed: the node is busy (code -32000)");
  // Checked once at the end, so it covers all four refused adds: neither the book in memory nor a
  // file on disk may hold a trace of them.
  EXPECT_TRUE(state_->contacts().contacts().empty());
  EXPECT_FALSE(std::filesystem::exists(data_file("contacts.vault")));
}

TEST_F(ContactCommandsTest, ARotatedKeyShowsAsChangedUntilTheCurrentKeysAreTrusted) {
  const OrderedJson added = ok("contact_add", name_note("bob", "from work"));
  const std::string new_key = rotate_bob_signing_key();

  OrderedJson view = ok("contacts_overview")["contacts"][0];
  EXPECT_EQ(view["status"], SIGNING_CHANGED);
  // The view shows both sides of the change: the pinned key stays the old one, while the current
  // key follows the chain. Seeing a new key in the overview must not pin it.
  EXPECT_EQ(view["signing_key"], *bob_.signing_key);
  EXPECT_EQ(view["current_signing_key"], new_key);
  EXPECT_EQ(view["current_encryption_key"], *bob_.encryption_key);

  const OrderedJson trusted = ok("contact_trust_current_keys", name_arg("bob"));
  EXPECT_EQ(keys_of(trusted), VIEW_KEYS);
  EXPECT_EQ(trusted["status"], UNCHANGED);
  EXPECT_EQ(trusted["signing_key"], new_key);
  EXPECT_EQ(trusted["note"], "from work");
  // Trusting replaces the pinned keys only; the note and the time of the first save carry over.
  EXPECT_EQ(trusted["added_at_ms"], added["added_at_ms"]);
  // Asks again through the overview, so the new pin is read back from the book and not just from
  // the answer of the trust command.
  EXPECT_EQ(ok("contacts_overview")["contacts"][0]["status"], UNCHANGED);
}

// The sequence id is part of what is pinned. A comparison of the keys alone would call this
// contact unchanged, so the status has to come from all three values and the flags from the two
// keys.
TEST_F(ContactCommandsTest, EqualKeysWithAnotherSequenceIdCountAsChangedWithBothFlagsOff) {
  Contact stale;
  stale.name = "bob";
  stale.seq_id = "1234";
  stale.signing_key = bob_.signing_key;
  stale.encryption_key = bob_.encryption_key;
  save_directly(stale);
  EXPECT_EQ(ok("contacts_overview")["contacts"][0]["status"],
            (OrderedJson{{"status", "keys_changed"}, {"signing_changed", false}, {"encryption_changed", false}}));
}

// Here the node answers and says the name does not exist, which gives the status gone. That
// differs from an unreachable node, where the status is null because nothing is known.
TEST_F(ContactCommandsTest, ANameTheNodeNoLongerKnowsIsGone) {
  Contact ghost;
  ghost.name = "ghost";
  ghost.seq_id = "7";
  ghost.signing_key = bob_.signing_key;
  save_directly(ghost);
  const OrderedJson view = ok("contacts_overview")["contacts"][0];
  EXPECT_EQ(view["name"], "ghost");
  EXPECT_EQ(view["status"], (OrderedJson{{"status", "gone"}}));
  EXPECT_EQ(view["current_signing_key"], nullptr);
  EXPECT_EQ(view["current_encryption_key"], nullptr);
}

// ---- Exact and trimmed names --------------------------------------------------------------

TEST_F(ContactCommandsTest, NoteTrustAndRemoveMatchTheNameExactly) {
  ok("contact_add", name_note("bob", "first"));
  // Blocks the name directly in the book, so that the end of the test can tell removing a contact
  // from lifting its block.
  ASSERT_TRUE(state_->update_contacts([](AddressBook& book) { book.block("bob"); }));
  alice_node_.clear_calls();

  // The name is looked up as sent, with its leading space, and the message quotes it in that form.
  // Trimming it here would find the saved contact.
  EXPECT_EQ(failure("contact_trust_current_keys", name_arg(" bob")),
            (Failure{"not_found", "` bob` is not in your contacts"}));
  EXPECT_TRUE(alice_node_.calls().empty()) << "an unknown contact is refused before the node is asked";
  EXPECT_EQ(failure("contact_set_note", name_note("bob ", "other")),
            (Failure{"not_found", "`bob ` is not in your contacts"}));
  // Removing is a success even when nothing matches, so the answer alone proves little. The next
  // check shows that the saved contact and its note survived this call and the refused note before
  // it.
  EXPECT_EQ(ok("contact_remove", name_arg(" bob")), nullptr);
  EXPECT_EQ(state_->contacts().get("bob")->note, "first");

  // The name must match exactly, but the note is still trimmed: "  second\n" is stored as
  // "second".
  EXPECT_EQ(ok("contact_set_note", name_note("bob", "  second\n")), nullptr);
  EXPECT_EQ(state_->contacts().get("bob")->note, "second");
  EXPECT_EQ(ok("contacts_overview")["contacts"][0]["note"], "second");

  EXPECT_EQ(ok("contact_remove", name_arg("bob")), nullptr);
  EXPECT_FALSE(state_->contacts().get("bob"));
  EXPECT_TRUE(state_->contacts().is_blocked("bob")) << "removing a contact leaves its block";
  EXPECT_EQ(ok("contact_remove", name_arg("bob")), nullptr) << "removing nothing is no failure";
  EXPECT_EQ(failure("contact_trust_current_keys", name_arg("bob")),
            (Failure{"not_found", "`bob` is not in your contacts"}));
}

TEST_F(ContactCommandsTest, BlockCleansTheNameAndUnblockOnlyTrimsIt) {
  ok("contact_add", name_note("bob", ""));
  // Nothing in this test registers carol, so blocking must work without the node knowing the name.
  // It is stored trimmed, as the list below shows.
  EXPECT_EQ(ok("contact_block", name_arg("  carol \n")), nullptr);
  EXPECT_EQ(ok("contact_block", name_arg("bob")), nullptr);
  EXPECT_EQ(ok("contact_block", name_arg("bob")), nullptr) << "blocking twice is no failure";
  // Carol was blocked first but is listed second, so the list is in name order and not in order of
  // blocking. Blocking bob twice adds him once.
  EXPECT_EQ(ok("contacts_overview")["blocked"], (OrderedJson{"bob", "carol"}));
  EXPECT_TRUE(state_->contacts().get("bob")) << "a blocked contact stays saved";

  EXPECT_EQ(failure("contact_block", name_arg(" ")), (Failure{"invalid_input", "Enter a BitName."}));
  // Trimming takes blanks from the ends only. The tab inside the name is still there afterwards
  // and counts as a control character.
  EXPECT_EQ(failure("contact_block", name_arg("ca\trol")),
            (Failure{"invalid_input", "A BitName cannot contain control characters."}));

  // Unlike blocking, unblocking does not refuse an empty name, and a name that was never blocked
  // is no failure either.
  EXPECT_EQ(ok("contact_unblock", name_arg("")), nullptr);
  EXPECT_EQ(ok("contact_unblock", name_arg("dave")), nullptr);
  // The no-break space is removed along with the tab, so trimming covers more than ASCII blanks.
  // Otherwise carol would stay blocked.
  EXPECT_EQ(ok("contact_unblock", name_arg("\u00a0carol\t")), nullptr);
  EXPECT_EQ(ok("contacts_overview")["blocked"], (OrderedJson{"bob"}));
}

TEST_F(ContactCommandsTest, ANoteOrNameThatIsNotTextIsRefusedBeforeTheCommandRuns) {
  // Sends raw JSON because name_note always fills in both fields and could not leave the note out.
  const Reply reply = dispatcher_.invoke_sync("contact_add", R"({"name":"bob"})");
  // A malformed call has an outcome of its own, and its body is a plain sentence, not the object
  // with kind and message that a rejected command returns.
  EXPECT_EQ(reply.outcome, Reply::Outcome::invalid_args);
  EXPECT_EQ(reply.body, "invalid args `note` for command `contact_add`: missing field `note`");
  EXPECT_EQ(dispatcher_.invoke_sync("contact_block", R"({"name":7})").outcome, Reply::Outcome::invalid_args);
}

// ---- Storage states ---------------------------------------------------------------------

TEST_F(ContactCommandsTest, TheOverviewReportsEncryptedStorageAndTheBookInOrder) {
  // Saved as bob, then alice, so that the order expected below can only come from sorting by name.
  ok("contact_add", name_note("bob", ""));
  ok("contact_add", name_note("alice", "me"));
  const OrderedJson overview = ok("contacts_overview");
  EXPECT_EQ(keys_of(overview), (std::vector<std::string>{"storage", "error", "contacts", "blocked"}));
  EXPECT_EQ(overview["storage"], "encrypted");
  EXPECT_EQ(overview["error"], nullptr);
  ASSERT_EQ(overview["contacts"].size(), 2u);
  EXPECT_EQ(overview["contacts"][0]["name"], "alice");
  EXPECT_EQ(overview["contacts"][1]["name"], "bob");
  EXPECT_EQ(overview["blocked"], OrderedJson::array());
}

TEST_F(ContactCommandsTest, WithTheNodeUnreachableTheOverviewStillAnswersWithoutLiveState) {
  ok("contact_add", name_note("bob", "friend"));
  // Stopped only after the add, which needs the node to resolve the name and its keys.
  alice_node_.stop();
  const OrderedJson view = ok("contacts_overview")["contacts"][0];
  EXPECT_EQ(view["name"], "bob");
  EXPECT_EQ(view["note"], "friend");
  // Null means that the live state is unknown. The contact must not be shown as gone just because
  // nobody answered.
  for (const char* key : {"status", "current_signing_key", "current_encryption_key"}) {
    EXPECT_EQ(view[key], nullptr) << key;
  }
  EXPECT_EQ(failure("contact_add", name_note("bob", "")).first, "unreachable");
}

// Every change command, each with arguments it would accept.
const std::vector<std::pair<std::string, OrderedJson>> CHANGES = {
    {"contact_add", name_note("bob", "x")},  {"contact_set_note", name_note("bob", "x")},
    {"contact_remove", name_arg("bob")},     {"contact_block", name_arg("bob")},
    {"contact_unblock", name_arg("bob")},
};

TEST_F(ContactCommandsTest, BeforeTheKeychainOpensTheBookIsLoadingAndEveryChangeWaits) {
  // This state has not opened its vault yet, so it needs a dispatcher of its own; the fixture's
  // dispatcher_ serves a different state.
  auto waiting = load();
  Dispatcher dispatcher{commands::all(), CommandContext{waiting}, 1};
  // Returns the outcome together with the parsed body. Dereferencing the parse result relies on
  // the body being JSON, which holds for the resolved and rejected replies expected here.
  const auto call = [&](const std::string& command, const OrderedJson& args) {
    const Reply reply = dispatcher.invoke_sync(command, args.dump());
    return std::make_pair(reply.outcome, *util::json::parse_strict_ordered(reply.body));
  };
  auto [outcome, overview] = call("contacts_overview", OrderedJson::object());
  ASSERT_EQ(outcome, Reply::Outcome::resolved);
  // The overview answers instead of failing, with an empty list and no error, so that an empty
  // book can be told from one that is still loading.
  EXPECT_EQ(overview["storage"], "loading");
  EXPECT_EQ(overview["error"], nullptr);
  EXPECT_EQ(overview["contacts"], OrderedJson::array());

  for (const auto& [command, args] : CHANGES) {
    const auto [refused, error] = call(command, args);
    EXPECT_EQ(refused, Reply::Outcome::rejected) << command;
    EXPECT_EQ(error["kind"], "internal") << command;
    // Each change gets the same refusal, the removal and unblocking of absent names included,
    // although those succeed once the book is open. The wait is therefore checked before the book
    // is looked at.
    EXPECT_EQ(error["message"], AppState::WAITING_FOR_KEYCHAIN) << command;
  }
}

TEST_F(ContactCommandsTest, WithoutAVaultKeyChangesLiveInMemoryOnly) {
  auto keyless = AppState::create(config_dir(), data_dir(), secrets::SecretStore::open(nullptr),
                                  vault::Vault::keyless(false));
  Dispatcher dispatcher{commands::all(), CommandContext{keyless}, 1};
  settings::NodeSettings node;
  node.url = alice_node_.url();
  // This state is built apart from the fixture's, so it must be pointed at Alice's node before
  // contact_add can resolve bob.
  ASSERT_TRUE(keyless->save_node_settings(node, std::nullopt));

  const Reply added = dispatcher.invoke_sync("contact_add", name_note("bob", "").dump());
  ASSERT_EQ(added.outcome, Reply::Outcome::resolved) << added.body;
  const auto overview = util::json::parse_strict_ordered(dispatcher.invoke_sync("contacts_overview", "{}").body);
  ASSERT_TRUE(overview);
  // The contact is listed as usual, and the storage value is what tells the user it will not be
  // kept. The missing file confirms it.
  EXPECT_EQ((*overview)["storage"], "session_only");
  EXPECT_EQ((*overview)["contacts"][0]["name"], "bob");
  EXPECT_FALSE(std::filesystem::exists(data_file("contacts.vault")));
}

TEST_F(ContactCommandsTest, AnUnreadableContactsFileIsShownAndNeverSavedOver) {
  // Has to be written before open(), since the state must meet the damaged file while opening.
  testing::write_text(data_file("contacts.vault"), "not a vault file");
  auto damaged = open();
  Dispatcher dispatcher{commands::all(), CommandContext{damaged}, 1};
  const auto overview = util::json::parse_strict_ordered(dispatcher.invoke_sync("contacts_overview", "{}").body);
  ASSERT_TRUE(overview);
  EXPECT_EQ((*overview)["storage"], "encrypted");
  // An assertion, because reading a null as a string on the next line would throw.
  ASSERT_TRUE((*overview)["error"].is_string());
  const std::string reason = (*overview)["error"].get<std::string>();
  // Searching backwards from position 0 can match only at the very start, so this is a test for
  // the prefix. The rest of the reason is left open.
  EXPECT_EQ(reason.rfind("the encrypted file ", 0), 0u) << reason;

  for (const auto& [command, args] : CHANGES) {
    const Reply reply = dispatcher.invoke_sync(command, args.dump());
    ASSERT_EQ(reply.outcome, Reply::Outcome::rejected) << command;
    const auto error = util::json::parse_strict_ordered(reply.body);
    EXPECT_EQ((*error)["kind"], "internal") << command;
    // The refusal repeats the reason shown in the overview behind a fixed introduction, so the
    // user reads the same cause in both places.
    EXPECT_EQ((*error)["message"], std::string(AppState::CONTACTS_UNREADABLE) + reason) << command;
  }
  // Read after all the changes were tried: the file still holds its old bytes, so it can be
  // recovered or examined later.
  EXPECT_EQ(testing::read_text(data_file("contacts.vault")), "not a vault file");
}

TEST(ContactsHexEncode, WritesTwoLowercaseDigitsPerByte) {
  // The values sit at the edges of the padding: 15 needs a leading zero and gives 0f, while 16 is
  // the first value with two digits of its own and gives 10.
  const std::uint8_t bytes[] = {0, 15, 16, 255};
  EXPECT_EQ(commands::contacts::hex_encode(bytes), "000f10ff");
  EXPECT_EQ(commands::contacts::hex_encode({}), "");
}

// ---- Looking one name up -------------------------------------------------------------------

const std::vector<std::string> LOOKUP_KEYS = {"name",           "hash",           "seq_id",     "signing_key",
                                              "encryption_key", "socket_addr_v4", "socket_addr_v6",
                                              "commitment",     "paymail_fee_sats", "is_mine", "contact"};

TEST_F(ContactCommandsTest, LookingUpAnOwnNameShowsItsRecordAndNotesItAsRecent) {
  // The file's presence depends on what the fixture did, so it is noted now and compared at the
  // end. The lookup must leave that as it was, even though the name joins the recent ones.
  const bool had_names_file = std::filesystem::exists(data_file("names.json"));
  alice_node_.clear_calls();
  const OrderedJson view = ok("lookup_name", name_arg(" alice\n"));
  EXPECT_EQ(keys_of(view), LOOKUP_KEYS);
  EXPECT_EQ(view["name"], "alice");
  EXPECT_EQ(view["hash"], alice_.hash);
  EXPECT_EQ(view["seq_id"], chain_->name_record("alice")->at("seq_id"));
  EXPECT_EQ(view["signing_key"], *alice_.signing_key);
  EXPECT_EQ(view["encryption_key"], *alice_.encryption_key);
  // Fields without a value are present as null, not left out, which keeps the key list the same
  // for each record. The contact is null because alice is not saved in the book.
  for (const char* key : {"socket_addr_v4", "socket_addr_v6", "commitment", "paymail_fee_sats", "contact"}) {
    EXPECT_EQ(view[key], nullptr) << key;
  }
  EXPECT_EQ(view["is_mine"], true);
  // The first call fetches the record; the second lists the wallet's outputs, from which is_mine
  // is worked out.
  EXPECT_EQ(alice_node_.calls(), (std::vector<std::string>{"bitname_data", "get_wallet_utxos"}));
  EXPECT_EQ(recent(), std::vector<std::string>{"alice"});
  EXPECT_EQ(std::filesystem::exists(data_file("names.json")), had_names_file);
}

TEST_F(ContactCommandsTest, ARecordsPublishedFieldsAreShownInTheirTextForms) {
  vorn::testing::RegisterOptions options;
  // Registers the name without an encryption key, so the view must show null for it and still show
  // the signing side of the record.
  options.encryption_key = false;
  options.socket_addr_v4 = "10.1.2.3:4000";
  options.paymail_fee_sats = 1500;
  ASSERT_TRUE(bob_node_.register_name("carol", options));
  bitnames::BitNameDataUpdates updates;
  bitnames::Commitment commitment{};
  // Setting just the first and last byte makes a wrong byte order or a dropped leading zero
  // visible in the text.
  commitment[0] = 0x0a;
  commitment[31] = 0xff;
  updates.commitment = bitnames::Update<bitnames::Commitment>::Set(commitment);
  updates.socket_addr_v6 = bitnames::Update<bitnames::SocketAddrV6>::Set(*bitnames::SocketAddrV6::parse("[::1]:9"));
  ASSERT_TRUE(bob_client_->update_bitname(bitnames::BitNameHash::of("carol"), updates));
  chain_->mine_block();

  const OrderedJson view = ok("lookup_name", name_arg("carol"));
  EXPECT_EQ(view["encryption_key"], nullptr);
  EXPECT_EQ(view["socket_addr_v4"], "10.1.2.3:4000");
  EXPECT_EQ(view["socket_addr_v6"], "[::1]:9");
  // 32 bytes give 64 digits: 0a for the first byte, 60 zeros for the 30 empty ones, and ff for the
  // last.
  EXPECT_EQ(view["commitment"], "0a" + std::string(60, '0') + "ff");
  EXPECT_EQ(view["paymail_fee_sats"], 1500);
  // The name was registered through Bob's node, so it belongs to his wallet and not to the user's.
  EXPECT_EQ(view["is_mine"], false);
}

TEST_F(ContactCommandsTest, AReservationOfTheNameDoesNotMakeItMine) {
  const auto address = alice_node_.new_address();
  ASSERT_TRUE(address);
  // The output pays to an address of Alice's own wallet and carries the hash of bob. Only its
  // kind, a reservation, says that the name itself is not held, so matching on the hash alone
  // would give the wrong answer.
  OrderedJson output = {{"address", *address},
                        {"content", {{"BitNameReservation", {"00" + std::string(62, '1'), bob_.hash}}}},
                        {"memo", nullptr}};
  const OrderedJson outpoint = {{"Regular", {{"txid", std::string(64, '2')}, {"vout", 0}}}};
  alice_node_.answer_method("get_wallet_utxos", OrderedJson::array({{{"outpoint", outpoint}, {"output", output}}}));
  EXPECT_EQ(ok("lookup_name", name_arg("bob"))["is_mine"], false);
}

TEST_F(ContactCommandsTest, LookingUpASavedContactJudgesItsPinnedKeys) {
  ok("contact_add", name_note("bob", ""));
  EXPECT_EQ(ok("lookup_name", name_arg("bob"))["contact"], UNCHANGED);
  rotate_bob_signing_key();
  EXPECT_EQ(ok("lookup_name", name_arg("bob"))["contact"], SIGNING_CHANGED);
  // Null stands for a name that is not saved, as opposed to a saved contact whose status is
  // unchanged.
  EXPECT_EQ(ok("lookup_name", name_arg("alice"))["contact"], nullptr);
  // Bob was looked up twice but is listed once, so a repeated lookup does not add a second entry.
  EXPECT_EQ(recent(), (std::vector<std::string>{"alice", "bob"}));
}

TEST_F(ContactCommandsTest, AnUnknownNameIsNotFoundAndNotNoted) {
  EXPECT_EQ(failure("lookup_name", name_arg(" nobody ")),
            (Failure{"not_found", "no BitName called `nobody` is registered"}));
  EXPECT_EQ(failure("lookup_name", name_arg("")), (Failure{"invalid_input", "Enter a BitName."}));
  // Covers both the unregistered and the empty name: a name is noted only once its lookup has
  // succeeded.
  EXPECT_TRUE(recent().empty());
}

TEST_F(ContactCommandsTest, AFailedOutputQueryOnlyMeansTheNameIsNotCountedAsMine) {
  // Only the second of the two queries fails. The record is already known by then, so the lookup
  // still succeeds and falls back to false, even for a name the wallet does own.
  alice_node_.fail_method("get_wallet_utxos", -32000, "the wallet is busy");
  const OrderedJson view = ok("lookup_name", name_arg("alice"));
  EXPECT_EQ(view["is_mine"], false);
  EXPECT_EQ(view["signing_key"], *alice_.signing_key);
  EXPECT_EQ(recent(), std::vector<std::string>{"alice"});
}

}  // namespace
}  // namespace vorn::app
