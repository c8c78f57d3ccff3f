// What the BitNames node sends back: name hashes, key and signature texts,
// addresses, socket addresses and the records of its replies. The first
// byte picks how the rest is read (as one text, or as one reply's JSON
// result); whatever reads writes back as itself where the record has a
// writer.

#include "bitnames-rpc/name_data.hpp"
#include "bitnames-rpc/records.hpp"
#include "bitnames-rpc/types.hpp"
#include "tests/fuzz/fuzz.hpp"
#include "util/json.hpp"

namespace json = vorn::util::json;

namespace {

// Hands the same input to each parser in turn, so one text may be taken by several of them and a
// refusal by one doesn't stop the next. What is compared is the parsed value, not the text, so an
// input spelled differently from what the writer produces still passes as long as both read as
// equal.
void texts(std::string_view input) {
  if (auto hash = bitnames::BitNameHash::from_hex(input)) {
    auto again = bitnames::BitNameHash::from_hex(hash->to_hex());
    VORN_FUZZ_CHECK(again && *again == *hash);
  }
  if (auto key = bitnames::VerifyingKey::parse(input)) {
    auto again = bitnames::VerifyingKey::parse(key->text());
    VORN_FUZZ_CHECK(again && *again == *key);
  }
  if (auto key = bitnames::EncryptionPubKey::parse(input)) {
    auto again = bitnames::EncryptionPubKey::parse(key->text());
    VORN_FUZZ_CHECK(again && *again == *key);
  }
  if (auto signature = bitnames::Signature::parse(input)) {
    auto again = bitnames::Signature::parse(signature->text());
    VORN_FUZZ_CHECK(again && *again == *signature);
  }
  // The length limit covers this parser alone: a longer input skips it and goes on to the socket
  // addresses below.
  if (input.size() <= 128) {
    if (auto address = bitnames::Address::parse(input)) {
      auto again = bitnames::Address::parse(address->text());
      VORN_FUZZ_CHECK(again && *again == *address);
    }
  }
  if (auto address = bitnames::SocketAddrV4::parse(input)) {
    auto again = bitnames::SocketAddrV4::parse(address->to_string());
    VORN_FUZZ_CHECK(again && *again == *address);
  }
  if (auto address = bitnames::SocketAddrV6::parse(input)) {
    auto again = bitnames::SocketAddrV6::parse(address->to_string());
    VORN_FUZZ_CHECK(again && *again == *address);
  }
}

// Offers one parsed value to every record reader, whatever its shape. Readers whose result is cast
// to void are run only to see that they return; the others must also read back what they wrote.
void results(std::string_view input) {
  auto value = json::parse_strict(input);
  if (!value) return;
  if (auto data = bitnames::BitNameData::from_json(*value)) {
    json::Json written = data->to_json();
    // Set by hand so that the second read gets this record's own number whatever to_json wrote;
    // the comparison below covers the whole record.
    written["seq_id"] = data->seq_id;
    auto again = bitnames::BitNameData::from_json(written);
    VORN_FUZZ_CHECK(again && *again == *data);
  }
  (void)bitnames::BitNameEntry::from_json(*value);
  (void)bitnames::FilledOutput::from_json(*value);
  (void)bitnames::PointedOutput::from_json(*value);
  (void)bitnames::SpentOutput::from_json(*value);
  (void)bitnames::TxIn::from_json(*value);
  (void)bitnames::TxInfo::from_json(*value);
  (void)bitnames::Txid::from_json(*value);
  (void)bitnames::Address::from_json(*value);
  (void)bitnames::BitNameHash::from_json(*value);
  (void)bitnames::VerifyingKey::from_json(*value);
  (void)bitnames::EncryptionPubKey::from_json(*value);
  (void)bitnames::peer_status_from_json(*value);
  if (auto balance = bitnames::Balance::from_json(*value)) {
    json::OrderedJson written = *balance;
    // The balance converts to the ordered JSON type while from_json is given the plain one, so the
    // value crosses over as text.
    auto again = bitnames::Balance::from_json(json::Json::parse(written.dump()));
    VORN_FUZZ_CHECK(again && *again == *balance);
  }
  if (auto peer = bitnames::Peer::from_json(*value)) {
    json::Json written = *peer;
    auto again = bitnames::Peer::from_json(written);
    VORN_FUZZ_CHECK(again && *again == *peer);
  }
  (void)bitnames::hash_map_from_json<bitnames::BitNameData>(*value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Must come first: with no bytes, data[0] would be out of bounds and size - 1 would wrap around.
  if (size == 0) return 0;
  const std::string_view rest = vorn::fuzz::text(data + 1, size - 1);
  // Only the parity counts, and the byte is not passed on: "1{}" starts with 49, which is odd, so
  // results reads "{}", while "0{}" starts with 48 and goes to texts.
  if (data[0] % 2 == 0) {
    texts(rest);
  } else {
    results(rest);
  }
  return 0;
}
