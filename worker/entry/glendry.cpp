// glendry: installs the TradingView MCP server checkout that dependencies.lock.json pins into
// .local/dependencies of the source checkout this program was built from, or verifies the one that
// is already there. Everything it does is in glendry_main, which also handles interrupt and
// terminate for it (the worker executable corvalt handles neither).
#include <iostream>
#include <string>
#include <vector>

#include "worker/entry/glendry_command.h"
#include "worker/startup/runtime_config.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return qv::glendry_main(args, [] { return qv::runtime_root(); }, std::cout, std::cerr);
}
