// corvalt: the worker executable. Everything it does is in run_worker; this only connects the
// process's own argument vector, path and standard streams to it. It installs no signal handlers
// and changes no signal disposition: the feed command handles interrupt and terminate itself.
#include <iostream>
#include <string>
#include <vector>

#include "worker/entry/commands.h"
#include "worker/entry/entry.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return qv::run_worker(args, &qv::own_executable_path, qv::worker_commands(), std::cout,
                        std::cerr);
}
