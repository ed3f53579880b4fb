// The panel window's place on the screens: the frame autosave text, the per-screen offset texts
// and the placement rule of each mode, as plain functions over bottom-left screen coordinates
// (y up) so tests can run them on one or two fake screens.
#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <optional>
#include <vector>

#include "panel/platform/screens.h"

namespace qv::panel {

// The autosave text of a window frame: x, y, width and height of the frame, then those of the
// screen's frame, each followed by a single space.
QString frame_text(const QRectF& frame, const QRectF& screenFrame);

// The saved frame of an autosave text: the first four space-separated pieces (empty pieces
// dropped), those that are numbers; exactly four numbers make the frame, anything else none.
std::optional<QRectF> parse_frame_text(const QString& text);

// The point text "{dx, dy}" of an offset, and its lenient reading: the first two numbers found,
// missing ones 0 (so an unreadable text gives (0, 0)).
QString point_text(const QPointF& point);
QPointF parse_point_text(const QString& text);

// The first screen whose frame contains the centre of `rect` (minimum edges inclusive, maximum
// edges exclusive), or none.
std::optional<ScreenInfo> screen_containing(const std::vector<ScreenInfo>& screens, const QRectF& rect);

// The screen a window is on: the one it overlaps most, or none when it overlaps none.
std::optional<ScreenInfo> screen_of(const std::vector<ScreenInfo>& screens, const QRectF& frame);

// The offset of a frame's top-left corner from the top-left corner of a visible area (dx to the
// right, dy downwards).
QPointF offset_in(const QRectF& visible, const QRectF& frame);

// Where a mode's window goes on `screen`: its top-left corner (x, top) for a window of `size`,
// from the offset stored for this mode and screen, else the saved frame when the screen holds its
// centre, else (at launch) 20 points from the right and 60 below the top of the visible area, else
// where the window was; then clamped into the visible area, with room above it for the window
// manager's title bar, `title_bar` high (0 where none is known), so the title bar can be grabbed.
QPointF place_window(const ScreenInfo& screen, const std::optional<QPointF>& offset,
                     const std::optional<QRectF>& saved, bool restoringFrame, const QRectF& old,
                     const QSizeF& size, double title_bar = 0);

}  // namespace qv::panel
