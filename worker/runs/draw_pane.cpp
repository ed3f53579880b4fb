/*
 * Out-of-line destructor, and BoundPane's snapshot of the pane's three context attributes.
 */
#include "worker/runs/draw_pane.h"

namespace qv {

DrawPane::~DrawPane() = default;

BoundPane::BoundPane(PaneClient& pane)
    : pane_(pane),
      context_{pane.ownership_path(), pane.details_path(), pane.research_bridge()} {}

}  // namespace qv
