/*
 * Passes names to the name book and turns a failed save into a logged warning; nothing is
 * returned, so callers carry on and cannot tell that the save failed.
 */
#include "app/commands/own_names.hpp"

#include "util/log.hpp"

namespace vorn::app::commands {

void remember_own(names::NameBook& book, std::string_view name) {
  if (auto remembered = book.remember_own(name); !remembered) {
    VORN_LOG_WARN("vorn_lib::commands", "cannot save own name err={}", remembered.error().display());
  }
}

void remember_own_all(names::NameBook& book, std::span<const std::string> names) {
  if (auto remembered = book.remember_own_all(names); !remembered) {
    VORN_LOG_WARN("vorn_lib::commands", "cannot save own name err={}", remembered.error().display());
  }
}

}  // namespace vorn::app::commands
