#pragma once

namespace vorn::app::bridge {

// vorn-bridge [--port N] [--memory-keychain]: the back end behind the browser
// bridge on 127.0.0.1. Prints its address as the first line; without
// VORN_BRIDGE_TOKEN in the environment it makes a token and prints the
// address that hands it to a browser as the second line. Ends on SIGINT or
// SIGTERM. Returns the process's exit status.
int run_bridge(int argc, char** argv);

}  // namespace vorn::app::bridge
