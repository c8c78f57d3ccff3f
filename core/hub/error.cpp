/*
 * Turns each kind of hub failure, and an unreadable endpoint id, into the one sentence shown to
 * the user. The Rpc case hands the work to the node error's own display(), which its equality test
 * relies on too.
 */
#include "core/hub/error.hpp"

#include <fmt/format.h>

#include "util/overloaded.hpp"

namespace vorn::core::hub {

// Comparing the kind first keeps two kinds with the same wording apart.
bool HubError::Rpc::operator==(const Rpc& other) const {
  return error.kind.index() == other.error.kind.index() && error.display() == other.error.display();
}

std::string HubError::display() const {
  return std::visit(
      util::Overloaded{
          [](const BadAddress& e) { return fmt::format("`{}` is not a usable hub address", e.address); },
          [](const Unreachable& e) { return fmt::format("cannot reach the hub at {} ({})", e.url, e.detail); },
          [](const Remote& e) { return e.message; },
          [](const UnknownName& e) { return fmt::format("no BitName called `{}` is registered", e.name); },
          [](const NoSigningKey& e) {
            return fmt::format("`{}` publishes no signing key, so it can't prove itself to a hub", e.name);
          },
          [](const Rpc& e) { return e.error.display(); },
      },
      value);
}

std::string BadEndpointId::display() const { return fmt::format("`{}` is not a valid endpoint id", text); }

}  // namespace vorn::core::hub
