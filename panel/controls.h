// The panel's own controls: the blue Draw button, the blue checkboxes, the two view tabs and the
// line-style sample.
#pragma once

#include <QCheckBox>
#include <QColor>
#include <QProxyStyle>
#include <QPushButton>
#include <QStringList>
#include <QWidget>
#include <vector>

namespace qv::panel {

// The Draw button: while enabled, a flat rounded bar in the accent colour (a darker shade while
// pressed) with a white title, whether or not the application is active; the style's own bezel
// would lighten the blue below 4.5:1 under the white title. With the focus, a 2-pixel ring in the
// focus colour runs 1 pixel outside the bar on all four sides. Disabled, the platform's push button.
class PrimaryActionButton : public QPushButton {
 public:
  explicit PrimaryActionButton(const QString& text, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
};

// A checkbox whose checked box is a blue rounded square with a white tick while it is enabled;
// an enabled box that is not checked gets an outline of 3:1 or more against the window (the
// style's own outline nearly vanishes on the dark window); disabled boxes keep the platform's look.
class BlueCheckbox : public QCheckBox {
 public:
  explicit BlueCheckbox(const QString& text, QWidget* parent = nullptr);
  // The box's rectangle inside the control.
  QRect boxRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A segmented control of equal-width segments: a grey rounded track (dark or light by the
// appearance) with an outline of 3:1 or more against the window, also along the selected segment,
// which is blue with a white semibold label. With the keyboard focus, a ring in the focus colour
// runs along the track.
class BlueTabs : public QWidget {
  Q_OBJECT
 public:
  BlueTabs(const QStringList& labels, QWidget* parent = nullptr);
  int selectedSegment() const { return selected_; }
  void setSelectedSegment(int index);
  int segmentCount() const { return static_cast<int>(labels_.size()); }
  QString label(int index) const { return labels_.value(index); }
  QRectF segmentRect(int index) const;

 signals:
  // The user chose a segment (also the one already selected).
  void activated(int index);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  QStringList labels_;
  int selected_ = 0;
};

// The panel's style: Fusion, with an outline of 3:1 or more against the window around every
// enabled push button (Fusion darkens the window colour for it, which reads 2:1 on the light
// window and vanishes on the dark one), focus rectangles drawn as a 2-pixel ring in the focus
// colour (Fusion's translucent blue reads below 2:1 on either window), and scroll-bar thumbs of
// 3:1 or more against their groove. Set once for the application.
class PanelStyle : public QProxyStyle {
 public:
  PanelStyle();
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                          QPainter* painter, const QWidget* widget = nullptr) const override;
};

// The colour of every focus indicator: the palette's text colour, 12:1 or more against the window
// of either appearance and 3:1 or more against the accent blue.
QColor focusIndicatorColor(const QPalette& palette);

// The colour of a scroll-bar thumb and its groove for `palette`: the thumb is the control outline
// colour, the groove the window colour, 3:1 or more apart in both appearances.
QColor scrollThumbColor(const QPalette& palette);

// Gives `view` a visible keyboard focus: while it holds the focus, a 2-pixel ring in the focus
// colour is painted along the inside of `area`'s rectangle (the view's own when none is given),
// over everything in it. For views whose frame shows no focus of its own (frameless scroll areas,
// read-only text, the level table, flat symbol buttons).
void add_focus_ring(QWidget* view, QWidget* area = nullptr);

// The room a focus ring needs around a view whose content reaches its edges (a text from its first
// pixel column, a scroll bar): the ring's 2 pixels and 1 pixel apart from the content.
constexpr int kFocusRingMargin = 3;

// Moves `view` into a plain holder, kFocusRingMargin larger on every side, in its place: the view
// stays where it was and its focus ring is drawn in the holder's margin, clear of its content.
void hold_with_focus_ring(QWidget* view);

// Dash pattern of a line style: 1 dotted (1, 3), 2 dashed (4, 3), anything else solid (empty).
std::vector<qreal> dash_pattern(qint64 linestyle);

// Draws the sample of `colors` side by side in `bounds`: one equal segment per colour, each a
// 1-pixel line at mid-height from its left edge + 1 to its right edge - 2.
void paint_line_sample(QPainter& painter, const QRectF& bounds, const std::vector<QColor>& colors,
                       qint64 linestyle);

class LineSample : public QWidget {
 public:
  LineSample(const QRect& frame, std::vector<QColor> colors, qint64 linestyle,
             QWidget* parent = nullptr);
  const std::vector<QColor>& colors() const { return colors_; }
  qint64 linestyle() const { return linestyle_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<QColor> colors_;
  qint64 linestyle_;
};

}  // namespace qv::panel
