/*
 * Gives a paid-mail failure its two outward forms, the sentence a user reads and the code a
 * command reports, and defines when two node failures are equal. Both forms visit the same variant
 * by type, so each alternative needs a branch in both. Wrapped notepad and node errors speak for
 * themselves: their own text is passed on, and no code is given.
 */
#include "core/paymail/error.hpp"

#include <fmt/format.h>

#include "util/overloaded.hpp"

namespace vorn::core::paymail {

using util::Overloaded;

// The defaulted comparison of PaymailError uses this for its Rpc alternative. Details of a node
// error that its text doesn't show play no part.
bool PaymailError::Rpc::operator==(const Rpc& other) const {
  return error.kind.index() == other.error.kind.index() && error.display() == other.error.display();
}

std::string PaymailError::display() const {
  return std::visit(Overloaded{
                        [](const Invalid& e) { return e.sentence; },
                        [](const NotRegistered& e) {
                          return fmt::format("no BitName called `{}` is registered", e.name);
                        },
                        [](const NotHeld& e) {
                          return fmt::format("`{}` is registered but nothing on-chain holds it right now", e.name);
                        },
                        [](const Underpaid& e) {
                          // The price comes before the amount offered: a price of 500 and a
                          // payment of 200 read "charges 500 sats to be written to, and that would
                          // send 200".
                          return fmt::format("{} charges {} sats to be written to, and that would send {}", e.name,
                                             e.price_sats, e.sats);
                        },
                        [](const MemoTooLong& e) {
                          return fmt::format("that message is too long for a payment memo ({} bytes; the limit is {})",
                                             e.bytes, e.limit);
                        },
                        [](const Notepad& e) { return e.error.display(); },
                        [](const Rpc& e) { return e.error.display(); },
                        [](const NotEnoughFunds& e) {
                          return fmt::format(
                              "you have {} sats available, and that would spend {} (the amount plus the fee)",
                              e.available_sats, e.needed_sats);
                        },
                    },
                    value);
}

// Kind() is the empty optional, which tells the caller to ask the wrapped error for its kind. All
// branches return Kind because std::visit needs one return type.
std::optional<std::string_view> command_kind(const PaymailError& error) noexcept {
  using Kind = std::optional<std::string_view>;
  return std::visit(Overloaded{
                        [](const PaymailError::Invalid&) { return Kind("invalid_input"); },
                        [](const PaymailError::NotRegistered&) { return Kind("not_found"); },
                        [](const PaymailError::NotHeld&) { return Kind("not_found"); },
                        [](const PaymailError::Underpaid&) { return Kind("payment_required"); },
                        [](const PaymailError::MemoTooLong&) { return Kind("invalid_input"); },
                        [](const PaymailError::Notepad&) { return Kind(); },
                        [](const PaymailError::Rpc&) { return Kind(); },
                        [](const PaymailError::NotEnoughFunds&) { return Kind("not_enough_funds"); },
                    },
                    error.value);
}

}  // namespace vorn::core::paymail
