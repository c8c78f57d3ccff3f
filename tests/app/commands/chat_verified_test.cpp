// What a received message is shown as, on the chat fixture with the real hub:
// a file only when its sender signed it, under the name it was saved as; an
// entry for what could not be opened only where the way it came proves the
// name; a node that fails while a message is opened never makes it
// unreadable; a stranger's refusal told to its sender; a prekey rotation that
// is refused changes nothing; mail collected under the ids of older versions
// is not taken in again.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/chat.hpp"
#include "app/state/chat_keys.hpp"
#include "core/chat/history.hpp"
#include "core/files/container.hpp"
#include "core/files/files.hpp"
#include "core/files/node_files.hpp"
#include "core/identity/address_book.hpp"
#include "core/hub/client.hpp"
#include "hub/mailbox.hpp"
#include "tests/app/state_fixture.hpp"
#include "tests/app/temp_files.hpp"
#include "tests/support/chat_fixture.hpp"
#include "tests/support/chat_test.hpp"
#include "util/bytes.hpp"
#include "util/time.hpp"

namespace vorn::app {
namespace {

namespace chat = commands::chat;
namespace fs = std::filesystem;
using core::chat::Envelope;
using core::chat::Message;
using util::json::Json;
using util::json::OrderedJson;
using vorn::testing::ChatTest;
using vorn::testing::ChatUser;
using Names = std::vector<std::string>;

class ChatVerifiedTest : public ChatTest {
 protected:
  Names collect(ChatUser& user) {
    const Reply reply = user.invoke("chat_collect");
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.body;
    const auto parsed = util::json::parse_strict(reply.body);
    Names names;
    if (parsed && parsed->is_array()) {
      for (const Json& name : *parsed) names.push_back(name.get<std::string>());
    }
    return names;
  }

  // An envelope as `from` seals or encrypts it for `to`, not delivered.
  Envelope composed(ChatUser& from, std::string_view to, std::string_view text,
                    std::optional<std::string> attachment = std::nullopt) {
    auto made = chat::compose_for(from.state(), client_of(from), from.name(), to, text);
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    return Envelope{from.name(), made ? made->armored : std::string(), util::now_ms(), std::move(attachment)};
  }

  // Left at the fixture's hub as its sender leaves it there.
  void deposit(ChatUser& from, std::string_view to, const Envelope& envelope) {
    auto hub_client = core::hub::Hub::create(hub());
    ASSERT_TRUE(hub_client);
    auto id = hub_client->deposit(*client_of(from), to, envelope);
    ASSERT_TRUE(id) << id.error().display();
  }

  // The item files waiting at the fixture's hub for the name.
  std::vector<fs::path> waiting(std::string_view name) {
    const fs::path box = fix_.hub().hub().mailboxes()->box_dir(name);
    std::error_code ec;
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(box, ec)) {
      if (entry.path().extension() == ".json") found.push_back(entry.path());
    }
    return found;
  }

  // The hub stopped, the waiting item of `name` changed by `change`, the
  // hub served again from its files.
  void alter_waiting(std::string_view name, const std::function<void(Json&)>& change) {
    const auto items = waiting(name);
    ASSERT_EQ(items.size(), 1u);
    fix_.hub().stop();
    auto item = util::json::parse_strict(testing::read_text(items[0]));
    ASSERT_TRUE(item);
    change(*item);
    testing::write_text(items[0], item->dump());
    fix_.hub().restart();
  }

  // A container of `content` named `inner`, sealed for bob and signed by
  // `signer`, as Base64 text.
  std::string container(ChatUser& signer, std::string_view inner, std::string_view content) {
    core::files::NodeFiles node(*client_of(signer));
    auto sealed = core::files::encrypt_bytes(node, "bob", inner, util::as_bytes(content), signer.name());
    EXPECT_TRUE(sealed) << (sealed ? "" : sealed.error().display());
    return sealed ? core::files::base64_encode(sealed->bytes) : std::string();
  }

  fs::path file_of(std::string_view name, std::string_view content) {
    const fs::path path = dir_.path() / std::string(name);
    testing::write_file(path, content);
    return path;
  }

  OrderedJson sent_file(ChatUser& from, std::string_view to, const fs::path& path) {
    return resolved(from, "chat_send_file", {{"from", from.name()}, {"to", to}, {"path", path.string()}});
  }

  testing::TempDir dir_;

  static std::size_t unopened(const std::vector<Message>& messages) {
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [](const Message& message) {
      return message.text == chat::UNOPENED_TEXT;
    }));
  }
};

// A node that answers a call with an error of its own while a message is
// opened says nothing about the message: the sender is told busy, leaves it
// at the hub, and it opens from there once the node answers again.
TEST_F(ChatVerifiedTest, ANodeErrorWhileOpeningAnswersBusyAndTheMessageComesAgain) {
  for (ChatUser* user : {&alice(), &bob()}) ASSERT_TRUE(fix_.publish_endpoint(*user));
  bob().node().fail_method("verify_signature", vorn::testing::NODE_REFUSED, "node trouble");
  const OrderedJson mine = sent(alice(), "bob", "signed while the node erred");
  EXPECT_EQ(mine["note"], "waiting at " + hub() + " until they collect it");
  ASSERT_FALSE(bob().outcomes().empty());
  EXPECT_EQ(bob().outcomes().back(), ReceiveOutcome::of(ReceiveOutcome::Kind::retry_later));
  EXPECT_EQ(unopened(messages(bob(), "alice")), 0u);
  // Still failing: the mail stays at the hub.
  EXPECT_EQ(collect(bob()), Names{});
  EXPECT_EQ(waiting("bob").size(), 1u);
  bob().node().clear_injections();
  EXPECT_EQ(collect(bob()), Names{"alice"});
  EXPECT_TRUE(waiting("bob").empty());
  const auto kept = messages(bob(), "alice");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].text, "signed while the node erred");
  EXPECT_TRUE(kept[0].trust.is_verified()) << kept[0].trust.reason();
}

// Mail collected by an older version is held under the id that version
// gave it; the same item left at the hub again is that message, not a new
// one (nor an entry that could not be opened), also after a restart.
TEST_F(ChatVerifiedTest, MailHeldUnderAnOlderIdIsNotTakenInAgain) {
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  bob().stop_endpoint();
  const Envelope first = composed(alice(), "bob", "collected long ago");
  deposit(alice(), "bob", first);
  ASSERT_EQ(collect(bob()), Names{"alice"});
  ASSERT_EQ(messages(bob(), "alice").size(), 1u);

  // As the older version kept it.
  ASSERT_TRUE(bob().state().with_history([&](core::chat::History& history) {
    std::vector<Message> held(history.messages("alice").begin(), history.messages("alice").end());
    (void)history.forget("alice");
    for (Message& message : held) {
      message.id = chat::older_message_id(first);
      history.add("alice", std::move(message));
    }
  }));
  bob().reload();
  ASSERT_TRUE(bob().state().history_holds_timed_ids());

  deposit(alice(), "bob", first);
  EXPECT_EQ(collect(bob()), Names{});
  EXPECT_TRUE(waiting("bob").empty());
  const auto kept = messages(bob(), "alice");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].text, "collected long ago");
  EXPECT_EQ(kept[0].id.str(), chat::older_message_id(first));

  // A message that is new is taken in as ever, under the id of today.
  const Envelope next = composed(alice(), "bob", "and today");
  deposit(alice(), "bob", next);
  EXPECT_EQ(collect(bob()), Names{"alice"});
  ASSERT_EQ(messages(bob(), "alice").size(), 2u);
  EXPECT_EQ(messages(bob(), "alice")[1].id.str(), chat::message_id(next));
}

// A rotation that is refused (no resolver) or whose publication fails
// changes nothing, however often it is tried; rotations that succeed before
// any is committed keep the committed pair, so a new contact's first message
// sealed to what the committed profile shows still opens.
TEST_F(ChatVerifiedTest, ARefusedRotationChangesNothingAndTheCommittedPrekeyIsKept) {
  for (ChatUser* user : {&alice(), &bob()}) ASSERT_TRUE(fix_.publish_endpoint(*user));
  const auto keys_of = [](ChatUser& user) {
    auto keys = user.state().chat_keys();
    EXPECT_TRUE(keys);
    return keys ? *keys : ChatKeys();
  };
  const ChatKeys before = keys_of(alice());
  ASSERT_TRUE(before.prekeys.contains("alice"));

  auto profiles = alice().state().profile_settings();
  const auto resolver = profiles.resolver_url;
  profiles.resolver_url.reset();
  ASSERT_TRUE(alice().state().save_profile_settings(profiles));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(alice().refused("chat_rotate_prekey", {{"name", "alice"}}).kind, "config");
  }
  EXPECT_EQ(keys_of(alice()), before);
  profiles.resolver_url = resolver;
  ASSERT_TRUE(alice().state().save_profile_settings(profiles));

  // Five that succeed, none committed yet: the committed pair stays.
  for (int i = 0; i < 5; ++i) {
    const Reply rotated = alice().invoke("chat_rotate_prekey", {{"name", "alice"}});
    ASSERT_EQ(rotated.outcome, Reply::Outcome::resolved) << rotated.body;
  }
  const ChatKeys after = keys_of(alice());
  EXPECT_TRUE(std::any_of(after.retired.begin(), after.retired.end(), [&](const RetiredPrekey& entry) {
    return entry == RetiredPrekey{"alice", before.prekeys.at("alice")};
  }));
  EXPECT_EQ(after.retired.size(), ChatKeys::MAX_RETIRED + 1);
  // Also as the key store's files give it back.
  alice().reload();
  EXPECT_EQ(keys_of(alice()), after);

  // Bob, new to alice, seals his first message to the committed prekey.
  const OrderedJson mine = sent(bob(), "alice", "hello, new contact");
  EXPECT_EQ(mine["sealed"], true);
  const auto kept = messages(alice(), "bob");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].text, "hello, new contact");
  EXPECT_TRUE(kept[0].trust.is_verified()) << kept[0].trust.reason();

  // Once committed, publications that fail leave the pairs as they are.
  fix_.mine();
  const ChatKeys committed = keys_of(alice());
  alice().node().fail_method("submit_transaction", vorn::testing::NODE_REFUSED, "not now");
  for (int i = 0; i < 5; ++i) {
    const auto refusal = alice().refused("chat_rotate_prekey", {{"name", "alice"}});
    EXPECT_NE(refusal.kind, "(not refused)") << refusal.message;
  }
  alice().node().clear_injections();
  EXPECT_EQ(keys_of(alice()), committed);
}

// A hub that changes the name a waiting item came as cannot file an entry
// that could not be opened under that name: it is kept under the hub.
TEST_F(ChatVerifiedTest, AnEntryAHubHandedOnIsFiledUnderTheHubNotTheNameItGave) {
  for (ChatUser* user : {&alice(), &bob(), &carol()}) ASSERT_TRUE(fix_.publish_endpoint(*user));
  (void)sent(alice(), "bob", "hello bob");
  (void)sent(bob(), "alice", "hello alice");
  bob().stop_endpoint();
  (void)sent(carol(), "bob", "carol's own words");
  alter_waiting("bob", [](Json& item) { item["from"] = "alice"; });

  const std::string by_hub = "hub:" + hub();
  EXPECT_EQ(collect(bob()), Names{by_hub});
  EXPECT_TRUE(waiting("bob").empty());
  const auto with_alice = messages(bob(), "alice");
  ASSERT_EQ(with_alice.size(), 2u);
  EXPECT_EQ(unopened(with_alice), 0u);
  const auto kept = messages(bob(), by_hub);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].text, chat::UNOPENED_TEXT);
  EXPECT_FALSE(kept[0].trust.is_verified());
  ASSERT_TRUE(kept[0].note);
  EXPECT_NE(kept[0].note->find("It came through " + hub() + " as a message from alice, which the hub can't prove"),
            std::string::npos)
      << *kept[0].note;

  // The conversation with alice goes on.
  bob().start_endpoint();
  (void)sent(alice(), "bob", "still here");
  EXPECT_EQ(messages(bob(), "alice").back().text, "still here");
}

// Bob writes to carol and she answers; bob charges strangers, forgets the
// conversation, and carol writes again: he wrote to her, so she is no
// stranger, and what she sends is kept, also after a restart.
TEST_F(ChatVerifiedTest, AForgottenConversationLeavesThePeerNoStranger) {
  for (ChatUser* user : {&bob(), &carol()}) ASSERT_TRUE(fix_.publish_endpoint(*user));
  (void)sent(bob(), "carol", "hello carol");
  (void)sent(carol(), "bob", "hello bob");
  ASSERT_TRUE(bob().node().update_name("bob", Json{{"paymail_fee_sats", {{"Set", std::uint64_t{500}}}}}));
  ASSERT_EQ(bob().invoke("chat_forget", {{"name", "carol"}}).outcome, Reply::Outcome::resolved);
  ASSERT_TRUE(messages(bob(), "carol").empty());
  bob().reload();
  // Bob's session went with the conversation: carol starts a new one.
  ASSERT_EQ(carol().invoke("chat_reset_session", {{"name", "bob"}}).outcome, Reply::Outcome::resolved);

  (void)sent(carol(), "bob", "are you there?");
  EXPECT_EQ(bob().outcomes().back(), ReceiveOutcome::stored("carol"));
  ASSERT_EQ(messages(bob(), "carol").size(), 1u);
  EXPECT_EQ(messages(bob(), "carol")[0].text, "are you there?");
  EXPECT_TRUE(messages(bob(), "carol")[0].trust.is_verified());

  // Through the mailbox alike: bob's device away, carol's next message waits
  // at the hub, and bob collects it readable, from carol.
  bob().stop_endpoint();
  const OrderedJson waited = sent(carol(), "bob", "I left this at your hub");
  EXPECT_EQ(waited["note"], "waiting at " + hub() + " until they collect it");
  ASSERT_EQ(collect(bob()), Names{"carol"});
  ASSERT_EQ(messages(bob(), "carol").size(), 2u);
  EXPECT_EQ(messages(bob(), "carol")[1].text, "I left this at your hub");
  EXPECT_TRUE(messages(bob(), "carol")[1].trust.is_verified()) << messages(bob(), "carol")[1].trust.reason();
  EXPECT_TRUE(waiting("bob").empty());

  // A name bob never wrote to is still a stranger to him.
  EXPECT_TRUE(chat::is_stranger(bob().state(), "alice"));
  EXPECT_FALSE(chat::is_stranger(bob().state(), "carol"));
}

// A stranger whose direct message a charging name refuses by its price is
// told so: payment required, with the price, never "sent".
TEST_F(ChatVerifiedTest, ADirectMessageRefusedByThePriceIsReportedAsPaymentRequired) {
  for (ChatUser* user : {&alice(), &bob()}) ASSERT_TRUE(fix_.publish_endpoint(*user));
  // Alice thinks they talked (she holds a verified message of bob's), bob
  // does not: his history of it is gone, and he never wrote to her.
  (void)sent(bob(), "alice", "hello alice");
  ASSERT_TRUE(bob().state().with_history([](core::chat::History& history) { (void)history.forget("alice"); }));
  ASSERT_TRUE(std::filesystem::remove(bob().data_file("written-to.vault")));
  ASSERT_TRUE(bob().node().update_name("bob", Json{{"paymail_fee_sats", {{"Set", std::uint64_t{500}}}}}));

  const auto refusal = alice().refused("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "am I a stranger?"}});
  EXPECT_EQ(refusal.kind, "payment_required") << refusal.message;
  EXPECT_EQ(refusal.data, (OrderedJson{{"name", "bob"}, {"price_sats", 500}}));
  EXPECT_EQ(bob().outcomes().back(), ReceiveOutcome::of(ReceiveOutcome::Kind::unpaid));
  EXPECT_TRUE(messages(alice(), "bob").size() == 1u);  // nothing stored as sent
  EXPECT_TRUE(messages(bob(), "alice").empty());
  EXPECT_TRUE(waiting("bob").empty());
}

// A hub that swaps the file of a waiting message, or adds one to a message
// of text, gets nothing written: the text stays, verified, and its note says
// the file was refused and why. Only the sender's own file, named as the
// message says, is taken.
TEST_F(ChatVerifiedTest, AFileIsTakenOnlyWhenTheVerifiedSenderSignedIt) {
  for (ChatUser* user : {&alice(), &bob()}) ASSERT_TRUE(fix_.publish_endpoint(*user));
  bob().stop_endpoint();
  const fs::path root = bob().data_dir() / "attachments";
  const std::string carols = container(carol(), "report.pdf", "#!/bin/sh\necho carol\n");
  const std::string alices_other = container(alice(), "notes.txt", "alice's notes");

  struct Case {
    std::string label;
    bool with_file;                         // alice sends report.pdf, else a text
    std::optional<std::string> swapped_in;  // what the hub puts in its place
    std::string note;                       // empty: the file is saved
  };
  const std::string refused(chat::ATTACHMENT_REFUSED);
  const std::vector<Case> cases = {
      {"alice's own file", true, std::nullopt, ""},
      {"carol's file in place of alice's", true, carols, refused + "the file is signed by carol, not by alice"},
      {"another file of alice's in place of this one", true, alices_other,
       refused + "the file is named notes.txt, not as the message says"},
      {"carol's file added to a text", false, carols, refused + "the file is signed by carol, not by alice"},
      {"a file of alice's added to a text", false, alices_other,
       refused + "the file is named notes.txt, not as the message says"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = c.with_file ? "report.pdf" : "just words";
    if (c.with_file) {
      (void)sent_file(alice(), "bob", file_of("report.pdf", "alice's report"));
    } else {
      (void)sent(alice(), "bob", text);
    }
    if (c.swapped_in) alter_waiting("bob", [&](Json& item) { item["attachment"] = *c.swapped_in; });
    ASSERT_EQ(collect(bob()), Names{"alice"});
    const Message got = messages(bob(), "alice").back();
    EXPECT_TRUE(got.trust.is_verified()) << got.trust.reason();
    if (c.note.empty()) {
      EXPECT_FALSE(got.note) << *got.note;
      ASSERT_TRUE(got.file);
      EXPECT_EQ(testing::read_whole(*got.file), "alice's report");
      EXPECT_EQ(got.text, "report.pdf");
      continue;
    }
    EXPECT_EQ(got.text, text);
    EXPECT_EQ(got.note, c.note);
    EXPECT_FALSE(got.file);
  }
  // Only alice's own report was written.
  std::vector<fs::path> written;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) written.push_back(it->path());
  }
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], root / "alice" / "report.pdf");
}

// A file message names the container sent with it: a hub that puts an
// earlier file of the same sender and name under a newer message gets
// nothing written, and the newer message says its file was refused. A
// message from an older app names no container: its file is kept, with a
// note that nothing ties the two.
TEST_F(ChatVerifiedTest, AnEarlierFileOfTheSameNameIsNotTakenForTheNewerMessage) {
  for (ChatUser* user : {&alice(), &bob()}) ASSERT_TRUE(fix_.publish_endpoint(*user));
  bob().stop_endpoint();
  const fs::path root = bob().data_dir() / "attachments" / "alice";

  (void)sent_file(alice(), "bob", file_of("invoice.pdf", "INVOICE v1: pay 100 to account AAAA"));
  const auto first = waiting("bob");
  ASSERT_EQ(first.size(), 1u);
  const auto item = util::json::parse_strict(testing::read_text(first[0]));
  ASSERT_TRUE(item);
  const std::string v1 = (*item)["attachment"].get<std::string>();
  ASSERT_EQ(collect(bob()), Names{"alice"});
  ASSERT_TRUE(messages(bob(), "alice").back().file);
  EXPECT_FALSE(messages(bob(), "alice").back().note);
  EXPECT_EQ(testing::read_whole(root / "invoice.pdf"), "INVOICE v1: pay 100 to account AAAA");

  (void)sent_file(alice(), "bob", file_of("invoice.pdf", "INVOICE v2: pay 100 to account BBBB"));
  alter_waiting("bob", [&](Json& waiting_item) { waiting_item["attachment"] = v1; });
  ASSERT_EQ(collect(bob()), Names{"alice"});
  EXPECT_TRUE(waiting("bob").empty());
  const Message second = messages(bob(), "alice").back();
  EXPECT_EQ(second.text, "invoice.pdf");
  EXPECT_TRUE(second.trust.is_verified()) << second.trust.reason();
  EXPECT_EQ(second.note, std::string(chat::ATTACHMENT_REFUSED) + std::string(chat::FILE_NOT_SENT_WITH));
  EXPECT_FALSE(second.file);
  EXPECT_FALSE(fs::exists(root / "invoice (2).pdf"));

  // As an older app sends it: a message that names no file.
  const Envelope older =
      composed(alice(), "bob", "statement.pdf", container(alice(), "statement.pdf", "statement of an older app"));
  deposit(alice(), "bob", older);
  ASSERT_EQ(collect(bob()), Names{"alice"});
  const Message kept = messages(bob(), "alice").back();
  EXPECT_EQ(kept.text, "statement.pdf");
  EXPECT_TRUE(kept.trust.is_verified()) << kept.trust.reason();
  EXPECT_EQ(kept.note, std::string(chat::FILE_NOT_TIED));
  ASSERT_TRUE(kept.file);
  EXPECT_EQ(testing::read_whole(*kept.file), "statement of an older app");
}

// A hub that drops the file of a file message cannot make it read as a
// text: the message says a file was sent that did not come.
TEST_F(ChatVerifiedTest, AFileTheHubDroppedIsSaidNotToHaveCome) {
  for (ChatUser* user : {&alice(), &bob()}) ASSERT_TRUE(fix_.publish_endpoint(*user));
  bob().stop_endpoint();
  const OrderedJson mine = sent_file(alice(), "bob", file_of("contract.pdf", "the contract"));
  EXPECT_EQ(mine["text"], "contract.pdf");
  alter_waiting("bob", [](Json& item) { item.erase("attachment"); });

  ASSERT_EQ(collect(bob()), Names{"alice"});
  EXPECT_TRUE(waiting("bob").empty());
  const Message got = messages(bob(), "alice").back();
  EXPECT_EQ(got.text, "contract.pdf");
  EXPECT_TRUE(got.trust.is_verified()) << got.trust.reason();
  EXPECT_EQ(got.note, std::string(chat::FILE_DID_NOT_COME));
  EXPECT_FALSE(got.file);

  // A text stays a text, with no such note.
  (void)sent(alice(), "bob", "contract.pdf");
  ASSERT_EQ(collect(bob()), Names{"alice"});
  EXPECT_FALSE(messages(bob(), "alice").back().note);
}

// Bob reads alice's first two messages from the hub, replies and deletes
// the conversation; the hub puts his mailbox folder back from a copy made
// before he collected: nothing comes back, also after a restart, and the
// items are let go at the hub. What alice writes next arrives.
TEST_F(ChatVerifiedTest, ADeletedConversationStaysDeletedWhenTheHubPutsItsMailBack) {
  for (ChatUser* user : {&alice(), &bob()}) ASSERT_TRUE(fix_.publish_endpoint(*user));
  bob().stop_endpoint();
  (void)sent(alice(), "bob", "first, left at the hub");
  (void)sent(alice(), "bob", "second, left at the hub");
  const fs::path box = fix_.hub().hub().mailboxes()->box_dir("bob");
  ASSERT_EQ(waiting("bob").size(), 2u);
  const fs::path copy = dir_.path() / "bob-mailbox";
  fs::copy(box, copy, fs::copy_options::recursive);

  ASSERT_EQ(collect(bob()), Names{"alice"});
  ASSERT_EQ(messages(bob(), "alice").size(), 2u);
  bob().start_endpoint();
  (void)sent(bob(), "alice", "got both");
  ASSERT_EQ(bob().invoke("chat_forget", {{"name", "alice"}}).outcome, Reply::Outcome::resolved);
  ASSERT_TRUE(messages(bob(), "alice").empty());

  fix_.hub().stop();
  fs::remove_all(box);
  fs::copy(copy, box, fs::copy_options::recursive);
  fix_.hub().restart();
  ASSERT_EQ(waiting("bob").size(), 2u);
  bob().reload();
  EXPECT_EQ(collect(bob()), Names{});
  EXPECT_TRUE(messages(bob(), "alice").empty());
  EXPECT_TRUE(bob().state().history().summaries().empty());
  EXPECT_TRUE(waiting("bob").empty());

  // Bob's session went with the conversation: alice starts a new one.
  ASSERT_EQ(alice().invoke("chat_reset_session", {{"name", "bob"}}).outcome, Reply::Outcome::resolved);
  (void)sent(alice(), "bob", "a new start");
  ASSERT_EQ(messages(bob(), "alice").size(), 1u);
  EXPECT_EQ(messages(bob(), "alice")[0].text, "a new start");
}

// A received file is shown under the name it was saved as (before a number
// made it free): a name that reads as another type by turning the text
// around is shown as it was saved.
TEST_F(ChatVerifiedTest, AReceivedFileIsShownUnderTheNameItWasSavedAs) {
  for (ChatUser* user : {&alice(), &bob()}) ASSERT_TRUE(fix_.publish_endpoint(*user));
  const fs::path root = bob().data_dir() / "attachments";
  struct Case {
    std::string sent;
    std::string shown;
    std::string saved;
  };
  for (const Case& c : std::vector<Case>{{"invoice\u202Egnp.exe", "invoicegnp.exe", "invoicegnp.exe"},
                                         {"\u2067rtl\u2069.txt\u202A", "rtl.txt", "rtl.txt"},
                                         {"invoicegnp.exe", "invoicegnp.exe", "invoicegnp (2).exe"}}) {
    SCOPED_TRACE(c.saved);
    (void)sent_file(alice(), "bob", file_of(c.sent, "contents"));
    const Message got = messages(bob(), "alice").back();
    EXPECT_EQ(got.text, c.shown);
    EXPECT_EQ(got.file, (root / "alice" / c.saved).string());
  }
  // A file not taken: its text loses the same characters.
  using namespace std::string_literals;
  EXPECT_EQ(chat::shown_label("invoice\u202Egnp.exe\0\x01\u0085"s), "invoicegnp.exe");
  EXPECT_EQ(chat::shown_label("two\nlines\tand a tab"), "two\nlines\tand a tab");
}

}  // namespace
}  // namespace vorn::app
