// Start-up, the window and its views, the menu bar, quit and close, and the parts of the window
// (on top, theme, mini mode) that the launch sequence calls.
#include "panel/level_panel.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHeaderView>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTableView>
#include <QTextEdit>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "panel/controls.h"
#include "panel/disclosure.h"
#include "panel/feed_observer.h"
#include "panel/level_table.h"
#include "panel/platform/frames.h"
#include "panel/platform/screens_qt.h"
#include "panel/platform/settings.h"
#include "panel/symbols.h"
#include "panel/ui_text.h"

namespace qv::panel {

FloatingPanel::FloatingPanel(LevelPanel* controller)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::CustomizeWindowHint),
      controller_(controller) {
  setWindowTitle("Quorvane");
  setAttribute(Qt::WA_DeleteOnClose, false);
  menu_ = new QMenuBar(this);
  menu_->setObjectName("menuStrip");
  accessory_ = new QWidget(this);
  accessory_->setObjectName("titleAccessory");
  content_ = new QWidget(this);
  content_->setObjectName("content");
  setContentSize(QSize(384, 550));
}

int FloatingPanel::menuHeight() const { return menu_->isNativeMenuBar() ? 0 : kMenuStripHeight; }

int FloatingPanel::stripsHeight() const { return menuHeight() + kAccessoryHeight; }

void FloatingPanel::setContentSize(const QSize& size) {
  const int menu = menuHeight();
  const int strips = stripsHeight();
  const QPoint corner = geometry().topLeft();
  setFixedSize(size.width(), size.height() + strips);
  setGeometry(corner.x(), corner.y(), size.width(), size.height() + strips);
  if (menu) menu_->setGeometry(0, 0, size.width(), menu);
  accessory_->setGeometry(0, menu, size.width(), kAccessoryHeight);
  content_->setGeometry(0, strips, size.width(), size.height());
}

void FloatingPanel::closeEvent(QCloseEvent* event) {
  // The window itself is never closed: the controller quits or refuses.
  controller_->windowShouldClose();
  event->ignore();
}

void FloatingPanel::mousePressEvent(QMouseEvent* event) {
  if (QGuiApplication::applicationState() != Qt::ApplicationActive) activateWindow();
  QWidget::mousePressEvent(event);
}

LevelPanel::LevelPanel(Settings& settings, QObject* parent)
    : QObject(parent), environment(process_environment()), tradingView(environment),
      defaults(settings), screens(qt_screens()) {
  now = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // exit(), not quit(): quit() first closes every window, and closing the panel window is itself
  // a request to quit.
  terminate = [] { QCoreApplication::exit(0); };
  runner = new ActionRunner(this);
  observer = new FeedObserver(
      [this](Json doc) {
        // Documents that reach the main thread while an action runs are dropped.
        if (!busy) applySnapshot(doc, false);
      },
      [this] {
        if (shuttingDown) return;
        observerRestartPending = true;
        QTimer::singleShot(3000, this, [this] {
          observerRestartPending = false;
          startObserver();
        });
      },
      this);
}

LevelPanel::~LevelPanel() {
  shuttingDown = true;
  delete observer;
  observer = nullptr;
  delete runner;
  runner = nullptr;
  delete panel;
}

bool LevelPanel::applicationDidFinishLaunching(const std::function<Config()>& load_config,
                                               const std::function<Catalog()>& load_catalog) {
  defaults.registerDefaults({{onTopPreferenceKey, true}, {autoOpenKey, false}});
  try {
    config = load_config();
    catalog = load_catalog();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Quorvane configuration: %s\n", error.what());
    std::fflush(stderr);
    return false;
  }
  buildPanel();
  seedScreenPositions();
  QPointer<LevelPanel> self(this);
  tradingView.onChange = [self] {
    if (self) self->refreshStatus();
  };
  tradingView.onError = [self](const std::string& message) {
    if (!self || self->shuttingDown || !self->panel) return;
    auto* box = new QMessageBox(QMessageBox::NoIcon, "Quorvane", "TradingView connection",
                                QMessageBox::Ok, self->panel);
    box->setInformativeText(QString::fromStdString(message));
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    self->sheet = box;
    box->open();
  };
  applyTheme();
  applyMiniMode(true);
  panel->show();
  panel->raise();
  startFocusPending = true;
  placeStartFocus();
  installMenu();
  tradingView.start(defaults.boolValue(autoOpenKey));
  startObserver();
  return true;
}

void LevelPanel::buildPanel() {
  panel = new FloatingPanel(this);
  // Views built from here on read the current theme's colours from the start.
  const QPalette palette = themePalette(lightTheme());
  QApplication::setPalette(palette);
  panel->setPalette(palette);
  QWidget* content = panel->content();

  // Title-bar accessory: "On top" and "Mini" at the right end, 8 apart, 8 from the right edge.
  auto* stack = new QWidget(panel->accessory());
  onTopButton = new BlueCheckbox("On top", stack);
  onTopButton->setFont(font(11));
  onTopButton->setToolTip("Keep Quorvane above other windows. This choice is saved.");
  onTopButton->setAccessibleName("On top");
  connect(onTopButton, &QCheckBox::clicked, this, [this] { toggleOnTop(); });
  miniModeButton = new BlueCheckbox("Mini", stack);
  miniModeButton->setFont(font(11));
  miniModeButton->setAccessibleName("Mini mode");
  connect(miniModeButton, &QCheckBox::clicked, this, [this] { toggleMiniMode(); });
  // A row with spacing 8 and insets left 4, right 8, each box sized to fit, centred vertically.
  const QSize on_top = onTopButton->sizeHint();
  const QSize mini = miniModeButton->sizeHint();
  const int h = FloatingPanel::kAccessoryHeight;
  onTopButton->setGeometry(4, (h - on_top.height()) / 2, on_top.width(), on_top.height());
  miniModeButton->setGeometry(4 + on_top.width() + 8, (h - mini.height()) / 2, mini.width(), mini.height());
  const int stack_width = 4 + on_top.width() + 8 + mini.width() + 8;
  stack->setGeometry(384 - stack_width, 0, stack_width, h);
  applyOnTop();

  chartTitle = label("Quorvane", content, 16, 509, 231, 30, 21, true);
  chartTitle->setObjectName("chartTitle");

  legendButton = new QPushButton("Legend", content);
  legendButton->setObjectName("legendButton");
  legendButton->setIcon(symbol_icon("line.3.horizontal.decrease", labelColor(content), 14));
  legendButton->setFont(font(11));
  legendButton->setAccessibleName("Line style legend");
  place(legendButton, 250, 513, 81, 25);
  connect(legendButton, &QPushButton::clicked, this, [this] { showLegend(); });

  settingsButton = new QPushButton(content);
  settingsButton->setObjectName("settingsButton");
  settingsButton->setIcon(symbol_icon("gearshape", labelColor(content), 16));
  settingsButton->setToolTip("Settings");
  settingsButton->setAccessibleName("Settings");
  settingsButton->setAccessibleDescription("Settings");
  place(settingsButton, 337, 513, 31, 25);
  connect(settingsButton, &QPushButton::clicked, this, [this] { showSettings(); });

  contextLabel = label("Connecting to TradingView…", content, 16, 487, 352, 20, 11);
  contextLabel->setObjectName("contextLabel");

  tabs = new BlueTabs({"Choose levels", "Drawn levels"}, content);
  tabs->setObjectName("tabs");
  tabs->setAccessibleName("Panel view");
  place(tabs, 16, 452, 352, 28);
  connect(tabs, &BlueTabs::activated, this, [this] { changeTab(); });

  filters = new QWidget(content);
  filters->setObjectName("filters");
  place(filters, 16, 99, 352, 346);
  inspector = new QWidget(content);
  inspector->setObjectName("inspector");
  place(inspector, 16, 99, 352, 346);

  createFilters();
  createInspector();

  draw = new PrimaryActionButton("Draw levels", content);
  draw->setObjectName("draw");
  draw->setFont(font(13, true));
  connect(draw, &QPushButton::clicked, this, [this] { drawLevels(); });

  clear = new QPushButton("Clear levels", content);
  clear->setObjectName("clear");
  clear->setFont(font(13));
  connect(clear, &QPushButton::clicked, this, [this] { clearLevels(); });

  connectionButton = new QPushButton("Open TradingView", content);
  connectionButton->setObjectName("connectionButton");
  connectionButton->setFont(font(13, true));
  connect(connectionButton, &QPushButton::clicked, this, [this] { connectTradingView(); });

  auto* statusLabel = new QLabel("Connecting to TradingView…", content);
  statusLabel->setObjectName("status");
  statusLabel->setWordWrap(true);
  statusLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  statusLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  statusLabel->setFont(font(11));
  status = statusLabel;
  place(status, 16, 8, 352, 39);

  omissionsButton = new QPushButton(content);
  omissionsButton->setObjectName("omissionsButton");
  omissionsButton->setFlat(true);
  omissionsButton->setFont(font(11, true));
  omissionsButton->setStyleSheet("QPushButton { text-align: right; border: none; padding: 0; }");
  omissionsButton->setToolTip("Why selected categories were skipped on the last Draw");
  omissionsButton->setCursor(Qt::PointingHandCursor);
  place(omissionsButton, 223, 15, 145, 25);
  omissionsButton->hide();
  connect(omissionsButton, &QPushButton::clicked, this, [this] { showOmissions(); });

  draw->setEnabled(!selectedTypes().empty());
  setStatusText(status->text(), false);
  QPalette context_palette = contextLabel->palette();
  context_palette.setColor(QPalette::WindowText, secondaryLabelColor(content));
  contextLabel->setPalette(context_palette);
}

namespace {

// The standard About box: the application's name and version. A message box is only as wide as
// its texts and Qt leaves 50 pixels beside the title, so a window manager with an icon and three
// buttons in the title bar cut "About Quorvane" to a few letters; the box keeps room for the whole
// title in a bold title-bar font beside those controls.
void show_about(QWidget* parent) {
  QMessageBox box(parent);
  box.setWindowTitle("About Quorvane");
  box.setIconPixmap(QApplication::windowIcon().pixmap(64, 64));
  box.setText("Quorvane");
  box.setInformativeText("Version " QUORVANE_VERSION);
  box.setStandardButtons(QMessageBox::Ok);
  QFont title_font = QApplication::font("QMdiSubWindowTitleBar");
  title_font.setBold(true);
  constexpr int kTitleBarControls = 160;
  const int width = QFontMetrics(title_font).horizontalAdvance(box.windowTitle()) + kTitleBarControls;
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Fixed, QSizePolicy::Fixed), grid->rowCount(),
                  0, 1, grid->columnCount());
  }
  box.exec();
}

}  // namespace

void LevelPanel::installMenu() {
  // The window's menu bar is the global one where the platform has it, else the strip at the top
  // of the window. Its menus open with Alt and the underlined letter, then the arrow keys.
  menuBar = panel->menuStrip();
  QMenu* app = menuBar->addMenu("&Quorvane");
  app->addAction("&About Quorvane", [this] { show_about(panel); });
  app->addSeparator();
  QAction* settings = app->addAction("&Settings…", [this] { menuSettings(); });
  settings->setShortcut(QKeySequence("Ctrl+,"));
  app->addSeparator();
  QAction* hide = app->addAction("&Hide Quorvane", [this] { hidePanel(); });
  hide->setShortcut(QKeySequence("Ctrl+H"));
  QAction* quitAction = app->addAction("&Quit Quorvane", [this] { quit(); });
  quitAction->setShortcut(QKeySequence("Ctrl+Q"));

  QMenu* edit = menuBar->addMenu("&Edit");
  const std::pair<const char*, const char*> edits[] = {
      {"Cu&t", "cut"}, {"&Copy", "copy"}, {"&Paste", "paste"}, {"Select &All", "selectAll"}};
  const char* keys[] = {"Ctrl+X", "Ctrl+C", "Ctrl+V", "Ctrl+A"};
  for (size_t i = 0; i < 4; ++i) {
    const char* slot = edits[i].second;
    QAction* a = edit->addAction(edits[i].first, [slot] {
      if (QWidget* focus = QApplication::focusWidget()) QMetaObject::invokeMethod(focus, slot);
    });
    a->setShortcut(QKeySequence(keys[i]));
  }

  QMenu* window = menuBar->addMenu("&Window");
  window->addAction("&Show Quorvane", [this] { showPanel(); });
  QAction* close = window->addAction("&Close Window", [this] { panel->close(); });
  close->setShortcut(QKeySequence("Ctrl+W"));

  QMenu* help = menuBar->addMenu("&Help");
  help->addAction(QString("&") + TradingRiskDisclosure::title,
                  [this] { TradingRiskDisclosure::showDisclosure(panel); });

  // The key equivalents work in the panel window whether the menu bar is global or in the window.
  for (QAction* a : {settings, hide, quitAction, close}) panel->addAction(a);
}

void LevelPanel::showPanel() {
  panel->setWindowState(panel->windowState() & ~Qt::WindowMinimized);
  panel->show();
  panel->raise();
  panel->activateWindow();
}

void LevelPanel::menuSettings() {
  showPanel();
  showSettings();
}

bool LevelPanel::applicationShouldTerminate() {
  if (busy) {
    setStatusText("Finishing chart changes…", false);
    return false;
  }
  return true;
}

void LevelPanel::quit() {
  if (applicationShouldTerminate()) terminate();
}

bool LevelPanel::windowShouldClose() {
  quit();
  return false;
}

void LevelPanel::hidePanel() { panel->showMinimized(); }

void LevelPanel::applicationWillTerminate() {
  tradingView.stop();
  rememberPosition();
  shuttingDown = true;
  if (observer && observer->running()) observer->terminate();
}

void LevelPanel::placeStartFocus() {
  // Once the user has put the focus on a control of their own choice, it stays there. The
  // title-bar checkboxes are where the window puts it by itself, first in its Tab order.
  QWidget* now = panel->focusWidget();
  if (now && now != onTopButton && now != miniModeButton) {
    startFocusPending = false;
    return;
  }
  for (QWidget* start : {static_cast<QWidget*>(filterScroll), static_cast<QWidget*>(draw),
                         static_cast<QWidget*>(clear)}) {
    if (start->isVisibleTo(panel) && start->isEnabled()) {
      start->setFocus(Qt::OtherFocusReason);
      startFocusPending = false;
      return;
    }
  }
}

void LevelPanel::closePopover() {
  if (popover) {
    popover->close();
    popover->deleteLater();
  }
  popover = nullptr;
}

void LevelPanel::setStatusText(const QString& text, bool red) {
  if (!status) return;
  status->setText(text);
  status->setToolTip(text);
  QPalette pal = status->palette();
  pal.setColor(QPalette::WindowText, red ? systemRed(status) : secondaryLabelColor(panel->content()));
  status->setPalette(pal);
}

bool LevelPanel::lightTheme() const {
  const std::optional<QString> theme = defaults.textValue(themePreferenceKey);
  return theme && *theme == "light";
}

std::string LevelPanel::money(double price) const { return qv::panel::money(price); }

// --- window: on top and the mini-mode switch (placement and themes: level_panel_window.cpp) ---

void LevelPanel::applyOnTop() {
  const bool on = defaults.boolValue(onTopPreferenceKey);
  Qt::WindowFlags flags = panel->windowFlags();
  flags.setFlag(Qt::WindowStaysOnTopHint, on);
  if (QWindow* window = panel->windowHandle()) {
    // The window exists: the window system is told in place. setWindowFlags would destroy and
    // re-create it, which takes the activation (and so the focus and its ring) away and lets the
    // new window's geometry be taken from its frame's corner.
    panel->overrideWindowFlags(flags);
    window->setFlags(flags);
  } else {
    panel->setWindowFlags(flags);
  }
  onTopButton->setChecked(on);
}

void LevelPanel::toggleOnTop() {
  defaults.setValue(onTopPreferenceKey, onTopButton->isChecked());
  applyOnTop();
}

void LevelPanel::toggleMiniMode() {
  defaults.setValue(miniModePreferenceKey, miniModeButton->isChecked());
  applyMiniMode(false);
}

}  // namespace qv::panel
