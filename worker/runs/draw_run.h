// One Draw request: the theme check, the enabled kinds, the pane binding, the Draw pipeline on the
// bound pane (preparation, level gathering, presentation, drawing, result document, and the
// restoration of the pane's timeframe and session on every exit), then for a real run the archive
// entry and the details file, and the release of the binding however the run ended.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "worker/catalog/quotes.h"
#include "worker/core/state_files.h"
#include "worker/core/stopping.h"
#include "worker/core/value.h"
#include "worker/runs/draw_finders.h"
#include "worker/runs/draw_pane.h"
#include "worker/runs/level_capture.h"
#include "worker/startup/mcp_client.h"

namespace qv {

struct DrawOptions {
  int count = 300;        // daily bars requested
  int max_levels = 5;     // handed to the daily analysis
  bool dry_run = false;   // compute and report without drawing or writing state files
  double body_multiple = 2.0;
  std::optional<double> now;  // the run's time in epoch seconds; none: the current time
  std::optional<std::vector<std::string>> enabled_types;  // none: all 35 kinds
  std::string theme = "dark";
};

struct DrawSettings {
  DrawFinders finders = default_draw_finders();
  CaptureSettings capture;
  std::chrono::milliseconds lock_wait = kStateLockWait;
  // The quote reader's waits and the run's time when none is given; a readable stop descriptor
  // ends a wait at once (-1: nothing stops them).
  Clock* clock = &system_clock();
  int stop_fd = -1;
};

// The Draw pipeline on a bound pane with the enabled kinds already chosen. Returns the DrawResult;
// the pane's session and timeframe have been restored when it returns or fails. The state files a
// real run rewrites (owned drawings, details) are read and checked before the pane is changed: a
// file that cannot be read, is not JSON or is not an object fails the run with the chart and every
// file as they were. A state file the run will write (the archive and its queue too) that the way
// rule would refuse to write fails it before the pane is read at all: `run` checks that before it
// takes the state lock (check_state_writes, level_capture.h).
Value run_bound(DrawPane& pane, const DrawOptions& options, const KindSet& enabled,
                const DrawSettings& settings = {});

// A Draw through the MCP client: binds the selected pane of the visible tab first.
Value run(MCP& client, const DrawOptions& options = {}, const DrawSettings& settings = {});
// A Draw on a client that needs no binding (used unchanged; released at the end when it can be).
Value run(DrawPane& pane, const DrawOptions& options = {}, const DrawSettings& settings = {});

}  // namespace qv
