/*
 * Checks the kind and text of a command error made from a profile error. The table covers node
 * errors and the profile code's own refusals through a shared helper. Notepad errors have a
 * separate test, because wrapping them in a profile error keeps the kind in some cases and changes
 * it in another.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "app/dispatch/error_conversions.hpp"
#include "core/profile/error.hpp"
#include "tests/support/error_conversion.hpp"

namespace vorn::app {
namespace {

using core::notepad::NotepadError;
using core::profile::ProfileError;

TEST(ProfileErrorConversionTest, EveryVariantHasItsKindAndItsOwnText) {
  struct Case {
    ProfileError error;
    ErrorKind kind;
  };
  // The signing-key refusals, not_held and no_signing_key, share not_your_key, so a caller can
  // tell them apart by text alone. A refusal by the resolver has a kind of its own, separate from
  // the protocol and rpc kinds that node errors give.
  const std::vector<Case> cases = {
      {ProfileError::from_rpc(bitnames::Error::InvalidEndpoint{"`x` is not a URL"}), ErrorKind::config},
      {ProfileError::from_rpc(bitnames::Error::Unreachable{"http://127.0.0.1:1/", "Connection refused"}),
       ErrorKind::unreachable},
      {ProfileError::from_rpc(bitnames::Error::Timeout{"http://127.0.0.1:1/", std::chrono::seconds(6)}),
       ErrorKind::unreachable},
      {ProfileError::from_rpc(bitnames::Error::Unauthorized{403}), ErrorKind::unauthorized},
      {ProfileError::from_rpc(bitnames::Error::Http{502, "bad gateway"}), ErrorKind::protocol},
      {ProfileError::from_rpc(bitnames::Error::Other{"invalid type: null, expected struct ResolverInfo"}),
       ErrorKind::protocol},
      {ProfileError::from_rpc(bitnames::Error::Rpc{"vorn_publish", -32601, "Method not found", std::nullopt}),
       ErrorKind::unsupported},
      {ProfileError::from_rpc(bitnames::Error::Rpc{"bitname_data", -32000, "no such name", std::nullopt}),
       ErrorKind::rpc},
      {ProfileError::message("The profile is 65537 bytes; the limit is 65536."), ErrorKind::invalid_input},
      {ProfileError::unknown_name("alice"), ErrorKind::not_found},
      {ProfileError::not_held("alice"), ErrorKind::not_your_key},
      {ProfileError::no_signing_key("alice"), ErrorKind::not_your_key},
      {ProfileError::refused("it stored a different document"), ErrorKind::resolver},
      {ProfileError::no_seed(), ErrorKind::wallet_not_set_up},
  };
  vorn::testing::expect_kinds_with_own_texts(cases);
}

TEST(ProfileErrorConversionTest, NotepadFailuresArriveThroughTheProfileError) {
  // An unregistered name stays "not found"; a key the wallet lacks is bad input.
  EXPECT_EQ(to_command_error(ProfileError::from_notepad(NotepadError::unknown_name("alice"))),
            CommandError(ErrorKind::not_found, "no BitName called `alice` is registered"));
  // The same notepad error gives not_your_key when it arrives inside a file error, so the kind
  // depends on the wrapper here. The text is still the notepad's.
  EXPECT_EQ(to_command_error(ProfileError::from_notepad(NotepadError::not_held_for_signing("alice"))),
            CommandError(ErrorKind::invalid_input,
                         "Your wallet doesn't hold the signing key for `alice`, so you can't sign as it."));
  const bitnames::Error node = bitnames::Error::Unauthorized{401};
  // The node error passes through two wrappers, notepad and then profile, and must come out as if
  // converted directly, with its unauthorized kind intact.
  EXPECT_EQ(to_command_error(ProfileError::from_notepad(NotepadError::from_rpc(node))), to_command_error(node));
}

}  // namespace
}  // namespace vorn::app
