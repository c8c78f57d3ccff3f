/*
 * Compares the texts and command kinds of ProfileError with fixed ones, then its conversion from
 * NotepadError. Each test runs a table of cases through one loop. In the conversion an RPC error,
 * an unknown name and a missing seed keep their meaning, while the other errors in the table
 * become plain messages: the text survives, but the kind turns into invalid_input.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/armor/error.hpp"
#include "core/profile/error.hpp"

namespace {

using vorn::core::notepad::NotepadError;
using vorn::core::notepad::PublishedKey;
using vorn::core::profile::ProfileError;

// An error passed on from the node shows the node's own text and has no kind, hence the empty
// optional. The other texts are written out in full, so a change of wording or of kind has to be
// made here as well.
TEST(ProfileError, TextsAndKinds) {
  const bitnames::Error node = bitnames::Error::Rpc{"bitname_data", -32000, "no such name", std::nullopt};
  struct Case {
    ProfileError error;
    std::string text;
    std::optional<std::string_view> kind;
  };
  const std::vector<Case> cases = {
      {ProfileError::from_rpc(node), node.display(), std::nullopt},
      {ProfileError::message("The profile is 65537 bytes; the limit is 65536."),
       "The profile is 65537 bytes; the limit is 65536.", "invalid_input"},
      {ProfileError::unknown_name("alice"), "no BitName called `alice` is registered", "not_found"},
      {ProfileError::not_held("alice"), "`alice` is not held by this wallet", "not_your_key"},
      {ProfileError::no_signing_key("alice"),
       "`alice` has no signing key, which a hosted resolver needs to accept its profile", "not_your_key"},
      {ProfileError::refused("it stored a different document"),
       "the resolver refused the profile: it stored a different document", "resolver"},
      {ProfileError::no_seed(), "your wallet is not set up yet (it has no seed)", "wallet_not_set_up"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(command_kind(c.error), c.kind) << c.text;
  }
}

TEST(ProfileError, FromNotepadError) {
  // Built once and used on both sides of the first case, so the equality covers the method,
  // address and detail inside the RPC error, not just its type.
  const bitnames::Error node = bitnames::Error::Unreachable{"http://127.0.0.1:1/", "Connection refused"};
  struct Case {
    NotepadError from;
    ProfileError to;
  };
  const std::vector<Case> cases = {
      {NotepadError::from_rpc(node), ProfileError::from_rpc(node)},
      {NotepadError::unknown_name("alice"), ProfileError::unknown_name("alice")},
      {NotepadError::no_seed(), ProfileError::no_seed()},
      // Everything else keeps only its text.
      {NotepadError::from_armor(vorn::core::armor::ArmorError{vorn::core::armor::ArmorError::NotFound{}}),
       ProfileError::message(
           NotepadError::from_armor(vorn::core::armor::ArmorError{vorn::core::armor::ArmorError::NotFound{}})
               .display())},
      {NotepadError::invalid("There is nothing to sign."), ProfileError::message("There is nothing to sign.")},
      {NotepadError::not_published("alice", PublishedKey::Signing),
       ProfileError::message("`alice` has not published a signing key")},
      {NotepadError::not_held_for_signing("alice"),
       ProfileError::message("Your wallet doesn't hold the signing key for `alice`, so you can't sign as it.")},
      {NotepadError::not_text(), ProfileError::message("the decrypted message is not text")},
  };
  for (const Case& c : cases) {
    // Equality compares the variant and its contents; the display check after it makes sure that
    // the conversion leaves the shown text as it was, whichever variant is chosen.
    const ProfileError converted = ProfileError::from_notepad(c.from);
    EXPECT_EQ(converted, c.to) << c.from.display();
    EXPECT_EQ(converted.display(), c.from.display());
  }
  // So a key the wallet does not hold is bad input here, not "not your key".
  EXPECT_EQ(command_kind(ProfileError::from_notepad(NotepadError::not_held_for_signing("alice"))), "invalid_input");
  // The counterpart: an unknown name is converted to its own variant and so keeps the kind
  // not_found.
  EXPECT_EQ(command_kind(ProfileError::from_notepad(NotepadError::unknown_name("alice"))), "not_found");
}

}  // namespace
