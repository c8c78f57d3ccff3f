// The paid-mail errors as command errors (declared in error_conversions.hpp).

#include <variant>

#include "app/dispatch/error_conversions.hpp"
#include "util/json.hpp"

namespace vorn::app {

CommandError to_command_error(const core::paymail::PaymailError& error) {
  using E = core::paymail::PaymailError;
  // Wrapped errors are converted by the overload for the inner type, so their kinds stay the same
  // as when that error arises on its own.
  if (const auto* rpc = std::get_if<E::Rpc>(&error.value)) return converted_as(rpc->error, error.display());
  if (const auto* notepad = std::get_if<E::Notepad>(&error.value)) {
    return converted_as(notepad->error, error.display());
  }
  if (const auto* underpaid = std::get_if<E::Underpaid>(&error.value)) {
    return CommandError(ErrorKind::payment_required, error.display(),
                        util::json::OrderedJson{{"price_sats", underpaid->price_sats}});
  }
  // With 500 available and 800 needed, the data is {"available_sats": 500, "needed_sats": 800}.
  if (const auto* short_of = std::get_if<E::NotEnoughFunds>(&error.value)) {
    return CommandError(ErrorKind::not_enough_funds, error.display(),
                        util::json::OrderedJson{{"available_sats", short_of->available_sats},
                                                {"needed_sats", short_of->needed_sats}});
  }
  // The remaining variants get their kind by code. Both an absent code and one that matches no
  // ErrorKind end as `internal`, so this lookup doesn't fail.
  return CommandError(kind_of_code(core::paymail::command_kind(error).value_or("internal")), error.display());
}

}  // namespace vorn::app
