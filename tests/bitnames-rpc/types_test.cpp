/*
 * Checks how name hashes, keys and signatures are read from text and JSON, how they are written
 * back, and what their errors say. The tests start from a known hex text or a generated payload,
 * build accepted and refused variants of it, and compare the result with one canonical form. A
 * local Bech32 encoder supplies texts whose sole fault is the older checksum. Hashes and
 * signatures are normalised on parsing, while keys must already be canonical apart from
 * surrounding white space; keys read from JSON skip that check.
 */
#include "bitnames-rpc/types.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "util/blake3.hpp"
#include "util/codecs.hpp"
#include "util/json.hpp"
#include "tests/bitnames-rpc/node_client.hpp"

namespace {

using namespace bitnames;
using vorn::util::Bytes;

using vorn::testing::HEX64;

// Upper-cases an `x` too, so callers add the `0x` prefix after this call; `0X` is a form the
// parsers refuse.
std::string upper(std::string text) {
  // The lambda takes `unsigned char` because `toupper` is undefined for negative values other than
  // EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

Bytes payload(std::size_t n) {
  Bytes out(n);
  // A fixed pattern that differs from byte to byte: 32 bytes run 3, 10, 17 and so on up to 220.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(7 * i + 3);
  return out;
}

// A text with the original Bech32 checksum (BIP 173), which key texts refuse.
std::string bech32_classic(const std::string& hrp, const Bytes& data) {
  const auto values = vorn::util::bits_8_to_5(data);
  const auto polymod = [](const Bytes& v) {
    std::uint32_t chk = 1;
    static constexpr std::uint32_t g[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    for (auto x : v) {
      // The checksum state is 30 bits wide. Its top five bits are taken out before the shift and
      // choose which generator words are folded back in.
      const std::uint32_t top = chk >> 25;
      // The shift binds tighter than `^`, so the new value is mixed into the five low bits just
      // freed.
      chk = (chk & 0x1ffffff) << 5 ^ x;
      for (int i = 0; i < 5; ++i) chk ^= ((top >> i) & 1) ? g[i] : 0;
    }
    return chk;
  };
  // The prefix enters the checksum as the high bits of each character, a zero, then the low five
  // bits of each. Six zeros at the end hold the place of the checksum.
  Bytes expanded;
  for (char c : hrp) expanded.push_back(static_cast<std::uint8_t>(c >> 5));
  expanded.push_back(0);
  for (char c : hrp) expanded.push_back(static_cast<std::uint8_t>(c & 31));
  expanded.insert(expanded.end(), values.begin(), values.end());
  expanded.insert(expanded.end(), 6, 0);
  // The final constant 1 marks classic Bech32. Bech32m uses another constant, so the rest of the
  // text is well formed and only the checksum kind is wrong.
  const std::uint32_t mod = polymod(expanded) ^ 1;
  static constexpr char charset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  std::string out = hrp + "1";
  for (auto v : values) out += charset[v];
  // Writes the 30 bits as six characters, highest group first, with shifts of 25, 20, 15, 10, 5
  // and 0.
  for (int i = 0; i < 6; ++i) out += charset[(mod >> (5 * (5 - i))) & 31];
  return out;
}

TEST(BitNameHash, IsTheBlake3OfTheNameBytes) {
  EXPECT_EQ(BitNameHash::of("").to_hex(), vorn::util::blake3_hex(std::string_view("")));
  EXPECT_EQ(BitNameHash::of("alice").bytes(), vorn::util::blake3(std::string_view("alice")));
  // Names are hashed byte for byte, with no case folding and no trimming, so these are different
  // names.
  EXPECT_NE(BitNameHash::of("alice"), BitNameHash::of("Alice"));
  EXPECT_NE(BitNameHash::of("alice"), BitNameHash::of(" alice"));
}

TEST(BitNameHash, ReadsHexInEveryAcceptedForm) {
  // The last form starts with U+2003, an em space in UTF-8, so trimming has to cover more than
  // ASCII white space.
  for (const std::string& text : {HEX64, upper(HEX64), "0x" + HEX64, "0x" + upper(HEX64),
                                  " \t" + HEX64 + "\n", "\xe2\x80\x83" + HEX64}) {
    const auto hash = BitNameHash::from_hex(text);
    ASSERT_TRUE(hash) << text;
    EXPECT_EQ(hash->to_hex(), HEX64);
  }
}

TEST(BitNameHash, RefusesOtherTextsQuotingThemAsGiven) {
  // `0x` with 62 digits is 64 characters long in total, so the length has to be counted after the
  // prefix is removed.
  const std::string refused[] = {"0X" + HEX64, HEX64.substr(1), HEX64 + "0", "0x" + HEX64.substr(2),
                                 "g" + HEX64.substr(1), "", "0", " 0x ", "0x" + HEX64 + "00",
                                 " " + HEX64.substr(2) + " "};
  for (const auto& text : refused) {
    const auto hash = BitNameHash::from_hex(text);
    ASSERT_FALSE(hash) << text;
    // The message keeps the surrounding spaces of the input, although parsing ignores them.
    EXPECT_EQ(hash.error().display(), "expected 64 hex characters, got `" + text + "`");
  }
}

TEST(BitNameHash, OrdersLikeItsText) {
  // The first bytes 00, 80 and ff catch a signed comparison, which would sort 80 and ff before 00.
  const auto a = *BitNameHash::from_hex("00" + HEX64.substr(2));
  const auto b = *BitNameHash::from_hex("80" + HEX64.substr(2));
  const auto c = *BitNameHash::from_hex("ff" + HEX64.substr(2));
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(std::hash<BitNameHash>{}(a), std::hash<BitNameHash>{}(*BitNameHash::from_hex(a.to_hex())));
}

TEST(BitNameHash, JsonFormIsTheHexString) {
  const auto hash = BitNameHash::of("alice");
  EXPECT_EQ(Json(hash), Json(hash.to_hex()));
  EXPECT_EQ(*BitNameHash::from_json(Json("0x" + upper(hash.to_hex()))), hash);
  EXPECT_EQ(BitNameHash::from_json(Json(5)).error().message, "invalid type: integer `5`, expected a string");
  EXPECT_EQ(BitNameHash::from_json(Json("abc")).error().message, "expected 64 hex characters, got `abc`");
}

TEST(BitNameHash, MapsKeyedByHashReadAnyFormAndWriteSorted) {
  const auto low = "00" + HEX64.substr(2);
  const auto high = "ff" + HEX64.substr(2);
  // The `ff` key comes first in the input, so the sorted output below cannot be a mere copy of the
  // input order.
  auto parsed = vorn::util::json::parse_strict_ordered(
      R"({")" + std::string("0x") + upper(high) + R"(":1,")" + upper(low) + R"(":2})");
  ASSERT_TRUE(parsed);
  const auto map = hash_map_from_json<std::uint64_t>(*parsed);
  ASSERT_TRUE(map) << map.error().message;
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(vorn::util::json::dump_compact(hash_map_to_json<vorn::util::json::OrderedJson>(*map)),
            R"({")" + low + R"(":2,")" + high + R"(":1})");

  // Two spellings of one hash: the later entry wins.
  auto twice = vorn::util::json::parse_strict_ordered(R"({")" + upper(low) + R"(":1,")" + low + R"(":2})");
  ASSERT_TRUE(twice);
  const auto merged = hash_map_from_json<std::uint64_t>(*twice);
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->size(), 1u);
  EXPECT_EQ(merged->begin()->second, 2u);

  // One unreadable key fails the whole map instead of being skipped.
  EXPECT_EQ(hash_map_from_json<std::uint64_t>(Json{{"nothex", 1}}).error().message,
            "expected 64 hex characters, got `nothex`");
}

TEST(Keys, AcceptOnlyCanonicalBech32m) {
  const std::string svk = vorn::util::bech32m_encode("bn-svk", payload(32));
  const std::string enc = vorn::util::bech32m_encode("bn-enc", payload(32));
  // Six prefix characters, the separator `1`, 52 data characters for 256 bits, and six checksum
  // characters make 65.
  ASSERT_EQ(svk.size(), 65u);

  const auto spaced = VerifyingKey::parse(" " + svk + "\n");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->text(), svk);
  EXPECT_EQ(EncryptionPubKey::parse(enc)->text(), enc);

  // Upper case, the other prefix, other payload sizes, Bech32 checksum,
  // non-zero padding bits, a broken checksum.
  auto values = vorn::util::bits_8_to_5(payload(32));
  // 52 groups of five hold 260 bits, four more than the payload, and those four must be zero. The
  // checksum is computed after this change, so the padding alone is at fault.
  values.back() |= 1;
  const std::string padded = *vorn::util::bech32m_encode_5bit("bn-svk", values);
  std::string broken = svk;
  // Picks a character that differs from the present one in either case, so the checksum is sure to
  // change.
  broken.back() = broken.back() == 'q' ? 'p' : 'q';
  const std::string refused[] = {upper(svk),
                                 enc,
                                 vorn::util::bech32m_encode("bn-svk", payload(31)),
                                 vorn::util::bech32m_encode("bn-svk", payload(33)),
                                 bech32_classic("bn-svk", payload(32)),
                                 padded,
                                 broken,
                                 "abc",
                                 ""};
  for (const auto& text : refused) {
    const auto key = VerifyingKey::parse(text);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error().display(), "`" + text + "` is not a valid verifying key (expected `bn-svk1\u2026`)");
  }
  // Key errors quote the trimmed text, unlike the hash errors above.
  EXPECT_EQ(VerifyingKey::parse("  abc ").error().display(),
            "`abc` is not a valid verifying key (expected `bn-svk1\u2026`)");
  EXPECT_EQ(EncryptionPubKey::parse(svk).error().display(),
            "`" + svk + "` is not a valid encryption key (expected `bn-enc1\u2026`)");
}

TEST(Keys, JsonTakesAnyStringUnchecked) {
  // Only the JSON type is checked here. The text is kept as it came, spaces included, and goes
  // back out unchanged.
  const auto key = VerifyingKey::from_json(Json(" not bech32 "));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->text(), " not bech32 ");
  EXPECT_EQ(Json(*key), Json(" not bech32 "));
  EXPECT_EQ(EncryptionPubKey::from_json(Json(1)).error().message,
            "invalid type: integer `1`, expected a string");
}

TEST(Signature, NormalisesToLowercaseWithPrefix) {
  const std::string hex128 = HEX64 + HEX64;
  for (const std::string& text : {hex128, upper(hex128), "0x" + hex128, " 0x" + upper(hex128) + "\n"}) {
    const auto signature = Signature::parse(text);
    ASSERT_TRUE(signature) << text;
    EXPECT_EQ(signature->text(), "0x" + hex128);
    EXPECT_EQ(signature->hex_digits(), hex128);
  }
  // One hash length is too short, 129 digits are too long, and `zz` keeps the right length with
  // wrong characters.
  for (const std::string& text : {HEX64, "0X" + hex128, hex128 + "0", std::string(), "zz" + hex128.substr(2)}) {
    const auto signature = Signature::parse(text);
    ASSERT_FALSE(signature) << text;
    EXPECT_EQ(signature.error().display(), "expected 128 hex characters, got `" + text + "`");
  }
}

TEST(Signature, HexDigitsDropOnlyALowercasePrefix) {
  // `from_text` does not validate, so `hex_digits` must cope with short texts such as `0` and with
  // a bare prefix, which leaves nothing.
  EXPECT_EQ(Signature::from_text("0xabc").hex_digits(), "abc");
  EXPECT_EQ(Signature::from_text("abc").hex_digits(), "abc");
  EXPECT_EQ(Signature::from_text("0Xab").hex_digits(), "0Xab");
  EXPECT_EQ(Signature::from_text("0").hex_digits(), "0");
  EXPECT_EQ(Signature::from_text("0x").hex_digits(), "");
}

}  // namespace
