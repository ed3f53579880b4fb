// The panel's popovers (category help, skipped categories, line-style legend, settings), the
// appearance switch with the drawing theme sync, and the TradingView connection button.
#include <QFrame>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTextEdit>

#include "panel/controls.h"
#include "panel/level_panel.h"
#include "panel/platform/frames.h"
#include "panel/platform/settings.h"
#include "panel/popover.h"
#include "panel/ui_text.h"

namespace qv::panel {

namespace {

// A wrapping, read-only text inside a popover, without frame or background.
QTextEdit* popover_text(QWidget* parent, const QString& text, double size, const QColor& color) {
  // The text can be selected by mouse and keyboard but not edited; the frame is removed and the
  // viewport does not fill its background, so the popover shows through.
  auto* view = new QTextEdit(parent);
  view->setReadOnly(true);
  view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  view->setFrameShape(QFrame::NoFrame);
  view->viewport()->setAutoFillBackground(false);
  view->setStyleSheet("QTextEdit { background: transparent; }");
  view->setFont(font(size));
  // A zero margin keeps the text aligned with the popover title's left edge; the colour is set
  // through the palette's Text role.
  view->document()->setDocumentMargin(0);
  QPalette palette = view->palette();
  palette.setColor(QPalette::Text, color);
  view->setPalette(palette);
  view->setPlainText(text);
  return view;
}

}  // namespace

// --- help, skipped categories, legend ---

void LevelPanel::showCategoryHelp(int tag) {
  // tag is an index into optionButtons, and an out-of-range value is ignored; the last Draw's skip
  // reason is appended only when this category was skipped.
  if (tag < 0 || tag >= static_cast<int>(optionButtons.size())) return;
  const Category& category = optionButtons[static_cast<size_t>(tag)].first;
  std::string text = category.explanation + "\n\nAppearance: " + category.appearance;
  if (auto it = availability.find(category.kind); it != availability.end()) {
    text += "\n\nLast Draw: " + it->second;
  }
  // Called from a signal, the popover anchors to the sending widget; called directly, it anchors
  // to the category's own option button.
  QWidget* anchor = qobject_cast<QWidget*>(sender());
  if (!anchor) anchor = optionButtons[static_cast<size_t>(tag)].second;
  showTextPopover(QString::fromStdString(category.title), QString::fromStdString(text), anchor);
}

void LevelPanel::showTextPopover(const QString& title, const QString& text, QWidget* sender) {
  // Any open popover is closed first, so popover always refers to the single popover that is open.
  closePopover();
  QFrame* frame = popup_frame(panel, "textPopover", 316, 234);
  QLabel* heading = label(title, frame, 14, 199, 288, 23, 15, true);
  heading->setObjectName("popoverTitle");
  QTextEdit* body = popover_text(frame, text, 12, labelColor(panel));
  body->setObjectName("popoverText");
  body->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  place(body, 14, 13, 288, 176);
  // The text starts at its first pixel column and its scroll bar ends at its last: the ring runs
  // around them.
  hold_with_focus_ring(body);
  // Without a sender the popover anchors to the panel itself.
  show_popover(frame, sender ? sender : panel, Edge::minX);
  popover = frame;
}

void LevelPanel::showOmissions() {
  std::string text;
  // Skipped categories are listed in option-button order as a title line and its reason, separated
  // by a blank line; categories without a reason are left out.
  for (const auto& [category, button] : optionButtons) {
    auto it = availability.find(category.kind);
    if (it == availability.end()) continue;
    if (!text.empty()) text += "\n\n";
    text += category.title + "\n" + it->second;
  }
  showTextPopover("Skipped on the last Draw", QString::fromStdString(text), omissionsButton);
}

namespace {

// A wrapping label of the legend in the panel font at 11 points, in the secondary label colour.
QLabel* legend_text(const QString& text, QWidget* parent, const QColor& color) {
  // Created without a parent so its wrapped height can be measured before the popover frame
  // exists; showLegend reparents it afterwards.
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setFont(font(11));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
  return label;
}

}  // namespace

void LevelPanel::showLegend(QWidget* sender) {
  closePopover();
  const std::vector<StyleLegend>& rows = catalog->legend;
  // The popover height must be known before popup_frame is called, so every explanation and the
  // footer are measured first.
  const int n = static_cast<int>(rows.size());
  const QColor secondary = secondaryLabelColor(panel);
  // Each row is 52 high with room for two lines of explanation; a row whose explanation wraps
  // onto more lines grows by the difference, as does the footer, so every text shows whole.
  std::vector<QLabel*> explanations;
  std::vector<int> extra;
  for (const StyleLegend& row : rows) {
    explanations.push_back(legend_text(QString::fromStdString(row.explanation), nullptr, secondary));
    explanations.back()->setObjectName("legendExplanation");
    // Two lines take 30 pixels at width 258; an explanation needing 45 gives an extra of 15,
    // making its row 67 high instead of 52.
    extra.push_back(std::max(0, explanations.back()->heightForWidth(258) - 30));
  }
  QLabel* footer = legend_text(
      "All lines: 1 pixel. Green/orange uses the Draw quote.\n\nMerged lines: premarket styling, then "
      "daily/Prior.\nLabels keep all sources.",
      nullptr, secondary);
  footer->setObjectName("legendFooter");
  const int footerExtra = std::max(0, footer->heightForWidth(332) - 70);
  // Example: three rows with no extra give H = 52 * 3 + 140 = 296.
  int H = 52 * n + 140 + footerExtra;
  for (int e : extra) H += e;

  QFrame* frame = popup_frame(panel, "legendPopover", 360, H);
  // The title takes the top 34 pixels of the popover height H.
  label("Drawing styles", frame, 14, H - 34, 332, 24, 16, true)->setObjectName("legendTitle");
  int nameTop = 48;  // distance of the row's name from the top of the popover
  for (int i = 0; i < n; ++i) {
    const StyleLegend& row = rows[static_cast<size_t>(i)];
    const int e = extra[static_cast<size_t>(i)];
    // For the first row with H 296 and no extra, base is 296 - 48 - 48 = 200: explanation at 200
    // to 230, sample at 218 and name at 230; nameTop then moves to 100 for the next row.
    const int base = H - nameTop - 48 - e;  // bottom of the explanation
    std::vector<QColor> colors;
    for (const std::string& hex : row.colors) colors.push_back(color(hex));
    auto* sample = new LineSample(QRect(), colors, row.linestyle, frame);
    place(sample, 14, base + 18 + e, 60, 16);
    sample->setAccessibleName(QString::fromStdString(row.explanation));
    sample->setObjectName("legendSample");
    label(QString::fromStdString(row.title), frame, 88, base + 30 + e, 258, 18, 12, true)->setObjectName("legendName");
    QLabel* explanation = explanations[static_cast<size_t>(i)];
    explanation->setParent(frame);
    place(explanation, 88, base, 258, 30 + e);
    nameTop += 52 + e;
  }
  footer->setParent(frame);
  // The footer keeps a 70-pixel minimum plus whatever its wrapped text needs at width 332.
  place(footer, 14, 12, 332, 70 + footerExtra);
  show_popover(frame, sender ? sender : legendButton, Edge::minY);
  popover = frame;
}

// --- settings ---

void LevelPanel::showSettings(QWidget* sender) {
  closePopover();
  QFrame* frame = popup_frame(panel, "settingsPopover", 314, 155);
  label("Settings", frame, 14, 120, 286, 23, 15, true)->setObjectName("settingsTitle");
  label("Appearance", frame, 14, 83, 112, 20, 12, false)->setObjectName("appearanceLabel");
  auto* appearance = new BlueTabs({"Light", "Dark"}, frame);
  appearance->setObjectName("appearanceSwitch");
  appearance->setAccessibleName("Appearance");
  appearance->setSelectedSegment(lightTheme() ? 0 : 1);
  // Disabled while busy, matching changeAppearance's own busy check.
  appearance->setEnabled(!busy);
  place(appearance, 138, 79, 162, 27);
  connect(appearance, &BlueTabs::activated, this, [this](int index) { changeAppearance(index); });

  auto* autoOpen = new BlueCheckbox("Start TradingView when Quorvane opens", frame);
  autoOpen->setObjectName("autoOpenCheckbox");
  autoOpen->setFont(font(12));
  autoOpen->setChecked(defaults.boolValue(autoOpenKey));
  place(autoOpen, 14, 44, 286, 24);
  // Both checkboxes write their preference at once on click; nothing is saved when the popover
  // closes.
  connect(autoOpen, &QCheckBox::clicked, this, [this](bool on) { setAutoOpen(on); });

  auto* clearAll = new BlueCheckbox("Include all drawings when clearing", frame);
  clearAll->setObjectName("clearUnownedCheckbox");
  clearAll->setFont(font(12));
  clearAll->setChecked(defaults.boolValue(clearUnownedPreferenceKey));
  clearAll->setToolTip(
      "Clear levels asks before removing drawings, including manual drawings, from the selected chart.");
  place(clearAll, 14, 14, 286, 24);
  connect(clearAll, &QCheckBox::clicked, this, [this](bool on) { setClearUnowned(on); });

  // Without a sender the popover anchors to the mini-mode button in mini mode, else to the
  // settings button.
  QWidget* anchor = sender ? sender : (showingMiniMode ? static_cast<QWidget*>(miniModeButton) : settingsButton);
  show_popover(frame, anchor, Edge::minY);
  popover = frame;
}

void LevelPanel::setAutoOpen(bool on) { defaults.setValue(autoOpenKey, on); }

void LevelPanel::setClearUnowned(bool on) { defaults.setValue(clearUnownedPreferenceKey, on); }

// --- appearance and the drawing theme ---

void LevelPanel::changeAppearance(int segment) {
  // A click while busy or on the theme already in use does nothing.
  if (busy) return;
  const bool light = segment == 0;
  if (light == lightTheme()) return;
  defaults.setValue(themePreferenceKey, light ? "light" : "dark");
  // Clearing the attempt lets the sync run even when this scope and theme were tried before; the
  // theme is applied before the sync, which reads lightTheme() to choose what it sends.
  lastThemeAttempt.reset();
  applyTheme();
  syncDrawingTheme();
}

void LevelPanel::syncDrawingTheme() {
  // A sync needs an idle panel, a scope and at least one level on the chart.
  if (busy || !scope || levels.empty()) return;
  const std::string theme = lightTheme() ? "light" : "dark";
  // The key joins scope and theme, e.g. "S|light", so repeated snapshots that still report the
  // other theme do not start the same run again.
  const std::string attempt = *scope + "|" + theme;
  if (lastThemeAttempt == attempt) return;
  lastThemeAttempt = attempt;

  // While the run is out, Draw, Clear and every option button are disabled and busy blocks other
  // actions.
  busy = true;
  draw->setEnabled(false);
  clear->setEnabled(false);
  for (auto& [category, button] : optionButtons) button->setEnabled(false);
  refreshStatus();
  setStatusText("Updating drawing colors…", false);

  QPointer<LevelPanel> self(this);
  runner->start(process("level_theme", {"--theme", theme, "--scope", *scope}), RunVariant::Theme, false,
                [self](const ActionOutcome& outcome) {
                  // The panel may be gone by the time the run finishes; QPointer turns the
                  // callback into a no-op then.
                  if (!self) return;
                  LevelPanel& p = *self;
                  if (outcome.ok) p.actionError.reset(); else p.actionError = outcome.failure;
                  // busy is cleared before refreshStatus and refreshControls, since both derive
                  // the enabled states from it.
                  p.busy = false;
                  p.draw->setEnabled(!p.selectedTypes().empty());
                  p.refreshStatus();
                  p.clear->setEnabled(true);
                  p.refreshControls();
                });
}

// --- the TradingView connection button ---

void LevelPanel::connectTradingView() {
  // Ignored while busy or while a confirmation sheet is open; a closed connection is simply
  // opened, and states other than closed and restart do nothing.
  if (busy || showsSheet()) return;
  const TradingViewConnection::State state = tradingView.state();
  if (state.kind == TradingViewConnection::Kind::closed) {
    tradingView.open();
    return;
  }
  if (state.kind != TradingViewConnection::Kind::restart) return;
  // The pid is captured now, so the restart targets the process seen when the button was clicked.
  const std::int32_t pid = state.pid;
  auto* box = new QMessageBox(QMessageBox::NoIcon, "Quorvane", "Restart TradingView to connect?",
                              QMessageBox::NoButton, panel);
  box->setObjectName("restartConfirmation");
  box->setInformativeText(
      "Quorvane needs to close and reopen TradingView with its local connection enabled. Save any "
      "chart changes before continuing.");
  QPushButton* later = box->addButton("Later", QMessageBox::RejectRole);
  QPushButton* now = box->addButton("Restart now", QMessageBox::AcceptRole);
  // "Later" is the default and "Restart now" is not auto-default, so pressing Enter declines the
  // restart.
  box->setDefaultButton(later);
  now->setAutoDefault(false);
  box->setWindowModality(Qt::WindowModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<LevelPanel> self(this);
  // The box deletes itself on close; the restart happens only when the panel still exists and
  // "Restart now" was clicked.
  connect(box, &QMessageBox::finished, this, [self, box, now, pid] {
    if (self && box->clickedButton() == now) self->tradingView.restart(pid);
  });
  // Kept in sheet for showsSheet; the window-modal open returns at once instead of blocking.
  sheet = box;
  box->open();
}

}  // namespace qv::panel
