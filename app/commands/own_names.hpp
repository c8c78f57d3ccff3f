#pragma once

// Remembering a name as one of the user's own after a successful operation
// as that name (sign, encrypt, send, publish, post, register, rotate keys, …).

#include <span>
#include <string>
#include <string_view>

#include "app/state/names.hpp"

namespace vorn::app::commands {

// Adds the name to the book's own names, saving names.json when it is new. A
// failed save is logged at warning level and never fails the caller's
// operation. Run it under the state's write lock.
void remember_own(names::NameBook& book, std::string_view name);
// The same for many names (an import), saving names.json once.
void remember_own_all(names::NameBook& book, std::span<const std::string> names);

// The same through the application state: `state.with_names(step)` runs the
// step on the live book under the state's write lock.
template <class State>
  requires requires(State& state) { state.with_names([](names::NameBook&) {}); }
void remember_own(State& state, std::string_view name) {
  state.with_names([name](names::NameBook& book) { remember_own(book, name); });
}

}  // namespace vorn::app::commands
