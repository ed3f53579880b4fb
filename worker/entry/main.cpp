// corvalt: the worker executable. Everything it does is in corvalt_main; this only connects the
// process's own argument vector, standard streams and environment to it. It installs no signal
// handlers and changes no signal disposition, so commands get no stop descriptor from here: the
// feed command handles interrupt and terminate itself.
#include <iostream>
#include <string>
#include <vector>

#include "worker/core/command.h"
#include "worker/entry/entry.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return qv::corvalt_main(args, std::cout, std::cerr, qv::process_environment());
}
