/*
 * Turns each kind of armor reading failure into the one sentence shown to the user.
 */
#include "core/armor/error.hpp"

#include <fmt/format.h>

#include "util/overloaded.hpp"

namespace vorn::core::armor {

using util::Overloaded;

// Every alternative of `value` needs a lambda here, or the visit does not compile. All must return
// the same type, which is why the plain literal spells out std::string.
std::string ArmorError::display() const {
  return std::visit(
      Overloaded{
          [](const NotFound&) -> std::string {
            return "no BitNames signed or encrypted message found in the text";
          },
          [](const Incomplete& e) {
            return fmt::format("the {} block is incomplete (missing `{}`)", e.kind, e.marker);
          },
          [](const MissingHeader& e) {
            return fmt::format("the {} block is missing its `{}:` header", e.kind, e.header);
          },
          [](const MalformedHeader& e) { return fmt::format("malformed header line `{}`", e.text); },
          [](const Empty& e) { return fmt::format("the {} block has no {}", e.kind, e.body); },
      },
      value);
}

}  // namespace vorn::core::armor
