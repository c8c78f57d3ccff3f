/*
 * Renders a StoreError as text by its variant: a Message gives its own words, an Io its code's
 * message after a prefix.
 */
#include "hub/files.hpp"

#include <fmt/format.h>

#include "util/overloaded.hpp"

namespace vorn::hub {

std::string StoreError::display() const {
  return std::visit(util::Overloaded{
                        [](const Message& e) { return e.text; },
                        [](const Io& e) { return fmt::format("cannot store it: {}", e.code.message()); },
                    },
                    value);
}

}  // namespace vorn::hub
