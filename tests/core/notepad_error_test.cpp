#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/notepad/error.hpp"
#include "core/notepad/name.hpp"

namespace {

using namespace vorn::core;
using notepad::NotepadError;

TEST(CleanName, KeepsTheTrimmedNameAsTyped) {
  struct Case {
    std::string input;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"alice", "alice"},
      {"  alice  ", "alice"},
      {"\t\n\r\v\falice\r\n", "alice"},
      {"Alice", "Alice"},  // no case folding
      {"two words", "two words"},
      {"\xC2\x85"
       "alice"
       "\xC2\x85",
       "alice"},  // U+0085 at the ends is white space
      {"\xC2\xA0"
       "alice"
       "\xE3\x80\x80",
       "alice"},  // U+00A0, U+3000
      {"\xE2\x80\xA8\xE2\x80\x83"
       "alice"
       "\xE1\x9A\x80",
       "alice"},  // U+2028, U+2003, U+1680
      {"no\xC2\xA0"
       "break",
       "no\xC2\xA0"
       "break"},  // U+00A0 inside stays
      {"ideographic\xE3\x80\x80space", "ideographic\xE3\x80\x80space"},
      {"\xE5\x90\x8D\xE5\x89\x8D", "\xE5\x90\x8D\xE5\x89\x8D"},
      {"a.b/c:d-é!", "a.b/c:d-é!"},
      {std::string(255, 'x'), std::string(255, 'x')},
  };
  for (const Case& c : cases) {
    const auto cleaned = notepad::clean_name(c.input);
    ASSERT_TRUE(cleaned.has_value()) << c.input << ": " << cleaned.error().display();
    EXPECT_EQ(*cleaned, c.name);
  }
}

TEST(CleanName, ReturnsAViewIntoTheArgument) {
  const std::string typed = "  bob ";
  const auto cleaned = notepad::clean_name(typed);
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_EQ(cleaned->data(), typed.data() + 2);
}

TEST(CleanName, RefusesEmptyNamesAndControlCharacters) {
  const std::string enter = "Enter a BitName.";
  const std::string control = "A BitName cannot contain control characters.";
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", enter},
      {"   ", enter},
      {"\n\r\n", enter},
      {"\xC2\xA0", enter},
      {"\xE3\x80\x80\t\xC2\x85", enter},
      {"ali\tce", control},
      {"ali\nce", control},
      {"ali\rce", control},
      {"ali"
       "\xC2\x85"
       "ce",
       control},  // U+0085 inside
      {"ali\x7F"
       "ce",
       control},
      {"al\x7F", control},
      {"ali"
       "\xC2\x80"
       "ce",
       control},  // U+0080
      {"ali"
       "\xC2\x9F"
       "ce",
       control},  // U+009F
  };
  for (char c = 0; c < 0x20; ++c) {
    if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') continue;  // white space at the ends
    cases.push_back({std::string(1, c), control});
    cases.push_back({std::string("a") + c + "b", control});
  }
  for (const auto& [input, message] : cases) {
    const auto cleaned = notepad::clean_name(input);
    ASSERT_FALSE(cleaned.has_value()) << input;
    EXPECT_EQ(cleaned.error(), NotepadError::invalid(message));
    EXPECT_EQ(cleaned.error().display(), message);
    EXPECT_EQ(notepad::command_kind(cleaned.error()), "invalid_input");
  }
  // Neighbours of the control ranges are ordinary characters.
  for (const std::string ok : {"a~b",
                               "a\xC2\xA1"
                               "b",
                               "a\xC2\xA0"
                               "b"})
    EXPECT_TRUE(notepad::clean_name(ok).has_value()) << ok;
}

TEST(CleanName, RefusesFormatCharactersAndNamesOverTheLimit) {
  const std::string format =
      "A BitName cannot contain invisible format characters (direction marks, zero-width characters, byte-order "
      "marks).";
  const std::string too_long = "A BitName can be at most 255 bytes long.";
  const std::pair<std::string, std::string> cases[] = {
      {"\u202E" "ecila", format},       // right-to-left override: shows as "alice"
      {"ali\u200B" "ce", format},       // zero-width space
      {"\u200B" "zero width", format},  // not White_Space, so not trimmed either
      {"\uFEFF" "alice", format},       // byte-order mark
      {"alice\u200D", format},          // zero-width joiner, at the end too
      {"a\u2066" "b\u2069", format},   // isolates
      {"a\u00AD" "b", format},          // soft hyphen
      {"a\U000E0041" "b", format},      // tag character
      {std::string(256, 'a'), too_long},
      {std::string(1 << 20, 'a'), too_long},
      {std::string(251, 'a') + "\u00E9\u00E9\u00E9", too_long},  // 257 bytes in 254 characters
  };
  for (const auto& [input, message] : cases) {
    const auto cleaned = notepad::clean_name(input);
    ASSERT_FALSE(cleaned.has_value()) << input.substr(0, 40);
    EXPECT_EQ(cleaned.error().display(), message) << input.substr(0, 40);
    EXPECT_EQ(notepad::command_kind(cleaned.error()), "invalid_input");
  }
  // The limit counts the name, not the white space trimmed around it; other
  // scripts and symbols stay names.
  for (const std::string& ok : {std::string(255, 'a'), "  " + std::string(255, 'a') + "\n", std::string("\u0627\u0644\u0641"),
                               std::string("a\u2013b"), std::string("\U0001F600")}) {
    const auto cleaned = notepad::clean_name(ok);
    EXPECT_TRUE(cleaned.has_value()) << ok.substr(0, 40) << ": " << cleaned.error().display();
  }
  // What the app stored before keeps being read.
  EXPECT_EQ(notepad::clean_stored_name(" \u202E" "ecila "), "\u202E" "ecila");
  EXPECT_EQ(notepad::clean_stored_name(std::string(300, 'a')), std::string(300, 'a'));
  EXPECT_FALSE(notepad::clean_stored_name("a\nb"));
  EXPECT_FALSE(notepad::clean_stored_name(" "));
}

TEST(NotepadError, EveryTextAndKind) {
  using armor::ArmorError;
  struct Case {
    NotepadError error;
    std::string text;
    std::optional<std::string> kind;  // none: the node client's kind
  };
  const std::vector<Case> cases = {
      {NotepadError::from_rpc(bitnames::Error::Rpc{"sign_arbitrary_msg", -32601, "Method not found", {}}),
       "`sign_arbitrary_msg` failed: Method not found (code -32601)", std::nullopt},
      {NotepadError::from_rpc(bitnames::Error::Unreachable{"http://127.0.0.1:6000/", "Connection refused"}),
       "cannot reach the BitNames node at http://127.0.0.1:6000/ (Connection refused)", std::nullopt},
      {NotepadError::from_armor(ArmorError{ArmorError::NotFound{}}),
       "no BitNames signed or encrypted message found in the text", "invalid_input"},
      {NotepadError::from_armor(ArmorError{ArmorError::MissingHeader{"encrypted message", "Key"}}),
       "the encrypted message block is missing its `Key:` header", "invalid_input"},
      {NotepadError::invalid("There is nothing to sign."), "There is nothing to sign.", "invalid_input"},
      {NotepadError::unknown_name("alice"), "no BitName called `alice` is registered", "not_found"},
      {NotepadError::not_published("alice", notepad::PublishedKey::Signing),
       "`alice` has not published a signing key", "not_found"},
      {NotepadError::not_published("bob", notepad::PublishedKey::Encryption),
       "`bob` has not published an encryption key", "not_found"},
      {NotepadError::not_held_for_signing("alice"),
       "Your wallet doesn't hold the signing key for `alice`, so you can't sign as it.", "not_your_key"},
      {NotepadError::not_held_for_decrypting("bob"),
       "This message was encrypted for bob, and your wallet doesn't hold that key.", "not_your_key"},
      {NotepadError::no_seed(), "your wallet is not set up yet (it has no seed)", "wallet_not_set_up"},
      {NotepadError::not_text(), "the decrypted message is not text", "invalid_input"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    const auto kind = notepad::command_kind(c.error);
    EXPECT_EQ(kind ? std::optional<std::string>(*kind) : std::nullopt, c.kind) << c.text;
  }
}

}  // namespace
