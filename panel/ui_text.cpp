#include "panel/ui_text.h"

#include <QFontDatabase>
#include <QPainter>

#include "panel/platform/frames.h"

namespace qv::panel {

QColor selectionBlue() { return QColor::fromRgbF(0.04f, 0.4f, 0.84f, 1.0f); }

QFont font(double size, bool bold) {
  static const bool avenir = QFontDatabase::families().contains("Avenir Next");
  QFont f = avenir ? QFont("Avenir Next") : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  f.setPixelSize(static_cast<int>(size + 0.5));
  f.setWeight(bold ? QFont::DemiBold : QFont::Normal);
  return f;
}

QFont monospacedDigitsFont(double size, QFont::Weight weight) {
  QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  f.setPixelSize(static_cast<int>(size + 0.5));
  f.setWeight(weight);
  return f;
}

QLabel* label(const QString& text, QWidget* parent, double x, double y, double w, double h,
              double size, bool bold) {
  auto* l = new ElidedLabel(text, parent);
  l->setFont(font(size, bold));
  l->setTextInteractionFlags(Qt::NoTextInteraction);
  place(l, x, y, w, h);
  return l;
}

QColor secondaryLabelColor(const QWidget* widget) {
  QColor c = widget->palette().color(QPalette::WindowText);
  c.setAlphaF(0.55f);
  return c;
}

QColor labelColor(const QWidget* widget) { return widget->palette().color(QPalette::WindowText); }

QColor systemRed() { return QColor(255, 69, 58); }

QColor linkColor(const QWidget* widget) { return widget->palette().color(QPalette::Link); }

QPalette darkPalette() {
  QPalette p;
  p.setColor(QPalette::Window, QColor(40, 40, 42));
  p.setColor(QPalette::WindowText, QColor(235, 235, 240));
  p.setColor(QPalette::Base, QColor(30, 30, 32));
  p.setColor(QPalette::AlternateBase, QColor(44, 44, 47));
  p.setColor(QPalette::Text, QColor(235, 235, 240));
  p.setColor(QPalette::Button, QColor(62, 62, 66));
  p.setColor(QPalette::ButtonText, QColor(235, 235, 240));
  p.setColor(QPalette::ToolTipBase, QColor(50, 50, 52));
  p.setColor(QPalette::ToolTipText, QColor(235, 235, 240));
  p.setColor(QPalette::Highlight, selectionBlue());
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, QColor(64, 156, 255));
  p.setColor(QPalette::PlaceholderText, QColor(150, 150, 155));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 125));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 125));
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(120, 120, 125));
  return p;
}

QPalette lightPalette() {
  QPalette p;
  p.setColor(QPalette::Window, QColor(236, 236, 236));
  p.setColor(QPalette::WindowText, QColor(20, 20, 22));
  p.setColor(QPalette::Base, Qt::white);
  p.setColor(QPalette::AlternateBase, QColor(244, 245, 245));
  p.setColor(QPalette::Text, QColor(20, 20, 22));
  p.setColor(QPalette::Button, QColor(250, 250, 250));
  p.setColor(QPalette::ButtonText, QColor(20, 20, 22));
  p.setColor(QPalette::Highlight, selectionBlue());
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, QColor(0, 104, 218));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(160, 160, 160));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(160, 160, 160));
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(160, 160, 160));
  return p;
}

void ElidedLabel::paintEvent(QPaintEvent* event) {
  if (wordWrap()) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter painter(this);
  const QRect area = contentsRect();
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
  painter.setFont(font());
  painter.setPen(palette().color(foregroundRole()));
  painter.drawText(area, static_cast<int>(alignment()) | Qt::TextSingleLine, shown);
}

}  // namespace qv::panel
