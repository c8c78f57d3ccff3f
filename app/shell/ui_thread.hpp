#pragma once

#include <functional>

namespace vorn::app::shell {

// Queues `work` to run on the UI thread (the thread that runs GTK's main
// loop), never at once, also when called from the UI thread itself: callers
// may hold locks or be inside a signal handler. Work queued after the loop
// has ended does not run.
void run_on_ui(std::function<void()> work);

}  // namespace vorn::app::shell
