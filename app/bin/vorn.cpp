/*
 * Passes the arguments to run(), whose result becomes the exit status.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { return vorn::app::run(argc, argv); }
