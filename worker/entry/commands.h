// The worker's commands: each command word names the function that runs that command.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// A command's main. `argv` is the command's argument vector: element 0 is the command word, the
// options follow exactly as received. Returning means success; throwing a worker error means
// failure (status 1 and the error report); throwing ExitRequest ends the process with its status.
using CommandMain = void (*)(const std::vector<std::string>& argv);

struct Command {
  std::string_view word;
  CommandMain main;
};

// The commands that `corvalt` runs, in a fixed order: "quorvane" (Draw, Clear and the catalog),
// "level_inspector" (the panel feed) and "level_theme" (recolouring for a theme).
std::span<const Command> worker_commands();

}  // namespace qv
