#pragma once

// The desktop application's entry point.

namespace vorn::app {

// The desktop application, from logging to the end of the event loop and the
// exit handler. Returns the process's exit status.
int run(int argc, char** argv);

}  // namespace vorn::app
