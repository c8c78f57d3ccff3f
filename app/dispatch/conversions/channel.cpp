// The channel errors as command errors (declared in error_conversions.hpp).

#include <variant>

#include "app/dispatch/error_conversions.hpp"
#include "util/overloaded.hpp"

namespace vorn::app {

// Wrapped profile and node errors take only their kind from the inner error: a node time-out
// becomes `unreachable`, but the message is still this error's own display text and inner data is
// not carried over.
CommandError to_command_error(const core::channel::ChannelError& error) {
  using E = core::channel::ChannelError;
  const auto kind = [&](ErrorKind k) { return CommandError(k, error.display()); };
  // Each alternative has its own handler and none is generic, so a variant added to ChannelError
  // does not compile until a kind is chosen for it.
  return std::visit(util::Overloaded{
                        [&](const E::Message&) { return kind(ErrorKind::invalid_input); },
                        [&](const E::NotAChannel&) { return kind(ErrorKind::not_found); },
                        [&](const E::MayNotPost&) { return kind(ErrorKind::not_your_key); },
                        [&](const E::NotAMember&) { return kind(ErrorKind::not_your_key); },
                        [&](const E::TooLong&) { return kind(ErrorKind::invalid_input); },
                        [&](const E::Profile& e) { return converted_as(e.error, error.display()); },
                        [&](const E::Hub&) { return kind(ErrorKind::unreachable); },
                        [&](const E::Node& e) { return converted_as(e.error, error.display()); },
                    },
                    error.value);
}

}  // namespace vorn::app
