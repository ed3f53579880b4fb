// The drawing stage of a Draw: recognises the system's earlier drawings on the pane, draws every
// level one drawing at a time (checking before each that the chart was not changed under it),
// records each new drawing in the owned-drawings file at once, and only when all new drawings
// exist removes the earlier ones.
//
// Failure rules: an error while drawing removes every drawing of this run again (the rollback)
// and propagates; when the error cut a drawing call short (its answer lost with the server), the
// rollback also removes the drawings the page noted for this run that it never learned of. Once
// the removal of the earlier drawings has begun, the new drawings are complete and recorded, so an
// error from then on leaves them on the chart and in the file and only propagates. A removal the
// chart answers with anything but `removed: true` is no error, but its id stays recorded so that
// the next Draw or Clear removes it.
//
// The page notes each drawing as the chart makes it (in case this worker is killed before the id
// reaches it); once the final owned-drawings file records the drawings left on the pane, their
// notes are forgotten (`draw_forget_notes`). A failed or rolled-back Draw forgets nothing.
#pragma once

#include <string>
#include <vector>

#include "worker/core/value.h"
#include "worker/runs/draw_finders.h"
#include "worker/runs/draw_pane.h"
#include "worker/runs/draw_work.h"

namespace qv {

// The DrawingSpec of a level's horizontal line; `position` is the level's place in the list.
Value line_spec(const Value& level, std::size_t position);
// The rectangle specs of a level's reaction areas, in drawing order (reverse order of their
// distinct (low, high) pairs); empties `line`'s text where a rectangle takes the label over.
std::vector<Value> rectangle_specs(const Value& level, Value& line, double now);

// Draws work.levels on the pane and replaces the recognised drawings.
void draw_and_replace(DrawWork& work, DrawPane& pane, const DrawFinders& finders);

}  // namespace qv
