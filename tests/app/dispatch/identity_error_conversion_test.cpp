/*
 * Checks the kind and text of a command error made from an identity error. Some rows wrap a node
 * error through from_rpc and expect the kind that node error has by itself; the others are the
 * identity code's own refusals. The table goes to a shared helper that does the comparing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/dispatch/error_conversions.hpp"
#include "core/identity/error.hpp"
#include "tests/support/error_conversion.hpp"

namespace vorn::app {
namespace {

using core::identity::IdentityError;

// Varies the code alone, so two rows that differ in kind can differ for no other reason: -32601
// gives unsupported and -32000 gives rpc.
bitnames::Error rpc(std::int64_t code) {
  return bitnames::Error::Rpc{"set_seed_from_mnemonic", code, "no", std::nullopt};
}

TEST(IdentityErrorConversionTest, EveryVariantHasItsKindAndItsOwnText) {
  struct Case {
    IdentityError error;
    ErrorKind kind;
  };
  // Refusals that sound alike stay apart: a different phrase is seed_already_set, while a bad
  // phrase is invalid_input. Likewise an unknown name is not_found, but one that is not held is
  // not_your_key.
  const std::vector<Case> cases = {
      {IdentityError::from_rpc(bitnames::Error::InvalidEndpoint{"`x` is not a URL"}), ErrorKind::config},
      {IdentityError::from_rpc(bitnames::Error::Unreachable{"http://127.0.0.1:1/", "Connection refused"}),
       ErrorKind::unreachable},
      {IdentityError::from_rpc(bitnames::Error::Timeout{"http://127.0.0.1:1/", std::chrono::seconds(10)}),
       ErrorKind::unreachable},
      {IdentityError::from_rpc(bitnames::Error::Unauthorized{403}), ErrorKind::unauthorized},
      {IdentityError::from_rpc(rpc(-32601)), ErrorKind::unsupported},
      {IdentityError::from_rpc(rpc(-32000)), ErrorKind::rpc},
      {IdentityError::from_rpc(bitnames::Error::Http{502, "bad gateway"}), ErrorKind::protocol},
      {IdentityError::from_rpc(bitnames::Error::Other{"odd"}), ErrorKind::protocol},
      {IdentityError::message("Enter a BitName."), ErrorKind::invalid_input},
      {IdentityError::taken("alice"), ErrorKind::name_taken},
      {IdentityError::unknown_name("alice"), ErrorKind::not_found},
      {IdentityError::not_held("alice"), ErrorKind::not_your_key},
      {IdentityError::no_seed(), ErrorKind::wallet_not_set_up},
      {IdentityError::different_phrase(), ErrorKind::seed_already_set},
      {IdentityError::bad_phrase("check the words and their order"), ErrorKind::invalid_input},
  };
  vorn::testing::expect_kinds_with_own_texts(cases);
}

}  // namespace
}  // namespace vorn::app
