// Recolouring for a drawing theme: every drawing this system made on the selected pane gets the
// colours of the dark or the light theme in one restyle request, and the pane's entry of the details
// file is rewritten with the new styles, drawing overrides and explanations. Colours only: nothing
// is created, moved or removed, and the owned-drawings file is only read.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "worker/core/command.h"
#include "worker/core/value.h"

namespace qv {

class MCP;
class PaneClient;

struct ThemeHooks {
  // Runs after the restyle request and before the commit (tests change the details file there).
  std::function<void()> before_commit;
};

// Recolours the drawings of the pane `pane` is bound to and returns the `ThemeResult`
// {scope, symbol, changed, drawing_theme}. The pane is released however the operation ends.
//   ValueError "Unknown drawing theme" for a theme other than "dark" or "light" (nothing touched);
//   RuntimeError "Selected chart changed before applying the drawing theme" when `scope` is
//     non-empty and not the pane's scope (nothing read);
//   RuntimeError "Chart levels changed while applying the drawing theme" when the scope's details
//     entry changed between the first read and the commit (old colours restored, nothing written).
// The commit compares and writes from one read of the details file under the state folder's lock,
// so a Draw or Clear that finishes meanwhile is never overwritten.
Value apply_drawing_theme(PaneClient& pane, std::string_view theme,
                          const std::optional<std::string>& scope = std::nullopt,
                          const ThemeHooks& hooks = {});
// The same after binding the selected pane of the visible tab through `client`.
Value apply_drawing_theme(MCP& client, std::string_view theme,
                          const std::optional<std::string>& scope = std::nullopt,
                          const ThemeHooks& hooks = {});

// The command `level_theme --theme {dark,light} [--scope SCOPE]`: prints the ThemeResult as one
// line (non-ASCII escaped).
void level_theme_main(CommandContext& context);

}  // namespace qv
