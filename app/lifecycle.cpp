#include "app/lifecycle.hpp"

namespace vorn::app {

// The application state is not part of this build yet: start-up runs without
// one, the background tasks have no steps and exit has nothing to stop. The
// state fills in `load`, `background_steps` and `stop_managed` here.
StateLifecycle state_lifecycle() { return {}; }

}  // namespace vorn::app
