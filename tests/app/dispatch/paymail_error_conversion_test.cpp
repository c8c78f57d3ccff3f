#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/error_conversions.hpp"
#include "core/paymail/error.hpp"

namespace vorn::app {
namespace {

using core::paymail::PaymailError;

TEST(PaymailErrorConversionTest, EveryVariantHasItsKindAndItsOwnText) {
  struct Case {
    PaymailError error;
    ErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {PaymailError::not_registered("al ice "), ErrorKind::not_found, "no BitName called `al ice ` is registered"},
      {PaymailError::not_held("alice"), ErrorKind::not_found,
       "`alice` is registered but nothing on-chain holds it right now"},
      {PaymailError::from_rpc(bitnames::Error::Unreachable{"http://127.0.0.1:1/", "Connection refused"}),
       ErrorKind::unreachable, "cannot reach the BitNames node at http://127.0.0.1:1/ (Connection refused)"},
      {PaymailError::from_rpc(bitnames::Error::Rpc{"list_utxos", -32601, "Method not found", std::nullopt}),
       ErrorKind::unsupported, "`list_utxos` failed: Method not found (code -32601)"},
      {PaymailError::from_rpc(bitnames::Error::Rpc{"bitname_data", -32000, "busy", std::nullopt}), ErrorKind::rpc,
       "`bitname_data` failed: busy (code -32000)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    const CommandError converted = to_command_error(c.error);
    EXPECT_EQ(converted.kind, c.kind) << c.text;
    EXPECT_EQ(converted.message, c.text);
    EXPECT_FALSE(converted.data.has_value());
  }
}

}  // namespace
}  // namespace vorn::app
