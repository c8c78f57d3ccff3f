/*
 * Turns bytes into hex, Base64, Base32, Base58 and Bech32m text and back, without shared mutable
 * state. Hex, Base64, Base32 and the Bech32m regrouping move bits through a small accumulator,
 * while Base58 treats the input as one large number and changes its base digit by digit. Apart
 * from hex, decoders find a character's value in a table built at compile time from the alphabet
 * the encoder indexes, so the two directions cannot drift apart. Bech32m is layered: bytes are
 * regrouped into 5-bit values, then a checksum over prefix and values is appended; decoding checks
 * that checksum before it regroups. Refusals come back as a CodecError value.
 */
#include "util/codecs.hpp"

#include <array>
#include <cstdint>

namespace vorn::util {
namespace {

// The unexpected value converts to tl::expected of whatever value type the caller returns, so
// decoders with different results share this one helper.
tl::unexpected<CodecError> fail(const char* message) {
  return tl::make_unexpected(CodecError{message});
}

// Reverse lookup table for an alphabet: the index of each character, or -1.
using Lookup = std::array<std::int8_t, 256>;

// An index must fit in int8_t beside the -1 marker; the longest alphabet here has 64 characters,
// so the highest index is 63.
constexpr Lookup make_lookup(std::string_view alphabet) {
  Lookup table{};
  // Value initialisation leaves zeros, and 0 is the index of an alphabet's first character, so
  // unfilled entries would pass as valid.
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

// Where char is signed, a byte such as 0xC3 is negative; the cast makes it index 195 instead of
// reading before the table.
std::int8_t lookup(const Lookup& table, char c) { return table[static_cast<unsigned char>(c)]; }

constexpr std::string_view HEX_DIGITS = "0123456789abcdef";

// Gives 0 to 15, or -1 for a character that is no digit: 'b' and 'B' both give 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view BASE64_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr Lookup BASE64_LOOKUP = make_lookup(BASE64_ALPHABET);

constexpr std::string_view BASE32_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr Lookup BASE32_LOOKUP = make_lookup(BASE32_ALPHABET);

// Leaves out "0", "O", "I" and "l". "1" has index 0, which is why leading zero bytes appear as
// "1".
constexpr std::string_view BASE58_ALPHABET =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr Lookup BASE58_LOOKUP = make_lookup(BASE58_ALPHABET);

constexpr std::string_view BECH32_CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr Lookup BECH32_LOOKUP = make_lookup(BECH32_CHARSET);
// The encoder XORs this into the checksum and the decoder expects it as the remainder, so both
// must use the same value.
constexpr std::uint32_t BECH32M_CONSTANT = 0x2bc830a3;
constexpr std::size_t BECH32_CHECKSUM_LENGTH = 6;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Feeds one 5-bit value into the 30-bit checksum state. The top five bits are taken out before the
// shift, and each one that is set XORs in its generator, so the state stays within 30 bits. From
// state 1, value 3 gives 1 << 5 ^ 3 = 35.
std::uint32_t bech32_polymod_step(std::uint32_t chk, std::uint8_t value) {
  static constexpr std::array<std::uint32_t, 5> GENERATOR = {
      0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  const std::uint32_t top = chk >> 25;
  chk = ((chk & 0x1ffffff) << 5) ^ value;
  for (std::size_t i = 0; i < GENERATOR.size(); ++i) {
    if ((top >> i) & 1) chk ^= GENERATOR[i];
  }
  return chk;
}

// The checksum polynomial over the expanded hrp followed by `values`.
std::uint32_t bech32_polymod(std::string_view hrp, ByteView values) {
  std::uint32_t chk = 1;
  // The hrp goes in as the high three bits of its characters, a zero, then their low five bits:
  // 'a' (97) contributes 3 and later 1. Case changes the high bits, so the hrp must already be
  // lower case here.
  for (char c : hrp) chk = bech32_polymod_step(chk, static_cast<std::uint8_t>(c) >> 5);
  chk = bech32_polymod_step(chk, 0);
  for (char c : hrp) chk = bech32_polymod_step(chk, static_cast<std::uint8_t>(c) & 31);
  for (std::uint8_t v : values) chk = bech32_polymod_step(chk, v);
  return chk;
}

// Writes hrp, "1", the values and their checksum. The hrp is already checked
// and lower case; every value is below 32.
std::string bech32m_assemble(std::string_view hrp, ByteView values) {
  std::string out;
  out.reserve(hrp.size() + 1 + values.size() + BECH32_CHECKSUM_LENGTH);
  out.append(hrp);
  out.push_back('1');
  for (std::uint8_t v : values) out.push_back(BECH32_CHARSET[v]);

  std::uint32_t chk = bech32_polymod(hrp, values);
  // Six zero values hold the places of the checksum. Once the constant is XORed in, the six 5-bit
  // groups of the state are exactly the values that make the decoder's polymod over data and
  // checksum equal BECH32M_CONSTANT.
  for (std::size_t i = 0; i < BECH32_CHECKSUM_LENGTH; ++i) chk = bech32_polymod_step(chk, 0);
  chk ^= BECH32M_CONSTANT;
  for (std::size_t i = 0; i < BECH32_CHECKSUM_LENGTH; ++i) {
    // Most significant group first: the shifts run 25, 20, 15, 10, 5, 0.
    out.push_back(BECH32_CHARSET[(chk >> (5 * (BECH32_CHECKSUM_LENGTH - 1 - i))) & 31]);
  }
  return out;
}

std::string lower_hrp(std::string_view hrp) {
  std::string lower(hrp);
  for (char& c : lower) c = ascii_lower(c);
  return lower;
}

}  // namespace

// ---- Hex -------------------------------------------------------------------

std::string hex_encode(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(HEX_DIGITS[b >> 4]);
    out.push_back(HEX_DIGITS[b & 0x0F]);
  }
  return out;
}

tl::expected<Bytes, CodecError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("odd number of hex digits");
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    // Tested before the digits are combined, since -1 marks a refusal and must not reach the
    // shift.
    if (high < 0 || low < 0) return fail("invalid hex digit");
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

// ---- Base64 ------------------------------------------------------------------

std::string base64_encode(ByteView bytes) {
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  std::size_t i = 0;
  std::size_t at = 0;
  for (; i + 3 <= bytes.size(); i += 3, at += 4) {
    // Three bytes form 24 bits, read back as four 6-bit indexes: 4D 61 6E gives 19, 22, 5, 46,
    // which is "TWFu".
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out[at] = BASE64_ALPHABET[(n >> 18) & 63];
    out[at + 1] = BASE64_ALPHABET[(n >> 12) & 63];
    out[at + 2] = BASE64_ALPHABET[(n >> 6) & 63];
    out[at + 3] = BASE64_ALPHABET[n & 63];
  }
  // Cuts the string back to the full groups, so that the padded tail below can be appended;
  // without a tail the length is already right.
  out.resize(at);
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes remain, placed at the top of the 24 bits with zeros below. The single byte
    // 4D gives indexes 19 and 16, hence "TQ==".
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(BASE64_ALPHABET[(n >> 18) & 63]);
    out.push_back(BASE64_ALPHABET[(n >> 12) & 63]);
    out.push_back(rest == 2 ? BASE64_ALPHABET[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::size_t base64_decoded_size(std::string_view text) {
  // Stops at two "=", the most a valid text ends with; base64_decode_into refuses a third.
  std::size_t padding = 0;
  while (padding < text.size() && padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  const std::size_t body = text.size() - padding;
  // A final group of two or three characters gives one byte less than its length: "TQ==" has a
  // body of 2 and gives 1 byte.
  return body / 4 * 3 + (body % 4 == 0 ? 0 : body % 4 - 1);
}

tl::expected<Bytes, CodecError> base64_decode(std::string_view text) {
  // Checked before allocating, because base64_decoded_size is meant for lengths that are a
  // multiple of four.
  if (text.size() % 4 != 0) return fail("invalid base64 length");
  Bytes out(base64_decoded_size(text));
  auto written = base64_decode_into(text, out.data());
  if (!written) return tl::unexpected(std::move(written.error()));
  return out;
}

tl::expected<std::size_t, CodecError> base64_decode_into(std::string_view text, std::uint8_t* out) {
  if (text.size() % 4 != 0) return fail("invalid base64 length");
  // Counting goes on to three, so that excess padding is told apart from the permitted two.
  std::size_t padding = 0;
  while (padding < text.size() && padding < 3 && text[text.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return fail("invalid base64 padding");
  const std::string_view body = text.substr(0, text.size() - padding);
  // The first character outside the alphabet in `group`, worded.
  const auto refused = [](std::string_view group) {
    for (char c : group) {
      // An "=" left in the body stands before other data, as in "TQ==TWFu", and is reported as
      // padding rather than as a foreign character.
      if (lookup(BASE64_LOOKUP, c) < 0) return fail(c == '=' ? "invalid base64 padding" : "invalid base64 character");
    }
    return fail("invalid base64 character");
  };

  // Four characters give three bytes; a padded final group of two or three
  // characters gives one or two. Each group is read whole before its bytes
  // are written, so a text decoded over itself reads only what is still its.
  const std::size_t groups = body.size() / 4;
  // With the length a multiple of four and at most two "=", this is 0, 2 or 3, never 1.
  const std::size_t rest = body.size() % 4;
  std::uint8_t* at = out;
  const char* in = body.data();
  for (std::size_t g = 0; g < groups; ++g, in += 4, at += 3) {
    const std::int8_t a = lookup(BASE64_LOOKUP, in[0]), b = lookup(BASE64_LOOKUP, in[1]),
                      c = lookup(BASE64_LOOKUP, in[2]), d = lookup(BASE64_LOOKUP, in[3]);
    // The OR is negative exactly when one of the four is -1, so one test covers the group. It
    // precedes the writes, so the refused characters are still intact even when decoding in place.
    if ((a | b | c | d) < 0) return refused({in, 4});
    const auto n = static_cast<std::uint32_t>(a) << 18 | static_cast<std::uint32_t>(b) << 12 |
                   static_cast<std::uint32_t>(c) << 6 | static_cast<std::uint32_t>(d);
    at[0] = static_cast<std::uint8_t>(n >> 16);
    at[1] = static_cast<std::uint8_t>(n >> 8);
    at[2] = static_cast<std::uint8_t>(n);
  }
  if (rest > 0) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < rest; ++k) {
      const std::int8_t v = lookup(BASE64_LOOKUP, in[k]);
      if (v < 0) return refused({in, rest});
      n = n << 6 | static_cast<std::uint32_t>(v);
    }
    // Two or four bits are left over after a padded final group; the encoder
    // writes them as zero, so anything else is a different (non-canonical)
    // text.
    const int spare = rest == 2 ? 4 : 2;
    // Two characters carry 12 bits for one byte, three carry 18 for two. "TQ==" gives 1232, whose
    // low four bits are zero, then 1232 >> 4 = 0x4D; "TR==" gives 1233 and is refused.
    if ((n & ((1u << spare) - 1)) != 0) return fail("non-zero trailing bits in base64");
    n >>= spare;
    if (rest == 3) *at++ = static_cast<std::uint8_t>(n >> 8);
    *at++ = static_cast<std::uint8_t>(n);
  }
  return static_cast<std::size_t>(at - out);
}

// ---- Base32 ------------------------------------------------------------------

std::string base32_encode(ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;  // holds fewer than 5 pending bits between bytes
  int bits = 0;
  for (std::uint8_t b : bytes) {
    // At most 4 pending bits plus 8 new ones, so the buffer never needs more than 12.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(BASE32_ALPHABET[(buffer >> bits) & 31]);
    }
    buffer &= (1u << bits) - 1;
  }
  // The leftover bits move to the top of a last 5-bit value, with zeros below. The byte FF gives
  // 31, then 111 becomes 11100 = 28: "74".
  if (bits > 0) out.push_back(BASE32_ALPHABET[(buffer << (5 - bits)) & 31]);
  return out;
}

tl::expected<Bytes, CodecError> base32_decode(std::string_view text) {
  // Five bytes fill eight characters; a partial group of 1, 2, 3 or 4 bytes
  // takes 2, 4, 5 or 7 characters, so no text ends 1, 3 or 6 characters into
  // a group.
  const std::size_t rest = text.size() % 8;
  if (rest == 1 || rest == 3 || rest == 6) return fail("invalid base32 length");
  Bytes out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const std::int8_t value = lookup(BASE32_LOOKUP, c);
    if (value < 0) return fail("invalid base32 character");
    buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    // A single test is enough: at most 7 bits were pending, so there are now at most 12 and only
    // one byte can be complete.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      buffer &= (1u << bits) - 1;
    }
  }
  // Bits already written out were masked away, so only the spare ones remain, fewer than five
  // after the length check. "75" decodes to FF with 01 left over and is refused.
  if (buffer != 0) return fail("non-zero trailing bits in base32");
  return out;
}

// ---- Base58 ------------------------------------------------------------------

std::string base58_encode(ByteView bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;

  // log(256) / log(58) < 1.37: room for every digit, most significant first.
  std::vector<std::uint8_t> digits((bytes.size() - zeros) * 137 / 100 + 1, 0);
  std::size_t used = 0;  // digits in use, counted from the end
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    std::uint32_t carry = bytes[i];
    std::size_t j = 0;
    // Multiplies the number so far by 256 and adds the byte, least significant digit first. The
    // walk covers all digits in use even when the carry is zero, as each must still be multiplied.
    // Bytes 01 00: the digit 1 becomes 256 = 4 * 58 + 24, digits 4 and 24, so "5R".
    for (auto it = digits.rbegin(); (carry != 0 || j < used) && it != digits.rend(); ++it, ++j) {
      carry += 256u * *it;
      *it = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    used = j;
  }

  std::string out(zeros, '1');
  out.reserve(zeros + used);
  // Starts at the first digit in use; the unused slots in front hold zero and would come out as
  // extra "1" characters, which stand for zero bytes.
  for (std::size_t i = digits.size() - used; i < digits.size(); ++i) out.push_back(BASE58_ALPHABET[digits[i]]);
  return out;
}

tl::expected<Bytes, CodecError> base58_decode(std::string_view text) {
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;

  // log(58) / log(256) < 0.733: room for every byte, most significant first.
  Bytes bytes((text.size() - zeros) * 733 / 1000 + 1, 0);
  std::size_t used = 0;  // bytes in use, counted from the end
  for (std::size_t i = zeros; i < text.size(); ++i) {
    const std::int8_t v = lookup(BASE58_LOOKUP, text[i]);
    if (v < 0) return fail("invalid base58 character");
    std::uint32_t carry = static_cast<std::uint32_t>(v);
    std::size_t j = 0;
    // The encoder's step with the bases exchanged: times 58 plus the digit. "5R" gives 4, then 4 *
    // 58 + 24 = 256, stored as 01 00.
    for (auto it = bytes.rbegin(); (carry != 0 || j < used) && it != bytes.rend(); ++it, ++j) {
      carry += 58u * *it;
      *it = static_cast<std::uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    used = j;
  }

  Bytes out(zeros, 0);
  // Only the bytes in use follow the zeros counted from leading "1" characters; spare slots would
  // add false zero bytes.
  out.insert(out.end(), bytes.end() - static_cast<std::ptrdiff_t>(used), bytes.end());
  return out;
}

// ---- Bech32m -------------------------------------------------------------------

Bytes bits_8_to_5(ByteView bytes) {
  Bytes out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    // Twelve bits hold the up to 4 pending and 8 new ones. Bits already emitted may linger above
    // the pending ones, hence the & 31 at each read.
    acc = (acc << 8 | b) & 0xFFF;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 31));
    }
  }
  if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));
  return out;
}

tl::expected<Bytes, CodecError> bits_5_to_8(ByteView values) {
  Bytes out;
  out.reserve(values.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t v : values) {
    if (v > 31) return fail("5-bit value out of range");
    acc = (acc << 5 | v) & 0xFFF;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Five or more bits left mean that the last value added nothing to any byte: three values are 15
  // bits, one byte and 7 left over.
  if (bits >= 5) return fail("too much padding in bech32m data");
  if ((acc & ((1u << bits) - 1)) != 0) return fail("non-zero padding in bech32m data");
  return out;
}

std::string bech32m_encode(std::string_view hrp, ByteView data) {
  // Does not check the hrp, so the limits in the header are the caller's to keep. The values need
  // no check, as bits_8_to_5 masks each to five bits.
  return bech32m_assemble(lower_hrp(hrp), bits_8_to_5(data));
}

tl::expected<std::string, CodecError> bech32m_encode_5bit(std::string_view hrp, ByteView values) {
  if (hrp.empty()) return fail("empty bech32m human-readable part");
  for (char c : hrp) {
    // Bytes from 0x80 up are refused whether char is signed (below 33) or unsigned (above 126).
    if (c < 33 || c > 126) return fail("invalid character in bech32m human-readable part");
  }
  for (std::uint8_t v : values) {
    // A larger value would index past the 32 characters of the charset.
    if (v > 31) return fail("5-bit value out of range");
  }
  return bech32m_assemble(lower_hrp(hrp), values);
}

tl::expected<Bech32Decoded, CodecError> bech32m_decode_5bit(std::string_view text, std::size_t max_length) {
  if (text.size() > max_length) return fail("bech32m text too long");
  bool has_lower = false;
  bool has_upper = false;
  for (char c : text) {
    if (c < 33 || c > 126) return fail("invalid character in bech32m text");
    has_lower = has_lower || (c >= 'a' && c <= 'z');
    has_upper = has_upper || (c >= 'A' && c <= 'Z');
  }
  if (has_lower && has_upper) return fail("mixed case in bech32m text");

  // The last "1" is the separator: the hrp may contain "1", but the data charset does not.
  const std::size_t separator = text.rfind('1');
  if (separator == std::string_view::npos) return fail("missing bech32m separator");
  if (separator == 0) return fail("empty bech32m human-readable part");
  // Also guarantees the six values that are cut off after the checksum test.
  if (text.size() - separator - 1 < BECH32_CHECKSUM_LENGTH) return fail("bech32m checksum too short");

  Bech32Decoded decoded;
  decoded.hrp = lower_hrp(text.substr(0, separator));
  Bytes values;
  values.reserve(text.size() - separator - 1);
  for (char c : text.substr(separator + 1)) {
    const std::int8_t v = lookup(BECH32_LOOKUP, ascii_lower(c));
    if (v < 0) return fail("invalid bech32m data character");
    values.push_back(static_cast<std::uint8_t>(v));
  }
  // Runs over the data with its checksum values still attached, and over the lower-cased hrp, so
  // an all upper-case text verifies like its lower-case form.
  if (bech32_polymod(decoded.hrp, values) != BECH32M_CONSTANT) return fail("invalid bech32m checksum");

  values.resize(values.size() - BECH32_CHECKSUM_LENGTH);
  decoded.data = std::move(values);
  return decoded;
}

tl::expected<Bech32Decoded, CodecError> bech32m_decode(std::string_view text, std::size_t max_length) {
  auto decoded = bech32m_decode_5bit(text, max_length);
  if (!decoded) return decoded;
  // A text with a valid checksum can still be refused here, when its values do not regroup into
  // whole bytes with short, zero padding.
  auto bytes = bits_5_to_8(decoded->data);
  if (!bytes) return tl::make_unexpected(std::move(bytes.error()));
  decoded->data = std::move(*bytes);
  return decoded;
}

}  // namespace vorn::util
