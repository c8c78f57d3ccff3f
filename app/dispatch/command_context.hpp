#pragma once

// What every command body receives from the front door besides its arguments.

#include <memory>

namespace vorn::app {

class AppState;
class EventBus;

// What the shell hands every command body besides its JSON arguments. The
// dispatcher copies it into each call and never looks inside, so whatever the
// shell adds here reaches the bodies without the dispatcher changing.
struct CommandContext {
  // The one application state; set by the shell before the first call
  // (only the dispatcher's own tests run without one).
  std::shared_ptr<AppState> state;
  // Events to the front ends (absent where nobody listens).
  std::shared_ptr<const EventBus> events = nullptr;
};

}  // namespace vorn::app
