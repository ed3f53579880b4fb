// The screens of the Qt platform in bottom-left screen coordinates, and the one conversion between
// those coordinates and Qt's top-left ones.
#pragma once

#include <QRect>
#include <QRectF>
#include <memory>

#include "panel/platform/screens.h"

namespace qv::panel {

// The line that flips between the two coordinate systems: the top edge of the main (first)
// screen, measured in bottom-left coordinates, which Qt places at y = 0.
double flip_line(const std::vector<ScreenInfo>& screens);

// A bottom-left rectangle as a Qt rectangle, and back.
QRect to_qt(const QRectF& frame, double flip);
QRectF from_qt(const QRect& rect, double flip);

// The screens Qt reports (the primary one first); a screen's id is its serial number when the
// platform gives one, else its name.
std::shared_ptr<Screens> qt_screens();

}  // namespace qv::panel
