// The wallet errors as command errors (declared in error_conversions.hpp).

#include <variant>

#include "app/dispatch/error_conversions.hpp"
#include "util/json.hpp"
#include "util/overloaded.hpp"

namespace vorn::app {

CommandError to_command_error(const core::wallet::WalletError& error) {
  using E = core::wallet::WalletError;
  // The handlers build the whole CommandError rather than just a kind, because one of them
  // attaches data and another delegates to the node client's conversion. A WalletError alternative
  // without a handler does not compile.
  return std::visit(util::Overloaded{
                        [&](const E::Message&) { return CommandError(ErrorKind::invalid_input, error.display()); },
                        [&](const E::BadAddress&) { return CommandError(ErrorKind::invalid_input, error.display()); },
                        [&](const E::NotEnoughFunds& short_of) {
                          // The amounts travel as data so that the front end need not parse the
                          // message. The paid-mail conversion uses the same two keys, so a rename
                          // has to be made in both.
                          return CommandError(ErrorKind::not_enough_funds, error.display(),
                                              util::json::OrderedJson{{"available_sats", short_of.available_sats},
                                                                      {"needed_sats", short_of.needed_sats}});
                        },
                        [&](const E::Rpc& rpc) { return converted_as(rpc.error, error.display()); },
                    },
                    error.value);
}

}  // namespace vorn::app
