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

// Emoji sequences and every other name on chain are names; only what makes
// a new name show as another one is refused, and only when it is typed to be
// registered; wherever a name is shown, that is written out.
TEST(CleanName, NamesOnChainAreNamesAndOnlyNewNamesRefuseWhatDeceives) {
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  const std::string coder = "\U0001F469\u200D\U0001F4BB";
  const std::string scotland = "\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F";
  const std::string rainbow = "\U0001F3F3\uFE0F\u200D\U0001F308";  // a variation selector before the joiner
  const std::string toned = "\U0001F469\U0001F3FD\u200D\U0001F4BB";  // a skin tone before it
  for (const std::string& name : {family, coder, scotland, rainbow, toned, std::string("\u2764\uFE0F"),
                                  std::string("caf\u00E9 \u540D\u524D"), std::string("\u0627\u0644\u0641")}) {
    EXPECT_EQ(notepad::clean_name(" " + name + " ").value_or(""), name);
    EXPECT_EQ(notepad::clean_new_name(name).value_or(""), name);
    EXPECT_FALSE(notepad::has_deceptive_chars(name));
    EXPECT_EQ(notepad::shown_name(name), name);
  }

  const std::string sentence =
      "A new BitName cannot contain invisible format characters (direction marks, zero-width characters outside an "
      "emoji, byte-order marks).";
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case deceptive[] = {
      {"ali\u200B" "ce", "ali<U+200B>ce"},                       // zero-width space
      {"\u202E" "ecila", "<U+202E>ecila"},                       // right-to-left override: shows as "alice"
      {"\uFEFF" "alice", "<U+FEFF>alice"},                       // byte-order mark
      {"ali\u200D" "ce", "ali<U+200D>ce"},                       // a joiner between letters
      {"alice\u200D", "alice<U+200D>"},                          // at the end
      {"\U0001F468\u200D" "a", "\U0001F468<U+200D>a"},           // no emoji after the joiner
      {"a\u2066" "b\u2069", "a<U+2066>b<U+2069>"},               // isolates
      {"a\u00AD" "b", "a<U+00AD>b"},                             // soft hyphen
      {"a\U000E0067\U000E007F", "a<U+E0067><U+E007F>"},          // tags after no emoji
      {"\U0001F3F4\U000E0067\U000E0062", "\U0001F3F4<U+E0067><U+E0062>"},  // no cancel tag
  };
  for (const Case& c : deceptive) {
    // In use, it is a name like any other: it may exist on chain.
    EXPECT_EQ(notepad::clean_name(c.name).value_or(""), c.name);
    EXPECT_TRUE(notepad::has_deceptive_chars(c.name)) << c.shown;
    const auto typed = notepad::clean_new_name(" " + c.name);
    ASSERT_FALSE(typed.has_value()) << c.shown;
    EXPECT_EQ(typed.error().display(), sentence);
    EXPECT_EQ(notepad::shown_name(c.name), c.shown);
  }
  // Shown, control characters, separators and bytes that are no UTF-8 are written out too.
  EXPECT_EQ(notepad::shown_name("a\nb\u2028c\xFF"), "a<U+000A>b<U+2028>c<U+FFFD>");
}

TEST(CleanName, NamesAreBoundedBySize) {
  const std::string too_long = "A BitName can be at most 262144 bytes long.";
  for (const std::string& name : {std::string(notepad::MAX_NAME_BYTES + 1, 'a'), std::string(1 << 20, 'a'),
                                  std::string(notepad::MAX_NAME_BYTES - 2, 'a') + "\u00E9\u00E9"}) {
    const auto cleaned = notepad::clean_name(name);
    ASSERT_FALSE(cleaned.has_value());
    EXPECT_EQ(cleaned.error().display(), too_long);
    EXPECT_EQ(notepad::command_kind(cleaned.error()), "invalid_input");
  }
  // The bound counts the name, not the white space trimmed around it.
  EXPECT_TRUE(notepad::clean_name("  " + std::string(notepad::MAX_NAME_BYTES, 'a') + "\n").has_value());
  // What the app stored before keeps being read.
  EXPECT_EQ(notepad::clean_stored_name(" \u202E" "ecila "), "\u202E" "ecila");
  EXPECT_EQ(notepad::clean_stored_name(std::string(notepad::MAX_NAME_BYTES + 1, 'a')),
            std::string(notepad::MAX_NAME_BYTES + 1, 'a'));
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
