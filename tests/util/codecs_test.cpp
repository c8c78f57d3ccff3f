/*
 * Pins down the hex, base64, base32, base58 and Bech32m codecs, and the big-endian integer helper
 * at the end. Known vectors are checked by encoding and by decoding, and loops over many lengths
 * add round trips. The refusal tables compare the exact text of error().display(), so they fix the
 * wording and also which check speaks first when an input breaks several rules. In the Bech32m
 * part, some tests work on 5-bit values and others on whole bytes, which bits_8_to_5 and
 * bits_5_to_8 convert between.
 */
#include "util/codecs.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace vorn::util;

// Turns a vector's hex into bytes through the decoder under test. EXPECT is used because ASSERT
// needs a function returning void; on bad hex the failure is recorded and the caller goes on with
// empty bytes.
Bytes unhex(std::string_view text) {
  auto bytes = hex_decode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(Bytes{});
}

// ---- Hex -----------------------------------------------------------------------

TEST(Hex, EncodesLowercaseAndDecodesBothCases) {
  // The values sit at the edges of a byte: 0x00 and 0x01 need their leading zero digit, and 0x7f
  // and 0x80 lie on either side of the sign bit.
  const Bytes bytes = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff};
  EXPECT_EQ(hex_encode(bytes), "00017f80abcdefff");
  EXPECT_EQ(hex_decode("00017f80abcdefff").value(), bytes);
  EXPECT_EQ(hex_decode("00017F80ABCDEFFF").value(), bytes);
  EXPECT_EQ(hex_decode("00017f80AbCdEfFf").value(), bytes);
  EXPECT_EQ(hex_encode({}), "");
  EXPECT_TRUE(hex_decode("").value().empty());

  // Takes each of the 256 byte values through both directions, so a single wrong table entry would
  // show.
  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hex_decode(hex_encode(all)).value(), all);
}

TEST(Hex, Refusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The length is judged before the digits: " 00" has three characters and is called odd although
  // it also holds a space, while "0 0 " has four and gets as far as the invalid digit. No white
  // space is skipped and no "0x" prefix is accepted.
  const std::vector<Case> cases = {
      {"0", "odd number of hex digits"},
      {"abc", "odd number of hex digits"},
      {"0g", "invalid hex digit"},
      {"0x00", "invalid hex digit"},
      {" 00", "odd number of hex digits"},
      {"00 ", "odd number of hex digits"},
      {"0 0 ", "invalid hex digit"},
      {"+1", "invalid hex digit"},
      {"\xc3\xa9", "invalid hex digit"},
  };
  for (const auto& c : cases) {
    const auto result = hex_decode(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().display(), c.message) << c.text;
  }
}

TEST(Hex, FixedSizeArray) {
  // The template argument counts bytes, so 4 asks for exactly 8 digits, and mixed case is accepted
  // as in hex_decode.
  const auto array = hex_decode_array<4>("DEADbeef");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(*array, (ByteArray<4>{0xde, 0xad, 0xbe, 0xef}));
  // Six and ten digits are even and would pass plain hex_decode; here the fixed size refuses them
  // with a message that names the number of digits expected.
  EXPECT_EQ(hex_decode_array<4>("deadbe").error().display(), "expected 8 hex digits");
  EXPECT_EQ(hex_decode_array<4>("deadbeef00").error().display(), "expected 8 hex digits");
  EXPECT_EQ(hex_decode_array<4>("deadbeeg").error().display(), "invalid hex digit");
}

// ---- Base64 --------------------------------------------------------------------

TEST(Base64, Rfc4648Vectors) {
  // Covers each remainder of the length modulo 3. For "f", 0x66 is 01100110: the first six bits
  // are 25, 'Z', and the remaining 10 filled up with zeros is 32, 'g', followed by two padding
  // characters.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
    const auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(as_chars(*decoded), plain);
  }
}

TEST(Base64, UsesTheStandardAlphabetAndRoundTrips) {
  // These bytes were laid out to hit the last two symbols: their 24 bits split into 62, 63, 62,
  // 63, which is "+/+/". A URL-safe table would differ in all four places.
  const Bytes high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(high), "+/+/");
  EXPECT_EQ(base64_decode("+/+/").value(), high);
  EXPECT_FALSE(base64_decode("-_-_").has_value());  // URL-safe alphabet

  for (std::size_t n = 0; n < 70; ++n) {
    Bytes bytes(n);
    // The cast keeps the value modulo 256, so the bytes wrap and vary: i = 7 gives 270, stored as
    // 14.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    EXPECT_EQ(base64_decode(base64_encode(bytes)).value(), bytes) << n;
  }
}

// Decoding over the text itself, or into room just before it, gives what
// base64_decode gives, and refuses what it refuses in the same words.
TEST(Base64, DecodesOverItsOwnText) {
  // The number of free bytes between the start of the output and the start of the text; 0 puts
  // both at the same address. Four characters become at most three bytes, so writing from the
  // front does not overtake the group being read.
  for (std::size_t lead : {0, 1, 7}) {
    for (std::size_t n = 0; n < 70; ++n) {
      Bytes bytes(n);
      for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
      const std::string text = base64_encode(bytes);
      // Padding does not count towards the decoded size: one byte encodes to four characters, and
      // the answer must still be 1.
      EXPECT_EQ(base64_decoded_size(text), n);
      Bytes buffer(lead + text.size());
      std::copy(text.begin(), text.end(), buffer.begin() + static_cast<std::ptrdiff_t>(lead));
      // The view points into the buffer that is about to be overwritten, so its text must not be
      // used after the decode; the checks below rely on n and bytes instead.
      const std::string_view in(reinterpret_cast<const char*>(buffer.data()) + lead, text.size());
      const auto written = base64_decode_into(in, buffer.data());
      ASSERT_TRUE(written) << n;
      ASSERT_EQ(*written, n);
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)), bytes) << lead << " " << n;
    }
  }
  for (const std::string text : {"Zg", "Zm9v====", "Zh==", "Zm9-", "Zm=v"}) {
    // The decoder may write over its input before it finds the error, so it gets a copy. The
    // untouched text is kept for base64_decode, whose message must be the same.
    std::string over = text;
    const auto refused = base64_decode_into(over, reinterpret_cast<std::uint8_t*>(over.data()));
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().display(), base64_decode(text).error().display()) << text;
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  struct Case {
    std::string text;
    std::string message;
  };
  // A length that is not a multiple of four is reported first: "Zm9v\n" has five characters and
  // fails on length, while "Zm9v\r\nYm" has eight and fails on the line break itself. For the
  // trailing bits, 'h' in "Zh==" is 33, or 100001; one byte uses just its top two bits, and the
  // low four must be zero. In the last case the explicit count of 4 keeps the NUL, at which a
  // plain literal would end.
  const std::vector<Case> cases = {
      // Missing or surplus padding.
      {"Zg", "invalid base64 length"},
      {"Zg=", "invalid base64 length"},
      {"Zm8", "invalid base64 length"},
      {"Zg===", "invalid base64 length"},
      {"Zm9v=", "invalid base64 length"},
      {"Zm9v====", "invalid base64 padding"},
      {"Z===", "invalid base64 padding"},
      {"====", "invalid base64 padding"},
      {"Zm8==", "invalid base64 length"},
      // Padding anywhere but at the end.
      {"Zg==Zg==", "invalid base64 padding"},
      {"Zm=v", "invalid base64 padding"},
      {"=Zm9", "invalid base64 padding"},
      // Non-zero bits after the last byte.
      {"Zh==", "non-zero trailing bits in base64"},
      {"Zv==", "non-zero trailing bits in base64"},
      {"Zm9=", "non-zero trailing bits in base64"},
      {"Zm9vYmF=", "non-zero trailing bits in base64"},
      // White space and other characters.
      {"Zm9v\n", "invalid base64 length"},
      {"Zm9v\nYmFy", "invalid base64 length"},
      {" Zm9", "invalid base64 character"},
      {"Zm 9", "invalid base64 character"},
      {"Zm9\t", "invalid base64 character"},
      {"Zm9v\r\nYm", "invalid base64 character"},
      {"Zm9-", "invalid base64 character"},
      {"Zm9\xc3", "invalid base64 character"},
      {std::string("Zm9\0", 4), "invalid base64 character"},
  };
  for (const auto& c : cases) {
    const auto result = base64_decode(c.text);
    // PrintToString escapes control characters and NULs, which would be unreadable or lost if the
    // text were streamed as it is.
    ASSERT_FALSE(result.has_value()) << testing::PrintToString(c.text);
    EXPECT_EQ(result.error().display(), c.message) << testing::PrintToString(c.text);
  }
}

// ---- Base32 --------------------------------------------------------------------

TEST(Base32, Rfc4648VectorsWithoutPadding) {
  // One to five bytes take 2, 4, 5, 7 and 8 characters. For "f", 01100110 splits into 01100, which
  // is 12 or 'M', and 110 filled up to 11000, which is 24 or 'Y'.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},           {"f", "MY"},           {"fo", "MZXQ"},         {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base32_encode(as_bytes(plain)), encoded);
    const auto decoded = base32_decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(as_chars(*decoded), plain);
  }
}

TEST(Base32, ThirtyTwoBytesTakeFiftyTwoCharactersAndRoundTrip) {
  Bytes key(32, 0xff);
  const std::string text = base32_encode(key);
  // 256 bits fill 51 characters of five bits, 255 in all, and the one bit left over needs a 52nd.
  EXPECT_EQ(text.size(), 52u);
  // With all bits set the full characters are 31, '7'; the last is 10000, which is 16, 'Q'.
  EXPECT_EQ(text.substr(48), "777Q");  // the last character carries 1 bit and 4 zero bits
  EXPECT_EQ(base32_decode(text).value(), key);

  // Lengths up to 44 pass through each remainder modulo 5 several times, and so through each size
  // of final group.
  for (std::size_t n = 0; n < 45; ++n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    EXPECT_EQ(base32_decode(base32_encode(bytes)).value(), bytes) << n;
  }
}

TEST(Base32, RefusesNonCanonicalText) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Padding is refused as a character, not as a length: "MY======" has eight characters, a valid
  // count. For the trailing bits, "MZ" holds ten bits, one byte and two spare; 'Z' is 25, or
  // 11001, so the spare bits are 01 and the text is refused where "MY" is accepted. Without that
  // rule, several texts would decode to the same bytes.
  const std::vector<Case> cases = {
      // Lengths no byte count gives.
      {"M", "invalid base32 length"},
      {"MZX", "invalid base32 length"},
      {"MZXW6Y", "invalid base32 length"},
      {"MZXW6YTBO", "invalid base32 length"},
      // Padding, lower case, white space and characters outside the alphabet.
      {"MY======", "invalid base32 character"},
      {"my", "invalid base32 character"},
      {"MZXw", "invalid base32 character"},
      {"MZ Q", "invalid base32 character"},
      {"MZX\n", "invalid base32 character"},
      {"MZ1Q", "invalid base32 character"},
      {"MZ8Q", "invalid base32 character"},
      {"MZ0Q", "invalid base32 character"},
      {std::string("MZ\0Q", 4), "invalid base32 character"},
      // Non-zero bits after the last byte.
      {"MZ", "non-zero trailing bits in base32"},
      {"MZXR", "non-zero trailing bits in base32"},
      {"MZXW7", "non-zero trailing bits in base32"},
      {"MZXW6YR", "non-zero trailing bits in base32"},
  };
  for (const auto& c : cases) {
    const auto result = base32_decode(c.text);
    ASSERT_FALSE(result.has_value()) << testing::PrintToString(c.text);
    EXPECT_EQ(result.error().display(), c.message) << testing::PrintToString(c.text);
  }
}

// ---- Base58 --------------------------------------------------------------------

TEST(Base58, KnownVectors) {
  // Pairs of hex input and base58 text. Base58 treats the bytes as one big number: 0x61 is 97 = 1
  // * 58 + 39, digits '2' and 'g'. Leading zero bytes would vanish from a number, so each is
  // written as a '1': in "0000010203" the two zeros give "11" and 0x010203 gives "Ldp".
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00", "1"},
      {"00000000000000000000", "1111111111"},
      {"0000010203", "11Ldp"},
      {"000111d38e5fc9071ffcd20b4a763cc9ae4f252bb4e48fd66a835e252ada93ff480d6dd43dc62a641155a5",
       "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"},
  };
  for (const auto& [hex, encoded] : vectors) {
    const Bytes bytes = unhex(hex);
    EXPECT_EQ(base58_encode(bytes), encoded) << hex;
    const auto decoded = base58_decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    // Comparing as hex also checks the length, so a leading zero byte that was dropped or added in
    // decoding would show.
    EXPECT_EQ(hex_encode(*decoded), hex) << encoded;
  }
}

TEST(Base58, RefusesCharactersOutsideTheAlphabet) {
  for (std::string text : {"0", "O", "I", "l", "2g0", "a3g V", " 2g", "2g\n", "+", "\xc3\xa9"}) {
    const auto result = base58_decode(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().display(), "invalid base58 character");
  }
}

TEST(Base58, TwentyByteRoundTrips) {
  Bytes bytes(20);
  for (std::size_t lead = 0; lead <= bytes.size(); ++lead) {
    // The bytes after the zeros run from 0xff down to no lower than 0xec, so none is zero and the
    // number of leading zero bytes is exactly lead.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = i < lead ? 0 : static_cast<std::uint8_t>(0xff - i);
    const std::string text = base58_encode(bytes);
    // The first character other than '1' must stand right after the zeros. With lead at 20 the
    // text is nothing but '1's, and the search finds no position.
    EXPECT_EQ(text.find_first_not_of('1'), lead == bytes.size() ? std::string::npos : lead);
    EXPECT_EQ(base58_decode(text).value(), bytes);
  }
}

// ---- Bech32m -------------------------------------------------------------------

TEST(Bech32m, ValidTestVectors) {
  // The separator is the last '1' in the text, so a human-readable part may contain '1' itself: in
  // the text that starts with "11", the first is the whole part and the second separates.
  const std::vector<std::string> valid = {
      "A1LQFN3A",
      "a1lqfn3a",
      "an83characterlonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11sg7hg6",
      "abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx",
      "11llllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllludsr8",
      "split1checkupstagehandshakeupstreamerranterredcaperredlc445v",
      "?1v759aa",
  };
  for (const auto& text : valid) {
    // The 5-bit form is used because a valid Bech32m text need not hold a whole number of bytes
    // with zero padding; the byte form would add that demand.
    const auto decoded = bech32m_decode_5bit(text);
    ASSERT_TRUE(decoded.has_value()) << text << ": " << decoded.error().display();
    // Re-encoding gives the lower-case form of the text.
    std::string lower = text;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a plain char may hold.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(bech32m_encode_5bit(decoded->hrp, decoded->data).value(), lower);
  }
}

TEST(Bech32m, InvalidTestVectors) {
  struct Case {
    std::string text;
    std::string reason;
    std::string message;
  };
  // Each case has the text, the reason it is invalid, shown if the test fails, and the message
  // expected. The first three literals are split because a hex escape takes in all hex digits that
  // follow: "\x201" would be read as one escape. "in1muywd" has five characters after the
  // separator, one fewer than a checksum takes. "M1VUXWEZ" is consistently upper case, so it
  // passes the case rule and is refused at the checksum, which is computed over the lower-case
  // prefix.
  const std::vector<Case> cases = {
      {"\x20" "1xj0phk", "hrp character out of range", "invalid character in bech32m text"},
      {"\x7f" "1g6xzxy", "hrp character out of range", "invalid character in bech32m text"},
      {"\x80" "1vctc34", "hrp character out of range", "invalid character in bech32m text"},
      {"an84characterslonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11d6pts4",
       "overall max length exceeded", "bech32m text too long"},
      {"qyrz8wqd2c9m", "no separator character", "missing bech32m separator"},
      {"1qyrz8wqd2c9m", "empty hrp", "empty bech32m human-readable part"},
      {"y1b0jsk6g", "invalid data character", "invalid bech32m data character"},
      {"lt1igcx5c0", "invalid data character", "invalid bech32m data character"},
      {"in1muywd", "too short checksum", "bech32m checksum too short"},
      {"mm1crxm3i", "invalid character in checksum", "invalid bech32m data character"},
      {"au1s5cgom", "invalid character in checksum", "invalid bech32m data character"},
      {"M1VUXWEZ", "checksum calculated with uppercase form of hrp", "invalid bech32m checksum"},
      {"16plkw9", "empty hrp", "empty bech32m human-readable part"},
      {"1p2gdwpf", "empty hrp", "empty bech32m human-readable part"},
      // Bech32 (BIP 173) checksums are not Bech32m checksums.
      {"A12UEL5L", "bech32 checksum", "invalid bech32m checksum"},
      {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4", "bech32 checksum", "invalid bech32m checksum"},
      {"A1lqfn3a", "mixed case", "mixed case in bech32m text"},
      {"a1lqfn3q", "one character changed", "invalid bech32m checksum"},
  };
  for (const auto& c : cases) {
    const auto result = bech32m_decode_5bit(c.text);
    ASSERT_FALSE(result.has_value()) << c.reason << ": " << testing::PrintToString(c.text);
    EXPECT_EQ(result.error().display(), c.message) << c.reason << ": " << testing::PrintToString(c.text);
  }
}

TEST(Bech32m, LengthLimitIsAParameter) {
  const std::string long_text =
      "an84characterslonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11d6pts4";
  ASSERT_EQ(long_text.size(), 91u);
  // BIP 350 gives this text a valid checksum: only the length refuses it.
  const auto result = bech32m_decode_5bit(long_text, 91);
  // The 84-character prefix, the separator and six checksum characters make 91, so the text
  // carries no data at all and just fits the raised limit.
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->hrp.size(), 84u);

  const Bytes bytes(64, 0x5a);
  // 64 bytes are 512 bits, or 103 values, so the text has 4 + 1 + 103 + 6 = 114 characters. The
  // encoder sets no limit of its own here; a reader of such long texts must pass a larger maximum,
  // as the last line does.
  const std::string text = bech32m_encode("long", bytes);
  EXPECT_GT(text.size(), BECH32_MAX_LENGTH);
  EXPECT_EQ(bech32m_decode(text).error().display(), "bech32m text too long");
  EXPECT_EQ(bech32m_decode(text, text.size()).value().data, bytes);
}

TEST(Bech32m, BytesRoundTripWithTheKeyPrefix) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::string text = bech32m_encode("bn-svk", key);
  // The prefix takes 6 characters, the separator 1, the 256 bits of key 52, and the checksum 6.
  EXPECT_EQ(text.size(), 65u);
  EXPECT_EQ(text.substr(0, 7), "bn-svk1");
  const auto decoded = bech32m_decode(text);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->hrp, "bn-svk");
  EXPECT_EQ(decoded->data, key);

  // Upper case is read, and the hrp comes back in lower case.
  std::string upper = text;
  // The whole text is raised, since mixed case is refused; the digits and '-' stay as they are.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(bech32m_decode(upper).value().hrp, "bn-svk");
  EXPECT_EQ(bech32m_decode(upper).value().data, key);
  // The encoder lowers the prefix before it computes the checksum, so both spellings give the same
  // text.
  EXPECT_EQ(bech32m_encode("BN-SVK", key), text);
}

TEST(Bech32m, EightBitDataFromTheVectors) {
  // "abcdef1..." carries the 32 data characters in reverse order: values
  // 31 down to 0, which are 160 bits and so exactly 20 bytes.
  const auto decoded = bech32m_decode("abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->hrp, "abcdef");
  // The first values, 31, 30, 29 and 28, are 11111 11110 11101 11100; read in groups of eight they
  // begin 11111111 10111011, or ff bb, as the expected hex does.
  EXPECT_EQ(hex_encode(decoded->data), "ffbbcdeb38bdab49ca307b9ac5a928398a418820");

  // "split1..." has 48 data values: 240 bits, the last 0 of them padding.
  EXPECT_TRUE(bech32m_decode("split1checkupstagehandshakeupstreamerranterredcaperredlc445v").has_value());
}

TEST(Bech32m, RefusesBadPaddingWhenReadingBytes) {
  // One value holds 5 bits: too much padding for any byte.
  const std::string one_value = bech32m_encode_5bit("bn", Bytes{0}).value();
  EXPECT_EQ(bech32m_decode(one_value).error().display(), "too much padding in bech32m data");
  // Two values hold 10 bits: one byte and two padding bits, which must be zero.
  const std::string zero_padding = bech32m_encode_5bit("bn", Bytes{31, 28}).value();
  // 31 and 28 are 11111 and 11100: eight ones, then two zero bits of padding, which are dropped.
  EXPECT_EQ(bech32m_decode(zero_padding).value().data, Bytes{0xff});
  const std::string set_padding = bech32m_encode_5bit("bn", Bytes{31, 29}).value();
  // 29 is 11101, so the padding reads 01. Refusing it keeps one text per byte string, although the
  // checksum of this text is valid.
  EXPECT_EQ(bech32m_decode(set_padding).error().display(), "non-zero padding in bech32m data");
}

TEST(Bech32m, BitRegrouping) {
  EXPECT_EQ(bits_8_to_5(Bytes{}), Bytes{});
  EXPECT_EQ(bits_8_to_5(Bytes{0xff}), (Bytes{31, 28}));
  // Sixteen bits make three full values and one bit over: the final 1 moves to the top of the
  // fourth value, 10000, which is 16. Values are filled from the most significant bit down.
  EXPECT_EQ(bits_8_to_5(Bytes{0x00, 0x01}), (Bytes{0, 0, 0, 16}));
  // Five bytes are 40 bits, exactly eight values, so neither direction has any padding to deal
  // with.
  EXPECT_EQ(bits_8_to_5(Bytes(5, 0xff)), Bytes(8, 31));
  EXPECT_EQ(bits_5_to_8(Bytes(8, 31)).value(), Bytes(5, 0xff));
  // 32 needs six bits; it must be refused, since cutting it to five would silently turn it into 0.
  EXPECT_EQ(bits_5_to_8(Bytes{32}).error().display(), "5-bit value out of range");
  for (std::size_t n = 0; n < 40; ++n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 91 + 5);
    EXPECT_EQ(bits_5_to_8(bits_8_to_5(bytes)).value(), bytes) << n;
  }
}

TEST(Bech32m, EncoderRefusals) {
  // The encoder reports its own errors: the space in "a b" is named as a fault of the
  // human-readable part, where the decoder speaks of the text as a whole.
  EXPECT_EQ(bech32m_encode_5bit("", Bytes{}).error().display(), "empty bech32m human-readable part");
  EXPECT_EQ(bech32m_encode_5bit("a b", Bytes{}).error().display(),
            "invalid character in bech32m human-readable part");
  EXPECT_EQ(bech32m_encode_5bit("a", Bytes{32}).error().display(), "5-bit value out of range");
  // Empty data is allowed: the result is the prefix, the separator and six checksum characters,
  // the same text as the first valid vector in lower case.
  EXPECT_EQ(bech32m_encode_5bit("a", Bytes{}).value(), "a1lqfn3a");
}

}  // namespace

TEST(BigEndianU64, MostSignificantByteFirst) {
  using vorn::util::big_endian_u64;
  using vorn::util::ByteArray;
  EXPECT_EQ(big_endian_u64(0), (ByteArray<8>{}));
  // Eight different bytes show any swap in the order; the all-zero and all-one values around it
  // look the same in either order and test the extremes.
  EXPECT_EQ(big_endian_u64(0x0102030405060708u), (ByteArray<8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(big_endian_u64(~std::uint64_t{0}), (ByteArray<8>{255, 255, 255, 255, 255, 255, 255, 255}));
}
