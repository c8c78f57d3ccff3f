/*
 * Checks how name records, commitments, socket addresses and updates pass between their C++ types
 * and the node's JSON, without a node. Reading tests parse a text with parse() and hand it to the
 * decoder under test, comparing either the fields or the exact error message. Writing tests
 * compare compact dumps or single keys, and some values are read back to show that nothing is
 * lost.
 */
#include "bitnames-rpc/name_data.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "util/json.hpp"
#include "tests/bitnames-rpc/node_client.hpp"

namespace {

using namespace bitnames;

using vorn::testing::HEX64;

// A text that is not JSON is a mistake in the test itself: it is recorded as a failure, and the
// null value returned lets the caller go on.
Json parse(std::string_view text) {
  auto value = vorn::util::json::parse_strict(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

// Gives "(read)" when the record is accepted, so a table row that should fail shows a plain
// difference in text.
std::string read_error(std::string_view text) {
  auto data = BitNameData::from_json(parse(text));
  return data ? "(read)" : data.error().message;
}

// The bytes run 0, 8, 16 up to 248. They all fit a byte and all differ, so a mix-up in their order
// would be noticed.
Commitment sample_commitment() {
  Commitment bytes{};
  for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(i * 8);
  return bytes;
}

// Unknown keys are skipped and names are matched by exact case: "Paymail_fee_sats" holds a string,
// which would be an error if it were taken for the fee. The two public keys are kept as plain
// text, with no check of their encoding.
TEST(BitNameData, ReadsTheNodesRecord) {
  const auto data = BitNameData::from_json(parse(R"({
    "seq_id": "12-3",
    "commitment": null,
    "socket_addr_v4": "192.0.2.7:4433",
    "socket_addr_v6": "[2001:db8::7]:4433",
    "encryption_pubkey": "bn-enc1whatever",
    "signing_pubkey": "not even bech32",
    "paymail_fee_sats": 0,
    "Paymail_fee_sats": "ignored",
    "extra": {"anything": [1, 2]}
  })"));
  ASSERT_TRUE(data) << data.error().message;
  EXPECT_EQ(data->seq_id, "12-3");
  EXPECT_FALSE(data->commitment);
  ASSERT_TRUE(data->socket_addr_v4);
  EXPECT_EQ(data->socket_addr_v4->to_string(), "192.0.2.7:4433");
  ASSERT_TRUE(data->socket_addr_v6);
  EXPECT_EQ(data->socket_addr_v6->to_string(), "[2001:db8::7]:4433");
  EXPECT_EQ(data->encryption_pubkey->text(), "bn-enc1whatever");
  EXPECT_EQ(data->signing_pubkey->text(), "not even bech32");
  // A fee of 0 is a value and not the same as no fee, so the whole optional is compared.
  EXPECT_EQ(data->paymail_fee_sats, std::optional<std::uint64_t>(0));
}

TEST(BitNameData, AbsentAndNullFieldsAreTheSame) {
  const auto only_seq = BitNameData::from_json(parse(R"({"seq_id":"1"})"));
  const auto all_null = BitNameData::from_json(parse(
      R"({"seq_id":"1","commitment":null,"socket_addr_v4":null,"socket_addr_v6":null,)"
      R"("encryption_pubkey":null,"signing_pubkey":null,"paymail_fee_sats":null})"));
  ASSERT_TRUE(only_seq);
  ASSERT_TRUE(all_null);
  EXPECT_EQ(*only_seq, *all_null);
  // The cast compares only the part without seq_id, which equals a default record when no other
  // field is given.
  EXPECT_EQ(static_cast<const MutableBitNameData&>(*only_seq), MutableBitNameData{});
}

TEST(BitNameData, RefusesBadFields) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"([])", "invalid type: sequence, expected struct BitNameData"},
      {R"({})", "missing field `seq_id`"},
      {R"({"seq_id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"seq_id":"1","paymail_fee_sats":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"seq_id":"1","paymail_fee_sats":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"seq_id":"1","socket_addr_v4":"1.2.3.4"})", "invalid IPv4 socket address syntax"},
      {R"({"seq_id":"1","socket_addr_v4":"01.2.3.4:80"})", "invalid IPv4 socket address syntax"},
      {R"({"seq_id":"1","socket_addr_v4":"1.2.3.4:65536"})", "invalid IPv4 socket address syntax"},
      {R"({"seq_id":"1","socket_addr_v4":80})", "invalid type: integer `80`, expected IPv4 socket address"},
      {R"({"seq_id":"1","socket_addr_v6":"::1:80"})", "invalid IPv6 socket address syntax"},
      {R"({"seq_id":"1","socket_addr_v6":"[::1]"})", "invalid IPv6 socket address syntax"},
      {R"({"seq_id":"1","socket_addr_v6":true})", "invalid type: boolean `true`, expected IPv6 socket address"},
      {R"({"seq_id":"1","signing_pubkey":7})", "invalid type: integer `7`, expected a string"},
      {R"({"seq_id":"1","commitment":""})", "expected 64 hex characters, got ``"},
      {R"({"seq_id":"1","commitment":5})", "data did not match any variant of untagged enum Wire"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(CommitmentCodec, ReadsNumbersOrHexAndWritesNumbers) {
  const auto bytes = sample_commitment();
  const Json numbers = commitment_to_json(bytes);
  ASSERT_TRUE(numbers.is_array());
  EXPECT_EQ(numbers.size(), 32u);
  EXPECT_EQ(numbers[1], 8);

  std::string hex;
  // Two digits per byte, with a leading zero: the first byte must give "00", or the text would
  // fall short of 64 characters.
  for (auto b : bytes) hex += fmt::format("{:02x}", b);
  std::string upper_hex = hex;
  // toupper is undefined for negative values, which a plain char may hold, hence the cast.
  for (auto& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Four spellings of the same 32 bytes: the number array, plain hex, capital hex after "0x", and
  // hex with white space around it.
  for (const Json& form : {numbers, Json(hex), Json("0x" + upper_hex), Json(" \n" + hex + "\t")}) {
    const auto read = commitment_from_json(&form);
    ASSERT_TRUE(read) << form.dump();
    EXPECT_EQ(*read, std::optional<Commitment>(bytes)) << form.dump();
  }
  EXPECT_EQ(commitment_to_json(std::nullopt), Json(nullptr));
  // A null pointer stands for a missing key. The read succeeds, and the optional inside the result
  // is empty.
  EXPECT_FALSE(*commitment_from_json(nullptr));

  // An array is accepted only with exactly 32 entries from 0 to 255. These have 31 entries, a 256
  // and a -1; all get the same message as a value of the wrong type.
  Json short_array = numbers;
  short_array.erase(short_array.size() - 1);
  Json too_big = numbers;
  too_big[3] = 256;
  Json negative = numbers;
  negative[0] = -1;
  for (const Json& bad : {short_array, too_big, negative, Json(true), Json::object()}) {
    const auto read = commitment_from_json(&bad);
    ASSERT_FALSE(read) << bad.dump();
    EXPECT_EQ(read.error().message, "data did not match any variant of untagged enum Wire");
  }
}

TEST(SocketAddr, RoundTripsTheStandardTexts) {
  for (const std::string text : {"0.0.0.0:0", "255.255.255.255:65535", "127.0.0.1:8332"}) {
    const auto addr = SocketAddrV4::parse(text);
    ASSERT_TRUE(addr) << text;
    EXPECT_EQ(addr->to_string(), text);
  }
  // Most of these come back as given. In the third, letters turn to lower case and, of two equally
  // long runs of zeros, the first is shortened: 2001:DB8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
  // The fourth shows that a single zero group is not shortened.
  const struct {
    std::string text;
    std::string written;
  } v6[] = {
      {"[::1]:80", "[::1]:80"},
      {"[::]:1", "[::]:1"},
      {"[2001:DB8:0:0:1:0:0:1]:443", "[2001:db8::1:0:0:1]:443"},
      {"[2001:db8:0:1:1:1:1:1]:1", "[2001:db8:0:1:1:1:1:1]:1"},
      {"[::ffff:192.0.2.1]:9", "[::ffff:192.0.2.1]:9"},
      {"[fe80::1%3]:22", "[fe80::1%3]:22"},
  };
  for (const auto& c : v6) {
    const auto addr = SocketAddrV6::parse(c.text);
    ASSERT_TRUE(addr) << c.text;
    EXPECT_EQ(addr->to_string(), c.written);
  }
  for (const std::string text : {"", "1.2.3.4", "1.2.3:4", "1.2.3.4:", "1.2.3.4:x", " 1.2.3.4:5"}) {
    EXPECT_FALSE(SocketAddrV4::parse(text)) << text;
  }
  // The port and the brackets are required, the part after % must be a number, and a bare IPv4
  // address in brackets is refused.
  for (const std::string text : {"[::1]", "::1:80", "[::1]:", "[::1%x]:80", "[1.2.3.4]:80", "[::1] :80"}) {
    EXPECT_FALSE(SocketAddrV6::parse(text)) << text;
  }
}

// Empty fields are written as null and never left out, so the object has the same six keys
// whatever is set.
TEST(MutableBitNameData, WritesAllSixKeysInByteOrder) {
  EXPECT_EQ(vorn::util::json::dump_compact(MutableBitNameData{}.to_json()),
            R"({"commitment":null,"encryption_pubkey":null,"paymail_fee_sats":null,)"
            R"("signing_pubkey":null,"socket_addr_v4":null,"socket_addr_v6":null})");

  MutableBitNameData data;
  data.commitment = sample_commitment();
  data.socket_addr_v4 = SocketAddrV4::parse("192.0.2.1:1");
  data.socket_addr_v6 = SocketAddrV6::parse("[::1]:2");
  data.encryption_pubkey = EncryptionPubKey::from_text("bn-enc1e");
  data.signing_pubkey = VerifyingKey::from_text("bn-svk1s");
  data.paymail_fee_sats = 1000;
  const Json written = data.to_json();
  EXPECT_EQ(written["commitment"], commitment_to_json(sample_commitment()));
  EXPECT_EQ(written["socket_addr_v4"], "192.0.2.1:1");
  EXPECT_EQ(written["socket_addr_v6"], "[::1]:2");
  EXPECT_EQ(written["encryption_pubkey"], "bn-enc1e");
  EXPECT_EQ(written["signing_pubkey"], "bn-svk1s");
  EXPECT_EQ(written["paymail_fee_sats"], 1000);

  // And it reads back.
  Json record = written;
  // from_json refuses a record without seq_id, and to_json does not write one, so it is added
  // before reading back.
  record["seq_id"] = "9";
  const auto read = BitNameData::from_json(record);
  ASSERT_TRUE(read);
  EXPECT_EQ(static_cast<const MutableBitNameData&>(*read), data);
}

// A field nobody touched says "Retain", so an update changes only what it names. This differs from
// MutableBitNameData, where an unset field is written as null.
TEST(BitNameDataUpdates, WritesDeleteRetainOrSet) {
  EXPECT_EQ(vorn::util::json::dump_compact(BitNameDataUpdates{}.to_json()),
            R"({"commitment":"Retain","encryption_pubkey":"Retain","paymail_fee_sats":"Retain",)"
            R"("signing_pubkey":"Retain","socket_addr_v4":"Retain","socket_addr_v6":"Retain"})");

  BitNameDataUpdates updates;
  updates.paymail_fee_sats = Update<std::uint64_t>::Set(1000);
  updates.commitment = Update<Commitment>::Set(sample_commitment());
  updates.socket_addr_v4 = Update<SocketAddrV4>::Delete();
  updates.socket_addr_v6 = Update<SocketAddrV6>::Set(*SocketAddrV6::parse("[::1]:7"));
  updates.signing_pubkey = Update<VerifyingKey>::Set(VerifyingKey::from_text("bn-svk1k"));
  updates.encryption_pubkey = Update<EncryptionPubKey>::Retain();
  const Json written = updates.to_json();
  // A new value is wrapped in an object with the single key "Set", while the other two choices are
  // bare strings. The outer parentheses keep the macro from splitting its argument at the comma
  // inside the braces.
  EXPECT_EQ(written["paymail_fee_sats"], (Json{{"Set", 1000}}));
  EXPECT_EQ(written["commitment"], (Json{{"Set", commitment_to_json(sample_commitment())}}));
  EXPECT_EQ(written["socket_addr_v4"], "Delete");
  EXPECT_EQ(written["socket_addr_v6"], (Json{{"Set", "[::1]:7"}}));
  EXPECT_EQ(written["signing_pubkey"], (Json{{"Set", "bn-svk1k"}}));
  EXPECT_EQ(written["encryption_pubkey"], "Retain");
}

TEST(BitNameEntry, ReadsTheListOfAllNames) {
  // The first hash is written with "0x" and capital letters, and to_hex() still gives HEX64. Both
  // entries therefore name the same hash, and the list keeps both in their order.
  const auto list = vorn::util::json::decode<std::vector<BitNameEntry>>(parse(
      R"([[")" + std::string("0x") + "0123456789ABCDEF00112233445566778899AABBCCDDEEFF0F1E2D3C4B5A6978" +
      R"(",{"seq_id":"2"}],[")" + HEX64 + R"(",{"seq_id":"1"}]])"));
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].hash.to_hex(), HEX64);
  EXPECT_EQ((*list)[0].data.seq_id, "2");
  EXPECT_EQ((*list)[1].data.seq_id, "1");

  // An entry must be an array of exactly two items, a hash and a record. Errors from inside either
  // item come through the list decoder as they are, without the position of the entry.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"([[")" + HEX64 + R"("]])", "invalid length 1, expected a tuple of size 2"},
      {R"([[")" + HEX64 + R"(",{"seq_id":"1"},3]])", "invalid length 3, expected a tuple of size 2"},
      {R"([{}])", "invalid type: map, expected a tuple of size 2"},
      {R"([[5,{"seq_id":"1"}]])", "invalid type: integer `5`, expected a string"},
      {R"([["ab",{"seq_id":"1"}]])", "expected 64 hex characters, got `ab`"},
      {R"([[")" + HEX64 + R"(",[]]])", "invalid type: sequence, expected struct BitNameData"},
  };
  for (const auto& c : cases) {
    const auto read = vorn::util::json::decode<std::vector<BitNameEntry>>(parse(c.text));
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message, c.error) << c.text;
  }
}

}  // namespace
