// The conversation commands, prekey rotation and session reset on the chat
// fixture: the reply objects, the edge cases of each command as tables, the
// retired prekeys that still open first messages, and a reset or a forget
// that meets a send in flight.
//
// One fixture serves the whole suite (its users, hub and chain are slow to
// make): each test uses conversations of its own and puts back the settings
// it changes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/chat.hpp"
#include "app/commands/chat_conversations.hpp"
#include "app/commands/chat_prekey.hpp"
#include "app/runtime/chat_start.hpp"
#include "core/chat/routing.hpp"
#include "core/chat/transcript.hpp"
#include "core/profile/resolve.hpp"
#include "core/ratchet/session.hpp"
#include "tests/app/state_fixture.hpp"
#include "tests/app/wallet_fixture.hpp"
#include "tests/support/chat_fixture.hpp"
#include "tests/support/waiting.hpp"

namespace vorn::app {
namespace {

namespace fs = std::filesystem;
namespace chat = commands::chat;
using core::chat::History;
using core::chat::Message;
using util::json::Json;
using util::json::OrderedJson;
using vorn::testing::ChatFixture;
using vorn::testing::ChatFixtureOptions;
using vorn::testing::ChatUser;
using vorn::testing::Refusal;

using testing::keys_of;

// The bytes of a file, or nothing when there is none.
// A file's bytes; for a vault file, what is stored for it: its bytes and
// those of the journal beside it.
std::optional<std::string> bytes_of(const fs::path& path) {
  // The path is copied first because replace_extension changes it in place: chat.vault is paired
  // with chat.journal in the same folder.
  fs::path journal = path;
  journal.replace_extension("journal");
  const bool vault = path.extension() == ".vault";
  // A vault that so far exists only as its journal still counts as stored. For other files a
  // journal beside them is ignored.
  if (!fs::exists(path) && !(vault && fs::exists(journal))) return std::nullopt;
  const std::string bytes = fs::exists(path) ? testing::read_text(path) : "";
  if (!vault) return bytes;
  // Since both parts are in the result, comparing it before and after a command catches a save
  // that only touched the journal. Folding the journal into the vault changes the result too,
  // although the stored data is the same.
  return bytes + "\n-- journal --\n" + (fs::exists(journal) ? testing::read_text(journal) : "");
}

// Members not set here keep their defaults. A message with from_me false counts as unread once it
// is added to a history, one with from_me true does not.
Message message(std::string id, std::string text, std::uint64_t at_ms, bool from_me = false) {
  Message out;
  out.id = std::move(id);
  out.text = std::move(text);
  out.at_ms = at_ms;
  out.from_me = from_me;
  return out;
}

// The fixture object is reached through a static pointer because suite setup is static too.
// Conversations, sessions and contacts left behind by one test are seen by the next, which is why
// the tests end by forgetting what they added.
class ChatConversationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ChatFixtureOptions options;
    // No endpoint runs at first: the overview test needs carol without one, and tests that need
    // direct delivery start theirs through bob_reachable.
    options.start_endpoints = false;
    fix_ = new ChatFixture(std::move(options));
  }
  static void TearDownTestSuite() {
    delete fix_;
    fix_ = nullptr;
  }

  static ChatFixture& fix() { return *fix_; }
  static ChatUser& alice() { return fix_->alice(); }
  static ChatUser& bob() { return fix_->bob(); }
  static ChatUser& carol() { return fix_->carol(); }
  static std::string hub() { return fix_->hub().url(); }

  // A refused command is recorded as a failure with its reply body, and the test goes on. The
  // ordered parse keeps the members as they stand in the reply, so comparisons by dump() or
  // keys_of also check their order. A body that does not parse comes back as JSON null.
  static OrderedJson ok(ChatUser& user, std::string_view command, const OrderedJson& args = OrderedJson::object()) {
    const Reply reply = user.invoke(command, args);
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << command << ": " << reply.body;
    auto parsed = util::json::parse_strict_ordered(reply.body);
    return parsed ? *parsed : OrderedJson();
  }

  static Refusal refused(ChatUser& user, std::string_view command, const OrderedJson& args) {
    return user.refused(command, args);
  }

  // The messages are taken by value because they are moved into the history one by one. A failed
  // assertion here leaves only this helper, not the test that called it.
  static void add(ChatUser& user, std::string_view peer, std::vector<Message> messages) {
    ASSERT_TRUE(user.state().with_history([&](History& history) {
      for (Message& one : messages) history.add(peer, std::move(one));
    }));
  }

  // The settings are built from scratch, so any other chat setting goes back to its default with
  // each call.
  static void set_chat(ChatUser& user, std::vector<std::string> hubs, bool mailbox) {
    settings::ChatSettings chat;
    chat.hubs = std::move(hubs);
    chat.use_mailbox = mailbox;
    ASSERT_TRUE(user.state().save_chat_settings(chat));
  }

  // Unlike set_chat, this starts from the stored settings and replaces only the resolver. Passing
  // nullopt stores the profile settings with no resolver at all.
  static void set_resolver(ChatUser& user, std::optional<std::string> resolver) {
    auto profiles = user.state().profile_settings();
    profiles.resolver_url = std::move(resolver);
    ASSERT_TRUE(user.state().save_profile_settings(profiles));
  }

  // The session is returned as a copy, so it stays valid after the keys change. Keys that cannot
  // be read and a peer without a session both give nullopt.
  static std::optional<core::ratchet::Session> session_with(ChatUser& user, std::string_view peer) {
    const auto keys = user.state().chat_keys();
    if (!keys) return std::nullopt;
    const auto found = keys->sessions.find(peer);
    if (found == keys->sessions.end()) return std::nullopt;
    return found->second;
  }

  // Unreadable keys fail the test but do not stop it: the caller then works with an empty
  // ChatKeys.
  static ChatKeys keys_of_user(ChatUser& user) {
    auto keys = user.state().chat_keys();
    EXPECT_TRUE(keys) << keys.error().message;
    return keys ? *keys : ChatKeys{};
  }

  // Alice's and Bob's endpoints run and Bob's profile lists his with his
  // prekey, so that Alice's messages reach him directly.
  static void bob_reachable() {
    // Safe to repeat: an endpoint that already runs is left alone, so any test may call this
    // first, whichever runs before it.
    if (alice().endpoint_id().empty()) alice().start_endpoint();
    ASSERT_FALSE(alice().endpoint_id().empty());
    // A running endpoint of bob's is taken as already published, so bob's endpoint should be
    // started through this helper.
    if (!bob().endpoint_id().empty()) return;
    bob().start_endpoint();
    ASSERT_FALSE(bob().endpoint_id().empty());
    // Publishing has to follow the start, because the profile lists the endpoint id and bob has
    // none before it.
    ASSERT_TRUE(fix().publish_endpoint(bob()));
  }

  static ChatFixture* fix_;
};

ChatFixture* ChatConversationTest::fix_ = nullptr;

// ---- chat_overview ------------------------------------------------------------------------

TEST_F(ChatConversationTest, OverviewBeforeAStartAfterAFailedStartAndWhileRunning) {
  // Nothing started yet.
  EXPECT_EQ(ok(carol(), "chat_overview").dump(), R"({"endpoint_id":null,"error":null,"conversations":[],"unread":0})");

  // A start that fails: the chat key cannot be read.
  testing::write_text(carol().data_file("chat-key.vault"), "not a vault file");
  // The start gives up on the unreadable key, so the endpoint id stays null while the reason is
  // kept for the overview to show.
  carol().start_endpoint();
  EXPECT_EQ(ok(carol(), "chat_overview").dump(),
            R"({"endpoint_id":null,"error":")" + std::string(NO_CHAT_KEY_STORE) + R"(","conversations":[],"unread":0})");
  // With the damaged file still in place the second start below would fail in the same way.
  fs::remove(carol().data_file("chat-key.vault"));

  // Rows newest first, the unread counts summed; a conversation's last message decides.
  add(carol(), "ov-old", {message("o1", "old one", 1000), message("o2", "old two", 2000)});
  // The peer's n1 is unread and the user's own n2 is not, so this conversation counts 1. With the
  // two of ov-old the total is 3. Its last message at 6000 puts it ahead of ov-old at 2000,
  // although it was added second.
  add(carol(), "ov-new", {message("n1", "new", 5000), message("n2", "mine", 6000, true)});
  carol().start_endpoint();
  ASSERT_FALSE(carol().endpoint_id().empty());
  const OrderedJson overview = ok(carol(), "chat_overview");
  EXPECT_EQ(keys_of(overview), (std::vector<std::string>{"endpoint_id", "error", "conversations", "unread"}));
  EXPECT_EQ(overview["endpoint_id"], carol().endpoint_id());
  EXPECT_EQ(overview["error"], nullptr);
  EXPECT_EQ(overview["conversations"].dump(),
            R"([{"name":"ov-new","last_text":"mine","last_at_ms":6000,"unread":1,"last_from_me":true},)"
            R"({"name":"ov-old","last_text":"old two","last_at_ms":2000,"unread":2,"last_from_me":false}])");
  EXPECT_EQ(overview["unread"], 3);
  // The function behind the command gives the same object as the parsed reply, so nothing is lost
  // or reordered on the way through text.
  EXPECT_EQ(chat::overview(carol().state()).to_json(), overview);

  // The first expectation of this test needs carol without conversations and without an endpoint,
  // so both are taken away again.
  ASSERT_TRUE(ok(carol(), "chat_forget", {{"name", "ov-old"}}).is_null());
  ASSERT_TRUE(ok(carol(), "chat_forget", {{"name", "ov-new"}}).is_null());
  carol().stop_endpoint();
}

// ---- chat_open ----------------------------------------------------------------------------

// chat_open answers the text written straight from the messages: the same
// text as the reply's JSON, escapes, verdicts and optional members included.
TEST(ChatOpenText, IsTheCompactTextOfTheConversationsJson) {
  // The first case leaves every optional member out, the second sets them all. The NUL is appended
  // as a one-character string because a plain literal would end at it. The time
  // 18446744073709551615 is the largest 64-bit unsigned value, which a detour through a signed or
  // floating-point number would change.
  const std::vector<chat::Conversation> cases = {
      {.name = "empty"},
      {.name = "q\"uote\\ ✓",
       .messages = {Message{.id = "1", .text = "tab\tline\nnul" + std::string(1, '\0') + "\x01 é", .at_ms = 5},
                    Message{.id = "2",
                            .from_me = true,
                            .sealed = true,
                            .text = "",
                            .at_ms = 18446744073709551615u,
                            .trust = core::chat::Trust::unverified("why\r"),
                            .note = "n",
                            .file = "/f"}},
       .endpoints = {"e1", "e2"},
       .hubs = {"http://127.0.0.1:9/"},
       .contact = core::identity::ContactStatus::keys_changed(true, false),
       .unreachable = "no way"},
  };
  for (const chat::Conversation& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison is on text, not on parsed values, so a different member order, an extra blank
    // or another way of escaping a character fails as well.
    EXPECT_EQ(c.to_json_text(), c.to_json().dump());
  }
}


TEST_F(ChatConversationTest, OpenAnswersHowThePeerCanBeReached) {
  // The first row needs bob's endpoint in his published profile, and his id must exist before the
  // table is built from it.
  bob_reachable();
  const std::string no_endpoint = "carol hasn't set up chat: their BitName publishes no endpoint.";
  // An absent unreachable stands for a JSON null in the reply, meaning that there is some way to
  // reach the peer.
  struct Case {
    const char* what;
    std::string peer;
    std::vector<std::string> hubs;  // alice's
    bool mailbox;
    std::vector<std::string> endpoints;
    std::vector<std::string> answered_hubs;
    std::optional<std::string> unreachable;
  };
  // Blank hubs are dropped, so the list of two blanks and the hub answers the hub alone. With the
  // mailbox off the hub is still listed, but it no longer makes carol reachable. In the last row
  // the only entry is blank, so the mailbox being on does not help.
  const std::vector<Case> cases = {
      {"a peer with an endpoint", "bob", {hub()}, false, {bob().endpoint_id()}, {hub()}, std::nullopt},
      {"no endpoint, the user's hub, mailbox on", "carol", {"  ", hub()}, true, {}, {hub()}, std::nullopt},
      {"no endpoint, mailbox off", "carol", {hub()}, false, {}, {hub()}, no_endpoint},
      {"no endpoint and no hub", "carol", {" "}, true, {}, {}, no_endpoint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The settings are read when the command runs, so they are saved anew before each row.
    set_chat(alice(), c.hubs, c.mailbox);
    const OrderedJson open = ok(alice(), "chat_open", {{"name", c.peer}});
    EXPECT_EQ(keys_of(open),
              (std::vector<std::string>{"name", "messages", "endpoints", "hubs", "contact", "unreachable", "profile_unread"}));
    EXPECT_EQ(open["name"], c.peer);
    EXPECT_EQ(open["messages"], OrderedJson::array());
    EXPECT_EQ(open["endpoints"], OrderedJson(c.endpoints));
    EXPECT_EQ(open["hubs"], OrderedJson(c.answered_hubs));
    EXPECT_EQ(open["contact"], nullptr);
    // Both arms are wrapped as JSON so that they share a type. The member is there even when
    // nothing is wrong, holding null.
    EXPECT_EQ(open["unreachable"], c.unreachable ? OrderedJson(*c.unreachable) : OrderedJson(nullptr));
    EXPECT_EQ(open["profile_unread"], false);
  }

  // Hubs the peer publishes come first and make a mailbox way by themselves.
  const std::string theirs = "http://127.0.0.1:9/";
  const Reply published = carol().invoke(
      "publish_profile", {{"name", "carol"}, {"document", OrderedJson{{"chat", {{"hubs", {theirs, hub()}}}}}}});
  ASSERT_TRUE(published.resolved()) << published.body;
  // The profile reaches the chain as a transaction, so a block is mined before alice looks carol
  // up.
  fix().mine();
  set_chat(alice(), {hub(), "http://127.0.0.1:8/"}, true);
  OrderedJson open = ok(alice(), "chat_open", {{"name", "carol"}});
  // Carol's list is port 9 and the shared hub, alice's is the shared hub and port 8. The shared
  // one appears once, at the place the peer's list gives it.
  EXPECT_EQ(open["hubs"], OrderedJson({theirs, hub(), "http://127.0.0.1:8/"}));
  EXPECT_EQ(open["unreachable"], nullptr);
  // Alice has no hub of her own now, so carol's published ones alone keep her reachable. Turning
  // the mailbox off next closes that way too, since carol still has no endpoint.
  set_chat(alice(), {}, true);
  EXPECT_EQ(ok(alice(), "chat_open", {{"name", "carol"}})["unreachable"], nullptr);
  set_chat(alice(), {}, false);
  EXPECT_EQ(ok(alice(), "chat_open", {{"name", "carol"}})["unreachable"], no_endpoint);

  // A saved contact shows its status.
  ASSERT_TRUE(alice().invoke("contact_add", {{"name", "bob"}, {"note", ""}}).resolved());
  EXPECT_EQ(ok(alice(), "chat_open", {{"name", "bob"}})["contact"].dump(), R"({"status":"unchanged"})");
  set_chat(alice(), {hub()}, true);
}

TEST_F(ChatConversationTest, OpenMarksTheConversationReadAndWritesNothingWhenNothingChanged) {
  // Both messages come from the peer, so the conversation starts with two unread.
  add(alice(), "open-peer", {message("m1", "one", 1000), message("m2", "two", 2000)});
  ASSERT_EQ(alice().state().history().conversations().at("open-peer").unread, 2u);
  const auto before = bytes_of(alice().data_file("chat.vault"));
  // Without stored bytes to begin with, the later check that they changed would prove little.
  ASSERT_TRUE(before);

  const OrderedJson open = ok(alice(), "chat_open", {{"name", "open-peer"}});
  ASSERT_EQ(open["messages"].size(), 2u);
  // The reply carries each message in its full JSON form, oldest first.
  EXPECT_EQ(open["messages"][0], OrderedJson(message("m1", "one", 1000).to_json()));
  EXPECT_EQ(alice().state().history().conversations().at("open-peer").unread, 0u);
  const auto marked = bytes_of(alice().data_file("chat.vault"));
  // Marking as read is saved by the time the reply arrives, not only held in memory.
  EXPECT_NE(marked, before);

  // Without a conversation nothing shows and nothing is written, nor when
  // the conversation is read already; names are taken exactly as given.
  for (const std::string name : {"nobody-here", " open-peer", "open-peer"}) {
    SCOPED_TRACE(name);
    // The bytes are read again in each round, so each name is judged by its own call.
    const auto was = bytes_of(alice().data_file("chat.vault"));
    const OrderedJson shown = ok(alice(), "chat_open", {{"name", name}});
    // The name with a leading blank is a different conversation, which does not exist, so it shows
    // no messages. Only the exact name shows the two.
    EXPECT_EQ(shown["messages"].size(), name == "open-peer" ? 2u : 0u);
    EXPECT_EQ(bytes_of(alice().data_file("chat.vault")), was);
  }
  // Opening an unknown name must not leave an empty conversation behind, which would then show up
  // as a row in the overview.
  EXPECT_FALSE(alice().state().history().conversations().contains("nobody-here"));

  // Locked: no history to show, nothing marked, nothing written.
  alice().lock();
  // Read after locking, so only a write by the open command itself could make a difference.
  const auto locked_before = bytes_of(alice().data_file("chat.vault"));
  EXPECT_EQ(ok(alice(), "chat_open", {{"name", "open-peer"}})["messages"], OrderedJson::array());
  EXPECT_EQ(bytes_of(alice().data_file("chat.vault")), locked_before);
  // The vault has to be open again before the clean-up, because a forget is refused while it is
  // locked.
  alice().unlock();
  ASSERT_TRUE(ok(alice(), "chat_forget", {{"name", "open-peer"}}).is_null());
}

TEST_F(ChatConversationTest, OpenWithTheNodeStoppedAnswersTheLookupsText) {
  set_chat(alice(), {"", hub(), "http://127.0.0.1:8/"}, true);
  add(alice(), "carol", {message("c1", "hi alice", 1000)});
  ASSERT_TRUE(alice().invoke("contact_add", {{"name", "carol"}, {"note", ""}}).resolved());

  // Only the node goes away. The history and the settings are local, so the command can still
  // answer with what they hold.
  alice().node().stop();
  // Making the client succeeds without a running node; it is the lookup that fails. The next test
  // covers the case where there is no client at all.
  const auto client = alice().state().rpc();
  ASSERT_TRUE(client);
  // The same lookup is made directly while the node is down, to learn the error text that the
  // command is expected to pass on.
  const auto lookup =
      core::chat::routing_for(**client, "carol", alice().state().profile_settings().resolve_options());
  ASSERT_FALSE(lookup);
  const OrderedJson open = ok(alice(), "chat_open", {{"name", "carol"}});
  // The node runs again before the reply is checked, so a failed check there cannot leave later
  // tests without it.
  ASSERT_TRUE(alice().node().start());

  EXPECT_EQ(open["messages"].size(), 1u);
  EXPECT_EQ(open["endpoints"], OrderedJson::array());
  // The peer's hubs are unknown without a profile, so only alice's own are listed, with the blank
  // one dropped.
  EXPECT_EQ(open["hubs"], OrderedJson({hub(), "http://127.0.0.1:8/"}));
  EXPECT_EQ(open["contact"], nullptr);  // the node could not be asked
  EXPECT_EQ(open["unreachable"], lookup.error().display());
  EXPECT_FALSE(lookup.error().display().empty());
  // A failed lookup does not stop the conversation from being marked read: its messages were shown
  // all the same.
  EXPECT_EQ(alice().state().history().conversations().at("carol").unread, 0u);

  ASSERT_TRUE(ok(alice(), "chat_forget", {{"name", "carol"}}).is_null());
  ASSERT_TRUE(alice().invoke("contact_remove", {{"name", "carol"}}).resolved());
  set_chat(alice(), {hub()}, true);
}

TEST_F(ChatConversationTest, OpenWithoutANodeClientFailsAndKeepsTheUnreadCount) {
  add(carol(), "no-client", {message("x1", "unread", 1000)});
  const fs::path settings = carol().config_dir() / "settings.json";
  const std::string good = testing::read_text(settings);
  // Only the node's address is changed in the parsed settings, so the rest stays valid and the
  // failure can come from nothing else.
  auto broken = util::json::parse_strict(good);
  ASSERT_TRUE(broken);
  (*broken)["node"]["url"] = "ftp://127.0.0.1:6002";
  testing::write_text(settings, broken->dump());
  // The changed file takes effect only once the state is loaded again.
  carol().reload();
  const auto stored = carol().state().rpc();
  // The scheme is not one the client accepts, so no client is made. The error is kept as the
  // source of the expected reply.
  ASSERT_FALSE(stored);

  const Reply reply = carol().invoke("chat_open", {{"name", "no-client"}});
  EXPECT_EQ(reply.outcome, Reply::Outcome::rejected);
  EXPECT_EQ(reply.body, stored.error().rejection_text());
  // The client is needed before the conversation is marked, so a rejected open leaves the message
  // unread. This differs from a stopped node, where the open succeeds and marks it.
  EXPECT_EQ(carol().state().history().conversations().at("no-client").unread, 1u);

  // Without the good file and a second reload, carol's later tests would have no node client.
  testing::write_text(settings, good);
  carol().reload();
  ASSERT_TRUE(carol().state().rpc());
  ASSERT_TRUE(ok(carol(), "chat_forget", {{"name", "no-client"}}).is_null());
}

// ---- chat_search --------------------------------------------------------------------------

TEST_F(ChatConversationTest, SearchFindsNothingBlankAndAtMostFiftyNewestFirst) {
  std::vector<Message> many;
  // The texts are numbered 0 to 59 and their times run from 100 to 159, so the number alone tells
  // the expected place in the results.
  for (int i = 0; i < 60; ++i) many.push_back(message("s" + std::to_string(i), "a NEEDLE " + std::to_string(i), 100 + i));
  // The newest message of all does not match. It would take a place in the results if the limit
  // were applied before the filter.
  many.push_back(message("other", "hay only", 10000));
  // Numbers 0 to 29 go to one conversation and 30 to 59 to the other, so the newest fifty have to
  // be gathered across both.
  add(bob(), "search-a", std::vector<Message>(many.begin(), many.begin() + 30));
  add(bob(), "search-b", std::vector<Message>(many.begin() + 30, many.end()));

  // A blank query matches nothing rather than everything, and tabs and line ends count as blank.
  for (const std::string blank : {"", "   ", "\t\n"}) EXPECT_EQ(ok(bob(), "chat_search", {{"query", blank}}), OrderedJson::array());
  EXPECT_EQ(ok(bob(), "chat_search", {{"query", "no such text"}}), OrderedJson::array());

  // The blanks around the query are trimmed and case is ignored. Untrimmed, the two leading blanks
  // would match none of the texts.
  const OrderedJson hits = ok(bob(), "chat_search", {{"query", "  needle "}});
  ASSERT_EQ(hits.size(), chat::SEARCH_LIMIT);
  for (std::size_t i = 0; i < hits.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(keys_of(hits[i]), (std::vector<std::string>{"name", "message"}));
    // Hit 0 is number 59 and hit 49 is number 10, so numbers 0 to 9 fall to the limit. The change
    // of conversation lies between hit 29, number 30, and hit 30, number 29.
    const int n = 59 - static_cast<int>(i);
    EXPECT_EQ(hits[i]["name"], n < 30 ? "search-a" : "search-b");
    EXPECT_EQ(hits[i]["message"], OrderedJson(many[n].to_json()));
  }

  ASSERT_TRUE(ok(bob(), "chat_forget", {{"name", "search-a"}}).is_null());
  ASSERT_TRUE(ok(bob(), "chat_forget", {{"name", "search-b"}}).is_null());
}

// ---- chat_export --------------------------------------------------------------------------

TEST_F(ChatConversationTest, ExportWritesTheTranscriptOrRefusesAsATable) {
  const std::vector<Message> messages = {message("e1", "hello\r\nthere", 1700000000000), message("e2", "back", 1700000060000, true)};
  add(bob(), "export-peer", messages);
  // A conversation without messages, as a chat.vault may hold one.
  ASSERT_TRUE(bob().state().with_history([](History& history) {
    // Adding a message cannot make an empty conversation, so it is written into the history's JSON
    // and read back. The current history is the starting point, which keeps export-peer and its
    // messages.
    Json whole = Json::parse(history.to_json_text());
    whole["conversations"]["export-empty"] = Json{{"messages", Json::array()}, {"unread", 0u}};
    auto read = History::from_json(whole);
    // A failure here leaves only the lambda, before the history is replaced.
    ASSERT_TRUE(read) << read.error().message;
    history = std::move(*read);
  }));

  const fs::path folder = bob().data_dir() / "exports";
  fs::create_directories(folder);
  const auto path = [&](std::string_view file) { return (folder / file).string(); };
  testing::write_text(folder / "existing.txt", "the old content\n");
  testing::write_text(folder / "blocked.txt", "stays whole\n");
  // A directory sits where the export puts its temporary file, so that file cannot be opened and
  // the export fails before it touches the target.
  fs::create_directories(folder / "blocked.txt.tmp");

  // The expected texts come from the transcript function itself. This test is about which name is
  // passed to it and what ends up on disk.
  const std::string as_bob = core::chat::transcript("export-peer", std::string("bob"), messages);
  const std::string as_you = core::chat::transcript("export-peer", std::nullopt, messages);
  // Makes sure the name really shows in the text, so that the two expected contents can be told
  // apart.
  ASSERT_NE(as_bob.find("As bob\n"), std::string::npos);
  struct Case {
    const char* what;
    OrderedJson args;
    // Absent when the export is to succeed. An empty message in it means that only the fixed start
    // of the text is compared, because the rest depends on the system's error.
    std::optional<Refusal> refusal;
    std::string file;
    // Absent when no file may exist afterwards, so a refused export that still created one is
    // caught.
    std::optional<std::string> content;  // of the file afterwards
  };
  const Refusal nothing{"not_found", "There is nothing to export yet."};
  const std::vector<Case> cases = {
      {"nothing", {{"name", "nobody"}, {"path", path("a.txt")}, {"me", nullptr}}, nothing, "a.txt", std::nullopt},
      {"an empty conversation", {{"name", "export-empty"}, {"path", path("a.txt")}}, nothing, "a.txt", std::nullopt},
      {"a name with blanks", {{"name", " export-peer"}, {"path", path("a.txt")}}, nothing, "a.txt", std::nullopt},
      {"a new file as bob", {{"name", "export-peer"}, {"path", path("new.txt")}, {"me", "bob"}}, std::nullopt, "new.txt", as_bob},
      {"over an existing file", {{"name", "export-peer"}, {"path", path("existing.txt")}, {"me", nullptr}}, std::nullopt,
       "existing.txt", as_you},
      {"the temporary file blocked", {{"name", "export-peer"}, {"path", path("blocked.txt")}}, Refusal{"file_io", ""},
       "blocked.txt", "stays whole\n"},
      {"into a missing folder", {{"name", "export-peer"}, {"path", path("missing/a.txt")}},
       Refusal{"file_io", "Cannot write that file: No such file or directory"}, "missing/a.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.refusal) {
      const Refusal got = refused(bob(), "chat_export", c.args);
      EXPECT_EQ(got.kind, c.refusal->kind);
      if (c.refusal->message.empty()) {
        EXPECT_EQ(got.message.rfind("Cannot write that file: ", 0), 0u) << got.message;
      } else {
        EXPECT_EQ(got.message, c.refusal->message);
      }
    } else {
      // On success the reply is the path that was written, exactly as it was given.
      EXPECT_EQ(ok(bob(), "chat_export", c.args), OrderedJson(path(c.file)));
    }
    EXPECT_EQ(bytes_of(folder / c.file), c.content);
  }
  // The failed export leaves alone what blocked it, and the successful one cleans up its temporary
  // file.
  EXPECT_TRUE(fs::is_directory(folder / "blocked.txt.tmp"));
  EXPECT_FALSE(fs::exists(folder / "existing.txt.tmp"));

  ASSERT_TRUE(ok(bob(), "chat_forget", {{"name", "export-peer"}}).is_null());
  ASSERT_TRUE(ok(bob(), "chat_forget", {{"name", "export-empty"}}).is_null());
}

// ---- chat_forget --------------------------------------------------------------------------

TEST_F(ChatConversationTest, ForgetRemovesTheConversationAndTheSessionAndSavesBothFiles) {
  // No message has to be exchanged: a session started towards a fresh public key is enough, as
  // only its presence is checked.
  const auto pair = core::ratchet::KeyPair::generate();
  const auto started = core::ratchet::Session::start(pair.public_key);
  ASSERT_TRUE(started);
  // Carol also gets a prekey, so that the later comparison of prekeys has something to lose.
  ASSERT_TRUE(carol().state().with_chat_keys([&](ChatKeys& keys) {
    keys.sessions.insert_or_assign("forget-peer", *started);
    (void)keys.prekey("carol");
  }));
  add(carol(), "forget-peer", {message("f1", "bye", 1000)});
  add(carol(), "forget-other", {message("f2", "stays", 1000)});
  ASSERT_TRUE(carol().invoke("contact_add", {{"name", "bob"}, {"note", "kept"}}).resolved());

  // Without a conversation or session: null, and nothing is written.
  for (const std::string name : {"nobody", " forget-peer"}) {
    SCOPED_TRACE(name);
    const auto history_before = bytes_of(carol().data_file("chat.vault"));
    const auto keys_before = bytes_of(carol().data_file("chat-keys.vault"));
    EXPECT_TRUE(ok(carol(), "chat_forget", {{"name", name}}).is_null());
    EXPECT_EQ(bytes_of(carol().data_file("chat.vault")), history_before);
    EXPECT_EQ(bytes_of(carol().data_file("chat-keys.vault")), keys_before);
  }
  // The name with the leading blank must not have reached the session of the real one.
  EXPECT_TRUE(session_with(carol(), "forget-peer"));

  const ChatKeys before = keys_of_user(carol());
  EXPECT_TRUE(ok(carol(), "chat_forget", {{"name", "forget-peer"}}).is_null());
  EXPECT_FALSE(carol().state().history().conversations().contains("forget-peer"));
  EXPECT_TRUE(carol().state().history().conversations().contains("forget-other"));
  const ChatKeys after = keys_of_user(carol());
  EXPECT_FALSE(after.sessions.contains("forget-peer"));
  // Prekeys belong to the user's own names, not to a peer, so forgetting a peer leaves them as
  // they were.
  EXPECT_EQ(after.prekeys, before.prekeys);
  EXPECT_TRUE(carol().state().contacts().get("bob"));

  // While locked the refusal is passed on and nothing is written.
  add(carol(), "forget-peer", {message("f3", "again", 2000)});
  carol().lock();
  const auto locked_history = bytes_of(carol().data_file("chat.vault"));
  // The refusal carries the locked text itself, with nothing put before it.
  EXPECT_EQ(refused(carol(), "chat_forget", {{"name", "forget-peer"}}),
            (Refusal{"internal", std::string(AppState::LOCKED)}));
  EXPECT_EQ(bytes_of(carol().data_file("chat.vault")), locked_history);
  carol().unlock();
  // Looked at after unlocking, because a locked state has no history to show.
  EXPECT_TRUE(carol().state().history().conversations().contains("forget-peer"));
  ASSERT_TRUE(ok(carol(), "chat_forget", {{"name", "forget-peer"}}).is_null());
  ASSERT_TRUE(ok(carol(), "chat_forget", {{"name", "forget-other"}}).is_null());
  ASSERT_TRUE(carol().invoke("contact_remove", {{"name", "bob"}}).resolved());
}

// ---- chat_reset_session -------------------------------------------------------------------

TEST_F(ChatConversationTest, ResetRemovesOnlyTheNamedSession) {
  const auto pair = core::ratchet::KeyPair::generate();
  const auto started = core::ratchet::Session::start(pair.public_key);
  ASSERT_TRUE(started);
  // Two sessions are stored so that a reset which cleared them all would be noticed.
  ASSERT_TRUE(carol().state().with_chat_keys([&](ChatKeys& keys) {
    keys.sessions.insert_or_assign("reset-peer", *started);
    keys.sessions.insert_or_assign("reset-other", *started);
    (void)keys.prekey("carol");
  }));
  const ChatKeys before = keys_of_user(carol());

  // The answer tells whether a session was removed. Names are compared exactly, so the leading
  // blank finds none.
  EXPECT_EQ(ok(carol(), "chat_reset_session", {{"name", " reset-peer"}}), false);
  EXPECT_EQ(ok(carol(), "chat_reset_session", {{"name", "reset-peer"}}), true);
  const ChatKeys after = keys_of_user(carol());
  EXPECT_FALSE(after.sessions.contains("reset-peer"));
  EXPECT_TRUE(after.sessions.contains("reset-other"));
  EXPECT_EQ(after.prekeys, before.prekeys);
  EXPECT_EQ(after.retired, before.retired);

  // Without a session: false, and nothing is written.
  const auto written = bytes_of(carol().data_file("chat-keys.vault"));
  EXPECT_EQ(ok(carol(), "chat_reset_session", {{"name", "reset-peer"}}), false);
  EXPECT_EQ(bytes_of(carol().data_file("chat-keys.vault")), written);

  // With the vault not open: the locked refusal, and nothing is written.
  carol().lock();
  const auto locked = bytes_of(carol().data_file("chat-keys.vault"));
  EXPECT_EQ(carol().refused("chat_reset_session", {{"name", "reset-other"}}),
            (Refusal{"internal", std::string(AppState::LOCKED)}));
  EXPECT_EQ(bytes_of(carol().data_file("chat-keys.vault")), locked);
  carol().unlock();
  // Answering true shows that the refused reset left this session in place, and it removes it for
  // the tests that follow.
  EXPECT_EQ(ok(carol(), "chat_reset_session", {{"name", "reset-other"}}), true);
}

// ---- chat_rotate_prekey -------------------------------------------------------------------

TEST_F(ChatConversationTest, FiveRotationsLeaveTheFourNewestReplacedPairsAndPublishTheCurrentOne) {
  // Another member of the document and a "chat" that is no object.
  const Reply published = alice().invoke(
      "publish_profile", {{"name", "alice"}, {"document", OrderedJson{{"about", "me"}, {"chat", "not an object"}}}});
  ASSERT_TRUE(published.resolved()) << published.body;
  fix().mine();
  // Other tests may have given alice a prekey or retired some, so both are cleared to get a true
  // first rotation.
  ASSERT_TRUE(alice().state().with_chat_keys([](ChatKeys& keys) {
    keys.prekeys.erase("alice");
    keys.retired.clear();
  }));

  // The first rotation of a name without a prekey retires nothing.
  const OrderedJson job = ok(alice(), "chat_rotate_prekey", {{"name", "alice"}});
  EXPECT_EQ(keys_of(job), (std::vector<std::string>{"name", "txid", "commitment", "socket_addr", "stage", "started_at_ms"}));
  EXPECT_EQ(job["name"], "alice");
  // Each publication is mined before the next one, so the following rotation builds on the profile
  // it left.
  fix().mine();
  ChatKeys keys = keys_of_user(alice());
  ASSERT_TRUE(keys.prekeys.contains("alice"));
  EXPECT_TRUE(keys.retired.empty());

  std::vector<core::ratchet::KeyPair> replaced;
  for (int i = 0; i < 5; ++i) {
    // The current pair is noted before the rotation replaces it, so the list runs from the oldest
    // to the newest.
    replaced.push_back(keys_of_user(alice()).prekeys.at("alice"));
    ASSERT_FALSE(ok(alice(), "chat_rotate_prekey", {{"name", "alice"}}).is_null());
    fix().mine();
  }
  keys = keys_of_user(alice());
  // Five pairs were replaced and four are kept, so the oldest has been dropped.
  ASSERT_EQ(keys.retired.size(), ChatKeys::MAX_RETIRED);
  for (std::size_t i = 0; i < keys.retired.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(keys.retired[i].name, "alice");
    // Retired pairs stand newest first: entry 0 is replaced[4] and entry 3 is replaced[1], while
    // replaced[0] is gone.
    EXPECT_EQ(keys.retired[i].pair, replaced[replaced.size() - 1 - i]);
  }

  const auto client = alice().state().rpc();
  ASSERT_TRUE(client);
  const auto profile =
      core::profile::resolve(**client, "alice", alice().state().profile_settings().resolve_options());
  ASSERT_TRUE(profile);
  ASSERT_TRUE(profile->document);
  // The unrelated member survives the rotations. The text that stood under "chat" could not hold a
  // prekey, so an object has taken its place.
  EXPECT_EQ(*profile->document,
            (Json{{"about", "me"}, {"chat", {{"prekey", core::ratchet::key_hex(keys.prekeys.at("alice").public_key)}}}}));
  // Six rotations of one name still leave it listed once.
  EXPECT_EQ(alice().state().own_names(), (std::vector<std::string>{"alice"}));
}

TEST_F(ChatConversationTest, WithoutAResolverTheRotationFailsWithConfigAndChangesNothing) {
  // Alice needs a prekey beforehand, or leaving the keys unchanged would show little.
  ASSERT_TRUE(alice().state().with_chat_keys([](ChatKeys& keys) { (void)keys.prekey("alice"); }));
  const ChatKeys before = keys_of_user(alice());
  // The calls are counted from here, so transactions of earlier tests do not matter.
  alice().node().clear_calls();
  // A resolver of blanks is treated like none at all.
  for (const auto& resolver : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    set_resolver(alice(), resolver);
    EXPECT_EQ(refused(alice(), "chat_rotate_prekey", {{"name", "alice"}}),
              (Refusal{"config", std::string(chat::NO_RESOLVER_FOR_PREKEY)}));
    EXPECT_EQ(keys_of_user(alice()), before);
  }
  // The fixture's hub also serves as the resolver, and alice's later tests need it back.
  set_resolver(alice(), hub());
  EXPECT_EQ(alice().node().call_count("submit_transaction"), 0u);
  EXPECT_EQ(keys_of_user(alice()).prekeys, before.prekeys);
}

TEST_F(ChatConversationTest, APrekeyThatCannotBeStoredIsNeitherMadeCurrentNorPublished) {
  ASSERT_TRUE(carol().state().with_chat_keys([](ChatKeys& keys) { (void)keys.prekey("carol"); }));
  const ChatKeys before = keys_of_user(carol());
  carol().node().clear_calls();

  // Locked.
  carol().lock();
  // The refusal is a fixed opening followed by the cause. Each case below changes only the cause.
  EXPECT_EQ(refused(carol(), "chat_rotate_prekey", {{"name", "carol"}}),
            (Refusal{"internal", std::string(chat::CANNOT_SAVE_CHAT_KEYS) + std::string(AppState::LOCKED)}));
  carol().unlock();

  // A vault without a key keeps nothing.
  carol().reload(vault::Vault::keyless(false));
  EXPECT_EQ(refused(carol(), "chat_rotate_prekey", {{"name", "carol"}}),
            (Refusal{"internal", std::string(chat::CANNOT_SAVE_CHAT_KEYS) + std::string(chat::NO_VAULT_KEY)}));
  // Loads carol with her usual vault again, since the keyless one cannot keep her keys.
  carol().reload();

  // chat-keys.vault cannot be read.
  const fs::path file = carol().data_file("chat-keys.vault");
  // The file holds everything once the journal is folded into it.
  ASSERT_TRUE(carol().state().chat_keys());
  carol().state().fold_journals();
  // With the journal folded in, this one file is enough to put everything back later.
  const std::string stored = testing::read_text(file);
  testing::write_text(file, "damaged");
  const Refusal damaged = refused(carol(), "chat_rotate_prekey", {{"name", "carol"}});
  EXPECT_EQ(damaged.kind, "internal");
  EXPECT_EQ(damaged.message.rfind(std::string(chat::CANNOT_SAVE_CHAT_KEYS) + std::string(AppState::CHAT_KEYS_UNREADABLE), 0), 0u)
      << damaged.message;
  // The unreadable file must not be overwritten with fresh keys, which would lose the chance to
  // restore the old ones.
  EXPECT_EQ(testing::read_text(file), "damaged");
  testing::write_text(file, stored);

  EXPECT_EQ(carol().node().call_count("submit_transaction"), 0u);
  // None of the three refusals left a new prekey or a retired one behind.
  EXPECT_EQ(keys_of_user(carol()), before);
}

// A first message sealed to a prekey that was replaced since still opens.
TEST_F(ChatConversationTest, AFirstMessageSealedToAJustRetiredPrekeyOpens) {
  bob_reachable();
  // The session is removed on both sides. If either were left, the next message would not be a
  // plain first message sealed to bob's prekey.
  ASSERT_TRUE(bob().state().with_chat_keys([](ChatKeys& keys) { keys.sessions.erase("alice"); }));
  ASSERT_TRUE(alice().state().with_chat_keys([](ChatKeys& keys) { keys.sessions.erase("bob"); }));
  const auto published = keys_of_user(bob()).prekeys.at("bob");

  // Bob's endpoint holds what arrives instead of opening it.
  std::mutex mu;
  // Both parts are kept as copies, because they are used long after the handler has returned and
  // the source arrives only as a view.
  std::optional<std::pair<vorn::chat::Incoming, std::string>> held;
  bob().receive_with([&](AppState&, const vorn::chat::Incoming& incoming, std::string_view source) {
    const std::lock_guard lock(mu);
    held.emplace(incoming, std::string(source));
    return ReceiveOutcome::of(ReceiveOutcome::Kind::duplicate);
  });
  const OrderedJson sent = ok(alice(), "chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "first words"}});
  // The handler refers to local variables of this test, so it is taken away as soon as the message
  // is held.
  bob().receive_with({});
  ASSERT_EQ(sent["sealed"], true);
  ASSERT_TRUE(held);

  // The rotation happens between sealing and opening, so bob's current prekey is no longer the one
  // the message was sealed to.
  ASSERT_FALSE(ok(bob(), "chat_rotate_prekey", {{"name", "bob"}}).is_null());
  fix().mine();
  const ChatKeys keys = keys_of_user(bob());
  ASSERT_FALSE(keys.retired.empty());
  EXPECT_EQ(keys.retired.front(), (RetiredPrekey{"bob", published}));

  // The held message is handed over directly, as though it had only now arrived. The current
  // prekey cannot open it, so the retired one has to be found.
  const ReceiveOutcome outcome = chat::receive_envelope(bob().state(), held->first, held->second);
  EXPECT_EQ(outcome, ReceiveOutcome::stored("alice"));
  const auto messages = bob().state().conversation_messages("alice");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().text, "first words");
  EXPECT_TRUE(messages.back().trust.is_verified());
  EXPECT_TRUE(messages.back().sealed);
  // Opening the first message also gives bob the session, so later messages no longer depend on
  // the retired prekey.
  EXPECT_TRUE(session_with(bob(), "alice"));
}

// ---- a reset or a forget meeting a send in flight ------------------------------------------

TEST_F(ChatConversationTest, AResetOrAForgetDuringASendLeavesNoSession) {
  bob_reachable();
  for (const std::string command : {"chat_reset_session", "chat_forget"}) {
    SCOPED_TRACE(command);
    // Without this the second round would find the signing call of the first and send its command
    // before the new send had begun.
    alice().node().clear_calls();
    // Signing is the slow step of sealing: the send holds bob's conversation meanwhile.
    alice().node().set_delay(std::chrono::milliseconds(1500), "sign_arbitrary_msg");
    // The launch policy forces a thread of its own; a deferred call would not start before get().
    // If an assertion leaves the test early, the future's destructor waits for the send to end.
    auto send = std::async(std::launch::async, [] {
      return alice().invoke("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "in flight"}});
    });
    // Only once signing has been asked for is the send known to be under way, so the command
    // cannot slip in ahead of it.
    ASSERT_TRUE(vorn::testing::eventually([] { return alice().node().call_count("sign_arbitrary_msg") > 0; }));
    const Reply during = alice().invoke(command, {{"name", "bob"}});
    // Takes the delay away for the next round and for later tests, before anything below can end
    // this one.
    alice().node().set_delay(std::chrono::milliseconds(0));
    const Reply sent = send.get();
    ASSERT_TRUE(sent.resolved()) << sent.body;
    ASSERT_TRUE(during.resolved()) << during.body;
    // The reset came after the session was stored, and removed it.
    if (command == "chat_reset_session") {
      // True means that a session was there to remove, so the command waited for the send instead
      // of running before it. A forget answers null and gives no such proof.
      EXPECT_EQ(during.body, "true");
    }
    // If the command did not wait, the send would store its session afterwards and one would be
    // found here.
    EXPECT_FALSE(session_with(alice(), "bob"));
  }
}

}  // namespace
}  // namespace vorn::app
