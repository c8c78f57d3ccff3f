/*
 * Tests the chat history: messages kept per name in the order they were added, with an unread
 * count for each conversation. The tests build a history through add() or read one from JSON, then
 * compare messages(), conversations(), summaries() and search() with what is expected. Changes
 * made while a log is attached can be taken back with undo(), and several tests check that ids are
 * still found afterwards. The JSON half holds the quick text writer and reader to the results of
 * to_json() and the strict reader, faults included.
 */
#include "core/chat/history.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/json.hpp"

namespace {

using vorn::core::chat::Conversation;
using vorn::core::chat::Found;
using vorn::core::chat::History;
using vorn::core::chat::Message;
using vorn::core::chat::Summary;
using vorn::core::chat::Trust;
using vorn::util::json::Json;

// Text and time have defaults, so tests about ids can name just the id. Two messages built that
// way under the same id are equal, which is why tests about duplicates pass a different text when
// they need to see which copy was kept.
Message incoming(std::string id, std::string text = "hi", std::uint64_t at = 100) {
  return Message{.id = std::move(id), .from_me = false, .text = std::move(text), .at_ms = at};
}

Message sent(std::string id, std::string text = "hi", std::uint64_t at = 100) {
  return Message{.id = std::move(id), .from_me = true, .text = std::move(text), .at_ms = at};
}

std::vector<std::string> ids(std::span<const Message> messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.id.str());
  return out;
}

// ---- add, unread, forget ---------------------------------------------------

TEST(HistoryAdd, CountsUnreadOnlyForNewIncomingMessages) {
  struct Case {
    const char* what;
    std::vector<Message> added;  // all under "alice"
    std::vector<std::string> stored;
    std::uint32_t unread;
  };
  const std::vector<Case> cases = {
      {"first incoming creates with 1", {incoming("1")}, {"1"}, 1},
      {"first sent creates with 0", {sent("1")}, {"1"}, 0},
      {"duplicate incoming dropped", {incoming("1", "a"), incoming("1", "b")}, {"1"}, 1},
      {"duplicate of a sent one dropped", {sent("1"), incoming("1")}, {"1"}, 0},
      {"ids compared byte for byte", {incoming("a"), incoming("A"), incoming("a ")}, {"a", "A", "a "}, 3},
      {"appended whatever the time", {incoming("1", "x", 300), sent("2", "y", 100), incoming("3", "z", 200)},
       {"1", "2", "3"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    History history;
    for (const auto& m : c.added) history.add("alice", m);
    EXPECT_EQ(ids(history.messages("alice")), c.stored);
    EXPECT_EQ(history.conversations().at("alice").unread, c.unread);
  }
}

TEST(HistoryAdd, KeepsTheFirstCopyOfADuplicate) {
  History history;
  history.add("alice", incoming("1", "original"));
  history.mark_read("alice");
  // The same id arriving after the conversation was read must neither change the text nor make it
  // unread again.
  history.add("alice", incoming("1", "replayed"));
  EXPECT_EQ(history.messages("alice")[0].text, "original");
  EXPECT_EQ(history.unread_total(), 0u);
}

// A stored id is found however long the conversation, after its index grew,
// after an add was taken back, after a forget and in a copy.
TEST(HistoryAdd, FindsStoredIdsThroughUndoForgetAndCopies) {
  History history;
  // Enough messages that the id index has to grow on the way. The two repeats that follow ask for
  // an early id and for the very last one, and both must be dropped.
  for (int i = 0; i < 300; ++i) history.add("alice", incoming(std::to_string(i)));
  history.add("alice", incoming("7", "again"));
  history.add("alice", incoming("299", "again"));
  ASSERT_EQ(history.messages("alice").size(), 300u);

  std::vector<vorn::core::chat::HistoryChange> log;
  // Only changes made while the log is attached can be taken back. It is detached before undo(),
  // here and below, so that the undoing runs with no log attached.
  history.attach_log(&log);
  history.add("alice", incoming("new"));
  history.add("bob", incoming("b1"));
  history.attach_log(nullptr);
  history.undo(log);
  EXPECT_EQ(history.messages("alice").size(), 300u);
  // "bob" came into being with the add that was undone, so nothing of that conversation may be
  // left to read.
  EXPECT_TRUE(history.messages("bob").empty());
  history.add("alice", incoming("new"));  // taken back, so new again
  history.add("alice", incoming("new", "twice"));
  history.add("alice", incoming("250", "again"));
  EXPECT_EQ(history.messages("alice").size(), 301u);
  // The text is still "hi" from the add after the undo. If the undo had left the id in the index,
  // that add would have been dropped; if the add hadn't put it back, "twice" would be last.
  EXPECT_EQ(history.messages("alice").back().text, "hi");

  History copy = history;
  // The copy needs an index of its own: it knows id "3", takes one new message and reaches 302,
  // while the original stays at 301.
  copy.add("alice", incoming("3", "again"));
  copy.add("alice", incoming("copy"));
  EXPECT_EQ(copy.messages("alice").size(), 302u);
  EXPECT_EQ(history.messages("alice").size(), 301u);

  history.attach_log(&log);
  // Two changes go into the log, the forget and the new message under the same name. Taking both
  // back must remove the new "3" and return the 301 earlier messages, not mix the two.
  EXPECT_TRUE(history.forget("alice"));
  history.add("alice", incoming("3"));  // a forgotten conversation starts afresh
  EXPECT_EQ(ids(history.messages("alice")), std::vector<std::string>{"3"});
  history.attach_log(nullptr);
  history.undo(log);  // the conversation comes back whole, its ids still known
  EXPECT_EQ(history.messages("alice").size(), 301u);
  history.add("alice", incoming("3", "again"));
  // The first ids ran from 0 to 299, so "300" is new, while "3" just above is known again.
  // Together they bring 301 to 302.
  history.add("alice", incoming("300"));
  EXPECT_EQ(history.messages("alice").size(), 302u);

  // A read history finds the ids it read.
  auto read = History::from_json_text(history.to_json_text());
  ASSERT_TRUE(read.has_value()) << read.error().message;
  read->add("alice", incoming("100", "again"));
  // The repeated "100" was dropped, so the history that was read still equals the one it was
  // written from.
  EXPECT_EQ(*read, history);
}

TEST(HistoryReplace, PutsAMessageInPlaceOfItsIdAndTakesItBack) {
  History history;
  Message kept = sent("k", "one", 5);
  // The message starts out with both a note and a kept envelope, so the replacement can show one
  // being changed and the other being removed.
  kept.note = "not confirmed";
  kept.unconfirmed = vorn::core::chat::KeptEnvelope(
      vorn::core::chat::Envelope{"bob", "-----BEGIN BITNAMES SEALED MESSAGE-----\n\"x\"", 5, "AAAA"});
  history.add("alice", sent("a", "before"));
  history.add("alice", kept);
  history.add("alice", incoming("b", "after"));
  // Remembered to show further down that a replacement counts as a removal. Someone who copies
  // just the messages added since last time would otherwise miss that an older one has changed.
  const std::uint64_t removals = history.removals();

  // Both readers read the kept envelope back, and the text is that of the JSON.
  for (const auto& read : {History::from_json_text(history.to_json_text()), History::from_json(history.to_json())}) {
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, history);
    EXPECT_EQ(*read->messages("alice")[1].unconfirmed, *kept.unconfirmed);
  }
  EXPECT_EQ(history.to_json_text(), vorn::util::json::dump_compact(history.to_json()));

  // Same id, different content: replace() finds the message by its id, so the id has to stay as it
  // is.
  Message confirmed = kept;
  confirmed.note = "waiting";
  confirmed.unconfirmed.reset();
  std::vector<vorn::core::chat::HistoryChange> log;
  history.attach_log(&log);
  // An unknown id and an unknown name both give false. Neither may leave a trace in the log, which
  // is why it holds exactly one entry below.
  EXPECT_FALSE(history.replace("alice", sent("none")));
  EXPECT_FALSE(history.replace("carol", confirmed));
  EXPECT_TRUE(history.replace("alice", confirmed));
  history.attach_log(nullptr);
  EXPECT_EQ(ids(history.messages("alice")), (std::vector<std::string>{"a", "k", "b"}));
  EXPECT_EQ(history.messages("alice")[1], confirmed);
  EXPECT_GT(history.removals(), removals);  // copies made piece by piece start again
  // This add runs with no log attached, but being a duplicate it changes nothing, so the log still
  // fits the history when undo() is called.
  history.add("alice", sent("k", "twice"));  // still one message per id
  EXPECT_EQ(history.messages("alice").size(), 3u);

  ASSERT_EQ(log.size(), 1u);
  history.undo(log);
  EXPECT_EQ(history.messages("alice")[1], kept);
}

// holds() looks in every conversation: those read from text (no id table
// yet), those a message was added to, after an add taken back and a forget.
TEST(HistoryHolds, FindsAnIdInAnyConversationWhateverItsTableHolds) {
  History written;
  // Even numbers go to "bob" and odd ones to "alice", so m0 and m2 are his, and m1, m3 and m39 are
  // hers. The checks below choose ids from both sides.
  for (int i = 0; i < 40; ++i) written.add(i % 2 ? "alice" : "bob", incoming("m" + std::to_string(i)));
  auto history = History::from_json_text(written.to_json_text());
  ASSERT_TRUE(history.has_value()) << history.error().message;
  EXPECT_TRUE(history->holds("m0"));
  EXPECT_TRUE(history->holds("m39"));
  EXPECT_FALSE(history->holds("m40"));

  std::vector<vorn::core::chat::HistoryChange> log;
  history->attach_log(&log);
  history->add("alice", incoming("new"));  // alice's table is built, bob's is not
  EXPECT_TRUE(history->holds("new"));
  EXPECT_TRUE(history->holds("m1"));
  // "m2" lies in bob's conversation, which has had no add since it was read. Looking only at
  // tables already built would miss it.
  EXPECT_TRUE(history->holds("m2"));
  history->attach_log(nullptr);
  history->undo(log);
  EXPECT_FALSE(history->holds("new"));
  EXPECT_TRUE(history->holds("m1"));

  EXPECT_TRUE(history->forget("bob"));
  // Forgetting "bob" takes his ids along, while alice's "m3" is still found.
  EXPECT_FALSE(history->holds("m2"));
  EXPECT_TRUE(history->holds("m3"));
  EXPECT_FALSE(History().holds("m3"));
}

// An id is unique only within its conversation. "alice" and "alice " are two names, so the same id
// is stored three times and counted as unread three times.
TEST(HistoryAdd, StoresTheSameIdUnderAnotherName) {
  History history;
  history.add("alice", incoming("1"));
  history.add("bob", incoming("1"));
  history.add("alice ", incoming("1"));  // names are not trimmed
  EXPECT_EQ(history.conversations().size(), 3u);
  EXPECT_EQ(history.unread_total(), 3u);
}

TEST(History, ReadingOperationsOnUnknownNamesCreateNothing) {
  History history;
  history.add("alice", incoming("1"));
  // Looking at or marking an unknown name must not create it, or an empty conversation would turn
  // up in the list and in the saved text.
  history.mark_read("bob");
  EXPECT_TRUE(history.messages("bob").empty());
  EXPECT_FALSE(history.forget("bob"));
  EXPECT_EQ(history.conversations().size(), 1u);
  EXPECT_EQ(history.conversations().count("bob"), 0u);
}

TEST(History, MarkReadAndForget) {
  History history;
  history.add("alice", incoming("1"));
  history.add("alice", incoming("2"));
  history.add("bob", incoming("1"));
  history.add("carol", sent("1"));
  // Two from alice and one from bob; carol's message was sent by us and doesn't count. Marking
  // alice as read leaves 1 and keeps her messages, and forgetting bob removes his share too.
  EXPECT_EQ(history.unread_total(), 3u);
  history.mark_read("alice");
  EXPECT_EQ(history.unread_total(), 1u);
  EXPECT_EQ(history.messages("alice").size(), 2u);
  EXPECT_TRUE(history.forget("bob"));
  EXPECT_EQ(history.unread_total(), 0u);
  EXPECT_TRUE(history.messages("bob").empty());
  history.add("bob", incoming("1"));  // a forgotten conversation starts afresh
  EXPECT_EQ(history.unread_total(), 1u);
}

TEST(History, UnreadCountsStopAtTheTopInsteadOfWrapping) {
  // 4294967295 is the largest value of the 32-bit count. The conversations are read from JSON
  // because reaching that count through add() would take as many messages. Both the sum over "a"
  // and "b" and one more message in "a" must stay at the top; wrapping round would show 0 unread.
  auto read = History::from_json_text(
      R"({"conversations":{"a":{"messages":[],"unread":4294967295},"b":{"messages":[],"unread":1}}})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->unread_total(), 4294967295u);
  read->add("a", incoming("1"));
  EXPECT_EQ(read->conversations().at("a").unread, 4294967295u);
}

// ---- summaries -------------------------------------------------------------

TEST(HistorySummaries, UseTheLastAddedMessageNewestFirstInNameOrderOnTies) {
  // add() always leaves a message behind, so a conversation without any has to come from JSON. It
  // has no last message to show and must not appear among the summaries.
  auto read = History::from_json_text(R"({"conversations":{"empty":{"messages":[]}}})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  History history = *read;
  history.add("carol", incoming("1", "late", 300));
  history.add("carol", sent("2", "early but last", 100));
  history.add("alice", incoming("1", "from alice", 200));
  history.add("Bob", incoming("1", "from Bob", 200));
  history.add("dave", incoming("1", "newest", 900));

  // "carol" comes last because her latest added message has time 100, although an earlier one has
  // 300. "Bob" and "alice" tie at 200, and names are ordered by their bytes, where "B" (42 hex)
  // comes before "a" (61 hex).
  const std::vector<Summary> expected = {
      {"dave", "newest", 900, 1, false},
      {"Bob", "from Bob", 200, 1, false},
      {"alice", "from alice", 200, 1, false},
      {"carol", "early but last", 100, 1, true},
  };
  EXPECT_EQ(history.summaries(), expected);
  EXPECT_EQ(expected[3].to_json().dump(),
            R"({"name":"carol","last_text":"early but last","last_at_ms":100,"unread":1,"last_from_me":true})");
}

TEST(HistorySummaries, CarryTheWholeLastText) {
  History history;
  // Shortening is left to whoever displays the summary: all 10000 characters must be there.
  const std::string long_text(10000, 'x');
  history.add("alice", sent("1", long_text));
  EXPECT_EQ(history.summaries().at(0).last_text, long_text);
}

// ---- search ----------------------------------------------------------------

TEST(HistorySearch, MatchesLowercasedTextOnly) {
  History history;
  // This message and the next have the word in every place that mustn't be searched: the note, the
  // file path, the reason and the conversation's name. Since neither has it in its text, they must
  // be missing from all results.
  Message with_note = incoming("n", "nothing here", 50);
  with_note.note = "hello in the note";
  with_note.file = "/tmp/hello.txt";
  history.add("hello", with_note);  // the peer name is not searched either
  Message unverified = incoming("r", "plain", 60);
  unverified.trust = Trust::unverified("hello reason");
  history.add("hello", unverified);
  history.add("alice", incoming("1", "well, hello there", 10));
  history.add("alice", incoming("2", "HELLO WORLD", 20));
  history.add("bob", sent("1", "hel lo", 30));
  history.add("Ünal", incoming("1", "ÜBER straße", 40));
  history.add("Ünal", incoming("2", "ΟΔΟΣ ΣΟΦΙΑΣ", 41));
  history.add("Ünal", incoming("3", "İstanbul", 42));

  struct Case {
    const char* query;
    std::vector<std::string> hits;  // name/id, newest first
  };
  // Query and text are both lowercased and the query is trimmed, U+3000 included. "  HeLLo \n"
  // becomes "hello" and finds alice's message at time 20 before the one at 10. A query with
  // nothing left after trimming finds nothing, not everything. The space inside "hel lo" stays and
  // has to match.
  const std::vector<Case> cases = {
      {"  HeLLo \n", {"alice/2", "alice/1"}},
      {"hello there", {"alice/1"}},
      {"über", {"Ünal/1"}},
      {"STRASSE", {}},      // lowercasing, not case folding: ß stays ß
      {"STRAßE", {"Ünal/1"}},
      {"\u03bf\u03b4\u03bf\u03c2", {"Ünal/2"}},  // final sigma: Σ at a word's end lowers to ς
      {"ΟΔΟΣ", {"Ünal/2"}},
      {"\u03bf\u03b4\u03bf\u03c3", {}},
      {"\u03c3\u03bf\u03c6", {"Ünal/2"}},   // and inside a word to σ
      {"i\u0307stanbul", {"Ünal/3"}},  // İ lowers to i + U+0307, two characters
      {"istanbul", {}},
      {"hel lo", {"bob/1"}},
      {"", {}},
      {" \t\u3000 ", {}},
      {"absent", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> got;
    for (const Found& f : history.search(c.query, 50)) got.push_back(f.name + "/" + f.message.id.str());
    EXPECT_EQ(got, c.hits);
  }
}

TEST(HistorySearch, SortsEveryHitBeforeTheLimit) {
  History history;
  // 60 hits: times 0..29 under "b", then 30 hits under "a" with times 0..29,
  // so every time is shared by two hits.
  for (int i = 0; i < 30; ++i) history.add("b", incoming("b" + std::to_string(i), "ping", i));
  // Capital "Ping" and sent messages make sure that neither case nor direction hides a hit.
  for (int i = 0; i < 30; ++i) history.add("a", sent("a" + std::to_string(i), "Ping", i));

  const auto hits = history.search("ping", 50);
  ASSERT_EQ(hits.size(), 50u);
  for (std::size_t k = 0; k < hits.size(); ++k) {
    // Each time is shared by two hits, so k / 2 steps through the times and "a" comes before "b"
    // in each pair. Hits 0 and 1 have time 29, and hit 49 has 29 - 24 = 5 under "b". Cutting off
    // at 50 before sorting would lose some of the newest ones.
    const std::uint64_t time = 29 - k / 2;
    const std::string name = k % 2 == 0 ? "a" : "b";
    EXPECT_EQ(hits[k].message.at_ms, time) << k;
    EXPECT_EQ(hits[k].name, name) << k;
    EXPECT_EQ(hits[k].message.id, name + std::to_string(time)) << k;
  }
  EXPECT_TRUE(history.search("ping", 0).empty());
  EXPECT_EQ(history.search("ping", 1000).size(), 60u);
}

// With equal times inside one conversation nothing else decides, so the order of adding has to
// survive the sort.
TEST(HistorySearch, KeepsStoredOrderForEqualTimesInOneConversation) {
  History history;
  history.add("a", incoming("first", "x", 5));
  history.add("a", incoming("second", "x", 5));
  const auto hits = history.search("x", 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].message.id, "first");
  EXPECT_EQ(hits[1].message.id, "second");
  EXPECT_EQ(hits[0].to_json().dump(),
            R"({"name":"a","message":{"id":"first","from_me":false,"text":"x","at_ms":5,"trust":"verified","sealed":false}})");
}

// ---- JSON form -------------------------------------------------------------

TEST(MessageJson, FlattensTheVerdictAndLeavesOutAbsentOptionals) {
  struct Case {
    Message message;
    const char* json;
  };
  // The verdict lies flat in the message: "trust" always, and "reason" beside it only when
  // unverified. Optionals that aren't set get no key at all, while "sealed" is written even when
  // false. The key order is part of what is compared. The time 18446744073709551615 is the largest
  // 64-bit value and would lose digits if it went through a floating-point number.
  const std::vector<Case> cases = {
      {Message{.id = "1", .from_me = true, .text = "hi", .at_ms = 5},
       R"({"id":"1","from_me":true,"text":"hi","at_ms":5,"trust":"verified","sealed":false})"},
      {Message{.id = "2", .sealed = true, .text = "yo", .at_ms = 6, .trust = Trust::unverified("signature does not match"),
               .note = "waiting at hub until they collect it", .file = "/home/u/a.png"},
       R"({"id":"2","from_me":false,"text":"yo","at_ms":6,"trust":"unverified","reason":"signature does not match",)"
       R"("note":"waiting at hub until they collect it","file":"/home/u/a.png","sealed":true})"},
      {Message{.id = "3", .text = "line\nbreak \"q\" ✓", .at_ms = 18446744073709551615u, .file = "f"},
       R"({"id":"3","from_me":false,"text":"line\nbreak \"q\" ✓","at_ms":18446744073709551615,)"
       R"("trust":"verified","file":"f","sealed":false})"},
      // The own name it was sent as or written to, where it is known.
      {Message{.id = "5", .text = "to you", .at_ms = 7, .file = "g", .own = "alice"},
       R"({"id":"5","from_me":false,"text":"to you","at_ms":7,"trust":"verified","file":"g","own":"alice","sealed":false})"},
      // Empty texts are still there: an empty reason is unverified, an empty note a note.
      {Message{.id = "4", .text = "", .at_ms = 0, .trust = Trust::unverified(""), .note = ""},
       R"({"id":"4","from_me":false,"text":"","at_ms":0,"trust":"unverified","reason":"","note":"","sealed":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.message.to_json().dump(), c.json);
    History history;
    // The second half of each case: the same message must come back unchanged after being stored,
    // written and read.
    history.add("x", c.message);
    const auto read = History::from_json_text(history.to_json_text());
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->messages("x")[0], c.message);
  }
}

// A copy holds texts of its own, whether copied, assigned or moved.
TEST(MessageCopy, DuplicatesEveryText) {
  const Message original{.id = "1", .text = "t", .at_ms = 1, .trust = Trust::unverified("r"), .note = "n", .file = "f"};
  Message copy = original;
  EXPECT_EQ(copy, original);
  *copy.note += "!";
  // Changes the copy's texts in place. If the two messages shared storage, the original's note and
  // file would change with them.
  copy.file->clear();
  EXPECT_EQ(*original.note, "n");
  EXPECT_EQ(*original.file, "f");
  EXPECT_NE(copy, original);
  // Assigning brings back the note and the path changed above, so the later checks start from full
  // values. That is why the moved message has file "f" again and lacks only the note, which is
  // reset just before the move.
  copy = original;
  EXPECT_EQ(copy, original);
  copy.note.reset();
  EXPECT_TRUE(original.note);
  EXPECT_FALSE(copy.note);
  const Message moved = std::move(copy);
  EXPECT_EQ(moved.trust, Trust::unverified("r"));
  EXPECT_EQ(moved.file, "f");
  EXPECT_FALSE(moved.note);
}

// A history read from its text keeps no room for growth, and a long
// conversation grows by a small part of itself, not by doubling.
TEST(HistoryMemory, ReadListsAreExactAndGrowBySmallSteps) {
  History history;
  for (int i = 0; i < 1000; ++i) history.add("a", incoming(std::to_string(i)));
  auto read = History::from_json_text(history.to_json_text());
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // A reference, so the size and capacity below are seen as they change. It relies on add()
  // growing the list inside the same conversation and not moving that conversation elsewhere.
  const auto& messages = read->conversations().at("a").messages;
  EXPECT_EQ(messages.capacity(), 1000u);
  read->add("a", incoming("one more"));
  EXPECT_EQ(messages.size(), 1001u);
  // At most 1000 + 125 + 4 = 1129 places after one more message. A plain doubling would reserve
  // 2000.
  EXPECT_LE(messages.capacity(), 1000u + 1000u / 8 + 4);
}

TEST(HistoryJson, WritesConversationsInNameOrderAndRoundTrips) {
  History history;
  history.add("b", sent("1", "to b", 1));
  history.add("a", incoming("1", "from a", 2));
  history.add("B", incoming("1", "from B", 3));
  history.mark_read("B");
  const std::string text = history.to_json_text();
  // Conversations are ordered by the bytes of their names, whatever order they were added in: "B",
  // then "a", then "b". The unread counts are 0 for the one marked as read, 1 for the incoming one
  // and 0 for the sent one.
  EXPECT_EQ(text,
            R"({"conversations":{)"
            R"("B":{"messages":[{"id":"1","from_me":false,"text":"from B","at_ms":3,"trust":"verified","sealed":false}],"unread":0},)"
            R"("a":{"messages":[{"id":"1","from_me":false,"text":"from a","at_ms":2,"trust":"verified","sealed":false}],"unread":1},)"
            R"("b":{"messages":[{"id":"1","from_me":true,"text":"to b","at_ms":1,"trust":"verified","sealed":false}],"unread":0}}})");
  const auto read = History::from_json_text(text);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, history);
  EXPECT_EQ(History().to_json_text(), R"({"conversations":{}})");
}

// The history's text is written without building its JSON first: it is
// exactly the compact text of to_json(), escapes and stray bytes included.
TEST(HistoryJson, TextIsTheCompactTextOfItsJson) {
  History history;
  history.add("plain", incoming("1", "hello", 1));
  // Puts quotes and a backslash in the name and, in the text, a tab, a NUL, other control
  // characters, a multi-byte sign and the bytes ff and c3, which aren't valid UTF-8 there. The NUL
  // is added as a single character, since a literal would end at it.
  history.add("esc\"aped\\", sent("2", std::string("tab\tnul") + '\0' + "\x01 bell\a cr\r \"q\" \\ ✓ \xff\xc3", 2));
  history.add("plain", Message{.id = "3", .sealed = true, .text = "", .at_ms = 3, .trust = Trust::unverified("why\n"),
                                .note = "n\x7f", .file = "/f \xe2\x82"});
  Json whole = Json::parse(history.to_json_text());
  // Adds a conversation with no messages but 7 unread. add() can't produce that state, yet the
  // reader accepts it, so the writer has to handle it too.
  whole["conversations"]["empty"] = Json{{"messages", Json::array()}, {"unread", 7u}};
  const auto with_empty = History::from_json(whole);
  ASSERT_TRUE(with_empty.has_value()) << with_empty.error().message;
  for (const History* one : std::vector<const History*>{&history, &*with_empty}) {
    EXPECT_EQ(one->to_json_text(), vorn::util::json::dump_compact(one->to_json()));
  }
}

TEST(HistoryJson, ReadsDefaultsAndIgnoresUnknownKeys) {
  // Keys may come in any order and unknown ones, "version" and "color", are skipped. A null note
  // or file means none, and a missing "sealed" or "unread" means false or 0. The reason 7 has the
  // wrong type but goes with a verified message, where the reason isn't looked at.
  const auto read = History::from_json_text(
      R"({"version":2,"conversations":{"a":{"messages":[)"
      R"({"sealed":true,"trust":"verified","reason":7,"at_ms":1,"text":"t","from_me":false,"id":"1","color":"red"},)"
      R"({"id":"2","from_me":false,"text":"u","at_ms":2,"trust":"unverified","reason":"r","note":null,"file":null}]}}} )");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  const auto messages = read->messages("a");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], (Message{.id = "1", .sealed = true, .text = "t", .at_ms = 1}));
  EXPECT_EQ(messages[1], (Message{.id = "2", .text = "u", .at_ms = 2, .trust = Trust::unverified("r")}));
  EXPECT_EQ(read->conversations().at("a").unread, 0u);  // not recounted: taken as stored
  // Writing gives the usual form whatever came in: keys in the fixed order, unknown ones gone,
  // defaults written out.
  EXPECT_EQ(read->to_json_text(),
            R"({"conversations":{"a":{"messages":[)"
            R"({"id":"1","from_me":false,"text":"t","at_ms":1,"trust":"verified","sealed":true},)"
            R"({"id":"2","from_me":false,"text":"u","at_ms":2,"trust":"unverified","reason":"r","sealed":false}],"unread":0}}})");
}

// Only add() drops duplicates. A stored conversation is taken as it stands, both messages with id
// "1" included, and so is its unread count of 3, although there are just two messages.
TEST(HistoryJson, TakesStoredDuplicateIdsAsTheyAre) {
  const auto read = History::from_json_text(
      R"({"conversations":{"a":{"messages":[{"id":"1","from_me":true,"text":"x","at_ms":1,"trust":"verified"},)"
      R"({"id":"1","from_me":true,"text":"y","at_ms":2,"trust":"verified"}],"unread":3}}})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->messages("a").size(), 2u);
  EXPECT_EQ(read->unread_total(), 3u);
}

// The history's text is read straight into the history; anything its writer
// would not write goes to the strict reader. Either way the outcome is the
// strict reader's: the same history, or the same error.
TEST(HistoryJson, ReadsTextAsTheStrictReaderDoes) {
  const auto doc = [](const std::string& message) {
    return R"({"conversations":{"a":{"messages":[{)" + message + R"(}],"unread":2}}})";
  };
  // A complete message without optional fields. Cases add to it, so that what they add is the
  // single unusual thing in the text.
  const std::string ok = R"("id":"1","from_me":false,"text":"t","at_ms":1,"trust":"verified")";
  // The numbers sit right past the limits: 4294967296 is 2^32 and 18446744073709551616 is 2^64.
  // The broken texts include half of a surrogate pair, written as an escape or as the bytes ed a0
  // 80, and f4 90 80 80, which lies above U+10FFFF. The cases with raw bytes or a real tab are
  // ordinary literals, because a raw literal would keep the backslashes as text.
  const std::vector<std::string> cases = {
      // read directly
      R"({"conversations":{}})",
      " \n\t\r{ \"conversations\" : { \"a\" : { \"unread\" : 0 , \"messages\" : [ ] } } }\n ",
      doc(ok),
      doc(R"("sealed":true,"trust":"unverified","at_ms":18446744073709551615,"reason":"r","text":"","from_me":true,"id":"x")"),
      doc(ok + R"(,"note":"n","file":"/f","sealed":false)"),
      doc(R"("id":"\"\\\/\b\f\n\r\t\u0000\u00e9\u20AC\ud83d\ude00","from_me":false,"text":"é€😀 ✓","at_ms":0,"trust":"verified")"),
      doc(ok + R"(,"reason":"kept out when verified")"),
      R"({"conversations":{"\u0061":{"messages":[]},"b\n":{"messages":[],"unread":4294967295}}})",
      // for the strict reader
      doc(ok + R"(,"note":null,"file":null)"),
      doc(ok + R"(,"reason":7)"),
      doc(ok + R"(,"color":"red")"),
      R"({"version":2,"conversations":{}})",
      R"({"conversations":{"a":{"messages":[],"unread":4294967296}}})",
      R"({"conversations":{"a":{"messages":[],"unread":-0}}})",
      R"({"conversations":{"a":{"messages":[],"unread":01}}})",
      R"({"conversations":{"a":{"messages":[],"unread":1.0}}})",
      R"({"conversations":{"a":{"messages":[]},"a":{"messages":[]}}})",
      R"({"conversations":{"a":{"messages":[],"messages":[]}}})",
      R"({"conversations":{},"conversations":{}})",
      doc(R"("id":"1","from_me":false,"text":"t","at_ms":18446744073709551616,"trust":"verified")"),
      doc(R"("id":"1","from_me":false,"text":"t","at_ms":1,"trust":"verified","id":"2")"),
      doc(R"("id":"\ud83d","from_me":false,"text":"t","at_ms":1,"trust":"verified")"),
      doc(R"("id":"\ude00","from_me":false,"text":"t","at_ms":1,"trust":"verified")"),
      doc(R"("id":"\x","from_me":false,"text":"t","at_ms":1,"trust":"verified")"),
      doc(R"("id":"\u12G4","from_me":false,"text":"t","at_ms":1,"trust":"verified")"),
      doc("\"id\":\"tab\there\",\"from_me\":false,\"text\":\"t\",\"at_ms\":1,\"trust\":\"verified\""),
      doc("\"id\":\"\xff\",\"from_me\":false,\"text\":\"t\",\"at_ms\":1,\"trust\":\"verified\""),
      doc("\"id\":\"\xc3\",\"from_me\":false,\"text\":\"t\",\"at_ms\":1,\"trust\":\"verified\""),
      doc("\"id\":\"\xed\xa0\x80\",\"from_me\":false,\"text\":\"t\",\"at_ms\":1,\"trust\":\"verified\""),
      doc("\"id\":\"\xf4\x90\x80\x80\",\"from_me\":false,\"text\":\"t\",\"at_ms\":1,\"trust\":\"verified\""),
      doc(R"("id":"1","from_me":tru,"text":"t","at_ms":1,"trust":"verified")"),
      doc(R"("id":"1","from_me":falsey,"text":"t","at_ms":1,"trust":"verified")"),
      doc(R"("id":"1","from_me":false,"text":"t","at_ms":1,"trust":"Verified")"),
      doc(R"("id":"1","from_me":false,"text":"t","at_ms":1,"trust":"unverified")"),
      doc(R"("id":"1","from_me":false,"text":"t","at_ms":1)"),
      doc(ok + ","),
      R"({"conversations":{"a":{"messages":[{"id":"1","from_me":false,"text":"t","at_ms":1,"trust":"verified"},]}}})",
      R"({"conversations":{"a":{"unread":1}}})",
      R"({"conversations":{"a":{}}})",
      R"({"conversations":{}} {})",
      R"({"conversations":{})",
      "\xEF\xBB\xBF{\"conversations\":{}}",
      R"({"conversations":[]})",
      "[]",
      "",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const auto read = History::from_json_text(text);
    // Works out the expected outcome by the slow way, first the strict parser and then
    // from_json(). The table therefore needs no results of its own, and a new case is just one
    // more text.
    const auto strict = vorn::util::json::parse_strict(text);
    const auto expected = strict ? History::from_json(*strict)
                                 : tl::expected<History, vorn::util::json::JsonError>(tl::unexpect, strict.error());
    // The message printed is that of the side that failed: if the direct reading worked, the error
    // is in `expected`, otherwise in `read`.
    ASSERT_EQ(read.has_value(), expected.has_value()) << (read ? expected.error().message : read.error().message);
    if (read) {
      EXPECT_EQ(*read, *expected);
    } else {
      // The wording must match exactly, so nobody can tell from an error which of the two readers
      // met the fault.
      EXPECT_EQ(read.error().message, expected.error().message);
    }
  }
}

TEST(HistoryJson, RefusesTheWholeDocumentOnAnyFault) {
  const std::string ok = R"("id":"1","from_me":false,"text":"t","at_ms":1)";
  // Puts the faulty message under "a" beside a correct "b". One bad message has to refuse the
  // whole text; keeping just "b" would lose a conversation without a word.
  const auto doc = [](const std::string& message) {
    return R"({"conversations":{"a":{"messages":[{)" + message + R"(}]},"b":{"messages":[]}}})";
  };
  struct Case {
    std::string text;
    std::string error;  // a part of the message
  };
  // The second text only has to occur somewhere in the message. `ok` has no "trust", so each case
  // supplies its own verdict. Null is refused for "unread", "trust", "reason" and "sealed", and
  // 1e3 isn't taken as a whole number. A field given twice is a fault even if both values are the
  // same.
  const std::vector<Case> cases = {
      {R"({})", "missing field `conversations`"},
      {R"({"conversations":null})", "expected a map"},
      {R"({"conversations":{"a":{}}})", "missing field `messages`"},
      {R"({"conversations":{"a":{"messages":{}}}})", "expected a sequence"},
      {R"({"conversations":{"a":{"messages":[],"unread":4294967296}}})", "expected u32"},
      {R"({"conversations":{"a":{"messages":[],"unread":-1}}})", "expected u32"},
      {R"({"conversations":{"a":{"messages":[],"unread":null}}})", "expected u32"},
      {R"({"conversations":{"a":{"messages":[7]}}})", "expected struct Message"},
      {doc(ok), "missing field `trust`"},
      {doc(ok + R"(,"trust":"unverified")"), "missing field `reason`"},
      {doc(ok + R"(,"trust":"Verified")"), "unknown variant `Verified`"},
      {doc(ok + R"(,"trust":null)"), "invalid type: null, expected variant identifier"},
      {doc(ok + R"(,"trust":"unverified","reason":null)"), "expected a string"},
      {doc(R"("id":"1","from_me":false,"at_ms":1,"trust":"verified")"), "missing field `text`"},
      {doc(R"("id":1,"from_me":false,"text":"t","at_ms":1,"trust":"verified")"), "expected a string"},
      {doc(R"("id":"1","from_me":"no","text":"t","at_ms":1,"trust":"verified")"), "expected a boolean"},
      {doc(R"("id":"1","from_me":false,"text":"t","at_ms":-5,"trust":"verified")"), "expected u64"},
      {doc(R"("id":"1","from_me":false,"text":"t","at_ms":1e3,"trust":"verified")"), "expected u64"},
      {doc(ok + R"(,"trust":"verified","sealed":null)"), "expected a boolean"},
      {doc(ok + R"(,"trust":"verified","note":3)"), "expected a string"},
      {doc(ok + R"(,"trust":"verified","trust":"verified")"), "duplicate field `trust`"},
      {doc(ok + R"(,"trust":"unverified","reason":"a","reason":"b")"), "duplicate field `reason`"},
      {R"({"conversations":{}} 1)", ""},
      {R"({"conversations":{})", ""},
      {"[]", "expected struct History"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = History::from_json_text(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_FALSE(read.error().message.empty());
    // An empty expected text is found in every message, so for plain syntax faults only the check
    // above counts: there must be some message.
    EXPECT_NE(read.error().message.find(c.error), std::string::npos) << read.error().message;
  }
}

}  // namespace
