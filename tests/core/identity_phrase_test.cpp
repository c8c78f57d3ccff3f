// Recovery phrases on their way to the node, the node's seed answers and the
// identity error's texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/identity/error.hpp"
#include "core/identity/phrase.hpp"
#include "core/notepad/error.hpp"

namespace vorn::core::identity {
namespace {

// Builds a phrase with single spaces and none at the ends; a count of 0 gives the empty string.
// The std::string around "word" is needed, as two C strings can't be added.
std::string words(std::size_t count) {
  std::string phrase;
  for (std::size_t i = 0; i < count; ++i) phrase += (i == 0 ? "" : " ") + std::string("word");
  return phrase;
}

bitnames::Error rpc_error(std::string message, std::int64_t code = -32000) {
  return bitnames::Error::Rpc{"set_seed_from_mnemonic", code, std::move(message), std::nullopt};
}

TEST(NormalizePhrase, KeepsTheLettersOfEachWordLowersAsciiAndJoinsBySpaces) {
  struct Case {
    std::string typed;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Spaces around, a tab and a no-break space between words, punctuation at the ends.
      {"  Abandon,\tABILITY! able\u00A0about  ", "abandon ability able about"},
      {"one\ntwo\r\nthree\u2003four\u3000five\u0085six", "one two three four five six"},
      // Words of digits or punctuation only disappear.
      {"alpha 123 -- beta ...", "alpha beta"},
      {"42 !? \u00E4\u00F6\u00FC", ""},
      {"", ""},
      {" \t\n", ""},
      // Inside a word everything stays; parentheses around it go.
      {"don't well-known a1b (gamma)", "don't well-known a1b gamma"},
      // Umlauts at the ends go whole, inside they stay; a capital umlaut is not lowered.
      {"\u00FCber sch\u00F6n caf\u00E9s \u00C4\u00C4", "ber sch\u00F6n caf\u00E9s"},
      {"A\u00D6B", "a\u00D6b"},
      {"\u00E9t\u00E9", "t"},
      // Four-byte characters (an emoji) at the ends go whole.
      {"\U0001F511key\U0001F511", "key"},
      // Malformed bytes never crash it: at the ends they go, inside they stay.
      {"\xC3word\xE2\x82 wo\xFFrd \xF0\x9F", "word wo\xFFrd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_phrase(c.typed), c.expected) << c.typed;
  }
}

// Only the number of words is checked: the same word twelve times passes, so a wrong word or
// checksum is not caught here. 18 is refused although BIP-39 has phrases of that length.
TEST(CheckWordCount, AcceptsTwelveAndTwentyFourWordsOnly) {
  for (const std::size_t count : {0u, 1u, 11u, 13u, 18u, 23u, 25u}) {
    const auto checked = check_word_count(words(count));
    ASSERT_FALSE(checked) << count;
    // The error holds only the detail; display() puts "that recovery phrase isn't valid: " in
    // front of it.
    EXPECT_EQ(checked.error(),
              IdentityError::bad_phrase("it has " + std::to_string(count) + " words; recovery phrases have 12 or 24"));
    EXPECT_EQ(checked.error().display(), "that recovery phrase isn't valid: it has " + std::to_string(count) +
                                             " words; recovery phrases have 12 or 24");
  }
  for (const std::size_t count : {12u, 24u}) EXPECT_TRUE(check_word_count(words(count))) << count;
  // Empty pieces are no words.
  EXPECT_TRUE(check_word_count("  " + words(6) + "  " + words(6) + " "));
  // Three blanks hold no word, so the count is 0 and not 4 empty pieces.
  EXPECT_FALSE(check_word_count("   "));
}

// The message decides, by fragments searched for anywhere in it, and a seed already set is tested
// before a phrase that doesn't parse. For the latter the detail is what follows the first ": ", so
// "wallet error: failed to parse mnemonic: invalid checksum" keeps "failed to parse mnemonic:
// invalid checksum". A missing or empty detail gives the general advice. What matches no fragment
// is wrapped unchanged by from_rpc.
TEST(MapSeedError, TestsTheNodesMessageInItsOrder) {
  struct Case {
    bitnames::Error error;
    IdentityError expected;
  };
  // Neither of these is an RPC error object, so both must come through whole, with their address
  // and cause or duration.
  const bitnames::Error unreachable = bitnames::Error::Unreachable{"http://127.0.0.1:1/", "Connection refused"};
  const bitnames::Error timeout = bitnames::Error::Timeout{"http://127.0.0.1:1/", std::chrono::seconds(10)};
  const std::vector<Case> cases = {
      {rpc_error("seed has already been set"), IdentityError::different_phrase()},
      {rpc_error("failed to parse mnemonic: unknown word `zzz`"), IdentityError::bad_phrase("unknown word `zzz`")},
      {rpc_error("failed to parse mnemonic"), IdentityError::bad_phrase("check the words and their order")},
      {rpc_error("failed to parse mnemonic: "), IdentityError::bad_phrase("check the words and their order")},
      // The first ": " anywhere in the message starts the detail.
      {rpc_error("wallet error: failed to parse mnemonic: invalid checksum"),
       IdentityError::bad_phrase("failed to parse mnemonic: invalid checksum")},
      // Both fragments: the seed that is set wins.
      {rpc_error("failed to parse mnemonic: seed has already been set"), IdentityError::different_phrase()},
      {rpc_error("the wallet does not have a seed"), IdentityError::no_seed()},
      // The searches are case-sensitive.
      {rpc_error("Seed Has Already Been Set"), IdentityError::from_rpc(rpc_error("Seed Has Already Been Set"))},
      {rpc_error("Method not found", -32601), IdentityError::from_rpc(rpc_error("Method not found", -32601))},
      // Only JSON-RPC error objects are translated.
      {bitnames::Error::Other{"seed has already been set"},
       IdentityError::from_rpc(bitnames::Error::Other{"seed has already been set"})},
      {unreachable, IdentityError::from_rpc(unreachable)},
      {timeout, IdentityError::from_rpc(timeout)},
  };
  // Compared as errors and not by display text, so a result of another variant fails even where
  // the wording is alike.
  for (const auto& c : cases) {
    EXPECT_EQ(map_seed_error(c.error), c.expected) << c.error.display();
  }
}

// The kind is a fixed word beside the readable text, and several errors may share one: message and
// bad_phrase both give invalid_input. An error from the node has no kind, hence nullopt, and its
// text is the node error's own.
TEST(IdentityErrorText, EveryVariantHasItsTextAndKind) {
  struct Case {
    IdentityError error;
    std::string text;
    std::optional<std::string_view> kind;
  };
  const bitnames::Error node = rpc_error("boom");
  const std::vector<Case> cases = {
      {IdentityError::from_rpc(node), node.display(), std::nullopt},
      {IdentityError::message("Enter a BitName."), "Enter a BitName.", "invalid_input"},
      {IdentityError::taken("alice"), "`alice` is already registered by someone", "name_taken"},
      {IdentityError::unknown_name("alice"), "no BitName called `alice` is registered", "not_found"},
      {IdentityError::not_held("alice"), "`alice` is not held by this wallet", "not_your_key"},
      {IdentityError::no_seed(), "your wallet is not set up yet (it has no seed)", "wallet_not_set_up"},
      {IdentityError::different_phrase(), "this wallet already has a different recovery phrase", "seed_already_set"},
      {IdentityError::bad_phrase("check the words and their order"),
       "that recovery phrase isn't valid: check the words and their order", "invalid_input"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(command_kind(c.error), c.kind) << c.text;
  }
}

// A notepad error with a counterpart here keeps its variant, and with it its kind. The others
// become a plain message made of their text, so a key that is not published ends up with the kind
// of a message, invalid_input.
TEST(IdentityErrorFromNotepad, KeepsNodeErrorsUnknownNamesAndMissingSeedsAndQuotesTheRest) {
  using notepad::NotepadError;
  const bitnames::Error node = rpc_error("boom");
  struct Case {
    NotepadError from;
    IdentityError expected;
  };
  // The notepad side uses its named constants and the expected side spells the words out, so
  // rewording a constant fails here too.
  const std::vector<Case> cases = {
      {NotepadError::from_rpc(node), IdentityError::from_rpc(node)},
      {NotepadError::unknown_name("bob"), IdentityError::unknown_name("bob")},
      {NotepadError::no_seed(), IdentityError::no_seed()},
      {NotepadError::invalid(std::string(notepad::ENTER_A_BITNAME)), IdentityError::message("Enter a BitName.")},
      {NotepadError::invalid(std::string(notepad::NO_CONTROL_CHARACTERS)),
       IdentityError::message("A BitName cannot contain control characters.")},
      {NotepadError::not_published("bob", notepad::PublishedKey::Signing),
       IdentityError::message("`bob` has not published a signing key")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IdentityError::from_notepad(c.from), c.expected) << c.from.display();
  }
}

}  // namespace
}  // namespace vorn::core::identity
