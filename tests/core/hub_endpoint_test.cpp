#include "core/hub/endpoint.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/hub/records.hpp"
#include "util/codecs.hpp"
#include "util/crypto.hpp"

namespace {

using vorn::core::hub::BadEndpointId;
using vorn::core::hub::EndpointRecord;
using vorn::core::hub::parse_endpoint_id;
using vorn::core::hub::verified_record_key;
using vorn::core::hub::verify_record;
using vorn::util::as_bytes;

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class EndpointRecordSignature : public ::testing::Test {
 protected:
  // A record signed in the test with a key of its own.
  EndpointRecord signed_record(std::string endpoint_id) const {
    EndpointRecord record{.endpoint_id = std::move(endpoint_id),
                          .addresses = {"192.0.2.1:4433", "[2001:db8::1]:4433"},
                          .at_ms = 1700000000000};
    record.signature = vorn::util::hex_encode(vorn::util::ed25519_sign(key, as_bytes(record.message())));
    return record;
  }
  bool verifies(const EndpointRecord& record) const {
    return verify_record(record.endpoint_id, as_bytes(record.message()), record.signature);
  }

  const vorn::util::Ed25519KeyPair key = vorn::util::ed25519_generate();
  const std::string id = vorn::util::hex_encode(key.public_key);
};

TEST_F(EndpointRecordSignature, SignatureTextForms) {
  const EndpointRecord record = signed_record(id);
  const std::string hex = record.signature;
  ASSERT_EQ(hex.size(), 128u);
  const auto with = [&](std::string signature) {
    return verify_record(record.endpoint_id, as_bytes(record.message()), signature);
  };
  struct Case {
    std::string signature;
    bool verifies;
  };
  const std::vector<Case> cases = {
      {hex, true},
      {"0x" + hex, true},
      {"0x0x" + hex, true},
      {upper(hex), true},
      {"0x" + upper(hex), true},
      {"0X" + hex, false},
      {hex.substr(0, 127), false},   // an odd number of digits
      {hex.substr(0, 126), false},   // 63 bytes
      {hex + "00", false},           // 65 bytes
      {" " + hex, false},
      {hex.substr(0, 126) + "zz", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.signature), c.verifies) << c.signature;

  // A signature over other bytes, or by another key, does not verify.
  EXPECT_FALSE(verify_record(record.endpoint_id, as_bytes(record.message() + " "), hex));
  const auto other = vorn::util::ed25519_generate();
  EXPECT_FALSE(verify_record(vorn::util::hex_encode(other.public_key), as_bytes(record.message()), hex));
}

TEST_F(EndpointRecordSignature, TheSignedTextTakesTheIdAsHeld) {
  // Signed with a trailing blank in the id: verifies, since the key is read trimmed.
  EndpointRecord blank = signed_record(id + " ");
  EXPECT_TRUE(verifies(blank));
  // The blank removed after signing changes the signed text.
  blank.endpoint_id = id;
  EXPECT_FALSE(verifies(blank));

  EndpointRecord swapped = signed_record(id);
  EXPECT_TRUE(verifies(swapped));
  std::swap(swapped.addresses[0], swapped.addresses[1]);
  EXPECT_FALSE(verifies(swapped));

  // An id that is no key fails whatever the signature.
  const EndpointRecord record = signed_record(id);
  EXPECT_FALSE(verify_record(upper(id), as_bytes(record.message()), record.signature));
}

TEST_F(EndpointRecordSignature, ParsingEndpointIds) {
  const std::string base32 = vorn::util::base32_encode(key.public_key);
  ASSERT_EQ(base32.size(), 52u);
  struct Case {
    std::string text;
    bool reads;
  };
  const std::vector<Case> cases = {
      {id, true},
      {"  " + id + "\t\n", true},
      {upper(id), false},
      {"0x" + id, false},
      {base32, true},
      {lower(base32), true},
      {" " + base32 + " ", true},
      {base32 + "=", false},
      {base32.substr(0, 51), false},
      {id.substr(0, 62), false},
      {"", false},
      // 32 bytes that are no point on the curve (y = 2), and a point of small order.
      {"0200000000000000000000000000000000000000000000000000000000000000", false},
      {"0100000000000000000000000000000000000000000000000000000000000000", false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_endpoint_id(c.text);
    EXPECT_EQ(parsed.has_value(), c.reads) << c.text;
    if (parsed) {
      EXPECT_EQ(*parsed, key.public_key) << c.text;
    } else {
      // The error carries the input untrimmed.
      EXPECT_EQ(parsed.error(), BadEndpointId{c.text});
      EXPECT_EQ(parsed.error().display(), "`" + c.text + "` is not a valid endpoint id");
    }
  }
}

TEST_F(EndpointRecordSignature, ARecordThatHeldVouchesForItselfAlone) {
  const EndpointRecord record = signed_record(id);
  const std::string text = record.message();
  ASSERT_EQ(verified_record_key(record.endpoint_id, as_bytes(text), record.signature), key.public_key);

  // Once it held, what differs from it in any of its three texts is checked
  // anew; a refusal is never remembered.
  const auto other = vorn::util::ed25519_generate();
  const std::string forged = vorn::util::hex_encode(vorn::util::ed25519_sign(other, as_bytes(text)));
  struct Case {
    std::string id, text, signature;
  };
  const std::vector<Case> refused = {
      {record.endpoint_id, text + " ", record.signature},
      {record.endpoint_id, text, forged},
      {vorn::util::hex_encode(other.public_key), text, record.signature},
      {record.endpoint_id + text.substr(0, 1), text.substr(1), record.signature},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : refused) {
      EXPECT_EQ(verified_record_key(c.id, as_bytes(c.text), c.signature), std::nullopt) << c.text;
    }
  }

  // More records than are remembered push the first out; it is then simply
  // checked again.
  for (std::size_t i = 0; i <= vorn::core::hub::RECORDS_REMEMBERED; ++i) {
    EndpointRecord next = record;
    next.at_ms += i + 1;
    next.signature = vorn::util::hex_encode(vorn::util::ed25519_sign(key, as_bytes(next.message())));
    ASSERT_TRUE(verifies(next));
  }
  EXPECT_EQ(verified_record_key(record.endpoint_id, as_bytes(text), record.signature), key.public_key);
  EXPECT_EQ(verified_record_key(record.endpoint_id, as_bytes(text), forged), std::nullopt);
}

}  // namespace
