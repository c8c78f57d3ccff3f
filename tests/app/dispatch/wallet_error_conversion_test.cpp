/*
 * Checks the kind, text and data of command errors made from wallet errors. One table serves all
 * the checks: the loop compares each kind, compares the message with the error's own text, and
 * then looks at the data, which is expected for a shortage of funds and must be absent otherwise.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/dispatch/error_conversions.hpp"
#include "core/wallet/error.hpp"
#include "util/json.hpp"

namespace vorn::app {
namespace {

using core::wallet::WalletError;

// Fixes the method and message so that the code alone decides the kind: -32601 gives unsupported
// and -32000 gives rpc.
bitnames::Error wallet_rpc(std::int64_t code) { return bitnames::Error::Rpc{"create_transfer", code, "no", std::nullopt}; }

TEST(WalletErrorConversionTest, EveryVariantHasItsKindAndItsOwnText) {
  struct Case {
    WalletError error;
    ErrorKind kind;
    std::string message;
  };
  // An empty message means that the row leaves the exact wording open, as for HTTP 401 and 502.
  // The funds row is one sat short, 1000 available against 1001 needed.
  const std::vector<Case> cases = {
      {WalletError::message("Enter an amount to send."), ErrorKind::invalid_input, "Enter an amount to send."},
      {WalletError::bad_address(), ErrorKind::invalid_input, "that is not a BitNames address"},
      {WalletError::not_enough_funds(1'000, 1'001), ErrorKind::not_enough_funds,
       "you have 1000 sats available, and that would spend 1001 (the amount plus the fee)"},
      {WalletError::from_rpc(bitnames::Error::InvalidEndpoint{"x"}), ErrorKind::config,
       "invalid node endpoint: x"},
      {WalletError::from_rpc(bitnames::Error::Unreachable{"http://127.0.0.1:1/", "Connection refused"}),
       ErrorKind::unreachable, "cannot reach the BitNames node at http://127.0.0.1:1/ (Connection refused)"},
      {WalletError::from_rpc(bitnames::Error::Timeout{"http://127.0.0.1:1/", std::chrono::seconds(10)}),
       ErrorKind::unreachable, "the BitNames node at http://127.0.0.1:1/ did not answer within 10s"},
      {WalletError::from_rpc(bitnames::Error::Unauthorized{401}), ErrorKind::unauthorized, ""},
      {WalletError::from_rpc(wallet_rpc(-32601)), ErrorKind::unsupported, "`create_transfer` failed: no (code -32601)"},
      {WalletError::from_rpc(wallet_rpc(-32000)), ErrorKind::rpc, "`create_transfer` failed: no (code -32000)"},
      {WalletError::from_rpc(bitnames::Error::Http{502, "bad gateway"}), ErrorKind::protocol, ""},
      {WalletError::from_rpc(bitnames::Error::Other{"odd"}), ErrorKind::protocol, "odd"},
  };
  for (const auto& c : cases) {
    const CommandError converted = to_command_error(c.error);
    EXPECT_EQ(converted.kind, c.kind) << c.error.display();
    // Runs for the rows without a literal too, so their text is still held to display().
    EXPECT_EQ(converted.message, c.error.display());
    if (!c.message.empty()) {
      EXPECT_EQ(converted.message, c.message);
    }
    // A refusal for want of coins carries its amounts, for the pages to write as they write amounts.
    if (c.kind == ErrorKind::not_enough_funds) {
      // Must stop the test when the data is absent, since the next line dereferences it.
      ASSERT_TRUE(converted.data.has_value());
      // The amounts are expected as plain numbers under named fields, in the order the error was
      // given them: 1000 available, then 1001 needed.
      EXPECT_EQ(*converted.data, (util::json::OrderedJson{{"available_sats", 1'000}, {"needed_sats", 1'001}}));
    } else {
      EXPECT_FALSE(converted.data.has_value());
    }
  }
}

}  // namespace
}  // namespace vorn::app
