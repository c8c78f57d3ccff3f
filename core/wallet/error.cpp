/*
 * Turns a wallet error into the text shown to the user, with one handler for each alternative of
 * the variant.
 */
#include "core/wallet/error.hpp"

#include <fmt/format.h>

#include "util/overloaded.hpp"

namespace vorn::core::wallet {

std::string WalletError::display() const {
  // std::visit needs the same return type from every handler, so the one returning a literal names
  // std::string explicitly.
  return std::visit(util::Overloaded{
                        [](const Message& e) { return e.text; },
                        [](const BadAddress&) -> std::string { return "that is not a BitNames address"; },
                        [](const NotEnoughFunds& e) {
                          return fmt::format(
                              "you have {} sats available, and that would spend {} (the amount plus the fee)",
                              e.available_sats, e.needed_sats);
                        },
                        [](const Rpc& e) { return e.error.display(); },
                    },
                    value);
}

}  // namespace vorn::core::wallet
