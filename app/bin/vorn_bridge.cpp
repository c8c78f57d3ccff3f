/*
 * Passes the arguments to run_bridge(), whose result becomes the exit status.
 */
#include "app/bridge/run_bridge.hpp"

int main(int argc, char** argv) { return vorn::app::bridge::run_bridge(argc, argv); }
