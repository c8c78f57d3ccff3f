#pragma once

#include <utility>

#include <tl/expected.hpp>

#include "app/dispatch/command_context.hpp"
#include "app/dispatch/command_error.hpp"
#include "app/state/state.hpp"

namespace vorn::app::commands {

// Wraps a body that needs the application state into a command body: the
// wrapped one gets `AppState&` first, then the command's arguments. The shell
// always provides a state; without one the call fails instead of running.
template <class Body>
auto with_state(Body body) {
  return [body = std::move(body)](const CommandContext& context, auto&&... args) {
    using Result = decltype(body(*context.state, args...));
    if (!context.state) return Result(tl::unexpect, CommandError::internal("Vorn has not started yet."));
    return body(*context.state, std::forward<decltype(args)>(args)...);
  };
}

}  // namespace vorn::app::commands
