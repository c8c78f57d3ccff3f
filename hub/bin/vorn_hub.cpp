// vorn-hub: the hub server for others, on its own (see hub/program.hpp).
#include "hub/program.hpp"

int main(int argc, char** argv) { return vorn::hub::program::run(argc, argv); }
