#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "util/bytes.hpp"

namespace vorn::util {

// The refusal of a text by one of the decoders below. The message is a short
// lower-case phrase that callers may quote inside a sentence of their own.
struct CodecError {
  std::string message;
  const std::string& display() const { return message; }
};

// ---- Hex -------------------------------------------------------------------

// Two lowercase digits per byte, no prefix.
std::string hex_encode(ByteView bytes);

// Reads two digits per byte; "0"-"9", "a"-"f" and "A"-"F" are digits. No
// prefix and no white space are accepted.
tl::expected<Bytes, CodecError> hex_decode(std::string_view text);

// As hex_decode, but the text must encode exactly N bytes.
template <std::size_t N>
tl::expected<ByteArray<N>, CodecError> hex_decode_array(std::string_view text);

// ---- Base64 (RFC 4648, standard alphabet) -----------------------------------

// Padded with "=" to a multiple of four characters.
std::string base64_encode(ByteView bytes);

// Strict: the length must be a multiple of four, padding must be exactly what
// the encoder writes, the unused low bits of the last character must be zero,
// and no white space or other character is allowed. Every text has at most one
// accepted form, so decode(encode(x)) == x and encode(decode(t)) == t.
tl::expected<Bytes, CodecError> base64_decode(std::string_view text);
// The same rules, the bytes written to `out`, which has room for
// base64_decoded_size(text) bytes and may start anywhere at or before the
// text's own first character (a text decoded over itself): the writing never
// overtakes the reading. On a refusal `out` holds a partial result. Gives the
// number of bytes written.
tl::expected<std::size_t, CodecError> base64_decode_into(std::string_view text, std::uint8_t* out);
// The number of bytes a text of this form decodes to (its length a multiple
// of four; padding counted from its end).
std::size_t base64_decoded_size(std::string_view text);

// ---- Base32 (RFC 4648, standard alphabet, unpadded) -------------------------

// Upper-case letters and the digits 2-7, without "=" padding.
std::string base32_encode(ByteView bytes);

// Strict: only the upper-case alphabet, no padding or white space, a length
// that some number of bytes gives (not 1, 3 or 6 more than a multiple of
// eight), and the unused low bits of the last character zero. Every text has
// at most one accepted form, so encode(decode(t)) == t. Callers that accept
// lower case upper-case the text first.
tl::expected<Bytes, CodecError> base32_decode(std::string_view text);

// ---- Base58 (Bitcoin alphabet, no version byte, no checksum) ----------------

// Each leading zero byte is written as one "1".
std::string base58_encode(ByteView bytes);

// Each leading "1" gives one zero byte. The empty text gives no bytes. Time
// grows with the square of the length; callers that take text from outside
// should bound it first.
tl::expected<Bytes, CodecError> base58_decode(std::string_view text);

// ---- Bech32m (BIP 350) ------------------------------------------------------

// A decoded Bech32m text: the human-readable part in lower case, and the data
// (8-bit bytes from bech32m_decode, 5-bit values from bech32m_decode_5bit).
struct Bech32Decoded {
  std::string hrp;
  Bytes data;
};

// The longest text the decoders accept unless told otherwise (BIP 173).
inline constexpr std::size_t BECH32_MAX_LENGTH = 90;

// Regroups bytes into 5-bit values, padding the last one with zero bits.
Bytes bits_8_to_5(ByteView bytes);

// Regroups 5-bit values into bytes. Refuses a value above 31, more than four
// bits of padding, and non-zero padding bits.
tl::expected<Bytes, CodecError> bits_5_to_8(ByteView values);

// Lowercase Bech32m of the human-readable part (lower-cased here) and the
// data regrouped into 5-bit values. The hrp must be 1 to 83 characters in
// the range 33-126.
std::string bech32m_encode(std::string_view hrp, ByteView data);

// Lowercase Bech32m of the human-readable part and 5-bit values. Refuses an
// empty hrp, hrp characters outside 33-126 and values above 31.
tl::expected<std::string, CodecError> bech32m_encode_5bit(std::string_view hrp, ByteView values);

// Decodes a Bech32m text into its human-readable part and 5-bit values. The
// text must be all lower case or all upper case, at most `max_length`
// characters, and carry the Bech32m checksum (a Bech32 checksum is refused).
tl::expected<Bech32Decoded, CodecError> bech32m_decode_5bit(
    std::string_view text, std::size_t max_length = BECH32_MAX_LENGTH);

// As bech32m_decode_5bit, with the data regrouped into bytes (bits_5_to_8).
tl::expected<Bech32Decoded, CodecError> bech32m_decode(
    std::string_view text, std::size_t max_length = BECH32_MAX_LENGTH);

// ---- Implementation of the template ------------------------------------------

template <std::size_t N>
tl::expected<ByteArray<N>, CodecError> hex_decode_array(std::string_view text) {
  if (text.size() != 2 * N) {
    return tl::make_unexpected(CodecError{"expected " + std::to_string(2 * N) + " hex digits"});
  }
  auto bytes = hex_decode(text);
  if (!bytes) return tl::make_unexpected(std::move(bytes.error()));
  ByteArray<N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = (*bytes)[i];
  return out;
}

}  // namespace vorn::util
