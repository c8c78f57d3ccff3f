/*
 * Checks the kind, text and data of command errors made from paymail errors. The table holds the
 * variants that convert without data, among them notepad and node errors wrapped in a paymail
 * error. The two refusals that carry amounts have tests of their own, which compare the complete
 * JSON, because a caller gets the numbers from the data as well as from the sentence.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/error_conversions.hpp"
#include "core/paymail/error.hpp"
#include "util/json.hpp"

namespace vorn::app {
namespace {

using core::notepad::NotepadError;
using core::paymail::PaymailError;

TEST(PaymailErrorConversionTest, EveryVariantHasItsKindAndItsOwnText) {
  struct Case {
    PaymailError error;
    ErrorKind kind;
    std::string text;
  };
  // Names are quoted as given, so `al ice ` keeps its inner and trailing space. Unlike the
  // identity, profile and wallet-key refusals, a paymail not_held is not_found, not not_your_key.
  // The memo row is one byte past its limit, 4097 against 4096.
  const std::vector<Case> cases = {
      {PaymailError::invalid("Write something first."), ErrorKind::invalid_input, "Write something first."},
      {PaymailError::not_registered("al ice "), ErrorKind::not_found, "no BitName called `al ice ` is registered"},
      {PaymailError::not_held("alice"), ErrorKind::not_found,
       "`alice` is registered but nothing on-chain holds it right now"},
      {PaymailError::memo_too_long(4097, 4096), ErrorKind::invalid_input,
       "that message is too long for a payment memo (4097 bytes; the limit is 4096)"},
      // A wrapped notepad error keeps the notepad's kind.
      {PaymailError::from_notepad(NotepadError::not_held_for_decrypting("bob")), ErrorKind::not_your_key,
       "This message was encrypted for bob, and your wallet doesn't hold that key."},
      {PaymailError::from_notepad(NotepadError::no_seed()), ErrorKind::wallet_not_set_up,
       "your wallet is not set up yet (it has no seed)"},
      {PaymailError::from_notepad(NotepadError::unknown_name("bob")), ErrorKind::not_found,
       "no BitName called `bob` is registered"},
      {PaymailError::from_notepad(
           NotepadError::from_rpc(bitnames::Error::Timeout{"http://127.0.0.1:1/", std::chrono::seconds(10)})),
       ErrorKind::unreachable, "the BitNames node at http://127.0.0.1:1/ did not answer within 10s"},
      {PaymailError::from_rpc(bitnames::Error::Unreachable{"http://127.0.0.1:1/", "Connection refused"}),
       ErrorKind::unreachable, "cannot reach the BitNames node at http://127.0.0.1:1/ (Connection refused)"},
      {PaymailError::from_rpc(bitnames::Error::Rpc{"list_utxos", -32601, "Method not found", std::nullopt}),
       ErrorKind::unsupported, "`list_utxos` failed: Method not found (code -32601)"},
      {PaymailError::from_rpc(bitnames::Error::Rpc{"bitname_data", -32000, "busy", std::nullopt}), ErrorKind::rpc,
       "`bitname_data` failed: busy (code -32000)"},
  };
  for (const auto& c : cases) {
    // Checking display() against the literal first tells the two causes of a failure apart: if
    // this line passes and the message check fails, the conversion changed the text.
    EXPECT_EQ(c.error.display(), c.text);
    const CommandError converted = to_command_error(c.error);
    EXPECT_EQ(converted.kind, c.kind) << c.text;
    EXPECT_EQ(converted.message, c.text);
    EXPECT_FALSE(converted.data.has_value()) << c.text;
  }
}

TEST(PaymailErrorConversionTest, APaymentBelowThePriceCarriesThePrice) {
  // The arguments are the name, the price and the amount offered. Both amounts appear in the
  // sentence, but the data holds just the price, 1500, as price_sats.
  const CommandError converted = to_command_error(PaymailError::underpaid("bob", 1500, 200));
  EXPECT_EQ(converted.kind, ErrorKind::payment_required);
  EXPECT_EQ(converted.message, "bob charges 1500 sats to be written to, and that would send 200");
  // The dumped string fixes the field names, their order (kind, message, data) and the number
  // being written unquoted.
  EXPECT_EQ(converted.to_json().dump(),
            R"({"kind":"payment_required","message":"bob charges 1500 sats to be written to, and that would send )"
            R"(200","data":{"price_sats":1500}})");
}

TEST(PaymailErrorConversionTest, APaymentPastTheWalletIsTheWalletsRefusalWithItsAmounts) {
  const CommandError converted = to_command_error(PaymailError::not_enough_funds(900, 1500));
  // The j delimiter is needed because the message contains a closing bracket followed by a quote,
  // after "the fee", which would end a plain raw string there. The first argument, 900, becomes
  // available_sats and the second, 1500, needed_sats.
  EXPECT_EQ(converted.to_json().dump(),
            R"j({"kind":"not_enough_funds","message":"you have 900 sats available, and that would spend 1500 )j"
            R"j((the amount plus the fee)","data":{"available_sats":900,"needed_sats":1500}})j");
}

}  // namespace
}  // namespace vorn::app
