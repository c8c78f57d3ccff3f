#pragma once

namespace vorn::app::bridge {

// vorn-bridge [--port N] [--memory-keychain] [--chat-listen IP:PORT]: the back
// end behind the browser bridge on 127.0.0.1. With --chat-listen the chat
// endpoint binds that one address (and announces it) instead of every
// interface, so that two apps on one machine reach each other on loopback. Prints its address as the first line; without
// VORN_BRIDGE_TOKEN in the environment it makes a token and prints the
// address that hands it to a browser as the second line. Ends on SIGINT or
// SIGTERM. Returns the process's exit status.
int run_bridge(int argc, char** argv);

}  // namespace vorn::app::bridge
