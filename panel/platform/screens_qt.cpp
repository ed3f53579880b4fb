#include "panel/platform/screens_qt.h"

#include <QGuiApplication>
#include <QScreen>
#include <cmath>

namespace qv::panel {

double flip_line(const std::vector<ScreenInfo>& screens) {
  return screens.empty() ? 0.0 : screens.front().frame.y() + screens.front().frame.height();
}

QRect to_qt(const QRectF& frame, double flip) {
  return QRect(static_cast<int>(std::lround(frame.x())),
               static_cast<int>(std::lround(flip - frame.y() - frame.height())),
               static_cast<int>(std::lround(frame.width())), static_cast<int>(std::lround(frame.height())));
}

QRectF from_qt(const QRect& rect, double flip) {
  return QRectF(rect.x(), flip - rect.y() - rect.height(), rect.width(), rect.height());
}

namespace {

class QtScreens : public Screens {
 public:
  std::vector<ScreenInfo> screens() const override {
    std::vector<ScreenInfo> out;
    QList<QScreen*> list = QGuiApplication::screens();
    QScreen* primary = QGuiApplication::primaryScreen();
    if (primary) {
      list.removeAll(primary);
      list.prepend(primary);
    }
    if (list.isEmpty()) return out;
    // Qt puts the primary screen's top edge at y = 0 for the usual arrangements; the flip line is
    // its height, so that the primary screen's bottom-left corner is the origin.
    const double flip = list.front()->geometry().y() + list.front()->geometry().height();
    for (QScreen* screen : list) {
      ScreenInfo info;
      info.frame = from_qt(screen->geometry(), flip);
      info.visible = from_qt(screen->availableGeometry(), flip);
      info.id = screen->serialNumber().isEmpty() ? screen->name() : screen->serialNumber();
      out.push_back(info);
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<Screens> qt_screens() { return std::make_shared<QtScreens>(); }

}  // namespace qv::panel
