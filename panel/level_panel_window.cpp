// The panel window: per-screen positions of each mode, the light and dark themes with the theme
// file the worker reads, and mini mode.
#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QPointer>
#include <QSaveFile>
#include <QTableView>
#include <QTextCursor>
#include <QTextEdit>
#include <QWindow>
#include <algorithm>

#include "panel/controls.h"
#include "panel/level_panel.h"
#include "panel/level_table.h"
#include "panel/panel_window.h"
#include "panel/platform/frames.h"
#include "panel/platform/screens_qt.h"
#include "panel/platform/settings.h"
#include "panel/symbols.h"
#include "panel/ui_text.h"

namespace qv::panel {

namespace {

// Keeps the panel window's position for each screen and each mode, applies the light or dark
// palette to the application and to the widgets coloured by hand, writes the drawing theme to a
// file, and switches between the mini and expanded layouts. Moves reach rememberPosition through
// MoveWatcher, which saves both an offset inside the screen's visible area, keyed by mode and
// screen id, and a whole frame stored under this prefix plus the mode's frame name.
// positioningWindow stops those saves while applyMiniMode moves the window, and one explicit save
// follows. seedScreenPositions fills missing per-screen offsets from the saved frames and installs
// both watchers.
const QString kFramePrefix = "NSWindow Frame ";

// Tells the controller when the user moves the panel window.
class MoveWatcher : public QObject {
 public:
  MoveWatcher(LevelPanel* panel, QObject* parent) : QObject(parent), panel_(panel) {}
  bool eventFilter(QObject*, QEvent* event) override {
    // Returning false lets the move event still reach the window.
    if (event->type() == QEvent::Move) panel_->windowDidMove();
    return false;
  }

 private:
  LevelPanel* panel_;
};

// The window manager's frame is known only once the window is on the screen, after the launch has
// placed it: at the window's first exposure the controller checks its title bar once more.
class FirstExposureWatcher : public QObject {
 public:
  FirstExposureWatcher(LevelPanel* panel, QWidget* window) : QObject(window), panel_(panel) {
    window->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The watched widget is the parent given in the constructor.
    auto* widget = qobject_cast<QWidget*>(parent());
    // The platform window exists from the widget's Show event on; it is exposed a little later.
    if (watched == widget && event->type() == QEvent::Show && widget->windowHandle() && !window_) {
      window_ = widget->windowHandle();
      window_->installEventFilter(this);
    } else if (watched == window_ && event->type() == QEvent::Expose && window_->isExposed()) {
      // Both filters are removed and the watcher is deleted, so the title bar check runs only at
      // the first exposure.
      widget->removeEventFilter(this);
      window_->removeEventFilter(this);
      deleteLater();
      panel_->keepTitleBarReachable();
    }
    return false;
  }

 private:
  LevelPanel* panel_;
  QPointer<QWindow> window_;
};

}  // namespace

QRectF LevelPanel::panelFrame() const {
  // The frame's top-left corner is (x, y + height), so y grows upward here, unlike Qt's own
  // geometry.
  return from_qt(panel->geometry(), flip_line(screens->screens()));
}

double LevelPanel::titleBarHeight() const {
  // This is the gap between the client area's top and the frame's top, clamped to zero so it is
  // never negative.
  return std::max(0, panel->geometry().top() - panel->frameGeometry().top());
}

void LevelPanel::keepTitleBarReachable() {
  const QRectF frame = panelFrame();
  const std::optional<ScreenInfo> screen = screen_of(screens->screens(), frame);
  if (!screen) return;
  const QPointF corner(frame.x(), frame.y() + frame.height());
  // With no offset, no saved frame and no restore, place_window only fits the current frame to its
  // screen; the window moves only if the corner it returns differs.
  const QPointF placed = place_window(*screen, {}, {}, false, frame, frame.size(), titleBarHeight());
  if (placed != corner) movePanelTopLeft(placed.x(), placed.y());
}

void LevelPanel::movePanelTopLeft(double x, double top) {
  const QRect g = panel->geometry();
  // The size is kept, and the bottom edge is the top minus the height: top 900 with height 300
  // gives y 600.
  const QRect target = to_qt(QRectF(x, top - g.height(), g.width(), g.height()),
                             flip_line(screens->screens()));
  panel->setGeometry(target);
}

std::optional<QRectF> LevelPanel::savedFrame(const QString& name) const {
  // An absent key gives nullopt, and so can text that fails to parse.
  const std::optional<QString> text = defaults.textValue(kFramePrefix + name);
  if (!text) return std::nullopt;
  return parse_frame_text(*text);
}

std::optional<ScreenInfo> LevelPanel::screenContaining(const QRectF& rect) const {
  return screen_containing(screens->screens(), rect);
}

QString LevelPanel::positionKey(const QString& name, const ScreenInfo& screen) const {
  // For example, name "Mini" on screen id "A" gives "Mini.position.A".
  return name + ".position." + screen.id;
}

void LevelPanel::saveOffset(const QRectF& frame, const ScreenInfo& screen, const QString& name) {
  // The offset is relative to the screen's visible area, so it can be reused each time that screen
  // is chosen.
  defaults.setValue(positionKey(name, screen), point_text(offset_in(screen.visible, frame)));
}

void LevelPanel::rememberPosition() {
  // Moves made by applyMiniMode itself, or made before the panel exists, are not saved.
  if (positioningWindow || !panel) return;
  const QRectF frame = panelFrame();
  const std::optional<ScreenInfo> screen = screen_of(screens->screens(), frame);
  if (!screen) return;
  const QString name = showingMiniMode ? miniFrameName : expandedFrameName;
  saveOffset(frame, *screen, name);
  // The whole frame is stored together with the frame of its screen.
  defaults.setValue(kFramePrefix + name, frame_text(frame, screen->frame));
}

void LevelPanel::windowDidMove() { rememberPosition(); }

void LevelPanel::seedScreenPositions() {
  for (const QString& name : {expandedFrameName, miniFrameName}) {
    const std::optional<QRectF> saved = savedFrame(name);
    if (!saved) continue;
    const std::optional<ScreenInfo> screen = screenContaining(*saved);
    // Existing per-screen offsets are never overwritten, and a saved frame that lies on no current
    // screen is skipped.
    if (!screen || defaults.contains(positionKey(name, *screen))) continue;
    saveOffset(*saved, *screen, name);
  }
  // MoveWatcher is parented to the panel; FirstExposureWatcher deletes itself after the first
  // exposure.
  panel->installEventFilter(new MoveWatcher(this, panel));
  new FirstExposureWatcher(this, panel);
}

void LevelPanel::applyTheme() {
  closePopover();
  const QPalette palette = themePalette(lightTheme());
  QApplication::setPalette(palette);
  panel->setPalette(palette);
  // Colours derived from the palette follow it.
  QPalette context_palette = contextLabel->palette();
  context_palette.setColor(QPalette::WindowText, secondaryLabelColor(panel->content()));
  contextLabel->setPalette(context_palette);
  inspectorHint->setPalette(context_palette);
  // The status text is drawn again in the new colours, marked as an error only when actionError is
  // set and no work is busy.
  setStatusText(status->text(), actionError.has_value() && !busy);
  QPalette table_palette = table->palette();
  table_palette.setColor(QPalette::Base, palette.color(QPalette::Base));
  table->setPalette(table_palette);
  QPalette text_palette = detailText->palette();
  text_palette.setColor(QPalette::Base, palette.color(QPalette::Base));
  text_palette.setColor(QPalette::Text, labelColor(panel->content()));
  detailText->setPalette(text_palette);
  // The details keep their runs and sizes; only their colour follows the appearance.
  QTextCursor all(detailText->document());
  all.select(QTextCursor::Document);
  QTextCharFormat recolour;
  recolour.setForeground(labelColor(panel->content()));
  // mergeCharFormat changes only the foreground and leaves fonts and sizes as they are.
  all.mergeCharFormat(recolour);
  // The painted symbols take the label colour of the appearance.
  legendButton->setIcon(symbol_icon("line.3.horizontal.decrease", labelColor(panel->content()), 14));
  settingsButton->setIcon(symbol_icon("gearshape", labelColor(panel->content()), 16));
  closeDetailsButton->setIcon(symbol_icon("xmark.circle", labelColor(inspector), 16));
  // Widgets with a style sheet keep the palette they had when first shown: they are recoloured.
  recolourFilters();
  QPalette link = omissionsButton->palette();
  link.setColor(QPalette::ButtonText, linkColor(panel->content()));
  omissionsButton->setPalette(link);

  // Repaint the list without the selection handler taking the reload for the user's choice.
  const QModelIndexList selected = table->selectionModel()->selectedRows();
  // Only the first selected row is kept, and -1 means no row was selected.
  const int row = selected.isEmpty() ? -1 : selected.first().row();
  updatingTable = true;
  tableModel->reload();
  // The row is selected again only if it is still within levels after the reload.
  if (row >= 0 && row < static_cast<int>(levels.size())) table->selectRow(row);
  updatingTable = false;
  panel->update();

  // Without a config, only the palette changes and no theme file is written.
  if (!config) return;
  // The worker reads the drawing theme from theme.json when a Draw names none.
  const QString folder = QString::fromStdString(config->panelDirectory());
  QString failure;
  // This is checked before mkpath, so permissions are set only on a folder created here; an
  // existing folder keeps its own. ExeOwner is needed to enter the folder.
  const bool existed = QDir(folder).exists();
  constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
  if (!QDir().mkpath(folder) ||
      (!existed && !QFile::setPermissions(folder, kOwnerOnly | QFileDevice::ExeOwner))) {
    failure = "The folder " + folder + " could not be created.";
  } else {
    // Like the worker's state files: readable and writable by the user alone, whatever the umask.
    QSaveFile file(folder + "/theme.json");
    const QByteArray document = lightTheme() ? R"({"theme":"light"})" : R"({"theme":"dark"})";
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(kOwnerOnly) ||
        file.write(document) != document.size() || !file.commit()) {
      failure = file.errorString();
    }
  }
  // The failure is shown as status text with the error flag off.
  if (!failure.isEmpty()) setStatusText("Could not save the drawing theme: " + failure, false);
}

void LevelPanel::applyMiniMode(bool restoringFrame) {
  // The mode comes from the preference rather than from showingMiniMode, so this method serves
  // both a toggle and a restore.
  const bool mini = defaults.boolValue(miniModePreferenceKey);
  const QString name = mini ? miniFrameName : expandedFrameName;
  closePopover();
  const std::vector<ScreenInfo> all = screens->screens();
  const QRectF old = panelFrame();
  const std::optional<QRectF> saved = savedFrame(name);

  std::optional<ScreenInfo> screen;
  // A restore takes the screen of the target mode's saved frame; a toggle takes the screen under
  // the current frame; either falls back to the first screen.
  if (restoringFrame) {
    if (saved) screen = screenContaining(*saved);
  } else {
    screen = screen_of(all, old);
  }
  if (!screen && !all.empty()) screen = all.front();

  // This runs before showingMiniMode changes, so the position is saved under the outgoing mode's
  // name.
  if (!restoringFrame) rememberPosition();

  positioningWindow = true;
  // The expanded size is captured only when leaving the expanded layout, so returning to it
  // restores that size.
  if (!showingMiniMode) expandedContentSize = panel->content()->size();
  showingMiniMode = mini;
  panel->setWindowTitle(mini ? "" : "Quorvane");

  QWidget* content = panel->content();
  for (QObject* child : content->children()) {
    auto* view = qobject_cast<QWidget*>(child);
    // Draw, Clear and separate windows stay visible in both modes; every other child is hidden in
    // mini mode.
    if (!view || view == draw || view == clear || view->isWindow()) continue;
    view->setHidden(mini);
  }
  const QSize size = mini ? QSize(248, 52) : expandedContentSize;
  panel->setContentSize(size);
  // The on-top button's container is kept at the top right of the new width.
  if (QWidget* stack = onTopButton->parentWidget()) stack->move(size.width() - stack->width(), 0);

  if (screen) {
    // The window's height also includes the panel's strips.
    const QSizeF window_size(size.width(), size.height() + panel->stripsHeight());
    std::optional<QPointF> offset;
    if (const std::optional<QString> text = defaults.textValue(positionKey(name, *screen))) {
      offset = parse_point_text(*text);
    }
    const QPointF corner =
        place_window(*screen, offset, saved, restoringFrame, old, window_size, titleBarHeight());
    movePanelTopLeft(corner.x(), corner.y());
  }

  // The flag is cleared first, so this save records the new mode's position.
  positioningWindow = false;
  rememberPosition();

  if (mini) {
    // In mini mode Draw and Clear are 113 wide at x 8 and 127, a 6-pixel gap, and the connection
    // button spans both (8 + 232 = 240).
    place(draw, 8, 10, 113, 32);
    place(clear, 127, 10, 113, 32);
    place(connectionButton, 8, 10, 232, 32);
  } else {
    // In expanded mode they sit at 12 to 187 and 197 to 372, and the connection button spans 12 to
    // 372.
    place(draw, 12, 54, 175, 34);
    place(clear, 197, 54, 175, 34);
    place(connectionButton, 12, 54, 360, 34);
  }
  miniModeButton->setChecked(mini);
  miniModeButton->setToolTip(mini ? "Expand the full Quorvane panel" : "Show only Draw and Clear levels");
  // The tab and status are refreshed after the new layout is in place.
  changeTab();
  refreshStatus();
}

}  // namespace qv::panel
