#include "worker/entry/commands.h"

#include <array>
#include <string>

#include "worker/core/command.h"
#include "worker/core/errors.h"
#include "worker/runs/quorvane_command.h"
#include "worker/startup/runtime_config.h"

namespace qv {
namespace {

// Stand-in for a command whose own module is not part of this build yet. It first finds the MCP
// root, as every command's chart client does before anything else, so a misplaced bundle or a
// broken tarnwick.json is reported the same way now as it will be then; then it fails with a clear
// sentence rather than doing nothing, so a caller never mistakes it for success.
void command_not_built(CommandContext& context) {
  resolve_mcp_root(runtime_root(), &context.env);
  throw RuntimeError("The " + (context.argv.empty() ? std::string("worker") : context.argv[0]) +
                     " command is not available in this build of corvalt.");
}

constexpr std::array<Command, 3> kCommands{{
    {"quorvane", &quorvane_main},
    {"level_inspector", &command_not_built},
    {"level_theme", &command_not_built},
}};

}  // namespace

std::span<const Command> worker_commands() { return kCommands; }

}  // namespace qv
