/*
 * Implements the panel's fonts, labels and colours. Fonts round the requested size to whole
 * pixels. Labels are ElidedLabels with text interaction off. The secondary-text and outline
 * colours are blends of the widget palette's text colour over its window colour, so they follow
 * whichever palette is applied. Red is picked by how light the window is. The two palettes set
 * fixed colours per role and share the accent for selection.
 */
#include "panel/ui_text.h"

#include <QFontDatabase>
#include <QPainter>

#include "panel/platform/frames.h"

namespace qv::panel {

QColor selectionBlue() { return QColor::fromRgbF(0.04f, 0.4f, 0.84f, 1.0f); }

QFont font(double size, bool bold) {
  // The family list is read once, on the first call, so a font installed later is not picked up
  // while the panel runs.
  static const bool avenir = QFontDatabase::families().contains("Avenir Next");
  QFont f = avenir ? QFont("Avenir Next") : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  // Adding 0.5 before truncating rounds positive sizes to the nearest pixel: 12.5 gives 13 and
  // 11.4 gives 11.
  f.setPixelSize(static_cast<int>(size + 0.5));
  f.setWeight(bold ? QFont::DemiBold : QFont::Normal);
  return f;
}

// Uses the same rounding as font; the weight is passed through unchanged.
QFont monospacedDigitsFont(double size, QFont::Weight weight) {
  QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  f.setPixelSize(static_cast<int>(size + 0.5));
  f.setWeight(weight);
  return f;
}

QLabel* label(const QString& text, QWidget* parent, double x, double y, double w, double h,
              double size, bool bold) {
  // The parent owns the label through Qt's parent tree, so callers do not delete it.
  auto* l = new ElidedLabel(text, parent);
  l->setFont(font(size, bold));
  l->setTextInteractionFlags(Qt::NoTextInteraction);
  place(l, x, y, w, h);
  return l;
}

namespace {

// `weight` of the palette's text colour over its window colour.
QColor text_over_window(const QPalette& palette, double weight) {
  const QColor text = palette.color(QPalette::WindowText);
  const QColor window = palette.color(QPalette::Window);
  // Each channel is a linear blend rounded to the nearest integer, and the result is opaque. Dark
  // palette at weight 0.5: red is 40 + 0.5·195 + 0.5 = 138, and blue is 42 + 0.5·198 + 0.5 = 141,
  // giving (138, 138, 141).
  auto mix = [weight](int a, int b) { return static_cast<int>(b + weight * (a - b) + 0.5); };
  return QColor(mix(text.red(), window.red()), mix(text.green(), window.green()),
                mix(text.blue(), window.blue()));
}

bool dark_window(const QWidget* widget) {
  // The dark window (lightness 40) and the light one (236) fall on either side of 128, so the
  // choice follows the applied palette rather than a theme flag.
  return widget->palette().color(QPalette::Window).lightness() < 128;
}

}  // namespace

// Secondary text is the label colour dimmed towards the window: 0.64 of the way gives 5.2:1 on
// the light window and 6.0:1 on the dark one (0.55 read 3.9:1 on the light window).
QColor secondaryLabelColor(const QWidget* widget) { return text_over_window(widget->palette(), 0.64); }

QColor labelColor(const QWidget* widget) { return widget->palette().color(QPalette::WindowText); }

// The platform's red is too light for text on either window (2.9:1 light, 4.3:1 dark); these
// read 5.1:1 and 5.2:1.
QColor systemRed(const QWidget* widget) {
  // Two fixed reds, chosen by how light the window is.
  return dark_window(widget) ? QColor(255, 105, 97) : QColor(196, 20, 28);
}

QColor linkColor(const QWidget* widget) { return widget->palette().color(QPalette::Link); }

// Half-way between text and window: 4.3:1 on the dark window, 3.3:1 on the light one.
QColor controlOutlineColor(const QPalette& palette) { return text_over_window(palette, 0.5); }

// Disabled text in all three roles uses one grey.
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

// ToolTip and PlaceholderText roles are not set here and keep QPalette's defaults.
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
  p.setColor(QPalette::Link, QColor(0, 92, 196));  // 5.3:1 on the window; (0, 104, 218) read 4.46:1
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(160, 160, 160));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(160, 160, 160));
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(160, 160, 160));
  return p;
}

QPalette themePalette(bool light) { return light ? lightPalette() : darkPalette(); }

void ElidedLabel::paintEvent(QPaintEvent* event) {
  // Wrapped text goes to QLabel, which wraps but does not elide.
  if (wordWrap()) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter painter(this);
  const QRect area = contentsRect();
  // The elision width is the contents width, so margins and frame are left out. The text is drawn
  // in the palette colour of the label's foreground role, forced to a single line.
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
  painter.setFont(font());
  painter.setPen(palette().color(foregroundRole()));
  painter.drawText(area, static_cast<int>(alignment()) | Qt::TextSingleLine, shown);
}

}  // namespace qv::panel
