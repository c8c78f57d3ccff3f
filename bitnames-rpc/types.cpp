/*
 * Turns user text and JSON strings into the name hash, public key and signature types, and words
 * the message when a text is refused. Hashes and signatures share decode_hex, which differs
 * between them only in the byte count; both key types share parse_key_text for checked input and
 * key_from_json for strings taken as they come. Refusals travel as FormatError values, which the
 * hash's JSON reader turns into JsonError through display, so both routes give the same wording.
 */
#include "bitnames-rpc/types.hpp"

#include <fmt/format.h>

#include "util/blake3.hpp"
#include "util/codecs.hpp"
#include "util/text.hpp"

namespace bitnames {
namespace {

// Yields 0 to 15, or -1 for any other character; decode_hex needs the negative value to tell a bad
// character from the digit 0.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// N bytes from 2N hex digits, trimmed, with an optional lowercase "0x".
template <std::size_t N>
tl::expected<ByteArray<N>, FormatError> decode_hex(std::string_view text) {
  const auto refuse = [&] {
    return tl::make_unexpected(FormatError{FormatError::BadHex{std::string(text), 2 * N}});
  };
  std::string_view digits = vorn::util::trim(text);
  if (digits.size() < 2) return refuse();
  // Removed before the length check, so for 32 bytes both 64 digits and "0x" plus 64 digits pass,
  // while a bare "0x" leaves nothing and is refused. The size test above keeps these two reads
  // inside the text.
  if (digits[0] == '0' && digits[1] == 'x') digits.remove_prefix(2);
  if (digits.size() != 2 * N) return refuse();
  ByteArray<N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const int high = hex_digit(digits[2 * i]);
    const int low = hex_digit(digits[2 * i + 1]);
    if (high < 0 || low < 0) return refuse();
    // The first digit is the high half: "a7" gives 10 * 16 + 7 = 167.
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return out;
}

// A key text is accepted only in its canonical form: lowercase Bech32m with
// the expected prefix and a 32-byte payload, exactly as our own encoder would
// write it. That refuses upper and mixed case, Bech32 checksums and non-zero
// padding bits.
tl::expected<std::string, FormatError> parse_key_text(std::string_view text, std::string_view hrp,
                                                      std::string_view key_kind) {
  const std::string_view trimmed = vorn::util::trim(text);
  const auto refuse = [&] {
    return tl::make_unexpected(FormatError{
        FormatError::BadKey{std::string(trimmed), std::string(key_kind), std::string(hrp)}});
  };
  auto decoded = vorn::util::bech32m_decode(trimmed);
  if (!decoded) return refuse();
  if (decoded->hrp != hrp || decoded->data.size() != 32) return refuse();
  if (vorn::util::bech32m_encode(decoded->hrp, decoded->data) != trimmed) return refuse();
  return std::string(trimmed);
}

// Any JSON string becomes a key through from_text, so a key read this way need not satisfy
// parse_key_text; only a value that is not a string is an error.
template <class Key>
tl::expected<Key, JsonError> key_from_json(const Json& value) {
  if (!value.is_string()) {
    return tl::make_unexpected(vorn::util::json::invalid_type(value, "a string"));
  }
  return Key::from_text(value.get<std::string>());
}

}  // namespace

std::string FormatError::display() const {
  if (const auto* hex = std::get_if<BadHex>(&kind)) {
    return fmt::format("expected {} hex characters, got `{}`", hex->digits, vorn::util::shorten(hex->text));
  }
  // BadHex has returned by now, so the variant must hold BadKey; a third alternative would need
  // its own branch before this std::get.
  const auto& key = std::get<BadKey>(kind);
  return fmt::format("`{}` is not a valid {} (expected `{}1\u2026`)", vorn::util::shorten(key.text), key.key_kind, key.hrp);
}

tl::expected<ByteArray<32>, FormatError> decode_hex32(std::string_view text) {
  return decode_hex<32>(text);
}

BitNameHash BitNameHash::of(std::string_view name) { return BitNameHash(vorn::util::blake3(name)); }

tl::expected<BitNameHash, FormatError> BitNameHash::from_hex(std::string_view text) {
  return decode_hex32(text).map([](const ByteArray<32>& bytes) { return BitNameHash(bytes); });
}

std::string BitNameHash::to_hex() const { return vorn::util::hex_encode(bytes_); }

tl::expected<BitNameHash, JsonError> BitNameHash::from_json(const Json& value) {
  if (!value.is_string()) {
    return tl::make_unexpected(vorn::util::json::invalid_type(value, "a string"));
  }
  return from_hex(value.get_ref<const std::string&>()).map_error([](const FormatError& e) {
    return JsonError{e.display()};
  });
}

tl::expected<VerifyingKey, FormatError> VerifyingKey::parse(std::string_view text) {
  return parse_key_text(text, HRP, "verifying key").map([](std::string canonical) {
    return VerifyingKey(std::move(canonical));
  });
}

tl::expected<VerifyingKey, JsonError> VerifyingKey::from_json(const Json& value) {
  return key_from_json<VerifyingKey>(value);
}

tl::expected<EncryptionPubKey, FormatError> EncryptionPubKey::parse(std::string_view text) {
  return parse_key_text(text, HRP, "encryption key").map([](std::string canonical) {
    return EncryptionPubKey(std::move(canonical));
  });
}

tl::expected<EncryptionPubKey, JsonError> EncryptionPubKey::from_json(const Json& value) {
  return key_from_json<EncryptionPubKey>(value);
}

// The text is rebuilt from the decoded bytes instead of being kept, so upper-case digits or a
// missing "0x" leave no trace and two spellings of one signature compare equal.
tl::expected<Signature, FormatError> Signature::parse(std::string_view text) {
  return decode_hex<64>(text).map([](const ByteArray<64>& bytes) {
    return Signature("0x" + vorn::util::hex_encode(bytes));
  });
}

// Returns a view into text_, valid only while this Signature lives unchanged. The prefix can be
// absent, because from_text stores what it is given.
std::string_view Signature::hex_digits() const {
  std::string_view text = text_;
  if (text.size() >= 2 && text.substr(0, 2) == "0x") text.remove_prefix(2);
  return text;
}

}  // namespace bitnames
