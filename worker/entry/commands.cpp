#include "worker/entry/commands.h"

#include <array>

#include "worker/core/command.h"
#include "worker/feed/level_inspector.h"
#include "worker/feed/level_theme.h"
#include "worker/runs/quorvane_command.h"

namespace qv {
namespace {

constexpr std::array<Command, 3> kCommands{{
    {"quorvane", &quorvane_main},
    {"level_inspector", &level_inspector_main},
    {"level_theme", &level_theme_main},
}};

}  // namespace

std::span<const Command> worker_commands() { return kCommands; }

}  // namespace qv
