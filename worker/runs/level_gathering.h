// Level gathering of a Draw: from the prepared reads to the run's level list. Builds the reference
// list (prior session and week, premarket and today's session, opening gap, whole and half dollars,
// prior after-hours and overnight, historical events with their own chart reads), hands it to the
// daily analysis or to the spacing alone, appends the intraday levels, computes the daily reaction
// areas and context, and records the reasons of the categories that yield nothing.
#pragma once

#include "worker/runs/draw_finders.h"
#include "worker/runs/draw_pane.h"
#include "worker/runs/draw_work.h"

namespace qv {

// Fills work.levels, work.historical_events, work.areas, work.context, work.availability and
// today_session's `opening_gap`. Errors of finders and chart calls propagate.
void gather_levels(DrawWork& work, DrawPane& pane, const DrawFinders& finders, int max_levels,
                   double body_multiple);

}  // namespace qv
