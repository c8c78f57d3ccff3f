/*
 * Holds the hub's JSON records to their exact written text and to the exact error texts of their
 * readers. Two written forms are pinned: to_json_text keeps the keys in field order, while
 * to_json_value put through dump_compact gives them sorted. Reading goes from a parsed value
 * through from_json or from raw text through from_json_text, and a failure comes back as a result
 * whose error is compared by its display text. The tests share no state; small helpers build the
 * inputs afresh on each call.
 */
#include "core/hub/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/json.hpp"

namespace {

using vorn::core::hub::EndpointRecord;
using vorn::core::hub::HubInfo;
using vorn::core::hub::Waiting;
using vorn::util::json::dump_compact;
using vorn::util::json::Json;
using vorn::util::json::parse_strict;

// ASSERT_TRUE needs a function returning void, so a literal that doesn't parse is only noted here
// and a default Json goes on to the reader; a typo can therefore show up as two failures.
Json value(std::string_view text) {
  auto parsed = parse_strict(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Json());
}

// ---- HubInfo ---------------------------------------------------------------

TEST(HubInfoJson, EmptyDescriptionGivesSevenKeysWithNullsAndZeros) {
  const auto info = HubInfo::from_json(value("{}"));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(*info, HubInfo{});
  EXPECT_EQ(info->to_json_text(),
            R"({"name":null,"roles":[],"relay_url":null,"retention_days":0,"max_envelope_bytes":0,)"
            R"("max_envelopes_per_name":0,"version":null})");
  // The same content with keys sorted by byte: max_envelope_bytes precedes max_envelopes_per_name
  // because '_' (0x5F) is smaller than 's' (0x73).
  EXPECT_EQ(dump_compact(info->to_json_value()),
            R"({"max_envelope_bytes":0,"max_envelopes_per_name":0,"name":null,"relay_url":null,)"
            R"("retention_days":0,"roles":[],"version":null})");
}

TEST(HubInfoJson, OwnHubWithMail) {
  const HubInfo info{.roles = {"resolver", "directory", "channels", "mailbox"},
                     .retention_days = 14,
                     .max_envelope_bytes = 262144,
                     .max_envelopes_per_name = 256,
                     .version = "0.1.2"};
  EXPECT_EQ(info.to_json_text(),
            R"({"name":null,"roles":["resolver","directory","channels","mailbox"],"relay_url":null,)"
            R"("retention_days":14,"max_envelope_bytes":262144,"max_envelopes_per_name":256,"version":"0.1.2"})");
  EXPECT_EQ(HubInfo::from_json(info.to_json_value()).value(), info);
}

// A missing key keeps its default, but a key that is there must have its type. null passes for
// name, version and relay_url and fails for roles and max_envelope_bytes; 14.0 fails although it
// is a whole number. Unknown keys are skipped, and names match by case: "Roles":null reads where
// "roles":null does not.
TEST(HubInfoJson, ReadingFailsOnlyForAWrongType) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // An array is read by position, in field order, and may stop early: ["hub",["mailbox"]] gives
  // name and roles and leaves five fields at their defaults. Eight elements exceed the seven
  // fields and fail.
  const std::vector<Case> cases = {
      {R"({"roles":null})", "invalid type: null, expected a sequence"},
      {R"({"roles":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"retention_days":14.0})", "invalid type: floating point `14.0`, expected u64"},
      {R"({"retention_days":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"max_envelope_bytes":null})", "invalid type: null, expected u64"},
      {R"({"name":7})", "invalid type: integer `7`, expected a string"},
      {R"({"name":null,"version":null,"relay_url":null})", ""},
      {R"({"anything":{"at":"all"},"Roles":null})", ""},
      {R"(["hub",["mailbox"]])", ""},
      {R"([null,[],null,1,2,3,null,"eighth"])", "invalid length 8, expected struct HubInfo with 0 to 7 elements"},
      {R"("hub")", "invalid type: string \"hub\", expected struct HubInfo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto info = HubInfo::from_json(value(c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(info) << info.error().display();
    } else {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().display(), c.error);
    }
  }
  EXPECT_EQ(HubInfo::from_json(value(R"(["hub",["mailbox"]])")).value(),
            (HubInfo{.name = "hub", .roles = {"mailbox"}}));
}

// ---- Waiting ---------------------------------------------------------------

Waiting item(std::optional<std::string> attachment = std::nullopt) {
  return Waiting{.id = "00112233445566778899aabbccddeeff",
                 .from = "bob",
                 .armored = "ARMOR",
                 .sent_at_ms = 5,
                 .stored_at_ms = 9,
                 .attachment = std::move(attachment)};
}

// An absent attachment is omitted, unlike HubInfo's name or EndpointRecord's relay_url, which are
// written as null. When present it comes last in field order but second in the sorted form,
// between armored and from.
TEST(WaitingJson, WithoutAttachmentTheKeyIsLeftOutInBothForms) {
  EXPECT_EQ(item().to_json_text(),
            R"({"id":"00112233445566778899aabbccddeeff","from":"bob","armored":"ARMOR","sent_at_ms":5,)"
            R"("stored_at_ms":9})");
  EXPECT_EQ(dump_compact(item().to_json_value()),
            R"({"armored":"ARMOR","from":"bob","id":"00112233445566778899aabbccddeeff","sent_at_ms":5,)"
            R"("stored_at_ms":9})");
  EXPECT_EQ(item("QQ==").to_json_text(),
            R"({"id":"00112233445566778899aabbccddeeff","from":"bob","armored":"ARMOR","sent_at_ms":5,)"
            R"("stored_at_ms":9,"attachment":"QQ=="})");
  EXPECT_EQ(dump_compact(item("QQ==").to_json_value()),
            R"({"armored":"ARMOR","attachment":"QQ==","from":"bob","id":"00112233445566778899aabbccddeeff",)"
            R"("sent_at_ms":5,"stored_at_ms":9})");

  // Read with "attachment": null and written again: still no key.
  const auto read = Waiting::from_json_text(
      R"({"attachment":null,"id":"00112233445566778899aabbccddeeff","from":"bob","armored":"ARMOR",)"
      R"("sent_at_ms":5,"stored_at_ms":9})");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, item());
  EXPECT_EQ(read->to_json_text(), item().to_json_text());
}

// The item file is written from the fields; it is the ordered form's compact
// text, escapes and all.
TEST(WaitingJson, TheItemFileIsTheOrderedFormsCompactText) {
  Waiting odd = item("a\"b\\c\n\x01");
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the b
  // would join \xA9. The last byte, 0xFF, is not valid UTF-8 in any position.
  odd.from = "b\xC3\xA9" "b \xFF";
  // The length is given because the NUL inside would otherwise end the string: 4 letters, CR, LF,
  // tab, NUL and 3 letters make 11.
  odd.armored = std::string("line\r\n\t\0end", 11);
  odd.sent_at_ms = UINT64_MAX;
  // Two writers are compared with each other, so no escape is spelled out here; a change to how
  // one of them escapes has to be made in both.
  EXPECT_EQ(odd.to_json_text(), dump_compact(odd.to_json()));
  EXPECT_EQ(item().to_json_text(), dump_compact(item().to_json()));
}

// id and stored_at_ms stay behind; the envelope's text has from, armored, sent_at_ms and
// attachment in that order.
TEST(WaitingJson, EnvelopeCarriesTheFourSenderValuesOnly) {
  const Waiting stored = item("QQ==");
  const auto envelope = stored.envelope();
  EXPECT_EQ(envelope.to_json_text(), R"({"from":"bob","armored":"ARMOR","sent_at_ms":5,"attachment":"QQ=="})");
  EXPECT_EQ(item().envelope().attachment, std::nullopt);
  EXPECT_EQ(stored, item("QQ=="));  // the item is left as it was
}

TEST(WaitingJson, OneBadItemFailsTheWholeList) {
  const Json good = item().to_json_value();
  Json bad = good;
  bad.erase("stored_at_ms");

  EXPECT_EQ(Waiting::list_from_json(Json::array({good, good})).value(), (std::vector<Waiting>{item(), item()}));
  EXPECT_TRUE(Waiting::list_from_json(Json::array()).value().empty());
  // The bad item sits between two good ones: those before it are not handed back as a partial
  // list, and the error is the item's own, with no index added.
  const auto failed = Waiting::list_from_json(Json::array({good, bad, good}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "missing field `stored_at_ms`");
  // Neither null nor a lone item passes for a list: null is not read as empty, and an object is
  // not wrapped.
  EXPECT_EQ(Waiting::list_from_json(Json(nullptr)).error().display(), "invalid type: null, expected a sequence");
  EXPECT_EQ(Waiting::list_from_json(good).error().display(), "invalid type: map, expected a sequence");

  const std::vector<Waiting> two = {item(), item("QQ==")};
  EXPECT_EQ(Waiting::list_from_json(Waiting::list_to_json_value(two)).value(), two);
}

// The order is id, from, armored, sent_at_ms, stored_at_ms, attachment. Since only the last may be
// left off, five elements and six with a null at the end give the same item, while four and seven
// fail on their length.
TEST(WaitingJson, PositionalFormMayLeaveTheAttachmentOff) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(["00112233445566778899aabbccddeeff","bob","ARMOR",5,9])", ""},
      {R"(["00112233445566778899aabbccddeeff","bob","ARMOR",5,9,null])", ""},
      {R"(["00112233445566778899aabbccddeeff","bob","ARMOR",5])",
       "invalid length 4, expected struct Waiting with 5 to 6 elements"},
      {R"(["00112233445566778899aabbccddeeff","bob","ARMOR",5,9,null,1])",
       "invalid length 7, expected struct Waiting with 5 to 6 elements"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    const auto read = Waiting::from_json(value(text));
    if (error.empty()) {
      EXPECT_EQ(read.value(), item());
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().display(), error);
    }
  }
}

TEST(WaitingJson, ItemFileHoldsExactlyOneValue) {
  const std::string file = item().to_json_text();
  EXPECT_TRUE(Waiting::from_json_text(file + "\n"));
  EXPECT_FALSE(Waiting::from_json_text(file + file));
  EXPECT_FALSE(Waiting::from_json_text(""));
  // A key given twice in a file fails, whichever key it is.
  EXPECT_FALSE(Waiting::from_json_text(R"({"id":"a","id":"a","from":"b","armored":"c","sent_at_ms":1,"stored_at_ms":2})"));
  // The repeated key here is one that Waiting has no field for, and both its values are equal; it
  // fails all the same.
  EXPECT_FALSE(Waiting::from_json_text(R"({"x":1,"x":1,"id":"a","from":"b","armored":"c","sent_at_ms":1,"stored_at_ms":2})"));
}

// ---- EndpointRecord --------------------------------------------------------

EndpointRecord record() {
  return EndpointRecord{.endpoint_id = std::string(64, 'a'),
                        .addresses = {"192.0.2.1:4433", "[2001:db8::1]:4433"},
                        .relay_url = "https://relay.example/",
                        .at_ms = 1000,
                        .signature = std::string(128, 'b')};
}

// An unset relay_url is written as null and an empty address list as [], so all five keys are
// present in both forms.
TEST(EndpointRecordJson, BothFormsAndTheirNullRule) {
  const std::string id(64, 'a');
  const std::string sig(128, 'b');
  EXPECT_EQ(record().to_json_text(),
            R"({"endpoint_id":")" + id +
                R"(","addresses":["192.0.2.1:4433","[2001:db8::1]:4433"],"relay_url":"https://relay.example/",)"
                R"("at_ms":1000,"signature":")" +
                sig + R"("})");
  EndpointRecord bare = record();
  bare.addresses.clear();
  bare.relay_url.reset();
  EXPECT_EQ(bare.to_json_text(),
            R"({"endpoint_id":")" + id + R"(","addresses":[],"relay_url":null,"at_ms":1000,"signature":")" + sig +
                R"("})");
  EXPECT_EQ(dump_compact(bare.to_json_value()),
            R"({"addresses":[],"at_ms":1000,"endpoint_id":")" + id + R"(","relay_url":null,"signature":")" + sig +
                R"("})");
  EXPECT_EQ(EndpointRecord::optional_to_json_value(std::nullopt), Json(nullptr));
  EXPECT_EQ(EndpointRecord::optional_to_json_value(bare), bare.to_json_value());

  EXPECT_EQ(EndpointRecord::optional_from_json(Json(nullptr)).value(), std::nullopt);
  EXPECT_EQ(EndpointRecord::optional_from_json(record().to_json_value()).value(), record());
  // An empty object is not taken as "no record", as null is: it is read as a record and fails for
  // its missing fields.
  EXPECT_FALSE(EndpointRecord::optional_from_json(Json::object()));
}

// addresses and relay_url may be missing from an object, while a missing signature fails. The
// array form is stricter: all five places must be filled, with null for no relay. A time given as
// the text "1" is not converted.
TEST(EndpointRecordJson, ReadingRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {R"({"endpoint_id":"e","at_ms":1,"signature":"s"})", ""},
      {R"({"endpoint_id":"e","at_ms":1,"signature":"s","addresses":null})", "invalid type: null, expected a sequence"},
      {R"({"endpoint_id":"e","at_ms":1})", "missing field `signature`"},
      {R"({"endpoint_id":"e","at_ms":"1","signature":"s"})", "invalid type: string \"1\", expected u64"},
      {R"({"endpoint_id":null,"at_ms":1,"signature":"s"})", "invalid type: null, expected a string"},
      {R"(["e",[],null,1,"s"])", ""},
      {R"(["e",[],null,1])", "invalid length 4, expected struct EndpointRecord with 5 elements"},
      // No value is checked beyond its type.
      {R"({"endpoint_id":"not a key","addresses":["nowhere"],"at_ms":0,"signature":"zz"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = EndpointRecord::from_json(value(c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(read) << read.error().display();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().display(), c.error);
    }
  }
}

TEST(EndpointRecordJson, FileFollowedByALineFeedReadsAndBySecondObjectFails) {
  const std::string file = record().to_json_text();
  EXPECT_EQ(EndpointRecord::from_json_text(file + "\n").value(), record());
  const auto two = EndpointRecord::from_json_text(file + "\n" + file);
  ASSERT_FALSE(two);
  // Only the first 19 characters, the length of "trailing characters", are compared; what follows
  // them in the message is left open.
  EXPECT_EQ(two.error().display().substr(0, 19), "trailing characters");
}

// The text has the id, time, addresses and relay but not the signature, which is made over it. A
// change of separator, order or blank changes the signed bytes, so records signed with the earlier
// text would no longer verify.
TEST(EndpointRecordMessage, SignedTextTakesTheFieldsAsHeld) {
  const std::string id(64, 'a');
  EXPECT_EQ(record().message(), "vorn endpoint record v1\nendpoint: " + id +
                                    "\nat: 1000\naddresses: 192.0.2.1:4433,[2001:db8::1]:4433\n"
                                    "relay: https://relay.example/");

  EndpointRecord bare = record();
  bare.addresses.clear();
  bare.relay_url.reset();
  EXPECT_EQ(bare.message(), "vorn endpoint record v1\nendpoint: " + id + "\nat: 1000\naddresses: \nrelay: -");
  // Read without "addresses": an empty list, the same signed text.
  const auto without = EndpointRecord::from_json(
      value(R"({"endpoint_id":")" + id + R"(","at_ms":1000,"signature":")" + bare.signature + R"("})"));
  EXPECT_EQ(without.value().message(), bare.message());

  // Addresses go in as listed, not sorted, so the same two in another order need another
  // signature.
  EndpointRecord swapped = record();
  std::swap(swapped.addresses[0], swapped.addresses[1]);
  EXPECT_NE(swapped.message(), record().message());

  EndpointRecord blank = record();
  blank.endpoint_id += " ";
  EXPECT_NE(blank.message(), record().message());
  EXPECT_EQ(blank.message(), "vorn endpoint record v1\nendpoint: " + id +
                                 " \nat: 1000\naddresses: 192.0.2.1:4433,[2001:db8::1]:4433\n"
                                 "relay: https://relay.example/");
}

}  // namespace
