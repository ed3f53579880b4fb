// The worker's commands: each command word names the function that runs that command.
#pragma once

#include <span>
#include <string_view>

#include "worker/core/command.h"

namespace qv {

// A command's main. `context.argv` is the command's argument vector: element 0 is the command word,
// the options follow exactly as received; results go to `context.out`, and the command reads its
// settings from `context.env`, never from the process. Returning means success; throwing a worker
// error means failure (status 1 and the error report); throwing ExitRequest ends the process with
// its status. `context.stop_fd` is -1 when the caller gives none: a command that must stop on
// SIGINT and SIGTERM then takes install_stop_signals() for itself.
using CommandMain = void (*)(CommandContext& context);

struct Command {
  std::string_view word;
  CommandMain main;
};

// The commands that `corvalt` runs, in a fixed order: "quorvane" (Draw, Clear and the catalog),
// "level_inspector" (the panel feed) and "level_theme" (recolouring for a theme).
std::span<const Command> worker_commands();

}  // namespace qv
