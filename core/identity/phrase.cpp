/*
 * Shapes typed recovery words for the node and translates the node's seed errors into identity
 * errors. check_backup ties the steps together: it normalises the text, counts the words, asks
 * whether the wallet has a seed and only then offers the phrase, reading a refusal through
 * map_seed_error. Each step returns on failure, so their order decides which error the caller
 * sees. No state is kept between calls.
 */
#include "core/identity/phrase.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <utility>

#include "util/text.hpp"

namespace vorn::core::identity {

namespace {

// The first two are searched for, case-sensitively, inside the node's message: if the node's
// wording differs, the error falls through to the later cases of map_seed_error.
constexpr std::string_view ALREADY_SET = "seed has already been set";
constexpr std::string_view UNPARSABLE = "failed to parse mnemonic";
constexpr std::string_view NO_REASON = "check the words and their order";

bool is_ascii_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The word from its first to its last ASCII letter. ASCII bytes never occur
// inside a multi-byte UTF-8 sequence, so cutting at them removes the
// characters around the letters whole, and stray bytes simply go with them.
std::string_view letters_span(std::string_view word) noexcept {
  // "1.Word," gives first 2 and last 6, hence "Word". Only the ends are trimmed, so "don't" keeps
  // its apostrophe; a piece without letters gives an empty view.
  std::size_t first = 0;
  while (first < word.size() && !is_ascii_letter(word[first])) ++first;
  std::size_t last = word.size();
  while (last > first && !is_ascii_letter(word[last - 1])) --last;
  return word.substr(first, last - first);
}

}  // namespace

std::string normalize_phrase(std::string_view text) {
  std::string phrase;
  phrase.reserve(text.size());
  for (const std::string_view piece : util::split_white_space(text)) {
    const std::string_view word = letters_span(piece);
    if (word.empty()) continue;
    // The separator is written before a word, never after one, so a dropped piece such as "1."
    // leaves no double or trailing space.
    if (!phrase.empty()) phrase += ' ';
    for (const char c : word) phrase += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return phrase;
}

tl::expected<void, IdentityError> check_word_count(std::string_view phrase) {
  std::size_t words = 0;
  bool in_word = false;
  for (const char c : phrase) {
    // Only a space ends a word, so the text must be normalised first: two words parted by a tab
    // would count as one.
    if (c == ' ') {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  if (words == 12 || words == 24) return {};
  return tl::unexpected(
      IdentityError::bad_phrase(fmt::format("it has {} words; recovery phrases have 12 or 24", words)));
}

IdentityError map_seed_error(bitnames::Error error) {
  if (const auto* rpc = error.get_if<bitnames::Error::Rpc>()) {
    const std::string_view message = rpc->message;
    if (message.find(ALREADY_SET) != std::string_view::npos) return IdentityError::different_phrase();
    if (message.find(UNPARSABLE) != std::string_view::npos) {
      // Cuts at the first ": " only, so "a: b: c" gives the reason "b: c".
      const auto colon = message.find(": ");
      const std::string_view reason =
          colon == std::string_view::npos ? std::string_view() : message.substr(colon + 2);
      return IdentityError::bad_phrase(std::string(reason.empty() ? NO_REASON : reason));
    }
  }
  if (error.is_missing_seed()) return IdentityError::no_seed();
  return IdentityError::from_rpc(std::move(error));
}

tl::expected<bool, IdentityError> check_backup(const bitnames::RpcClient& client, std::string_view phrase) {
  const std::string normalized = normalize_phrase(phrase);
  if (auto counted = check_word_count(normalized); !counted) return tl::unexpected(std::move(counted.error()));

  const auto has_seed = client.wallet_has_seed();
  if (!has_seed) return tl::unexpected(IdentityError::from_rpc(has_seed.error()));
  // This must precede the offer: a wallet without a seed could take the phrase as its own, turning
  // a check into a setup.
  if (!*has_seed) return tl::unexpected(IdentityError::no_seed());

  const auto offered = client.set_seed_from_mnemonic(normalized);
  if (offered) return true;
  IdentityError mapped = map_seed_error(offered.error());
  // Another phrase is an answer to the question, not a failure; every other error, such as words
  // the node cannot parse, is passed on.
  if (std::holds_alternative<IdentityError::DifferentPhrase>(mapped.value)) return false;
  return tl::unexpected(std::move(mapped));
}

}  // namespace vorn::core::identity
