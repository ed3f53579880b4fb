/*
 * Paints a small one-colour symbol, chosen by name, onto a transparent pixmap and wraps it in an
 * icon. Every coordinate is a fraction of size, so each shape keeps its proportions at any size.
 * An unknown name returns an empty icon.
 */
#include "panel/symbols.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QtMath>

namespace qv::panel {

QIcon symbol_icon(const QString& name, const QColor& color, int size) {
  const qreal scale = 2;  // drawn at twice the size so it stays sharp when scaled
  // With the default size of 16, the pixmap is 32 by 32 device pixels, while drawing below uses 0
  // to 16 through the scale.
  QPixmap pixmap(static_cast<int>(size * scale), static_cast<int>(size * scale));
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(scale, scale);
  // The 1.4 width is in logical units, so it paints 2.8 device pixels after the scale.
  QPen pen(color, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  const qreal s = size;
  if (name == "line.3.horizontal.decrease") {
    // Three centred lines narrowing downward: 0.7, 0.46 and 0.22 of the size.
    p.drawLine(QPointF(s * 0.15, s * 0.3), QPointF(s * 0.85, s * 0.3));
    p.drawLine(QPointF(s * 0.27, s * 0.5), QPointF(s * 0.73, s * 0.5));
    p.drawLine(QPointF(s * 0.39, s * 0.7), QPointF(s * 0.61, s * 0.7));
  } else if (name == "gearshape") {
    const QPointF c(s / 2, s / 2);
    QPainterPath gear;
    const int teeth = 8;
    // Sixteen chords, each spanning π/8 around angle iπ/8. They alternate between the outer radius
    // (0.44) and the inner one (0.33), giving eight teeth. The lines between them form the tooth
    // sides.
    for (int i = 0; i < teeth * 2; ++i) {
      const qreal r = (i % 2 == 0) ? s * 0.44 : s * 0.33;
      const qreal a0 = (i - 0.5) * M_PI / teeth;
      const qreal a1 = (i + 0.5) * M_PI / teeth;
      const QPointF p0(c.x() + r * qCos(a0), c.y() + r * qSin(a0));
      const QPointF p1(c.x() + r * qCos(a1), c.y() + r * qSin(a1));
      if (i == 0) gear.moveTo(p0); else gear.lineTo(p0);
      gear.lineTo(p1);
    }
    // Joins the last chord back to the first point to close the outline.
    gear.closeSubpath();
    p.drawPath(gear);
    p.drawEllipse(c, s * 0.13, s * 0.13);
  } else if (name == "info.circle") {
    p.drawEllipse(QPointF(s / 2, s / 2), s * 0.4, s * 0.4);
    p.drawLine(QPointF(s / 2, s * 0.46), QPointF(s / 2, s * 0.72));
    // The brush is set only after the hollow ring and stem, so only the dot is filled.
    p.setBrush(color);
    p.drawEllipse(QPointF(s / 2, s * 0.31), s * 0.04, s * 0.04);
  } else if (name == "chevron.right") {
    p.drawPolyline(QPolygonF({QPointF(s * 0.38, s * 0.25), QPointF(s * 0.63, s * 0.5),
                              QPointF(s * 0.38, s * 0.75)}));
  } else if (name == "chevron.down") {
    p.drawPolyline(QPolygonF({QPointF(s * 0.25, s * 0.38), QPointF(s * 0.5, s * 0.63),
                              QPointF(s * 0.75, s * 0.38)}));
  } else if (name == "xmark.circle") {
    p.drawEllipse(QPointF(s / 2, s / 2), s * 0.4, s * 0.4);
    p.drawLine(QPointF(s * 0.36, s * 0.36), QPointF(s * 0.64, s * 0.64));
    p.drawLine(QPointF(s * 0.64, s * 0.36), QPointF(s * 0.36, s * 0.64));
  } else {
    return QIcon();
  }
  // The painter is ended so that all drawing is finished before the pixmap becomes the icon.
  p.end();
  return QIcon(pixmap);
}

}  // namespace qv::panel
