/*
 * Turns window geometry into stored text and back, and decides where the panel window goes.
 * Coordinates have y growing upward, so a rect's top edge is y + height. frame_text and
 * parse_frame_text handle the saved frame. point_text and parse_point_text handle per-screen
 * offsets, which offset_in measures and place_window turns back into a clamped (x, top) corner.
 * screen_containing and screen_of pick a screen by the window's centre or by largest overlap.
 */
#include "panel/panel_window.h"

#include <QRegularExpression>
#include <QStringList>
#include <algorithm>

namespace qv::panel {

namespace {

// Seventeen significant digits let a double read back unchanged; 'g' drops trailing zeros, so
// 243.5 gives "243.5" and 1036 gives "1036".
QString number_text(double v) { return QString::number(v, 'g', 17); }

bool contains_point(const QRectF& r, const QPointF& p) {
  // Half-open bounds put a point on a shared edge, such as x = 1440 between two side-by-side
  // screens, only on the right-hand screen.
  return p.x() >= r.x() && p.x() < r.x() + r.width() && p.y() >= r.y() && p.y() < r.y() + r.height();
}

}  // namespace

QString frame_text(const QRectF& frame, const QRectF& screenFrame) {
  QString out;
  for (double v : {frame.x(), frame.y(), frame.width(), frame.height(), screenFrame.x(),
                   screenFrame.y(), screenFrame.width(), screenFrame.height()}) {
    out += number_text(v) + " ";
  }
  return out;
}

std::optional<QRectF> parse_frame_text(const QString& text) {
  // The first four pieces are taken before any number check, so "1 2 x 3 4" keeps three numbers
  // and yields no frame; the screen values after them are ignored.
  const QStringList pieces = text.split(' ', Qt::SkipEmptyParts).mid(0, 4);
  std::vector<double> numbers;
  for (const QString& piece : pieces) {
    bool ok = false;
    const double v = piece.toDouble(&ok);
    if (ok) numbers.push_back(v);
  }
  if (numbers.size() != 4) return std::nullopt;
  return QRectF(numbers[0], numbers[1], numbers[2], numbers[3]);
}

QString point_text(const QPointF& point) {
  return "{" + number_text(point.x()) + ", " + number_text(point.y()) + "}";
}

QPointF parse_point_text(const QString& text) {
  static const QRegularExpression kNumber(R"([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)");
  std::vector<double> numbers;
  for (auto it = kNumber.globalMatch(text); it.hasNext() && numbers.size() < 2;) {
    numbers.push_back(it.next().captured().toDouble());
  }
  // Missing numbers become 0, so "nonsense" gives (0, 0).
  numbers.resize(2, 0.0);
  return {numbers[0], numbers[1]};
}

std::optional<ScreenInfo> screen_containing(const std::vector<ScreenInfo>& screens, const QRectF& rect) {
  for (const ScreenInfo& screen : screens) {
    if (contains_point(screen.frame, rect.center())) return screen;
  }
  return std::nullopt;
}

std::optional<ScreenInfo> screen_of(const std::vector<ScreenInfo>& screens, const QRectF& frame) {
  std::optional<ScreenInfo> best;
  // Starting at 0 with a strict comparison means no overlap gives none, and a tie keeps the
  // earlier screen.
  double best_area = 0;
  for (const ScreenInfo& screen : screens) {
    const QRectF overlap = screen.frame.intersected(frame);
    const double area = overlap.width() * overlap.height();
    if (area > best_area) {
      best_area = area;
      best = screen;
    }
  }
  return best;
}

QPointF offset_in(const QRectF& visible, const QRectF& frame) {
  // The dy is measured downward from the visible top. For visible (0, 0, 1440, 875) and frame
  // (1036, 219, 384, 596), the offset is (1036, 875 - 815 = 60).
  return {frame.x() - visible.x(), (visible.y() + visible.height()) - (frame.y() + frame.height())};
}

QPointF place_window(const ScreenInfo& screen, const std::optional<QPointF>& offset,
                     const std::optional<QRectF>& saved, bool restoringFrame, const QRectF& old,
                     const QSizeF& size, double title_bar) {
  const QRectF& visible = screen.visible;
  const double min_x = visible.x(), max_x = visible.x() + visible.width();
  const double min_y = visible.y(), max_y = visible.y() + visible.height();
  double x = old.x();
  double top = old.y() + old.height();
  if (offset) {
    x = min_x + offset->x();
    top = max_y - offset->y();
  } else if (saved && contains_point(screen.frame, saved->center())) {
    x = saved->x();
    top = saved->y() + saved->height();
  } else if (restoringFrame) {
    // Launch default: x = 1440 - 384 - 20 = 1036 and top = 875 - 60 = 815.
    x = max_x - size.width() - 20;
    top = max_y - 60;
  }
  // The max is applied last, so a window wider than the area sits at min_x. For example, an offset
  // of (1300, 10) clamps x to 1440 - 384 = 1056.
  x = std::max(min_x, std::min(x, max_x - size.width()));
  // The title bar wins over the bottom edge: a window taller than the area still shows it.
  top = std::min(max_y - title_bar, std::max(top, min_y + size.height()));
  return {x, top};
}

}  // namespace qv::panel
