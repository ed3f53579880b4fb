// The panel's text and colour helpers: the accent colour, the font rule (Avenir Next when
// installed, else the system font at the same pixel size), text labels and the theme palettes.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QString>

namespace qv::panel {

// The panel's accent: sRGB red 0.04, green 0.4, blue 0.84.
QColor selectionBlue();

// "AvenirNext-DemiBold" (bold) or "AvenirNext-Regular" at `size` pixels; the system font in
// semibold or regular weight at that size when Avenir Next is not installed.
QFont font(double size, bool bold = false);

// The system font with monospaced digits (price column and details), at `size` pixels.
QFont monospacedDigitsFont(double size, QFont::Weight weight);

// A non-editable, non-selectable label with tail truncation, placed at a bottom-left frame.
QLabel* label(const QString& text, QWidget* parent, double x, double y, double w, double h,
              double size = 12, bool bold = false);

// Colours of the widget's palette that the platform names. Each is opaque and chosen against the
// palette's window colour: text colours (label, secondary label, red, link) reach 4.5:1 and the
// control outline 3:1 in both appearances, whatever lies behind a translucent colour.
QColor secondaryLabelColor(const QWidget* widget);
QColor labelColor(const QWidget* widget);
QColor systemRed(const QWidget* widget);
QColor linkColor(const QWidget* widget);
QColor controlOutlineColor(const QPalette& palette);

// The Fusion palettes of the two appearances, and the one of the chosen appearance.
QPalette darkPalette();
QPalette lightPalette();
QPalette themePalette(bool light);

// A label that elides its text at the end when it does not fit (QLabel only clips).
class ElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace qv::panel
