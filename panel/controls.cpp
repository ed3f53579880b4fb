#include "panel/controls.h"

#include <QApplication>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QStyleOptionSlider>

#include "panel/ui_text.h"

namespace qv::panel {

namespace {

void draw_centered_title(QPainter& p, const QRectF& frame, const QString& title, const QFont& f,
                         const QColor& color) {
  const QFontMetricsF metrics(f);
  const QSizeF size(metrics.horizontalAdvance(title), metrics.height());
  const QPointF origin(frame.center().x() - size.width() / 2, frame.center().y() - size.height() / 2);
  p.setFont(f);
  p.setPen(color);
  p.drawText(QRectF(origin, size), Qt::AlignCenter | Qt::TextSingleLine, title);
}

bool dark_appearance(const QWidget* w) {
  return w->palette().color(QPalette::Window).lightness() < 128;
}

// A 2-pixel ring in the focus colour along the inside of `bounds`.
void paint_focus_ring(QPainter& p, const QRectF& bounds, const QPalette& palette, qreal radius) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(focusIndicatorColor(palette), 2));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(bounds.adjusted(1, 1, -1, -1), radius, radius);
  p.restore();
}

// The ring of add_focus_ring: a child laid over the whole of its area, letting every mouse event
// through, painting only while the view has the focus. It stays above the area's other children:
// a scroll area raises its scroll bars at every layout of its own, so the ring follows each raise.
class FocusRing : public QWidget {
 public:
  FocusRing(QWidget* view, QWidget* area) : QWidget(area), view_(view), area_(area) {
    setObjectName("focusRing");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(area->rect());
    view->installEventFilter(this);
    if (area != view) area->installEventFilter(this);
    for (QObject* child : area->children()) {
      if (child != this) child->installEventFilter(this);
    }
    raise();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == view_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
      update();
    }
    if (watched == area_) {
      switch (event->type()) {
        case QEvent::ChildAdded:
          // Views such as scroll areas add children (viewport, scroll bars) later.
          if (QObject* child = static_cast<QChildEvent*>(event)->child(); child != this) {
            child->installEventFilter(this);
          }
          raise();
          break;
        case QEvent::Resize:
        case QEvent::Show:
          setGeometry(area_->rect());
          raise();
          break;
        default:
          break;
      }
    } else if (event->type() == QEvent::ZOrderChange && watched->parent() == area_) {
      raise();
    }
    return QWidget::eventFilter(watched, event);
  }
  void paintEvent(QPaintEvent*) override {
    if (!view_ || !view_->hasFocus()) return;
    QPainter p(this);
    paint_focus_ring(p, QRectF(rect()), view_->palette(), 3);
  }

 private:
  QPointer<QWidget> view_;
  QPointer<QWidget> area_;
};

}  // namespace

PrimaryActionButton::PrimaryActionButton(const QString& text, QWidget* parent)
    : QPushButton(text, parent) {
  QPalette pal = palette();
  pal.setColor(QPalette::Active, QPalette::Button, selectionBlue());
  pal.setColor(QPalette::Inactive, QPalette::Button, selectionBlue());
  pal.setColor(QPalette::Active, QPalette::ButtonText, Qt::white);
  pal.setColor(QPalette::Inactive, QPalette::ButtonText, Qt::white);
  setPalette(pal);
}

void PrimaryActionButton::changeEvent(QEvent* event) {
  // A new application palette (theme change) must not take the accent away.
  if (event->type() == QEvent::PaletteChange) {
    QPalette pal = palette();
    if (pal.color(QPalette::Active, QPalette::Button) != selectionBlue()) {
      pal.setColor(QPalette::Active, QPalette::Button, selectionBlue());
      pal.setColor(QPalette::Inactive, QPalette::Button, selectionBlue());
      pal.setColor(QPalette::Active, QPalette::ButtonText, Qt::white);
      pal.setColor(QPalette::Inactive, QPalette::ButtonText, Qt::white);
      setPalette(pal);
    }
  }
  QPushButton::changeEvent(event);
}

void PrimaryActionButton::paintEvent(QPaintEvent* event) {
  if (!isEnabled()) {
    QPushButton::paintEvent(event);
    return;
  }
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor fill = selectionBlue();
  if (isDown()) {
    // The pressed shade: the accent darkened by a shadow level of 0.15.
    fill = QColor::fromRgbF(fill.redF() * 0.85f, fill.greenF() * 0.85f, fill.blueF() * 0.85f);
  }
  // The bar keeps 3 pixels free at the sides and 5 above and below, so the focus ring (2 pixels,
  // 1 apart from the bar) fits inside the button on all four sides.
  const QRectF frame = QRectF(rect()).adjusted(3, 5, -3, -5);
  QPainterPath path;
  path.addRoundedRect(frame, 6, 6);
  p.fillPath(path, fill);
  // Keyboard focus stays visible while the application is active, as the platform's bezel shows it.
  if (hasFocus() && QGuiApplication::applicationState() == Qt::ApplicationActive) {
    p.setPen(QPen(focusIndicatorColor(palette()), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(frame.adjusted(-2, -2, 2, 2), 8, 8);
  }
  draw_centered_title(p, frame, text(), font(), Qt::white);
}

BlueCheckbox::BlueCheckbox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {}

QRect BlueCheckbox::boxRect() const {
  QStyleOptionButton option;
  initStyleOption(&option);
  return style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
}

void BlueCheckbox::paintEvent(QPaintEvent* event) {
  QCheckBox::paintEvent(event);
  if (!isEnabled()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = boxRect();
  if (checkState() != Qt::Checked) {
    // A 1-pixel outline on pixel centres, so its straight edges keep their full colour.
    p.setPen(QPen(controlOutlineColor(palette()), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
    return;
  }
  QPainterPath path;
  path.addRoundedRect(box, 4, 4);
  p.fillPath(path, selectionBlue());
  const qreal w = box.width();
  const qreal h = box.height();
  QPainterPath tick;
  tick.moveTo(box.left() + 0.24 * w, box.center().y());
  tick.lineTo(box.left() + 0.43 * w, box.top() + 0.72 * h);
  tick.lineTo(box.left() + 0.77 * w, box.top() + 0.27 * h);
  p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(tick);
}

BlueTabs::BlueTabs(const QStringList& labels, QWidget* parent) : QWidget(parent), labels_(labels) {
  setFocusPolicy(Qt::StrongFocus);
}

void BlueTabs::setSelectedSegment(int index) {
  if (index < 0 || index >= segmentCount() || index == selected_) return;
  selected_ = index;
  update();
}

QRectF BlueTabs::segmentRect(int index) const {
  const QRectF track = QRectF(rect()).adjusted(0, 2, 0, -2);
  const qreal width = track.width() / std::max(1, segmentCount());
  return QRectF(track.left() + index * width, track.top(), width, track.height());
}

void BlueTabs::paintEvent(QPaintEvent*) {
  if (segmentCount() < 1) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(rect()).adjusted(0, 2, 0, -2);
  QPainterPath path;
  path.addRoundedRect(track, 6, 6);
  const qreal grey = dark_appearance(this) ? 0.18 : 0.9;
  p.fillPath(path, QColor::fromRgbF(grey, grey, grey, 1.0));
  QFont base = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  base.setPixelSize(13);
  for (int i = 0; i < segmentCount(); ++i) {
    const QRectF segment = segmentRect(i);
    QFont f = base;
    QColor color = labelColor(this);
    if (i == selected_) {
      QPainterPath selected;
      selected.addRoundedRect(segment, 6, 6);
      p.fillPath(selected, selectionBlue());
      f.setWeight(QFont::DemiBold);
      color = Qt::white;
    }
    draw_centered_title(p, segment, labels_[i], f, color);
  }
  // Neither the grey (1.1:1) nor the selected blue (2.7:1 on the dark window) stands apart from the
  // window on its own: a 1-pixel outline on pixel centres runs along the whole track, over the
  // selected segment too.
  p.setPen(QPen(controlOutlineColor(palette()), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(track.adjusted(0.5, 0.5, -0.5, -0.5), 5.5, 5.5);
  // Left and Right switch segments while the tabs hold the focus: the ring shows where keys go.
  if (hasFocus()) paint_focus_ring(p, track, palette(), 6);
}

void BlueTabs::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  update();
}

void BlueTabs::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  update();
}

void BlueTabs::mousePressEvent(QMouseEvent* event) {
  for (int i = 0; i < segmentCount(); ++i) {
    if (segmentRect(i).contains(event->position())) {
      setSelectedSegment(i);
      emit activated(i);
      return;
    }
  }
}

void BlueTabs::keyPressEvent(QKeyEvent* event) {
  int next = selected_;
  if (event->key() == Qt::Key_Left) next = selected_ - 1;
  else if (event->key() == Qt::Key_Right) next = selected_ + 1;
  else return QWidget::keyPressEvent(event);
  if (next < 0 || next >= segmentCount()) return;
  setSelectedSegment(next);
  emit activated(next);
}

PanelStyle::PanelStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}

void PanelStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                               const QWidget* widget) const {
  if (element == PE_FrameFocusRect) {
    // Where Fusion shows keyboard focus (after a Tab, not after a click) the ring shows instead.
    if (!(option->state & State_KeyboardFocusChange)) return;
    paint_focus_ring(*painter, QRectF(option->rect), option->palette, 2);
    return;
  }
  QProxyStyle::drawPrimitive(element, option, painter, widget);
  if (element != PE_PanelButtonCommand || !(option->state & State_Enabled)) return;
  // Over the bevel's own edge (Fusion's: one pixel in from the right and the top, radius 2).
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(QPen(controlOutlineColor(option->palette), 1));
  painter->setBrush(Qt::NoBrush);
  painter->drawRoundedRect(QRectF(option->rect).adjusted(0.5, 1.5, -1.5, -0.5), 2, 2);
  painter->restore();
  // Fusion marks a focused button by a blue edge, which the outline above covers: the ring
  // shows inside the edge instead.
  if ((option->state & State_HasFocus) && (option->state & State_KeyboardFocusChange)) {
    paint_focus_ring(*painter, QRectF(option->rect).adjusted(1, 2, -2, -1), option->palette, 2);
  }
}

void PanelStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                    QPainter* painter, const QWidget* widget) const {
  QProxyStyle::drawComplexControl(control, option, painter, widget);
  if (control != CC_ScrollBar) return;
  const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
  if (!bar) return;
  // Fusion's thumb is a shade of the button colour over a groove of nearly the same shade: a flat
  // groove in the window colour and a thumb in the outline colour replace them.
  const QRect groove = proxy()->subControlRect(CC_ScrollBar, bar, SC_ScrollBarGroove, widget);
  const QRect slider = proxy()->subControlRect(CC_ScrollBar, bar, SC_ScrollBarSlider, widget);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->fillRect(groove, option->palette.color(QPalette::Window));
  if (slider.isValid() && bar->maximum > bar->minimum) {
    const QRectF thumb = bar->orientation == Qt::Horizontal ? QRectF(slider).adjusted(1, 3, -1, -3)
                                                            : QRectF(slider).adjusted(3, 1, -3, -1);
    const qreal radius = std::min(thumb.width(), thumb.height()) / 2;
    QPainterPath path;
    path.addRoundedRect(thumb, radius, radius);
    painter->fillPath(path, scrollThumbColor(option->palette));
  }
  painter->restore();
}

QColor focusIndicatorColor(const QPalette& palette) { return palette.color(QPalette::WindowText); }

QColor scrollThumbColor(const QPalette& palette) { return controlOutlineColor(palette); }

void add_focus_ring(QWidget* view, QWidget* area) { new FocusRing(view, area ? area : view); }

void hold_with_focus_ring(QWidget* view) {
  const QRect place = view->geometry();
  auto* holder = new QWidget(view->parentWidget());
  holder->setObjectName("focusRingHolder");
  holder->setGeometry(place.adjusted(-kFocusRingMargin, -kFocusRingMargin, kFocusRingMargin, kFocusRingMargin));
  view->setParent(holder);
  view->setGeometry(kFocusRingMargin, kFocusRingMargin, place.width(), place.height());
  add_focus_ring(view, holder);
}

std::vector<qreal> dash_pattern(qint64 linestyle) {
  if (linestyle == 1) return {1, 3};
  if (linestyle == 2) return {4, 3};
  return {};
}

void paint_line_sample(QPainter& painter, const QRectF& bounds, const std::vector<QColor>& colors,
                       qint64 linestyle) {
  if (colors.empty()) return;
  const qreal width = bounds.width() / static_cast<qreal>(colors.size());
  const qreal y = bounds.center().y();
  const std::vector<qreal> dashes = dash_pattern(linestyle);
  for (size_t i = 0; i < colors.size(); ++i) {
    QPen pen(colors[i], 1, Qt::SolidLine, Qt::FlatCap);
    if (!dashes.empty()) pen.setDashPattern(QList<qreal>(dashes.begin(), dashes.end()));
    pen.setDashOffset(0);
    painter.setPen(pen);
    painter.drawLine(QPointF(bounds.left() + i * width + 1, y),
                     QPointF(bounds.left() + (i + 1) * width - 2, y));
  }
}

LineSample::LineSample(const QRect& frame, std::vector<QColor> colors, qint64 linestyle,
                       QWidget* parent)
    : QWidget(parent), colors_(std::move(colors)), linestyle_(linestyle) {
  setGeometry(frame);
}

void LineSample::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paint_line_sample(p, QRectF(rect()), colors_, linestyle_);
}

}  // namespace qv::panel
