// The text codecs: whatever a decoder takes, its encoder writes back as the
// same text (in the codec's canonical case) or, for codecs with more than one
// spelling of a value, as a text that decodes to the same bytes.

#include <algorithm>
#include <cctype>

#include "tests/fuzz/fuzz.hpp"

namespace util = vorn::util;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vorn::fuzz::text(data, size);

  if (auto decoded = util::hex_decode(input)) VORN_FUZZ_CHECK(util::hex_encode(*decoded) == lower(input));

  if (auto decoded = util::base64_decode(input)) {
    auto again = util::base64_decode(util::base64_encode(*decoded));
    VORN_FUZZ_CHECK(again && *again == *decoded);
  }
  if (auto decoded = util::base32_decode(input)) {
    auto again = util::base32_decode(util::base32_encode(*decoded));
    VORN_FUZZ_CHECK(again && *again == *decoded);
  }

  // Base58 takes time with the square of the length: its callers bound the
  // text first, and so does this target.
  if (input.size() <= 128) {
    if (auto decoded = util::base58_decode(input)) VORN_FUZZ_CHECK(util::base58_encode(*decoded) == input);
  }

  if (auto decoded = util::bech32m_decode_5bit(input)) {
    auto again = util::bech32m_encode_5bit(decoded->hrp, decoded->data);
    VORN_FUZZ_CHECK(again && *again == lower(input));
  }
  if (auto decoded = util::bech32m_decode(input)) {
    VORN_FUZZ_CHECK(util::bech32m_encode(decoded->hrp, decoded->data) == lower(input));
  }
  // A longer limit than the default, as some callers allow.
  (void)util::bech32m_decode(input, 1023);

  (void)util::bits_5_to_8(vorn::fuzz::bytes(data, size));
  return 0;
}
