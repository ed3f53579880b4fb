// The panel's popovers: small transient popup windows shown beside the control that opened them,
// always inside the visible area of that control's screen.
#pragma once

#include <QRect>
#include <QSize>

class QFrame;
class QWidget;

namespace qv::panel {

// The side of the anchor a popover prefers: to its left (minimum x) or below it (minimum y).
enum class Edge { minX, minY };

// A transient popup window of `w` × `h` for `parent`'s popovers; it closes when the user clicks
// elsewhere and is deleted when closed. Its views are placed in it with bottom-left frames. Its
// 1-pixel edge is the control outline colour, 3:1 or more against the panel it lies over.
QFrame* popup_frame(QWidget* parent, const char* name, int w, int h);

// Where a popover of `size` goes beside an anchor with global rectangle `anchor`: left of it and
// centred vertically, or below it and centred horizontally; then moved inside `area`. A popover
// taller than `area` gets `area`'s height (and scrolls, see show_popover).
QRect popover_geometry(const QSize& size, const QRect& anchor, Edge edge, const QRect& area);

// Shows `frame` beside `anchor` inside the visible area of the anchor's screen. When the frame is
// taller than that area, its views move into a vertical scroll area of the area's height, so
// every view stays reachable; the frame is then as high as the area, and wider by a scroll bar and
// the scroll area's focus-ring margins.
// The first view of the frame that takes the focus by Tab (the scroll area when there is one)
// gets the keyboard focus, so the keys act in the popover at once; when the frame closes, the
// focus goes back to `anchor` (when it is still shown and can take it).
void show_popover(QFrame* frame, QWidget* anchor, Edge edge);

}  // namespace qv::panel
