// Frames as the panel's layout gives them: (x, y, width, height) with the origin at the bottom-left
// corner of the parent and y growing upward. Qt places widgets from the top-left, so every frame
// goes through this one conversion.
#pragma once

#include <QRect>
#include <QRectF>
#include <QWidget>

namespace qv::panel {

// The Qt rectangle of a bottom-left frame inside a parent `parent_height` high.
inline QRect from_bottom_left(double x, double y, double w, double h, double parent_height) {
  return QRectF(x, parent_height - y - h, w, h).toAlignedRect();
}

// Places `widget` at a bottom-left frame inside its parent.
inline void place(QWidget* widget, double x, double y, double w, double h) {
  const double parent_height = widget->parentWidget() ? widget->parentWidget()->height() : 0;
  widget->setGeometry(from_bottom_left(x, y, w, h, parent_height));
}

// The bottom-left frame of a widget inside its parent (for tests).
inline QRect bottom_left_frame(const QWidget* widget) {
  const int parent_height = widget->parentWidget() ? widget->parentWidget()->height() : 0;
  const QRect g = widget->geometry();
  return QRect(g.x(), parent_height - g.y() - g.height(), g.width(), g.height());
}

}  // namespace qv::panel
