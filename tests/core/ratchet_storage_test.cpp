// The stored form of ratchet sessions: written compact with every key, read
// back exactly, strict about what a key, a counter and a stored-key entry
// are.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ratchet/session.hpp"
#include "util/json.hpp"

namespace {

using namespace vorn::core::ratchet;
using vorn::util::as_bytes;
using vorn::util::Bytes;
using vorn::util::json::dump_compact;
using vorn::util::json::Json;
using vorn::util::json::parse_strict;

// Takes sessions through their stored text and back, and compares the result with the original by
// value. `written` makes the text, `read` parses it and builds the session, and `accepted`
// supplies the smallest session, with most optional fields absent. Tests of refusals begin with a
// good text, change one member through the JSON tree and expect `read` to fail. The long round
// trip goes further and opens real messages with the keys that were read back.
const Bytes AB_NUL = {'a', 0, 'b'};

// A failure can come from the parser or from `from_json`, and both end up as a plain message. A
// test that only sees `read` fail therefore does not show which of the two refused.
tl::expected<Session, std::string> read(std::string_view text) {
  auto json = parse_strict(text);
  if (!json) return tl::unexpected(json.error().message);
  auto session = Session::from_json(*json);
  if (!session) return tl::unexpected(session.error().message);
  return std::move(*session);
}

// The stored form, which the text writer of a journal record must write
// byte for byte as the tree does.
std::string written(const Session& session) {
  std::string text = dump_compact(session.to_json());
  // Starts with a character already in the string, so a writer that cleared or replaced its target
  // would be caught; `substr(1)` takes it off again. As the check sits here, each test that calls
  // `written` compares the two writers for its own session.
  std::string appended = "[";
  session.append_json(appended);
  EXPECT_EQ(appended.substr(1), text);
  return text;
}

// `array_of(3, 7)` gives "[7,7,7]". The value is not held to a byte's range, so callers can ask
// for arrays that must be refused.
std::string array_of(std::size_t count, int value) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(value);
  return out + "]";
}

// A responder's new session: only root and sending are set.
Session accepted() {
  const KeyPair prekey = KeyPair::generate();
  const Session alice = Session::start(prekey.public_key).value();
  Session copy = alice;
  const Sealed first = copy.seal(as_bytes("x"), AB_NUL).value();
  // The message is never opened, only its header is used, which is why no chain and no peer key is
  // set in the result.
  return Session::accept(prekey, first.header).value();
}

TEST(RatchetStorage, AbsentFieldsAreWrittenNullAndMissingKeysReadAsAbsent) {
  const Session session = accepted();
  const std::string text = written(session);
  const std::string keys_in_order[] = {"root",     "sending", "receiving",       "sending_chain",
                                       "receiving_chain", "sent", "received", "previous",
                                       "started_against", "ephemeral", "skipped"};
  std::size_t at = 0;
  for (const auto& key : keys_in_order) {
    // The quotes and the colon belong to the search: without them "sending" would also match
    // "sending_chain".
    const std::size_t found = text.find("\"" + key + "\":");
    ASSERT_NE(found, std::string::npos) << key;
    // Each name must come after the one before, which pins the order of members. "root" stands at
    // 1, behind the brace, so the start value of 0 works for it too.
    EXPECT_GT(found, at) << key;
    at = found;
  }
  for (const char* key : {"receiving", "sending_chain", "receiving_chain", "started_against", "ephemeral"}) {
    EXPECT_NE(text.find("\"" + std::string(key) + "\":null"), std::string::npos) << key;
  }
  EXPECT_NE(text.find("\"skipped\":{}"), std::string::npos);
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(read(text), session);

  Json json = *parse_strict(text);
  for (const char* key : {"receiving", "sending_chain", "receiving_chain", "started_against", "ephemeral"}) {
    // These five may be left out altogether, and a missing one reads the same as null. The other
    // members are required.
    json.erase(key);
  }
  EXPECT_EQ(Session::from_json(json).value(), session);

  // A started initiator writes no receiving chain, and reads back as itself.
  const Session alice = Session::start(KeyPair::generate().public_key).value();
  EXPECT_NE(written(alice).find("\"receiving_chain\":null"), std::string::npos);
  EXPECT_EQ(read(written(alice)), alice);
}

TEST(RatchetStorage, TwoThousandStoredKeysSurviveAndEachOfThoseMessagesOpens) {
  const KeyPair prekey = KeyPair::generate();
  Session alice = Session::start(prekey.public_key).value();
  std::vector<Sealed> first, second;
  // 1001 messages, numbered 0 to 1000. Opening the last one skips exactly 1000, the most that one
  // chain allows.
  for (int i = 0; i <= 1000; ++i) first.push_back(alice.seal(as_bytes("a" + std::to_string(i)), AB_NUL).value());
  Session bob = Session::accept(prekey, first.back().header).value();
  ASSERT_TRUE(bob.open(first.back().header, first.back().ciphertext, AB_NUL));  // stores 0 to 999
  Sealed reply = bob.seal(as_bytes("turn"), {}).value();
  // Alice reads the reply and so starts a new chain, which lets the second flight count from 0
  // again. Bob has already reached the end of her first chain, so leaving it adds no more keys.
  ASSERT_TRUE(alice.open(reply.header, reply.ciphertext, {}));
  for (int i = 0; i <= 1000; ++i) second.push_back(alice.seal(as_bytes("b" + std::to_string(i)), AB_NUL).value());
  ASSERT_TRUE(bob.open(second.back().header, second.back().ciphertext, AB_NUL));  // 1000 more
  // Exactly at the limit for stored keys. One more would evict one, and the loop below would then
  // meet a message that does not open.
  ASSERT_EQ(bob.skipped.size(), 2000u);

  const std::string text = written(bob);
  auto back = read(text);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(*back, bob);
  // Writing what was read must give the same text again, so a session that is saved many times
  // does not drift.
  EXPECT_EQ(written(*back), text);
  for (int i = 0; i < 1000; ++i) {
    for (const auto* flight : {&first, &second}) {
      const Sealed& s = (*flight)[static_cast<std::size_t>(i)];
      // Opens with the session that was read back, not with `bob`, so every one of the 2000 keys
      // is tried in its stored form.
      auto opened = back->open(s.header, s.ciphertext, AB_NUL);
      ASSERT_TRUE(opened) << i;
    }
  }
  EXPECT_TRUE(back->skipped.empty());
}

TEST(RatchetStorage, StoredKeysAreOneMemberEach) {
  Session session = accepted();
  PublicKey peer{};
  peer[0] = 0xab;
  // The largest number that 32 bits hold, one below the 4294967296 that is refused further down.
  session.skipped.emplace(SkippedIndex{key_hex(peer), 4294967295u}, SecretKey{});
  const std::string text = written(session);
  // A stored key is one member: key text, colon and number as the name, and the key itself as 64
  // hex digits. The keys outside `skipped` are arrays of numbers instead.
  EXPECT_NE(text.find("\"skipped\":{\"ab" + std::string(62, '0') + ":4294967295\":\"" + std::string(64, '0') + "\"}"),
            std::string::npos)
      << text;
  EXPECT_EQ(read(text), session);
}

TEST(RatchetStorage, OrderDoesNotMatterAndUnknownKeysAreSkipped) {
  const Session session = accepted();
  Json json = *parse_strict(written(session));
  // The unknown member holds an object and an array, so skipping it means passing over everything
  // nested inside it.
  json["extra"] = Json::object({{"anything", {1, 2}}});
  // nlohmann's plain object sorts its keys: this text has them in another order.
  EXPECT_EQ(read(dump_compact(json)), session);
}

// The peer's device a session is with is written after the ratchet's keys,
// only when it is known: a session without one is written as before, and
// a reader that skips the member reads the same ratchet.
TEST(RatchetStorage, TheDeviceIsWrittenOnlyWhenKnownAndReadBack) {
  Session session = accepted();
  const std::string before = written(session);
  EXPECT_EQ(before.find("\"device\""), std::string::npos);
  EXPECT_EQ(read(before).value().device, std::nullopt);

  session.device = std::string(64, 'e');
  const std::string text = written(session);
  // `ends_with` pins the device as the last member, after `skipped`.
  EXPECT_TRUE(text.ends_with(",\"device\":\"" + std::string(64, 'e') + "\"}")) << text;
  EXPECT_EQ(read(text), session);
  Json json = *parse_strict(text);
  json.erase("device");
  Session without = session;
  without.device.reset();
  EXPECT_EQ(read(dump_compact(json)), without);
  // The device takes part in comparing sessions, so the round trip above would notice if it were
  // lost.
  EXPECT_NE(without, session);

  // A missing device is fine, but one that is not text fails the whole read and is not taken as
  // absent.
  json["device"] = 5;
  EXPECT_FALSE(read(dump_compact(json)));
}

TEST(RatchetStorage, MalformedSessionsAreRefused) {
  const std::string good = written(accepted());
  // Parses the good text afresh for each call, so a case differs from it in one member only.
  // `value` must itself be valid JSON, because the parsed result is used without a check.
  const auto with = [&](const std::string& key, const std::string& value) {
    Json json = *parse_strict(good);
    json[key] = *parse_strict(value);
    return dump_compact(json);
  };
  const auto without = [&](const std::string& key) {
    Json json = *parse_strict(good);
    json.erase(key);
    return dump_compact(json);
  };
  const std::string hex(64, 'a');
  // Cases about range keep the right length: `array_of(31, 1).insert(1, "256,")` gives
  // "[256,1,…,1]", 32 numbers of which only the first does not fit a byte. In the entries, `hex`
  // is valid both as key text and as key, so just the part named in `what` is wrong.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"not an object", "[]"},
      {"root missing", without("root")},
      {"sending missing", without("sending")},
      {"sent missing", without("sent")},
      {"skipped missing", without("skipped")},
      {"root of 31", with("root", array_of(31, 1))},
      {"root of 33", with("root", array_of(33, 1))},
      {"root with 256", with("root", array_of(31, 1).insert(1, "256,"))},
      {"root negative", with("root", array_of(31, 1).insert(1, "-1,"))},
      {"root null", with("root", "null")},
      {"receiving of 31", with("receiving", array_of(31, 1))},
      {"public of 33", with("sending", R"({"public":)" + array_of(33, 1) + R"(,"secret":)" + array_of(32, 1) + "}")},
      {"public with 256", with("sending", R"({"public":)" + array_of(31, 1).insert(1, "256,") + R"(,"secret":)" + array_of(32, 1) + "}")},
      {"sent past 32 bits", with("sent", "4294967296")},
      {"received negative", with("received", "-1")},
      {"previous as text", with("previous", "\"0\"")},
      {"skipped as array", with("skipped", "[]")},
      {"entry without number", with("skipped", R"({")" + hex + R"(":")" + hex + R"("})")},
      {"entry with empty number", with("skipped", R"({")" + hex + R"(:":")" + hex + R"("})")},
      {"entry number past 32 bits", with("skipped", R"({")" + hex + R"(:4294967296":")" + hex + R"("})")},
      {"entry number signed", with("skipped", R"({")" + hex + R"(:+1":")" + hex + R"("})")},
      {"entry number with leading zero", with("skipped", R"({")" + hex + R"(:01":")" + hex + R"("})")},
      {"entry key text short", with("skipped", R"({")" + hex.substr(1) + R"(:1":")" + hex + R"("})")},
      {"entry key text upper case", with("skipped", R"({")" + std::string(64, 'A') + R"(:1":")" + hex + R"("})")},
      {"entry key short", with("skipped", R"({")" + hex + R"(:1":")" + hex.substr(2) + R"("})")},
      {"entry key not hex", with("skipped", R"({")" + hex + R"(:1":")" + std::string(64, 'g') + R"("})")},
      {"entry key as array", with("skipped", R"({")" + hex + R"(:1":)" + array_of(32, 1) + "}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(read(c.text)) << c.text;
  }
  EXPECT_TRUE(read(good));
  // The counterpart to the refused entries: built in the same way, with nothing altered, it must
  // be accepted. It also shows that a lone "0" is a valid number although "01" is not.
  EXPECT_TRUE(read(with("skipped", R"({")" + hex + R"(:0":")" + hex + R"("})")));
}

TEST(RatchetStorage, AKeyGivenTwiceFailsTheRead) {
  const std::string good = written(accepted());
  // Puts a second, well-formed root before the one already there; `substr(1)` drops the old
  // opening brace. Each root would be valid alone, so only the repetition can make the read fail.
  const std::string twice = "{\"root\":" + array_of(32, 7) + "," + good.substr(1);
  EXPECT_FALSE(read(twice));
}

TEST(RatchetStorage, KeyPairArraysMustHoldExactly32Bytes) {
  const std::string secret = array_of(32, 9);
  const struct {
    std::string public_key;
    bool accepted;
  } cases[] = {
      {array_of(32, 255), true}, {array_of(31, 1), false}, {array_of(33, 1), false},
      {array_of(31, 1).insert(1, "256,"), false}, {"[1.5" + array_of(31, 1).substr(1).insert(0, ","), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.public_key);
    auto json = parse_strict(R"({"public":)" + c.public_key + R"(,"secret":)" + secret + "}");
    // The text has to parse, so that a refusal on the next line comes from `KeyPair::from_json`
    // and not from the parser.
    ASSERT_TRUE(json);
    EXPECT_EQ(KeyPair::from_json(*json).has_value(), c.accepted);
  }
}

}  // namespace
