// The marks of a drawn support zone: one ellipse around every test of its floor and one text, the
// zone's label, beside the last test. A support zone is drawn as these marks alone, never as a
// horizontal line. This module only builds the drawing specs; the Draw creates them.
#pragma once

#include "worker/core/value.h"

namespace qv {

// The DrawingSpecs of one support-zone level as the Draw holds it (it reads `trough_bounds.low`,
// `zone.low`, `holds` (each `trough` and `trough_time`), `border_color`, `color` and `label`):
// one {shape: "ellipse", points, text: "", overrides} per entry of `holds`, in that order, then one
// {shape: "text", point, text: label, overrides}. An ellipse spans two minutes either side of its
// trough time and reaches max(0.25 % of the trough, the gap between the zone's drawn low and its
// lowest trough) above the trough; the text sits two such pads below the last trough (never below
// 1 % of it), two minutes after it. `overrides` is the one-line JSON text of the style keys. The
// level is not changed; a missing key raises KeyError.
Value support_marks(const Value& level);

}  // namespace qv
