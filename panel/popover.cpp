#include "panel/popover.h"

#include <QFrame>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QWidget>
#include <algorithm>

namespace qv::panel {

QFrame* popup_frame(QWidget* parent, const char* name, int w, int h) {
  auto* frame = new QFrame(parent, Qt::Popup);
  frame->setObjectName(name);
  frame->setFrameShape(QFrame::StyledPanel);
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
    frame->show();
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
    const int bar = scroll->verticalScrollBar()->sizeHint().width();
    frame->resize(document->width() + bar, area.height());
    scroll->setGeometry(frame->rect());
  }
  frame->setGeometry(popover_geometry(frame->size(), anchorRect, edge, area));
  frame->show();
}

}  // namespace qv::panel
