// Level presentation of a Draw: the reasons of the prior support and resistance categories, then
// each level's label sources, drawn label (with a price suffix off the tick grid and a time suffix
// for today's high and low), drawing style and explanation; finally the pane is prepared for the
// drawing stage and its resolution read.
#pragma once

#include <string>

#include "worker/core/value.h"
#include "worker/runs/draw_finders.h"
#include "worker/runs/draw_pane.h"
#include "worker/runs/draw_work.h"

namespace qv {

// True when `price` lies on the grid of `tick` (within 1e-10, absolute).
bool on_tick_grid(double price, double tick);

// Adds label_sources, label, [as_of], the style keys and explanation to one level.
void present_level(Value& level, const DrawWork& work, const DrawFinders& finders);

// The whole stage: reasons, every level presented, the pane switched to one-minute extended bars
// when intraday marks will be drawn (not in a dry run), and work.drawing_resolution read.
void present_levels(DrawWork& work, DrawPane& pane, const DrawFinders& finders);

}  // namespace qv
