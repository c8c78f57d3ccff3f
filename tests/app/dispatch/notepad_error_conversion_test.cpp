/*
 * Checks the kind and text of a command error made from a notepad error, including those that wrap
 * a node or armor error. The table covers the kinds through a shared helper. The second test
 * follows one node timeout through one and then two layers of wrapping and expects the same result
 * at both depths.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/dispatch/error_conversions.hpp"
#include "core/armor/error.hpp"
#include "core/notepad/error.hpp"
#include "tests/support/error_conversion.hpp"

namespace vorn::app {
namespace {

using core::notepad::NotepadError;

TEST(NotepadErrorConversionTest, EveryVariantHasItsKindAndItsOwnText) {
  struct Case {
    NotepadError error;
    ErrorKind kind;
  };
  // The two decrypt_msg rows differ by one in the code, -32601 against -32600, and get different
  // kinds. A key that is not published is not_found, whereas one that is not held is not_your_key.
  const std::vector<Case> cases = {
      {NotepadError::from_rpc(bitnames::Error::Unreachable{"http://127.0.0.1:1/", "Connection refused"}),
       ErrorKind::unreachable},
      {NotepadError::from_rpc(bitnames::Error::Rpc{"decrypt_msg", -32601, "Method not found", std::nullopt}),
       ErrorKind::unsupported},
      {NotepadError::from_rpc(bitnames::Error::Rpc{"decrypt_msg", -32600, "Invalid request", std::nullopt}),
       ErrorKind::rpc},
      {NotepadError::from_rpc(bitnames::Error::InvalidEndpoint{"`x` is not a URL"}), ErrorKind::config},
      {NotepadError::from_rpc(bitnames::Error::Unauthorized{401}), ErrorKind::unauthorized},
      {NotepadError::from_rpc(bitnames::Error::Http{500, "oops"}), ErrorKind::protocol},
      {NotepadError::from_rpc(bitnames::Error::Other{"`decrypt_msg` returned invalid hex: x"}),
       ErrorKind::protocol},
      {NotepadError::from_armor(core::armor::ArmorError{core::armor::ArmorError::NotFound{}}),
       ErrorKind::invalid_input},
      {NotepadError::invalid("There is nothing to sign."), ErrorKind::invalid_input},
      {NotepadError::unknown_name("alice"), ErrorKind::not_found},
      {NotepadError::not_published("alice", core::notepad::PublishedKey::Encryption), ErrorKind::not_found},
      {NotepadError::not_held_for_decrypting("its recipient"), ErrorKind::not_your_key},
      {NotepadError::no_seed(), ErrorKind::wallet_not_set_up},
      {NotepadError::not_text(), ErrorKind::invalid_input},
  };
  vorn::testing::expect_kinds_with_own_texts(cases);
}

TEST(NotepadErrorConversionTest, AWrappedNodeErrorConvertsLikeTheNodeErrorItself) {
  const bitnames::Error inner = bitnames::Error::Timeout{"http://127.0.0.1:1/", std::chrono::seconds(10)};
  // Comparing with the direct conversion, rather than with a fixed kind, keeps the two paths tied
  // together if the kind for a timeout ever changes.
  EXPECT_EQ(to_command_error(NotepadError::from_rpc(inner)), to_command_error(inner));
  // Also inside a file operation's error.
  const auto file_error = core::files::FileError::notepad(NotepadError::from_rpc(inner));
  // Here the node error sits two layers deep, in a notepad error inside a file error. Expecting
  // inner.display() shows that neither layer adds words of its own.
  EXPECT_EQ(to_command_error(file_error), CommandError(ErrorKind::unreachable, inner.display()));
}

}  // namespace
}  // namespace vorn::app
