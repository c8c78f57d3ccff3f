/*
 * Checks a book of contacts, blocked names, allowances and followed names, the comparison of
 * pinned keys with those published now, and the JSON text of the book. Blocks, allowances and
 * follows trim a name both when it is stored and when it is looked up, while a contact is found
 * only under its exact name. The tests share no book, so they can run in any order; most start
 * from the `contact` helper and change the fields they care about. The JSON tests write a book,
 * read it back and also pin down which shortened forms are accepted and which error a bad document
 * gives.
 */
#include "core/identity/address_book.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using vorn::core::identity::AddressBook;
using vorn::core::identity::Allowance;
using vorn::core::identity::Contact;
using vorn::core::identity::ContactStatus;
using vorn::core::identity::PublishedKeys;

// Keys are compared as plain text here, so the two short ones need only differ from the long ones
// to stand for a changed key.
constexpr const char* kSvk = "bn-svk1qqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0jqgfzyvjz";
constexpr const char* kSvk2 = "bn-svk1xyz";
constexpr const char* kEnc = "bn-enc1qqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0jqu7z6cv";
constexpr const char* kEnc2 = "bn-enc1xyz";

// Fills in both keys and the sequence id "7". The comparison table below relies on that "7", so
// changing it here changes which of its rows count as a new sequence id.
Contact contact(std::string name, std::string note = "", std::uint64_t at = 1000) {
  return Contact{.name = std::move(name), .seq_id = "7", .signing_key = kSvk, .encryption_key = kEnc,
                 .note = std::move(note), .added_at_ms = at};
}

// ---- blocks, allowances and follows: names are trimmed ----------------------

TEST(AddressBookBlocks, TrimTheNameAndReportWhetherAnythingChanged) {
  AddressBook book;
  EXPECT_TRUE(book.block("  alice \t"));
  // The trimmed form is what gets stored, not the text that was passed in.
  EXPECT_EQ(book.blocked(), AddressBook::Names{"alice"});
  EXPECT_TRUE(book.is_blocked("alice"));
  EXPECT_TRUE(book.is_blocked("alice\n"));
  EXPECT_TRUE(book.is_blocked("\u3000alice\u00a0"));  // Unicode white space, not just ASCII
  EXPECT_FALSE(book.is_blocked("Alice"));             // exact bytes, no case folding
  // The result tells whether the set changed, so blocking a name twice gives false the second
  // time, as does unblocking a name that is not there.
  EXPECT_FALSE(book.block("alice"));
  EXPECT_FALSE(book.unblock("bob"));
  EXPECT_TRUE(book.unblock(" alice"));
  EXPECT_FALSE(book.is_blocked("alice"));
  EXPECT_FALSE(book.unblock("alice"));
}

TEST(AddressBookContacts, UseTheNameExactlyWhileTrimmedOperationsTreatBothFormsAsOne) {
  // Contacts, allowances and blocks are kept side by side: "alice" is in all three at once, and
  // neither the block nor the allowance removes the other.
  AddressBook book;
  book.upsert(contact("alice"));
  book.allow("alice", Allowance::always);
  book.block("alice");

  EXPECT_TRUE(book.get("alice").has_value());
  // The blank makes this another contact name, so get, set_note and remove all miss, while the
  // block and the allowance are still found below.
  EXPECT_FALSE(book.get(" alice").has_value());
  EXPECT_FALSE(book.set_note(" alice", "x"));
  EXPECT_FALSE(book.remove(" alice").has_value());
  EXPECT_TRUE(book.is_blocked(" alice"));
  EXPECT_TRUE(book.is_allowed(" alice"));
}

// `steps` run on an empty book. `stored` is the entry that must be left for "eve", where none
// means that the entry is gone and not merely inactive.
struct AllowanceCase {
  const char* what;
  std::function<void(AddressBook&)> steps;
  bool allowed_after;
  std::optional<Allowance> stored;
};

// Using an allowance removes a `once` entry and leaves an `always` entry as it is; without an
// entry it does nothing. Allowing a name again replaces the earlier kind in both directions, so
// `once` after `always` is again good for a single use.
TEST(AddressBookAllowances, OnceIsSpentAndAlwaysStays) {
  const std::vector<AllowanceCase> cases = {
      {"once", [](AddressBook& b) { b.allow("eve", Allowance::once); }, true, Allowance::once},
      {"once then used", [](AddressBook& b) {
         b.allow("eve", Allowance::once);
         b.use_allowance(" eve ");
       }, false, std::nullopt},
      {"always then used", [](AddressBook& b) {
         b.allow("eve", Allowance::always);
         b.use_allowance("eve");
         b.use_allowance("eve");
       }, true, Allowance::always},
      {"once replaced by always", [](AddressBook& b) {
         b.allow("eve", Allowance::once);
         b.allow(" eve", Allowance::always);
         b.use_allowance("eve");
       }, true, Allowance::always},
      {"always replaced by once", [](AddressBook& b) {
         b.allow("eve", Allowance::always);
         b.allow("eve", Allowance::once);
       }, true, Allowance::once},
      {"used without allowance", [](AddressBook& b) { b.use_allowance("eve"); }, false, std::nullopt},
      {"stored trimmed", [](AddressBook& b) { b.allow("\teve\n", Allowance::once); }, true, Allowance::once},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AddressBook book;
    c.steps(book);
    EXPECT_EQ(book.is_allowed("eve"), c.allowed_after);
    // Looks into the map itself, because is_allowed answers true for both kinds and could not tell
    // `once` from `always`.
    const auto found = book.allowed().find("eve");
    EXPECT_EQ(found == book.allowed().end() ? std::nullopt : std::optional(found->second), c.stored);
    // A name stored untrimmed, such as " eve", would show up here as a second entry.
    EXPECT_LE(book.allowed().size(), 1u);
  }
}

// The result is true when an entry was removed, whichever kind it was, so the second call gives
// false.
TEST(AddressBookAllowances, DisallowReportsWhetherAnAllowanceOfEitherKindExisted) {
  for (const Allowance kind : {Allowance::once, Allowance::always}) {
    AddressBook book;
    book.allow("eve", kind);
    EXPECT_TRUE(book.disallow(" eve"));
    EXPECT_FALSE(book.is_allowed("eve"));
    EXPECT_FALSE(book.disallow("eve"));
  }
}

TEST(AddressBookFollows, SetsRatherThanTogglesAndListsInByteOrder) {
  AddressBook book;
  // follow returns the whole list after the change, and its flag sets the state: following twice
  // keeps the name, and unfollowing a name that was never followed changes nothing.
  EXPECT_EQ(book.follow("news", true), (std::vector<std::string>{"news"}));
  EXPECT_EQ(book.follow(" news ", true), (std::vector<std::string>{"news"}));
  EXPECT_EQ(book.follow("other", false), (std::vector<std::string>{"news"}));
  book.follow("newsroom", true);
  book.follow("News", true);
  book.follow("art", true);
  // Byte order puts capitals first: "News" starts with 0x4E and "art" with 0x61. "news" comes
  // before "newsroom" because a prefix sorts before the longer name.
  EXPECT_EQ(book.followed(), (std::vector<std::string>{"News", "art", "news", "newsroom"}));
  EXPECT_EQ(book.follow("news\n", false), (std::vector<std::string>{"News", "art", "newsroom"}));
}

// ---- contacts --------------------------------------------------------------

TEST(AddressBookContacts, UpsertReplacesTheWholeContact) {
  AddressBook book;
  book.upsert(contact("alice", "old note", 1000));
  Contact newer = contact("alice", "", 2000);
  // The newer contact lacks a signing key and has an empty note. An upsert that merged fields
  // would keep the old values and fail the comparison below.
  newer.signing_key.reset();
  book.upsert(newer);
  EXPECT_EQ(book.contacts().size(), 1u);
  EXPECT_EQ(book.get("alice"), newer);
}

TEST(AddressBookContacts, RemoveGivesBackTheContact) {
  AddressBook book;
  book.upsert(contact("alice"));
  // The removed contact is handed back whole, and a second removal finds nothing.
  EXPECT_EQ(book.remove("alice"), contact("alice"));
  EXPECT_FALSE(book.remove("alice").has_value());
  EXPECT_TRUE(book.contacts().empty());
}

TEST(AddressBookContacts, SetNoteTrimsAndCreatesNothing) {
  AddressBook book;
  // A note for an unknown name is refused and must not bring a contact into being.
  EXPECT_FALSE(book.set_note("alice", "hello"));
  EXPECT_TRUE(book.contacts().empty());

  book.upsert(contact("alice", "first"));
  EXPECT_TRUE(book.set_note("alice", "  met at the fair \n"));
  EXPECT_EQ(book.get("alice")->note, "met at the fair");
  // A note of nothing but white space is trimmed to an empty one and so clears the old note.
  EXPECT_TRUE(book.set_note("alice", " \t\n "));
  EXPECT_EQ(book.get("alice")->note, "");
}

TEST(ContactPin, CopiesTheRecordAndTrimsTheNote) {
  // Named strings, because PublishedKeys takes views and the text behind them has to live until
  // the last use below.
  const std::string seq = "42", svk = kSvk;
  const Contact pinned =
      Contact::pin("alice", PublishedKeys{.seq_id = seq, .signing_key = svk}, "\n  friend from work \r\n", 77);
  EXPECT_EQ(pinned, (Contact{.name = "alice", .seq_id = "42", .signing_key = kSvk, .encryption_key = std::nullopt,
                             .note = "friend from work", .added_at_ms = 77}));
  // A key missing on both sides counts as equal, so a contact pinned without an encryption key is
  // unchanged against the same record.
  EXPECT_EQ(pinned.compare(PublishedKeys{.seq_id = seq, .signing_key = svk}), ContactStatus::unchanged());
}

TEST(ContactCompare, JudgesKeysFirstThenTheSequenceId) {
  struct Case {
    const char* what;
    std::optional<std::string> pinned_svk, pinned_enc;
    // None means that no record is published under the name any more, which gives `gone` whatever
    // keys were pinned.
    std::optional<PublishedKeys> now;
    ContactStatus expected;
  };
  // A key that appears, disappears or differs counts as changed, each with its own flag.
  // keys_changed(false, false) is the mark of a new sequence id under the same keys. Ids are
  // compared as text, so "07" is not "7", and the first 20 characters of a key do not match the
  // whole key.
  const std::vector<Case> cases = {
      {"no record", kSvk, kEnc, std::nullopt, ContactStatus::gone()},
      {"same keys and seq", kSvk, kEnc, PublishedKeys{"7", kSvk, kEnc}, ContactStatus::unchanged()},
      {"no keys either side", std::nullopt, std::nullopt, PublishedKeys{"7", std::nullopt, std::nullopt},
       ContactStatus::unchanged()},
      {"signing key now published", std::nullopt, std::nullopt, PublishedKeys{"7", kSvk, std::nullopt},
       ContactStatus::keys_changed(true, false)},
      {"signing key withdrawn", kSvk, kEnc, PublishedKeys{"7", std::nullopt, kEnc},
       ContactStatus::keys_changed(true, false)},
      {"encryption key rotated", kSvk, kEnc, PublishedKeys{"7", kSvk, kEnc2},
       ContactStatus::keys_changed(false, true)},
      {"both rotated, new seq", kSvk, kEnc, PublishedKeys{"8", kSvk2, kEnc2},
       ContactStatus::keys_changed(true, true)},
      {"same keys, new seq", kSvk, kEnc, PublishedKeys{"8", kSvk, kEnc}, ContactStatus::keys_changed(false, false)},
      {"seq compared as text", kSvk, kEnc, PublishedKeys{"07", kSvk, kEnc},
       ContactStatus::keys_changed(false, false)},
      {"key compared byte for byte", kSvk, kEnc, PublishedKeys{"7", std::string_view(kSvk).substr(0, 20), kEnc},
       ContactStatus::keys_changed(true, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Contact saved = contact("alice");
    // Only the keys are replaced; the sequence id stays "7" from the helper.
    saved.signing_key = c.pinned_svk;
    saved.encryption_key = c.pinned_enc;
    EXPECT_EQ(saved.compare(c.now), c.expected);
  }
}

TEST(ContactStatusJson, TagsTheVariantFirst) {
  using vorn::core::identity::to_json;
  // An empty optional, the case of having no status to report, is written as JSON null and not as
  // an object with a tag.
  EXPECT_EQ(to_json(std::optional<ContactStatus>()).dump(), "null");
  EXPECT_EQ(to_json(ContactStatus::unchanged()).dump(), R"({"status":"unchanged"})");
  EXPECT_EQ(to_json(ContactStatus::gone()).dump(), R"({"status":"gone"})");
  // The two flags are written for this variant only; the others carry just the tag.
  EXPECT_EQ(ContactStatus::keys_changed(true, false).to_json().dump(),
            R"({"status":"keys_changed","signing_changed":true,"encryption_changed":false})");
}

// ---- JSON form -------------------------------------------------------------

TEST(AddressBookJson, WritesAnEmptyBookWithAllFourMembers) {
  // Empty members are written out too, although a reader needs only `contacts`.
  EXPECT_EQ(AddressBook().to_json_text(), R"({"contacts":{},"blocked":[],"allowed":{},"followed":[]})");
}

TEST(AddressBookJson, WritesMembersAndFieldsInTheirOrder) {
  // The entries go in out of order, so the text below shows sorting by bytes: "Zoë" before "bob"
  // since 'Z' is below 'b', "Amy" before "zed", "dan" before "eve".
  AddressBook book;
  Contact bob = contact("bob", "tab\there \"quoted\"", 5);
  bob.encryption_key.reset();
  book.upsert(bob);
  book.upsert(contact("Zoë"));
  book.block("zed");
  book.block("Amy");
  book.allow("eve", Allowance::once);
  book.allow("dan", Allowance::always);
  book.follow("news", true);

  // A missing key is written as null and not left out, and "ë" stays as it is without an escape.
  // Inside the raw string the tab is the two characters \t, as JSON writes it.
  const std::string expected =
      R"({"contacts":{"Zoë":{"name":"Zoë","seq_id":"7","signing_key":")" + std::string(kSvk) +
      R"(","encryption_key":")" + kEnc + R"(","note":"","added_at_ms":1000},)" +
      R"("bob":{"name":"bob","seq_id":"7","signing_key":")" + kSvk +
      R"(","encryption_key":null,"note":"tab\there \"quoted\"","added_at_ms":5}},)" +
      R"("blocked":["Amy","zed"],"allowed":{"dan":"always","eve":"once"},"followed":["news"]})";
  EXPECT_EQ(book.to_json_text(), expected);

  const auto read = AddressBook::from_json_text(expected);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, book);
  // Writing what was read gives the same bytes again, so storing and loading a book does not alter
  // its text.
  EXPECT_EQ(read->to_json_text(), expected);
}

TEST(AddressBookJson, KeepsAContactUnderItsKeyWhenItsNameDiffers) {
  const auto read = AddressBook::from_json_text(
      R"({"contacts":{"key":{"name":"other","seq_id":"1","added_at_ms":3}}})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  AddressBook book = *read;
  EXPECT_EQ(book.get("key")->name, "other");
  EXPECT_FALSE(book.get("other").has_value());
  // The map key decides where a contact is found, and upsert files it under its name. This one
  // therefore lands under "other" beside the entry at "key", which makes two.
  book.upsert(Contact{.name = "other", .seq_id = "2"});
  EXPECT_EQ(book.contacts().size(), 2u);
}

TEST(AddressBookJson, ReadsDefaultsAndPositionalForms) {
  struct Case {
    const char* text;
    std::function<void(const AddressBook&)> check;
  };
  // Only `contacts` is required, and unknown members are skipped in the book and in a contact.
  // Repeated blocked names collapse into one, but reading does not trim: " b" keeps its blank and
  // sorts before "a".
  const std::vector<Case> cases = {
      {R"({"contacts":{}})", [](const AddressBook& b) { EXPECT_EQ(b, AddressBook()); }},
      {R"({"contacts":{},"colour":"blue","blocked":["a","a"," b"]})",
       [](const AddressBook& b) { EXPECT_EQ(b.blocked(), (AddressBook::Names{" b", "a"})); }},
      {R"({"contacts":{"a":{"name":"a","seq_id":"1","added_at_ms":0,"x":1}}})",
       [](const AddressBook& b) {
         EXPECT_EQ(b.get("a"), (Contact{.name = "a", .seq_id = "1"}));
       }},
      {R"({"contacts":{"a":{"name":"a","seq_id":"1","signing_key":null,"encryption_key":"any text",
           "note":"n","added_at_ms":18446744073709551615}}})",
       [](const AddressBook& b) {
         // The largest value that fits in 64 bits, which a reader going through a double would
         // round.
         EXPECT_EQ(b.get("a"), (Contact{.name = "a", .seq_id = "1", .encryption_key = "any text", .note = "n",
                                        .added_at_ms = 18446744073709551615u}));
       }},
      {R"([{"a":["a","1",null,"k","n",9]},["x"],{"e":"always"}])",
       [](const AddressBook& b) {
         // In the array form the position names the field: name, sequence id, signing key,
         // encryption key, note, time. The book's own array goes contacts, blocked, allowed,
         // followed, and members left off at the end stay empty.
         EXPECT_EQ(b.get("a"), (Contact{.name = "a", .seq_id = "1", .encryption_key = "k", .note = "n",
                                        .added_at_ms = 9}));
         EXPECT_TRUE(b.is_blocked("x"));
         EXPECT_TRUE(b.is_allowed("e"));
         EXPECT_TRUE(b.followed().empty());
       }},
      {"[{}] \t\r\n", [](const AddressBook& b) { EXPECT_EQ(b, AddressBook()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = AddressBook::from_json_text(c.text);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    c.check(*read);
  }
}

TEST(AddressBookJson, RefusesBadDocumentsWithTheReadersError) {
  // The required fields without braces, so that a case can append the one field that should fail.
  const std::string contact_ok = R"("name":"a","seq_id":"1","added_at_ms":1)";
  struct Case {
    std::string text;
    std::string error;  // a part of the message
  };
  // A member may be absent where null is refused: `blocked`, `allowed`, `followed` and `note` have
  // defaults but take no null, unlike the two keys. A contact in array form needs all six
  // elements, while a book takes one to four. A known field given twice is an error, and so is
  // text after the document.
  const std::vector<Case> cases = {
      {R"({})", "missing field `contacts`"},
      {R"({"blocked":[]})", "missing field `contacts`"},
      {R"({"contacts":{},"blocked":null})", "invalid type: null, expected a sequence"},
      {R"({"contacts":null})", "invalid type: null, expected a map"},
      {R"({"contacts":[]})", "expected a map"},
      {R"({"contacts":{},"allowed":null})", "expected a map"},
      {R"({"contacts":{},"followed":[1]})", "expected a string"},
      {R"({"contacts":{},"allowed":{"e":"Once"}})", "unknown variant `Once`, expected `once` or `always`"},
      {R"({"contacts":{},"allowed":{"e":"ALWAYS"}})", "unknown variant `ALWAYS`"},
      {R"({"contacts":{},"allowed":{"e":true}})", "expected variant identifier"},
      {R"({"contacts":{"a":{"name":"a","seq_id":"1"}}})", "missing field `added_at_ms`"},
      {R"({"contacts":{"a":{"seq_id":"1","added_at_ms":1}}})", "missing field `name`"},
      {R"({"contacts":{"a":{"name":"a","added_at_ms":1}}})", "missing field `seq_id`"},
      {R"({"contacts":{"a":{"name":"a","seq_id":1,"added_at_ms":1}}})", "expected a string"},
      {R"({"contacts":{"a":{)" + contact_ok + R"(,"note":null}}})", "invalid type: null, expected a string"},
      {R"({"contacts":{"a":{)" + contact_ok + R"(,"signing_key":5}}})", "expected a string"},
      {R"({"contacts":{"a":{"name":"a","seq_id":"1","added_at_ms":-1}}})", "expected u64"},
      {R"({"contacts":{"a":{"name":"a","seq_id":"1","added_at_ms":1.5}}})", "expected u64"},
      {R"({"contacts":{"a":{"name":"a","seq_id":"1","added_at_ms":"1"}}})", "expected u64"},
      {R"({"contacts":{"a":"alice"}})", "expected struct Contact"},
      {R"({"contacts":{"a":["a","1",null,null,""]}})", "invalid length 5, expected struct Contact with 6 elements"},
      {R"([])", "invalid length 0, expected struct AddressBook with 1 to 4 elements"},
      {R"([{},[],{},[],1])", "invalid length 5"},
      {R"("book")", "expected struct AddressBook"},
      {R"({"contacts":{},"contacts":{}})", "duplicate field `contacts`"},
      {R"({"contacts":{"a":{)" + contact_ok + R"(,"note":"x","note":"y"}}})", "duplicate field `note`"},
      {R"({"contacts":{}} x)", ""},
      {R"({"contacts":{}}{})", ""},
      {R"({"contacts":)", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = AddressBook::from_json_text(c.text);
    ASSERT_FALSE(read.has_value());
    // Needed for the cases with an empty `error`: an empty text is found in any string, so the
    // check below would pass them even without a message.
    EXPECT_FALSE(read.error().message.empty());
    EXPECT_NE(read.error().message.find(c.error), std::string::npos) << read.error().message;
  }
}

}  // namespace
