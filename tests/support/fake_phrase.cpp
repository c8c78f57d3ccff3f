/*
 * Turns 16 or 32 bytes of entropy into 12 or 24 space-separated words and back, with 11 bits to a
 * word. The phrase carries the entropy bits followed by the first bits of their SHA-256, one for
 * every 32 bits of entropy. Parsing rebuilds the entropy, hashes it again and compares those
 * trailing bits. Both directions read bits from the most significant end, so they must change
 * together.
 */
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "tests/support/fake_node.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace vorn::testing {
namespace {

// Words are consonant-vowel-consonant-vowel; the first 2048 of that
// enumeration form the list.
constexpr std::string_view CONSONANTS = "bdfghjklmnprstvz";
constexpr std::string_view VOWELS = "aeiou";
constexpr std::size_t WORD_COUNT = 2048;

// Reads the index as a mixed-radix number, last letter first, with radices 5, 16 and 5. Index 2047
// gives 'i' (2), 'n' (9), 'a' (0) and 'j' (5), hence "jani". The caller keeps the index below
// WORD_COUNT.
std::string word_at(std::size_t index) {
  std::string word(4, ' ');
  word[3] = VOWELS[index % 5];
  index /= 5;
  word[2] = CONSONANTS[index % 16];
  index /= 16;
  word[1] = VOWELS[index % 5];
  index /= 5;
  word[0] = CONSONANTS[index];
  return word;
}

std::optional<std::size_t> index_of(std::string_view word) {
  if (word.size() != 4) return std::nullopt;
  const auto c0 = CONSONANTS.find(word[0]), v1 = VOWELS.find(word[1]);
  const auto c2 = CONSONANTS.find(word[2]), v3 = VOWELS.find(word[3]);
  if (c0 == std::string_view::npos || v1 == std::string_view::npos || c2 == std::string_view::npos ||
      v3 == std::string_view::npos) {
    return std::nullopt;
  }
  // Inverse of word_at. "jano" has the right shape but comes to 2048, one past the list, so it is
  // refused.
  const std::size_t index = ((c0 * 5 + v1) * 16 + c2) * 5 + v3;
  if (index >= WORD_COUNT) return std::nullopt;
  return index;
}

bool bit_at(util::ByteView bytes, std::size_t bit) {
  return (bytes[bit / 8] >> (7 - bit % 8)) & 1;
}

}  // namespace

std::string make_phrase(util::ByteView entropy) {
  if (entropy.size() != 16 && entropy.size() != 32) std::abort();
  const auto digest = util::sha256(entropy);
  const std::size_t entropy_bits = entropy.size() * 8;
  // 128 bits give (128 + 4) / 11 = 12 words, and 256 give (256 + 8) / 11 = 24.
  const std::size_t words = (entropy_bits + entropy_bits / 32) / 11;
  std::string phrase;
  for (std::size_t w = 0; w < words; ++w) {
    std::size_t index = 0;
    for (std::size_t b = 0; b < 11; ++b) {
      const std::size_t bit = w * 11 + b;
      // The last of 12 words mixes 7 entropy bits with 4 digest bits.
      const bool set = bit < entropy_bits ? bit_at(entropy, bit) : bit_at(digest, bit - entropy_bits);
      index = (index << 1) | (set ? 1 : 0);
    }
    if (!phrase.empty()) phrase += ' ';
    phrase += word_at(index);
  }
  return phrase;
}

std::string generate_phrase(std::size_t words) {
  // A count other than 24 yields a 12-word phrase.
  const auto entropy = util::random_bytes(words == 24 ? 32 : 16);
  return make_phrase(entropy);
}

tl::expected<util::Bytes, std::string> parse_phrase(std::string_view phrase) {
  const auto words = util::split_white_space(phrase);
  if (words.size() != 12 && words.size() != 24) {
    return tl::unexpected(fmt::format("invalid number of words: {}", words.size()));
  }
  std::vector<bool> bits;
  for (const auto word : words) {
    const auto index = index_of(word);
    if (!index) return tl::unexpected(fmt::format("unknown word `{}`", word));
    for (int b = 10; b >= 0; --b) bits.push_back(((*index >> b) & 1) != 0);
  }
  const std::size_t entropy_bits = words.size() == 12 ? 128 : 256;
  // Starts zeroed because the loop sets just the one bits.
  util::Bytes entropy(entropy_bits / 8, 0);
  for (std::size_t bit = 0; bit < entropy_bits; ++bit) {
    if (bits[bit]) entropy[bit / 8] |= static_cast<std::uint8_t>(1u << (7 - bit % 8));
  }
  const auto digest = util::sha256(entropy);
  for (std::size_t bit = entropy_bits; bit < bits.size(); ++bit) {
    if (bits[bit] != bit_at(digest, bit - entropy_bits)) return tl::unexpected(std::string("invalid checksum"));
  }
  return entropy;
}

}  // namespace vorn::testing
