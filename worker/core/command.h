// What a worker command runs with: its arguments, its output and error streams, its environment
// and a stop descriptor. Everything arrives as an argument, so a command runs the same way in its
// own process and in-process in a test.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace qv {

// Environment variables by name. Functions that take `const Environ*` read the process
// environment when it is null.
using Environ = std::map<std::string, std::string>;

// The process environment as a map (the first entry wins for a name given twice).
Environ process_environment();

struct CommandContext {
  // Element 0 is the command word; the options follow exactly as received.
  std::vector<std::string> argv;
  // The command's standard output (result documents only) and standard error.
  std::ostream& out;
  std::ostream& err;
  // The environment the command reads its settings from and passes to its children.
  Environ env;
  // Readable once the command should stop (the signal self-pipe); -1 when nothing stops it.
  int stop_fd = -1;
};

}  // namespace qv
