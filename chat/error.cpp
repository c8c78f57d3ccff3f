/*
 * Turns the failure held in a ChatError into one user-facing sentence by visiting its variant,
 * filling in the stored text or size where the alternative carries one.
 */
#include "chat/error.hpp"

#include <fmt/format.h>

#include "util/overloaded.hpp"

namespace vorn::chat {

std::string ChatError::display() const {
  return std::visit(
      util::Overloaded{
          [](const Start& e) { return fmt::format("cannot start peer-to-peer networking: {}", e.text); },
          [](const BadEndpointId& e) { return fmt::format("`{}` is not a valid endpoint id", e.text); },
          [](const Unreachable& e) { return fmt::format("could not reach them: {}", e.text); },
          [](const NotDelivered& e) { return fmt::format("the message could not be delivered: {}", e.text); },
          [](const TooLarge& e) { return fmt::format("the message is too large ({} bytes)", e.size); },
          [](const PaymentRequired&) {
            // std::visit needs the same return type from each alternative, so the literal becomes
            // a std::string like fmt::format's result; a bare literal would not compile.
            return std::string("they charge people they haven't talked to for a message");
          },
          [](const NoSession&) { return std::string("their device holds no key that opens it"); },
      },
      value);
}

}  // namespace vorn::chat
