#include "panel/popover.h"

#include <QEvent>
#include <QFrame>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QWidget>
#include <algorithm>

#include "panel/controls.h"
#include "panel/ui_text.h"

namespace qv::panel {

namespace {

// The style's panel frame is a shade of the window colour (1.1:1 over the dark panel), so a
// popover over the panel's own controls read as part of them: the edge is drawn here instead.
class PopoverFrame : public QFrame {
 public:
  explicit PopoverFrame(QWidget* parent) : QFrame(parent, Qt::Popup) { setFrameShape(QFrame::NoFrame); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(QPen(controlOutlineColor(palette()), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  }
};

// Hands the focus back to the control that opened the popover once the popover is hidden.
class FocusReturn : public QObject {
 public:
  FocusReturn(QWidget* popover, QWidget* opener) : QObject(popover), opener_(opener) {
    popover->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Hide && watched == parent() && opener_ && opener_->isVisible() &&
        opener_->isEnabled() && (opener_->focusPolicy() & Qt::TabFocus)) {
      opener_->setFocus(Qt::OtherFocusReason);
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QPointer<QWidget> opener_;
};

// The first view of `frame`, in its focus chain, that takes the focus by Tab.
QWidget* first_focus_view(QWidget* frame) {
  for (QWidget* w = frame->nextInFocusChain(); w && w != frame; w = w->nextInFocusChain()) {
    if (frame->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() &&
        w->isVisibleTo(frame)) {
      return w;
    }
  }
  return nullptr;
}

// Shows `frame` with the keyboard focus in it, handed back to `opener` when it closes.
void open_with_focus(QFrame* frame, QWidget* opener) {
  frame->show();
  if (QWidget* first = first_focus_view(frame)) first->setFocus(Qt::PopupFocusReason);
  new FocusReturn(frame, opener);
}

}  // namespace

QFrame* popup_frame(QWidget* parent, const char* name, int w, int h) {
  auto* frame = new PopoverFrame(parent);
  frame->setObjectName(name);
  frame->setAttribute(Qt::WA_DeleteOnClose);
  frame->resize(w, h);
  return frame;
}

QRect popover_geometry(const QSize& size, const QRect& anchor, Edge edge, const QRect& area) {
  const int h = std::min(size.height(), area.height());
  QPoint at = edge == Edge::minX
                  ? QPoint(anchor.left() - size.width(), anchor.top() + anchor.height() / 2 - h / 2)
                  : QPoint(anchor.left() + anchor.width() / 2 - size.width() / 2, anchor.top() + anchor.height());
  at.setX(std::max(area.left(), std::min(at.x(), area.left() + area.width() - size.width())));
  at.setY(std::max(area.top(), std::min(at.y(), area.top() + area.height() - h)));
  return QRect(at, QSize(size.width(), h));
}

void show_popover(QFrame* frame, QWidget* anchor, Edge edge) {
  const QRect anchorRect(anchor->mapToGlobal(QPoint(0, 0)), anchor->size());
  QScreen* screen = anchor->screen();
  if (!screen) {
    frame->move(anchorRect.bottomLeft());
    open_with_focus(frame, anchor);
    return;
  }
  const QRect area = screen->availableGeometry();
  if (frame->height() > area.height()) {
    // The views keep their places inside a document of the old size, which now scrolls.
    auto* document = new QWidget;
    document->setObjectName("popoverDocument");
    document->resize(frame->size());
    for (QObject* child : frame->children()) {
      if (auto* view = qobject_cast<QWidget*>(child); view && !view->isWindow()) {
        const QRect g = view->geometry();
        view->setParent(document);
        view->setGeometry(g);
      }
    }
    auto* scroll = new QScrollArea(frame);
    scroll->setObjectName("popoverScroll");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setWidget(document);
    document->setAutoFillBackground(false);
    // Inside the 1-pixel edge, which stays visible, and the focus ring's margin around the views
    // and the scroll bar.
    const int bar = scroll->verticalScrollBar()->sizeHint().width();
    const int inset = 1 + kFocusRingMargin;
    frame->resize(document->width() + bar + 2 * inset, area.height());
    scroll->setGeometry(frame->rect().adjusted(inset, inset, -inset, -inset));
    hold_with_focus_ring(scroll);
  }
  frame->setGeometry(popover_geometry(frame->size(), anchorRect, edge, area));
  open_with_focus(frame, anchor);
}

}  // namespace qv::panel
