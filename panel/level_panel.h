// The panel's controller: it owns the window and its views, the level model, the worker processes
// and the TradingView connection, and is the one place where the panel's state changes (always on
// the main thread). Its fields are public so that tests can read and set the state they check.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "panel/app_config.h"
#include "panel/catalog.h"
#include "panel/connection.h"
#include "panel/json_read.h"
#include "panel/level_item.h"
#include "panel/platform/screens.h"
#include "panel/worker_runner.h"

class QLabel;
class QMessageBox;
class QPushButton;
class QScrollArea;
class QTableView;
class QTextEdit;
class QMenuBar;

namespace qv::panel {

class BlueCheckbox;
class BlueTabs;
class FeedObserver;
class LevelPanel;
class LevelTableModel;
class PrimaryActionButton;
class Settings;

// The panel window: a menu strip where the platform has no global menu bar, a 22-pixel strip for
// the title-bar accessory ("On top", "Mini"), then the content (384 × 550 in the full panel); the
// strips leave the content's frames as they are. Closing goes to the controller, which decides.
class FloatingPanel : public QWidget {
 public:
  explicit FloatingPanel(LevelPanel* controller);
  QWidget* accessory() const { return accessory_; }
  QWidget* content() const { return content_; }
  // The window's menu bar: the platform's global menu bar where it has one (then it takes no room
  // in the window), else the menu strip at the top of the window.
  QMenuBar* menuStrip() const { return menu_; }
  // Height of the strips above the content: the menu strip (when shown) and the accessory.
  int stripsHeight() const;
  // Sizes the window to a content of `size` below the strips, keeping its top-left corner.
  void setContentSize(const QSize& size);
  static constexpr int kAccessoryHeight = 22;
  static constexpr int kMenuStripHeight = 24;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  // The menu strip's height: none where the menu bar is the platform's global one.
  int menuHeight() const;

  LevelPanel* controller_;
  QMenuBar* menu_;
  QWidget* accessory_;
  QWidget* content_;
};

class LevelPanel : public QObject {
  Q_OBJECT
 public:
  explicit LevelPanel(Settings& settings, QObject* parent = nullptr);
  ~LevelPanel() override;

  // --- start-up and lifecycle ---
  // The launch sequence. Returns false after a configuration failure (logged as
  // "Quorvane configuration: …"); the window is then not built.
  bool applicationDidFinishLaunching(const std::function<Config()>& load_config,
                                     const std::function<Catalog()>& load_catalog);
  void installMenu();
  void showPanel();
  void menuSettings();
  // A quit request: refused while busy (status "Finishing chart changes…").
  bool applicationShouldTerminate();
  // "Quit Quorvane": ends the application through `terminate` unless a run refuses it.
  void quit();
  // The window's close button or Close Window. There is no Dock here to bring a hidden panel
  // back, so closing quits (refused while busy, like a quit); the panel window itself is never
  // closed. Always false.
  bool windowShouldClose();
  // "Hide Quorvane": without a Dock, the window is minimised, so it stays in the window list.
  void hidePanel();
  void applicationWillTerminate();

  // --- worker runs ---
  WorkerLaunch process(std::string_view command, const std::vector<std::string>& options) const;
  void startObserver();
  void drawLevels();
  void clearLevels();
  void perform(bool clear, const std::vector<std::string>& clearOverride);
  void showActionFailure(const QString& message, bool clearing);

  // --- level list ---
  void applySnapshot(const Json& snapshot, bool fromDraw);
  void refreshStatus();
  void refreshControls();

  // --- categories and tabs ---
  void createFilters();
  // The theme's colours on the category document: heading titles and chevrons, help symbols and
  // group separators (at build and on every theme switch).
  void recolourFilters();
  void toggleGroup(QPushButton* sender);
  void selectionChanged(BlueCheckbox* sender);
  std::set<std::string> selectedTypes() const;
  void changeTab();

  // --- inspector ---
  void createInspector();
  void layoutDetails(bool visible);
  void showLevel(const LevelItem& item);
  void tableSelectionDidChange();
  void closeDetails();

  // --- window, themes and mini mode ---
  void applyOnTop();
  void toggleOnTop();
  void applyTheme();
  void applyMiniMode(bool restoringFrame);
  void toggleMiniMode();
  std::optional<QRectF> savedFrame(const QString& name) const;
  std::optional<ScreenInfo> screenContaining(const QRectF& rect) const;
  QString positionKey(const QString& name, const ScreenInfo& screen) const;
  void saveOffset(const QRectF& frame, const ScreenInfo& screen, const QString& name);
  void rememberPosition();
  void windowDidMove();
  // Launch: per-screen offsets from the frames saved under both names (never overwriting one).
  void seedScreenPositions();
  // The panel window's frame in bottom-left screen coordinates, and moving its top-left corner.
  QRectF panelFrame() const;
  void movePanelTopLeft(double x, double top);
  // The height of the window manager's title bar above the window (0 while it has none yet).
  double titleBarHeight() const;
  // Moves the window down where its title bar lies above the screen's visible area, so it can be
  // grabbed; called once the window manager has framed the window after the launch.
  void keepTitleBarReachable();

  // --- drawing theme sync, connection button, popovers and settings ---
  void changeAppearance(int segment);
  void syncDrawingTheme();
  void connectTradingView();
  void showLegend(QWidget* sender = nullptr);
  void showSettings(QWidget* sender = nullptr);
  void setAutoOpen(bool on);
  void setClearUnowned(bool on);
  void showCategoryHelp(int tag);
  void showTextPopover(const QString& title, const QString& text, QWidget* sender);
  void showOmissions();

  bool lightTheme() const;
  QColor color(const std::string& hex) const;
  std::string money(double price) const;
  // The panel window shows a sheet (a window-modal alert).
  bool showsSheet() const { return !sheet.isNull(); }

  // Injected for tests: the current time in epoch seconds and the environment workers inherit.
  std::function<double()> now;
  // Ends the event loop (and so the application); tests record the request instead.
  std::function<void()> terminate;
  Environment environment;

  // --- fields (declaration order of the controller) ---
  FloatingPanel* panel = nullptr;
  PrimaryActionButton* draw = nullptr;
  QPushButton* clear = nullptr;
  QLabel* status = nullptr;
  QLabel* contextLabel = nullptr;
  BlueCheckbox* onTopButton = nullptr;
  BlueCheckbox* miniModeButton = nullptr;
  QPushButton* omissionsButton = nullptr;
  QPushButton* connectionButton = nullptr;
  QPushButton* settingsButton = nullptr;
  QPushButton* legendButton = nullptr;
  TradingViewConnection tradingView;
  const QString autoOpenKey = "startTradingViewWhenQuorvaneOpens";
  bool positioningWindow = true;
  bool showingMiniMode = false;
  QSize expandedContentSize{384, 550};
  QLabel* chartTitle = nullptr;
  QScrollArea* filterScroll = nullptr;
  std::set<std::string> collapsedGroups;
  QLabel* inspectorHint = nullptr;
  BlueTabs* tabs = nullptr;
  QWidget* filters = nullptr;
  QWidget* inspector = nullptr;
  QTableView* table = nullptr;
  QLabel* detailTitle = nullptr;
  QPushButton* closeDetailsButton = nullptr;
  QTextEdit* detailText = nullptr;
  std::vector<std::pair<Category, BlueCheckbox*>> optionButtons;
  std::vector<LevelItem> levels;
  std::optional<std::string> scope;
  std::optional<std::string> lastSelectedID;
  std::map<std::string, std::string> availability;
  std::optional<std::string> lastThemeAttempt;
  std::optional<std::set<std::string>> drawnTypes;
  std::optional<std::string> lastDrawDescription;
  std::optional<std::string> actionError;
  std::optional<std::set<std::string>> legacySelectionsAtLoad;
  bool connected = false;
  std::optional<std::string> lastClearMessage;
  std::optional<std::string> chartTargetID;
  bool busy = false;
  bool shuttingDown = false;
  bool updatingTable = false;
  std::optional<Config> config;
  std::optional<Catalog> catalog;
  FeedObserver* observer = nullptr;
  QPointer<QWidget> popover;
  QPointer<QMessageBox> sheet;
  Settings& defaults;
  const QString preferenceKey = "enabledLevelCategories";
  const QString themePreferenceKey = "panelTheme";
  const QString onTopPreferenceKey = "panelAlwaysOnTop";
  const QString miniModePreferenceKey = "panelMiniMode";
  const QString clearUnownedPreferenceKey = "includeUnownedDrawingsWhenClearing";
  const QString expandedFrameName = "QuorvanePanel";
  const QString miniFrameName = "QuorvaneMiniPanel";

  // The screens the window is placed on (tests supply fakes).
  std::shared_ptr<Screens> screens;

  // Set when a Draw or Clear run has been started and not yet completed (for tests).
  ActionRunner* runner = nullptr;
  LevelTableModel* tableModel = nullptr;
  QMenuBar* menuBar = nullptr;
  // The feed could not be launched: the text stays in the status line until the next user action
  // (a Draw, a Clear or a category click), whatever refreshes the status meanwhile.
  std::optional<std::string> feedFailure;
  // The restart timer of the feed is pending.
  bool observerRestartPending = false;
  // The keyboard focus has not reached its place at launch yet (in mini mode, Draw and Clear show
  // only once the TradingView connection is known).
  bool startFocusPending = false;

 private:
  void buildPanel();
  void closePopover();
  // The keyboard starts where the main road does: in the category list, above Draw (Draw itself
  // in mini mode, where the list is hidden, or Clear when Draw is off), not on the window's first
  // control, "On top", where a Space would untick a saved choice. Each shows its ring whenever it
  // holds the focus. Until one of them is shown, the launch's focus stays pending.
  void placeStartFocus();
  void setStatusText(const QString& text, bool red);
  void setDrawTitleEnabled();
};

}  // namespace qv::panel
