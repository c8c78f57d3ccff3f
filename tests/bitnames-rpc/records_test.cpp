/*
 * Checks how JSON from the node becomes typed records and back, without any server: small helpers
 * build JSON text, the tests decode it, and the results or the exact error messages are compared.
 * The reading rules come first, covering optional members, arrays in place of objects and refused
 * types, followed by writing in field order. Typed addresses are held to stricter rules than
 * addresses in replies. The last tests run the list functions that find holders, names and keys
 * among decoded records, where order and duplicates matter.
 */
#include "bitnames-rpc/records.hpp"

#include <gtest/gtest.h>

#include "util/codecs.hpp"
#include "util/json.hpp"
#include "tests/bitnames-rpc/node_client.hpp"

namespace {

using namespace bitnames;
namespace json = vorn::util::json;

using vorn::testing::HEX64;
// Differs from `HEX64` only in its first two digits, `ff` for `01`, so a comparison that skipped
// the start of the hash would mix the two up.
const std::string OTHER64 = "ff23456789abcdef00112233445566778899aabbccddeeff0f1e2d3c4b5a6978";

// Bad JSON marks the test as failed but still returns a null value, so the caller carries on and
// later messages remain visible.
Json json_of(std::string_view text) {
  auto value = json::parse_strict(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

// The type has to be named at each call, since it appears only in the body and can't be deduced
// from the text.
template <class T>
std::string read_error(std::string_view text) {
  // A read that succeeds yields "(read)", which matches no expected message, so wrongly accepted
  // input shows up as an ordinary mismatch in the table.
  auto read = json::decode<T>(json_of(text));
  return read ? "(read)" : read.error().message;
}

// `content` is inserted as raw JSON, so a string value must bring its own quotes, as `"text"` does
// in the table of odd shapes.
FilledOutput output_with(std::string_view content) {
  auto out = FilledOutput::from_json(json_of(R"({"address":"a","content":)" + std::string(content) + "}"));
  EXPECT_TRUE(out) << content;
  return out ? *out : FilledOutput{};
}

// The address is placed between quotes and must not need escaping, while `content` is raw JSON as
// in `output_with`. `vout` gives outputs that hold the same name distinct outpoints.
PointedOutput pointed(std::string address, std::string content, int vout = 0) {
  auto out = PointedOutput::from_json(json_of(R"({"outpoint":{"Regular":{"txid":"t","vout":)" +
                                            std::to_string(vout) + R"(}},"output":{"address":")" +
                                            address + R"(","content":)" + content + "}}"));
  EXPECT_TRUE(out);
  return *out;
}

TEST(FilledOutput, AccessorsPickTheContentApart) {
  // The accessors exclude one another: content of one kind yields a value from its own accessor
  // and nothing from the other two.
  const auto coins = output_with(R"({"BitcoinSats":5000})");
  EXPECT_EQ(coins.sats(), std::optional<std::uint64_t>(5000));
  EXPECT_FALSE(coins.bitname());
  EXPECT_FALSE(coins.reservation_txid());

  // The `0x` prefix and the letter case are dropped on reading, so both spellings give the same
  // hash, and `to_hex` writes it in lower case without a prefix.
  const auto upper = output_with(R"({"BitName":"0x0123456789ABCDEF00112233445566778899AABBCCDDEEFF0F1E2D3C4B5A6978"})");
  const auto lower = output_with(R"({"BitName":")" + HEX64 + R"("})");
  ASSERT_TRUE(upper.bitname());
  EXPECT_EQ(upper.bitname(), lower.bitname());
  EXPECT_EQ(lower.bitname()->to_hex(), HEX64);

  // The transaction id is the first element of the array; what follows it is not looked at.
  EXPECT_EQ(output_with(R"({"BitNameReservation":["txid-1",{"x":1}]})").reservation_txid(),
            std::optional<std::string>("txid-1"));

  // Shapes no accessor understands are kept and yield nothing.
  for (const auto* content : {R"({"BitcoinSats":5000.0})", R"({"BitcoinSats":-1})", R"({"BitcoinSats":"5000"})",
                              R"({"BitName":"not a hash"})", R"({"BitNameReservation":[]})",
                              R"({"BitNameReservation":[7]})", "null", "12", R"("text")"}) {
    // Decoding still succeeds for each of these, because `content` is held as raw JSON. Amounts
    // must be non-negative integers, so `5000.0` gives no sats even though its value is whole.
    const auto out = output_with(content);
    EXPECT_FALSE(out.sats()) << content;
    EXPECT_FALSE(out.bitname()) << content;
    EXPECT_FALSE(out.reservation_txid()) << content;
  }
}

TEST(Records, ReadObjectsAndArraysOfFields) {
  // The unknown member `x` is ignored, and `content` may be null as long as it is present.
  const auto output = FilledOutput::from_json(json_of(R"({"address":"addr","content":null,"memo":"hi","x":1})"));
  ASSERT_TRUE(output);
  EXPECT_EQ(output->address.text(), "addr");
  EXPECT_TRUE(output->content.is_null());
  EXPECT_EQ(output->memo, std::optional<std::string>("hi"));
  // A null `memo` reads the same as a missing one.
  EXPECT_FALSE(FilledOutput::from_json(json_of(R"({"address":"a","content":1,"memo":null})"))->memo);

  // An array is matched to the fields by position, and the optional last field may be left off:
  // two elements are enough here.
  const auto as_array = FilledOutput::from_json(json_of(R"(["addr",{"BitcoinSats":1}])"));
  ASSERT_TRUE(as_array);
  EXPECT_EQ(as_array->sats(), std::optional<std::uint64_t>(1));

  // Every member of `TxInfo` may be absent, with the fee falling back to 0. An empty array is
  // accepted for the same reason.
  const auto info = TxInfo::from_json(json_of("{}"));
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->confirmations);
  EXPECT_EQ(info->fee_sats, 0u);
  EXPECT_FALSE(info->txin);
  const auto full = TxInfo::from_json(json_of(R"({"confirmations":3,"fee_sats":7,"txin":{"block_hash":"b","idx":2}})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->confirmations, std::optional<std::uint32_t>(3));
  EXPECT_EQ(full->fee_sats, 7u);
  EXPECT_EQ(full->txin->block_hash, "b");
  EXPECT_EQ(full->txin->idx, 2u);
  EXPECT_TRUE(TxInfo::from_json(json_of("[]")));

  const auto balance = Balance::from_json(json_of(R"([10, 4])"));
  ASSERT_TRUE(balance);
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // comma inside the braces.
  EXPECT_EQ(*balance, (Balance{10, 4}));
}

// Messages are compared in full, so any change of wording in the decoder shows up here. They also
// fix which problem is named: a missing field, a wrong type, a value out of range or a wrong
// length.
TEST(Records, RefuseWhatBreaksTheReadingRules) {
  // Every `actual` is computed while the table is being built. Among the limits, `4294967296` is
  // one more than a u32 can hold, and `1e3` is refused for a u64 because JSON with an exponent is
  // read as the floating point number `1000.0`. A fee may be missing but not null.
  const struct {
    std::string error;
    std::string actual;
  } cases[] = {
      {"missing field `content`", read_error<FilledOutput>(R"({"address":"a"})")},
      {"missing field `address`", read_error<FilledOutput>(R"({"content":1})")},
      {"invalid type: null, expected a string", read_error<FilledOutput>(R"({"address":null,"content":1})")},
      {"invalid type: integer `5`, expected a string", read_error<FilledOutput>(R"({"address":"a","content":1,"memo":5})")},
      {"invalid type: string \"x\", expected struct FilledOutput", read_error<FilledOutput>(R"("x")")},
      {"invalid length 1, expected struct FilledOutput with 3 elements", read_error<FilledOutput>(R"(["a"])")},
      {"invalid length 4, expected fewer elements in array", read_error<FilledOutput>(R"(["a",1,null,4])")},
      {"invalid length 1, expected struct PointedOutput with 2 elements", read_error<PointedOutput>("[1]")},
      {"invalid type: null, expected struct FilledOutput", read_error<PointedOutput>(R"({"outpoint":1,"output":null})")},
      {"missing field `output`", read_error<SpentOutput>(R"({"outpoint":1})")},
      {"invalid type: null, expected u64", read_error<TxInfo>(R"({"fee_sats":null})")},
      {"invalid value: integer `-1`, expected u64", read_error<TxInfo>(R"({"fee_sats":-1})")},
      {"invalid value: integer `4294967296`, expected u32", read_error<TxInfo>(R"({"confirmations":4294967296})")},
      {"invalid length 4, expected fewer elements in array", read_error<TxInfo>("[null,0,null,1]")},
      {"missing field `idx`", read_error<TxIn>(R"({"block_hash":"b"})")},
      {"invalid type: floating point `1.5`, expected u32", read_error<TxIn>(R"({"block_hash":"b","idx":1.5})")},
      {"missing field `available_sats`", read_error<Balance>(R"({"total_sats":1})")},
      {"invalid type: floating point `1000.0`, expected u64", read_error<Balance>(R"({"total_sats":1e3,"available_sats":1})")},
      {"invalid type: integer `5`, expected struct Balance", read_error<Balance>("5")},
      {"invalid type: null, expected struct Peer", read_error<Peer>("null")},
      {"missing field `status`", read_error<Peer>(R"({"address":"a"})")},
      {"invalid type: integer `1`, expected a string", read_error<Txid>("1")},
      {"invalid type: map, expected a sequence", read_error<std::vector<Peer>>("{}")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.error);
}

// A status this client doesn't know must not make the peer list unreadable, so any other name
// becomes `Unknown`. That tolerance covers names only; a wrong shape is still refused.
TEST(PeerStatus, UnknownNamesReadAsUnknown) {
  const struct {
    std::string status;
    // `nullopt` stands for a refused read, as distinct from a read that gives
    // `PeerStatus::Unknown`.
    std::optional<PeerStatus> read;
  } cases[] = {
      {R"("Connecting")", PeerStatus::Connecting},
      {R"("Connected")", PeerStatus::Connected},
      {R"("Disconnected")", PeerStatus::Unknown},
      {R"("connected")", PeerStatus::Unknown},
      {R"({"Connected":null})", PeerStatus::Connected},
      {R"({"Other":null})", PeerStatus::Unknown},
      {R"({})", std::nullopt},
      {R"({"Connected":null,"Connecting":null})", std::nullopt},
      {R"({"Connected":1})", std::nullopt},
      {"3", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    // A status is either a string or a map with exactly one key whose value is null. Hence
    // `{"Connected":null}` reads as connected, while the empty map, two keys or the value 1 fail.
    const auto peer = Peer::from_json(json_of(R"({"address":"1.2.3.4:5","status":)" + c.status + "}"));
    if (c.read) {
      ASSERT_TRUE(peer) << c.status;
      EXPECT_EQ(peer->status, *c.read) << c.status;
    } else {
      EXPECT_FALSE(peer) << c.status;
    }
  }
  const Peer unknown{"1.2.3.4:5", PeerStatus::Unknown};
  // `Unknown` is written as that word, whichever name was received.
  EXPECT_EQ(json::dump_compact(json::OrderedJson(unknown)), R"({"address":"1.2.3.4:5","status":"Unknown"})");
}

TEST(Records, WriteInFieldOrder) {
  // The ordered type is needed to see this: sorted by key, `available_sats` would come before
  // `total_sats`.
  EXPECT_EQ(json::dump_compact(json::OrderedJson(Balance{10, 4})), R"({"total_sats":10,"available_sats":4})");
  // Wrapper types are written as bare strings, not as objects around a `text` member.
  EXPECT_EQ(Json(Txid{"abc"}), Json("abc"));
  EXPECT_EQ(Json(Address::from_text("xyz")), Json("xyz"));
  EXPECT_EQ(Json(std::vector<Address>{Address::from_text("a"), Address::from_text("b")}), Json({"a", "b"}));
}

TEST(SpentOutput, ReadsCoinsAndTheSpender) {
  // The amount and the spender sit side by side one level down, under `output`, and each accessor
  // follows its own path from there.
  const auto spent = SpentOutput::from_json(json_of(
      R"({"outpoint":{"x":1},"output":{"output":{"address":"a","content":{"BitcoinSats":21}},)"
      R"("inpoint":{"Regular":{"txid":"spender","vin":0}}}})"));
  ASSERT_TRUE(spent);
  EXPECT_EQ(spent->sats(), std::optional<std::uint64_t>(21));
  EXPECT_EQ(spent->spent_by(), std::optional<std::string>("spender"));

  // The inner output has no address, which `FilledOutput` would refuse, yet its sats are still
  // read. An inpoint of another kind than `Regular` names no spending transaction.
  const auto other = SpentOutput::from_json(json_of(
      R"({"outpoint":null,"output":{"output":{"content":{"BitcoinSats":3}},"inpoint":{"Withdrawal":{"m6id":"x"}}}})"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->sats(), std::optional<std::uint64_t>(3));
  EXPECT_FALSE(other->spent_by());

  // Even a number is accepted as `output`; the accessors then find nothing to report.
  const auto bare = SpentOutput::from_json(json_of(R"({"outpoint":null,"output":7})"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->sats());
  EXPECT_FALSE(bare->spent_by());
}

TEST(Address, ParsesTypedAddresses) {
  // An address is twenty bytes in base58. The zero first byte is deliberate: base58 writes a
  // leading zero as a leading `1`, and a decoder that lost it would count nineteen bytes.
  vorn::util::Bytes twenty(20, 0x42);
  twenty[0] = 0;
  const std::string valid = vorn::util::base58_encode(twenty);
  // Whitespace around the typed text is trimmed, and the stored text is the bare address.
  const auto spaced = Address::parse("  " + valid + "\n");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->text(), valid);

  std::string with_zero = valid;
  with_zero[3] = '0';
  // The sizes on either side of twenty are refused, as are the four characters base58 leaves out:
  // `0`, `O`, `I` and `l`. Each is swapped in for an existing character, so the length stays the
  // same and only the alphabet is at fault. Two hundred digits decode to far more than twenty
  // bytes.
  const std::string refused[] = {
      "",
      "   ",
      vorn::util::base58_encode(vorn::util::Bytes(19, 0x42)),
      vorn::util::base58_encode(vorn::util::Bytes(21, 0x42)),
      with_zero,
      valid.substr(0, 5) + "O" + valid.substr(6),
      valid.substr(0, 5) + "I" + valid.substr(6),
      valid.substr(0, 5) + "l" + valid.substr(6),
      valid + "\xc3\xa9",
      std::string(200, '2'),
  };
  for (const auto& text : refused) {
    const auto address = Address::parse(text);
    ASSERT_FALSE(address) << text;
    EXPECT_EQ(address.error().display(), "that is not a BitNames address");
    EXPECT_TRUE(address.error().is<Error::Other>());
  }
  // Node replies are taken as they come.
  EXPECT_EQ(Address::from_json(Json("0OIl not base58"))->text(), "0OIl not base58");
}

TEST(ListSteps, FindHoldersAndNames) {
  const auto name = *BitNameHash::from_hex(HEX64);
  const auto other = *BitNameHash::from_hex(OTHER64);
  // `name` appears twice, in different spellings and under different addresses, with another name
  // between them and a plain coin output in front.
  const std::vector<PointedOutput> outputs = {
      pointed("coins", R"({"BitcoinSats":1})"),
      pointed("first", R"({"BitName":"0x)" + std::string("0123456789ABCDEF00112233445566778899AABBCCDDEEFF0F1E2D3C4B5A6978") + R"("})", 1),
      pointed("other", R"({"BitName":")" + OTHER64 + R"("})"),
      pointed("second", R"({"BitName":")" + HEX64 + R"("})", 2),
  };
  // The first match in list order wins, so vout 1 is found and not vout 2, and its prefixed
  // upper-case spelling doesn't hide it.
  const auto* holder = holder_output(outputs, name);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->output.address.text(), "first");
  EXPECT_EQ(holder->outpoint["Regular"]["vout"], 1);
  EXPECT_EQ(holder_output({}, name), nullptr);
  EXPECT_EQ(holder_output({outputs[0]}, name), nullptr);

  // Coins are skipped, but order and duplicates are kept: a name held by two outputs is listed
  // twice. Callers who need distinct names must reduce the list themselves.
  EXPECT_EQ(wallet_names(outputs), (std::vector<BitNameHash>{name, other, name}));
  EXPECT_TRUE(wallet_names({outputs[0]}).empty());
  const auto holders = name_holders(outputs);
  ASSERT_EQ(holders.size(), 3u);
  EXPECT_EQ(holders[1], (std::pair<std::string, BitNameHash>{"other", other}));

  // Names are hashed exactly as given, including the leading space; nothing is trimmed on the way.
  EXPECT_EQ(hashes_of({"alice", " alice"}),
            (std::vector<BitNameHash>{BitNameHash::of("alice"), BitNameHash::of(" alice")}));
  const auto pairs = hashed_names({"bob", "alice"});
  ASSERT_EQ(pairs.size(), 2u);
  // Pairs keep the order of the input, with bob before alice, and are not sorted.
  EXPECT_EQ(pairs[0], (std::pair<BitNameHash, std::string>{BitNameHash::of("bob"), "bob"}));
}

TEST(ListSteps, WorkOnTheListOfAllNames) {
  // Entries a and c share a signing key and b has none, so the key search below has to skip an
  // unset key and return more than one match.
  std::vector<BitNameEntry> names(3);
  names[0].hash = BitNameHash::of("a");
  names[0].data.seq_id = "12-1";
  names[0].data.signing_pubkey = VerifyingKey::from_text("key-1");
  names[1].hash = BitNameHash::of("b");
  names[1].data.seq_id = "x";
  names[2].hash = BitNameHash::of("c");
  names[2].data.seq_id = "3";
  names[2].data.signing_pubkey = VerifyingKey::from_text("key-1");

  const auto position = [](std::string_view seq) -> std::optional<std::uint64_t> {
    if (seq.empty() || seq[0] < '0' || seq[0] > '9') return std::nullopt;
    return static_cast<std::uint64_t>(seq[0] - '0');
  };
  // An entry whose position can't be read is kept with an empty position, so all three come back
  // in list order. The original `seq_id` text travels along unchanged.
  const auto registered = registered_names(names, position);
  ASSERT_EQ(registered.size(), 3u);
  EXPECT_EQ(std::get<0>(registered[0]), std::optional<std::uint64_t>(1));
  EXPECT_EQ(std::get<1>(registered[0]), BitNameHash::of("a"));
  EXPECT_EQ(std::get<2>(registered[0]), "12-1");
  EXPECT_FALSE(std::get<0>(registered[1]));

  EXPECT_EQ(names_with_signing_key(names, "key-1"),
            (std::vector<BitNameHash>{BitNameHash::of("a"), BitNameHash::of("c")}));
  // The key has to match in full; a prefix of it finds nothing.
  EXPECT_TRUE(names_with_signing_key(names, "key-").empty());

  const auto label = [](const BitNameHash& hash) -> std::optional<std::string> {
    if (hash == BitNameHash::of("mine")) return "mine";
    return std::nullopt;
  };
  // Results follow the order of the hashes. "zed" is resolved by hashing the candidate names and
  // "mine" by the callback, while "nobody" is known to neither and is dropped, leaving two results
  // for three hashes.
  const auto found = names_for_hashes(
      {BitNameHash::of("zed"), BitNameHash::of("nobody"), BitNameHash::of("mine")}, label, {"amy", "zed"});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].second, "zed");
  EXPECT_EQ(found[1].second, "mine");
}

}  // namespace
