// The Clear: removes the system's own drawings from the selected chart pane (or, when the user
// confirmed it, every drawing of that pane), keeps the owned-drawings file in step after each
// removal of a recorded drawing, deletes the pane's entry from the details file, archives the
// completed Clear and returns its result document:
//   {"symbol", "scope", "pane", "removed", "levels": [], "research_capture", "completed_at"}
// (the last two only when the pane client has a details path).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "worker/core/chart_client.h"
#include "worker/core/state_files.h"
#include "worker/core/value.h"
#include "worker/runs/level_capture.h"
#include "worker/startup/mcp_client.h"
#include "worker/startup/pane_client.h"

namespace qv {

struct ClearOptions {
  // Remove every drawing of the pane, the user's own included.
  bool include_unowned = false;
  // The scope and the tab target id the user confirmed in the panel; used only with
  // include_unowned, where both must be given and not empty.
  std::optional<std::string> expected_scope;
  std::optional<std::string> expected_target;
  // Archiving and outbox settings (environment, volumes root, clock).
  CaptureSettings capture;
  // How long to wait for another worker's lock on the state folder.
  std::chrono::milliseconds lock_wait = kStateLockWait;
};

// Binds the selected pane of `client` (with include_unowned: checked against expected_target),
// clears it and releases the binding however the Clear ends. Errors:
//   ValueError "Clearing unowned drawings requires a confirmed TradingView tab and pane." (before
//     binding, when include_unowned lacks expected_scope or expected_target);
//   RuntimeError "The selected chart pane changed. Click Clear levels again." (scope differs from
//     expected_scope; nothing removed, no file written);
//   RuntimeError "Could not remove level <id>" (a removal reply with `removed` false; the earlier
//     removals stay and the owned-drawings file already reflects them; details untouched);
//   the owned-drawings file's and the details file's read errors (owned_drawings.h,
//   level_details.h; both files are read and checked before anything is removed), the refusal
//   of a state file the Clear will write that the way rule would refuse (check_state_writes in
//   level_capture.h, also checked before anything is removed), pane-call
//   errors, the state lock's time-out, and preserve_completed's RuntimeError after the removals.
// A failing release replaces the outcome; an error already in flight becomes its cause.
Value clear_levels(MCP& client, const ClearOptions& options = {});

// The same on a pane that is already bound: it is used as it is (no binding, no target check) and
// released at the end. With include_unowned: ValueError "Clearing unowned drawings requires a
// pane-bound client." before anything is read.
Value clear_levels(PaneClient& pane, const ClearOptions& options = {});

// The same on a client without pane information or binding (its `pane` is null and the scope is
// the chart key): `context` gives its state-file paths; nothing is released.
Value clear_levels(ChartClient& client, const PaneContext& context,
                   const ClearOptions& options = {});

}  // namespace qv
