// Worker runs (the feed, Draw and Clear) and the category filters with the view tabs.
#include <QApplication>
#include <QFrame>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>

#include "panel/controls.h"
#include "panel/disclosure.h"
#include "panel/feed_observer.h"
#include "panel/level_panel.h"
#include "panel/platform/frames.h"
#include "panel/popover.h"
#include "panel/platform/settings.h"
#include "panel/symbols.h"
#include "panel/ui_text.h"

namespace qv::panel {

namespace {

// The sentence of a successful run: what was cleared, or what the Draw drew.
std::string result_sentence(const Json& doc, bool clear, bool clear_all) {
  // The symbol falls back to "Chart" when the document has no text symbol. For a Clear, a removed
  // count of 1 gives "1 drawing cleared on …". A count of 0, a negative one or none at all gives
  // the not-found sentence, worded by whether unowned drawings were included.
  const std::string symbol = text_member(doc, "symbol").value_or("Chart");
  if (clear) {
    const Json* removed = member(doc, "removed");
    // A whole number in the 64-bit range; a fraction, a text or a count of 1e20 is no count.
    const std::optional<std::int64_t> n = removed ? integral_value(*removed) : std::nullopt;
    if (n && *n > 0) {
      return std::to_string(*n) + (*n == 1 ? " drawing" : " drawings") + " cleared on " + symbol + ".";
    }
    return clear_all ? "No drawings found on this chart." : "No Quorvane drawings found on this chart.";
  }
  // A Draw counts every entry of the levels list, including any the level list itself would skip.
  // A missing or non-list member counts as 0.
  const Json* list = member(doc, "levels");
  const size_t count = list && list->is_array() ? list->size() : 0;
  return "Last Draw: " + symbol + " · " + std::to_string(count) + " levels.";
}

QString capitalised(const std::string& title) {
  // The whole title is lowercased, then the first character after each whitespace is upper-cased:
  // "PRIOR day HIGH" becomes "Prior Day High". A hyphen starts no word, so "PRE-MARKET" becomes
  // "Pre-market".
  QString out = QString::fromStdString(title).toLower();
  bool start = true;
  for (QChar& c : out) {
    if (c.isSpace()) {
      start = true;
    } else if (start) {
      c = c.toUpper();
      start = false;
    }
  }
  return out;
}

}  // namespace

WorkerLaunch LevelPanel::process(std::string_view command,
                                 const std::vector<std::string>& options) const {
  // Dereferences config, so it needs the configuration loaded at launch.
  return worker_process(*config, command, options, environment);
}

void LevelPanel::startObserver() {
  // No feed starts once shutdown has begun, including from the three-second restart timer set up
  // in the constructor.
  if (shuttingDown) return;
  if (!observer->start(process("level_inspector", {"--watch"}))) {
    // The failure is kept in feedFailure, so the status line keeps it until a Draw, a Clear or a
    // category click resets it.
    contextLabel->setText("Could not connect level explanations");
    feedFailure = "Could not connect level explanations";
    refreshStatus();
  }
}

void LevelPanel::drawLevels() {
  if (busy) return;
  feedFailure.reset();
  // With no category ticked nothing runs; refreshStatus shows the state instead.
  if (selectedTypes().empty()) {
    refreshStatus();
    return;
  }
  // The disclosure may still refuse the Draw, and then nothing starts.
  if (!TradingRiskDisclosure::allowDraw(defaults, panel)) return;
  perform(false, {});
}

void LevelPanel::clearLevels() {
  // Refused while any sheet is up, which covers a second Clear while the clear-all confirmation is
  // open.
  if (busy || showsSheet()) return;
  feedFailure.reset();
  // Without the clear-unowned preference, a plain Clear runs at once with no confirmation.
  if (!defaults.boolValue(clearUnownedPreferenceKey)) {
    perform(true, {});
    return;
  }
  // Clearing every drawing needs a known chart. Without a connection, a scope and a target, the
  // refusal goes to the status line and, in mini mode, also to a failure popover.
  if (!connected || !scope || !chartTargetID) {
    actionError = "Open a chart in TradingView before clearing all drawings.";
    refreshStatus();
    if (showingMiniMode) showActionFailure(QString::fromStdString(*actionError), true);
    return;
  }
  // Copied now, so the run carries the scope and target current when the sheet opened, even if a
  // snapshot changes them before the user confirms.
  const std::string confirmedScope = *scope;
  const std::string confirmedTarget = *chartTargetID;
  closePopover();
  auto* box = new QMessageBox(QMessageBox::Warning, "Quorvane",
                              "Clear all drawings on " + chartTitle->text() + "?",
                              QMessageBox::NoButton, panel);
  box->setObjectName("clearAllSheet");
  box->setInformativeText(
      "This removes every drawing in the selected pane, including manual drawings and drawings "
      "synced from another device.");
  QPushButton* cancel = box->addButton("Cancel", QMessageBox::RejectRole);
  QPushButton* clearAll = box->addButton("Clear all drawings", QMessageBox::DestructiveRole);
  // Cancel is both the default and the escape button, so Return or Escape never clears everything.
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  box->setWindowModality(Qt::WindowModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<LevelPanel> self(this);
  // The connection's context is the box, so it goes with the box when WA_DeleteOnClose deletes it.
  // The QPointer covers a panel destroyed while the sheet is open. Only the destructive button
  // starts the run.
  connect(box, &QMessageBox::finished, box, [self, box, clearAll, confirmedScope, confirmedTarget] {
    if (!self || box->clickedButton() != clearAll) return;
    self->perform(true, {"--clear-unowned", "--expected-clear-scope", confirmedScope,
                         "--expected-clear-target", confirmedTarget});
  });
  // Recorded as the sheet, so showsSheet refuses another Clear until the box closes.
  sheet = box;
  box->open();
}

void LevelPanel::perform(bool clear_run, const std::vector<std::string>& clearOverride) {
  // Only one run at a time: callers such as the sheet's confirmation reach here later than their
  // own busy check.
  if (busy) return;
  const std::set<std::string> selection = selectedTypes();  // sorted, without repeats
  // A Draw needs at least one kind; a Clear runs without any.
  if (!clear_run && selection.empty()) {
    refreshStatus();
    return;
  }
  // Disabling the run's button moves the keyboard focus on (to "On top", round the window): when
  // the run started from that button, by key or click, the focus goes back to it at the end,
  // unless the user has put the focus somewhere else meanwhile.
  QPointer<QWidget> origin = clear_run ? static_cast<QWidget*>(clear) : static_cast<QWidget*>(draw);
  // origin is kept only when the run's own button holds the focus now, that is, when the run was
  // started from it.
  if (panel->focusWidget() != origin) origin = nullptr;
  // From here until the completion handler resets it, feed documents are dropped by the observer
  // callback.
  busy = true;
  draw->setEnabled(false);
  clear->setEnabled(false);
  closePopover();
  // Category boxes are disabled too, so the selection cannot change under a running Draw.
  for (auto& entry : optionButtons) entry.second->setEnabled(false);
  actionError.reset();
  refreshStatus();
  // Written after refreshStatus, so this progress sentence is the one shown.
  setStatusText(clear_run ? "Clearing this chart’s levels…" : "Drawing on the selected chart…", false);
  // Where the busy panel left the focus (the skipped-categories link hides too).
  const QPointer<QWidget> parked = panel->focusWidget();

  std::vector<std::string> options;
  if (clear_run) {
    options.push_back("--clear");
    options.insert(options.end(), clearOverride.begin(), clearOverride.end());
  } else {
    // A Draw passes the theme, then the selected kinds, sorted and without repeats.
    options = {"--panel", "--theme", lightTheme() ? "light" : "dark", "--level-types"};
    options.insert(options.end(), selection.begin(), selection.end());
  }
  // A non-empty override comes only from the clear-all confirmation. It marks a clear of every
  // drawing and picks the matching not-found sentence.
  const bool clear_all = !clearOverride.empty();
  QPointer<LevelPanel> self(this);
  runner->start(process("quorvane", options), RunVariant::DrawClear, clear_run,
                [self, clear_run, clear_all, origin, parked](const ActionOutcome& outcome) {
                  // The panel may be gone by the time the worker finishes.
                  if (!self) return;
                  LevelPanel& p = *self;
                  const std::string sentence = outcome.ok
                                                   ? result_sentence(outcome.document, clear_run, clear_all)
                                                   : outcome.failure;
                  // A successful Clear applies a snapshot built here: connected, with the result's
                  // symbol, pane and scope (else "Chart", an empty object and an empty text), and
                  // no levels, so the list empties right away.
                  if (outcome.ok && clear_run) {
                    const Json& doc = outcome.document;
                    Json cleared = Json::object();
                    cleared["connected"] = true;
                    const Json* symbol = member(doc, "symbol");
                    cleared["symbol"] = symbol ? *symbol : Json("Chart");
                    const Json* pane = member(doc, "pane");
                    cleared["pane"] = pane ? *pane : Json::object();
                    const Json* scope = member(doc, "scope");
                    cleared["scope"] = scope ? *scope : Json("");
                    cleared["levels"] = Json::array();
                    p.applySnapshot(cleared, false);
                    p.lastClearMessage = sentence;
                  } else if (outcome.ok) {
                    // A successful Draw applies the worker's own document, marked as coming from a
                    // Draw.
                    p.applySnapshot(outcome.document, true);
                  }
                  // On failure, the worker's failure text becomes the error. Either way, both
                  // buttons carry the sentence as their tooltip.
                  if (outcome.ok) p.actionError.reset(); else p.actionError = sentence;
                  p.draw->setToolTip(QString::fromStdString(sentence));
                  p.clear->setToolTip(QString::fromStdString(sentence));
                  // Keeps the current status text and only turns it red on failure.
                  p.setStatusText(p.status->text(), !outcome.ok);
                  // busy drops before the buttons come back, so Draw is re-enabled only with a
                  // non-empty selection.
                  p.busy = false;
                  p.draw->setEnabled(!p.selectedTypes().empty());
                  p.clear->setEnabled(true);
                  p.refreshControls();
                  p.refreshStatus();
                  // The focus returns to the starting button only if it is still shown and enabled
                  // and nothing moved the focus from where disabling left it.
                  if (origin && origin->isVisible() && origin->isEnabled() && p.panel->focusWidget() == parked) {
                    origin->setFocus(Qt::OtherFocusReason);
                  }
                  if (!outcome.ok && p.showingMiniMode) {
                    p.showActionFailure(QString::fromStdString(sentence), clear_run);
                  }
                });
}

void LevelPanel::showActionFailure(const QString& message, bool clearing) {
  // Any open popover closes first; popover holds at most one.
  closePopover();
  QWidget* anchor = clearing ? static_cast<QWidget*>(clear) : static_cast<QWidget*>(draw);
  // A 320 × 180 popover: the message fills the top 122 pixels and the title sits below it at y
  // 145.
  QFrame* frame = popup_frame(panel, "actionFailurePopover", 320, 180);
  QLabel* title = label(clearing ? "Clear did not finish" : "Draw did not finish", frame, 14, 145,
                        292, 24, 15, true);
  title->setObjectName("failureTitle");
  auto* text = new QTextEdit(frame);
  text->setReadOnly(true);
  text->setFrameShape(QFrame::NoFrame);
  text->setFont(font(12));
  text->setPlainText(message);
  text->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  text->setObjectName("failureText");
  place(text, 14, 14, 292, 122);
  // It takes the focus when the popover opens: its ring runs around it, as around every popover text.
  hold_with_focus_ring(text);
  show_popover(frame, anchor, Edge::minY);
  popover = frame;
}

// --- categories and tabs ---

std::set<std::string> LevelPanel::selectedTypes() const {
  // Categories sharing a kind add it once. Ticked boxes of collapsed groups, though hidden, still
  // count.
  std::set<std::string> kinds;
  for (const auto& [category, button] : optionButtons) {
    if (button->isChecked()) kinds.insert(category.kind);
  }
  return kinds;
}

void LevelPanel::createFilters() {
  // The scroll area and its focus wiring are made once; later calls only rebuild the document
  // inside it.
  if (!filterScroll) {
    filterScroll = new QScrollArea(filters);
    filterScroll->setObjectName("filterScroll");
    filterScroll->setGeometry(filters->rect());
    filterScroll->setFrameShape(QFrame::NoFrame);
    filterScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    filterScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    filterScroll->setWidgetResizable(false);
    filterScroll->viewport()->setAutoFillBackground(false);
    // The list itself takes the focus (arrow keys and Page Down scroll it): it shows a ring then.
    add_focus_ring(filterScroll);
    // A row reached by Tab or Shift+Tab from outside the list (Draw, the tabs) scrolls into view;
    // the scroll area does so only for moves that start inside it.
    connect(qApp, &QApplication::focusChanged, filterScroll, [this](QWidget*, QWidget* now) {
      QWidget* document = filterScroll->widget();
      if (now && document && document->isAncestorOf(now)) filterScroll->ensureWidgetVisible(now, 0, 8);
    });
  }
  // The scroll position is read before the rebuild and restored, clamped, at the end.
  const int offset = filterScroll->verticalScrollBar()->value();
  auto* document = new QWidget();
  document->setObjectName("categoryDocument");
  const int W = filters->width() - 16;
  int y = 0;

  // Saved choices are used only when the stored value is a map whose every value is a boolean. One
  // value of another type discards the whole map, and every box takes its category's default.
  QVariantMap saved;
  const QVariant stored = defaults.value(preferenceKey);
  if (stored.typeId() == QMetaType::QVariantMap) {
    saved = stored.toMap();
    for (const QVariant& v : saved) {
      if (v.typeId() != QMetaType::Bool) {
        saved.clear();
        break;
      }
    }
  }
  optionButtons.clear();
  for (const CategoryGroup& group : catalog->groups) {
    if (group.levels.empty()) continue;
    // A collapsed group still gets its boxes, hidden, so their ticks keep counting and the tags of
    // later boxes stay the same.
    const bool collapsed = collapsedGroups.count(group.id) > 0;
    const QString title = capitalised(group.title);
    auto* heading = new QPushButton(title, document);
    heading->setObjectName(QString::fromStdString(group.id));
    heading->setProperty("filterRole", "heading");
    heading->setProperty("collapsed", collapsed);
    heading->setFlat(true);
    heading->setFont(font(12, true));
    heading->setAccessibleName(title);
    heading->setAccessibleDescription(collapsed ? "Collapsed" : "Expanded");
    heading->setGeometry(2, y, W - 4, 30);
    connect(heading, &QPushButton::clicked, this, [this, heading] { toggleGroup(heading); });
    // A heading is 30 pixels plus a 2-pixel gap; each row then adds 25 and each separator 8.
    y += 32;
    for (const Category& category : group.levels) {
      auto* box = new BlueCheckbox(QString::fromStdString(category.title), document);
      // The tag is the box's index in optionButtons; selectionChanged and the help button's
      // showCategoryHelp use it to find the category.
      const int tag = static_cast<int>(optionButtons.size());
      box->setProperty("tag", tag);
      box->setFont(font(12));
      const QString kind = QString::fromStdString(category.kind);
      box->setChecked(saved.contains(kind) ? saved.value(kind).toBool() : category.defaultOn);
      // Boxes rebuilt during a run stay disabled, like the ones perform disabled.
      box->setEnabled(!busy);
      connect(box, &QCheckBox::clicked, this, [this, box] { selectionChanged(box); });
      optionButtons.emplace_back(category, box);
      if (collapsed) {
        box->hide();
        continue;
      }
      box->setGeometry(12, y, W - 46, 25);
      box->setToolTip(QString::fromStdString(category.explanation));
      auto* help = new QPushButton(document);
      help->setProperty("filterRole", "help");
      help->setFlat(true);
      help->setProperty("tag", tag);
      const QString explain = "Explain " + QString::fromStdString(category.title);
      help->setToolTip(explain);
      help->setAccessibleName(explain);
      help->setAccessibleDescription(explain);
      help->setGeometry(W - 25, y + 1, 23, 23);
      // Around the symbol, clear of it, whenever the button has the focus.
      add_focus_ring(help);
      connect(help, &QPushButton::clicked, this, [this, tag] { showCategoryHelp(tag); });
      y += 25;
    }
    auto* separator = new QFrame(document);
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Plain);
    separator->setGeometry(2, y + 3, W - 4, 1);
    separator->setProperty("filterRole", "separator");
    y += 8;
  }
  // At least as tall as the visible area, so a short list still fills it.
  document->resize(W, std::max(y, filters->height()));
  // The old document may hold the heading whose click led here: delete it later, not now.
  if (QWidget* old = filterScroll->takeWidget()) old->deleteLater();
  filterScroll->setWidget(document);
  recolourFilters();
  // limit is the largest scroll value. A 400-pixel document in the 346-pixel area gives 54, so an
  // old offset of 100 comes back as 54.
  const int limit = document->height() - filters->height();
  filterScroll->verticalScrollBar()->setValue(std::max(0, std::min(limit, offset)));
}

void LevelPanel::recolourFilters() {
  QWidget* document = filterScroll ? filterScroll->widget() : nullptr;
  if (!document) return;
  const QColor text = labelColor(filters);
  const QColor secondary = secondaryLabelColor(filters);
  // Widgets are found by the filterRole that createFilters sets; each role is set only on widgets
  // of the type it is cast to here.
  for (QObject* child : document->children()) {
    const QString role = child->property("filterRole").toString();
    if (role == "heading") {
      auto* heading = static_cast<QPushButton*>(child);
      heading->setStyleSheet(
          "QPushButton { text-align: left; border: none; padding-left: 2px; color: " + text.name() + "; }");
      const bool collapsed = heading->property("collapsed").toBool();
      heading->setIcon(symbol_icon(collapsed ? "chevron.right" : "chevron.down", text, 14));
    } else if (role == "help") {
      auto* help = static_cast<QPushButton*>(child);
      help->setIcon(symbol_icon("info.circle", secondary, 16));
      // Its ring is the focus ring of the panel's views (see createFilters), not the style's.
      help->setStyleSheet("QPushButton { border: none; outline: none; }");
    } else if (role == "separator") {
      auto* separator = static_cast<QFrame*>(child);
      QPalette palette = separator->palette();
      palette.setColor(QPalette::WindowText, secondary);
      separator->setPalette(palette);
    }
  }
}

void LevelPanel::toggleGroup(QPushButton* sender) {
  const std::string id = sender->objectName().toStdString();
  // The heading's object name is its group id; a sender without one is ignored.
  if (id.empty()) return;
  if (collapsedGroups.count(id)) collapsedGroups.erase(id); else collapsedGroups.insert(id);
  // The rebuild deletes the clicked heading later, so the focus moves to the new heading with the
  // same id.
  createFilters();
  if (QWidget* document = filterScroll->widget()) {
    for (QObject* child : document->children()) {
      auto* widget = qobject_cast<QWidget*>(child);
      if (widget && widget->objectName().toStdString() == id) {
        widget->setFocus();
        break;
      }
    }
  }
}

void LevelPanel::selectionChanged(BlueCheckbox* sender) {
  bool ok = false;
  const int tag = sender->property("tag").toInt(&ok);
  // A missing or out-of-range tag is ignored.
  if (!ok || tag < 0 || tag >= static_cast<int>(optionButtons.size())) return;
  const QVariant stored = defaults.value(preferenceKey);
  // Unlike createFilters, this keeps a stored map without checking its values and replaces only
  // the clicked kind's entry. Categories sharing a kind share one saved value.
  QVariantMap saved = stored.typeId() == QMetaType::QVariantMap ? stored.toMap() : QVariantMap();
  saved.insert(QString::fromStdString(optionButtons[static_cast<size_t>(tag)].first.kind),
               sender->isChecked());
  defaults.setValue(preferenceKey, saved);
  feedFailure.reset();
  // Draw is enabled only outside a run and with at least one kind ticked.
  draw->setEnabled(!busy && !selectedTypes().empty());
  actionError.reset();
  refreshStatus();
}

void LevelPanel::changeTab() {
  // Segment 0 shows the category list and segment 1 the inspector; mini mode hides both.
  filters->setHidden(showingMiniMode || tabs->selectedSegment() != 0);
  inspector->setHidden(showingMiniMode || tabs->selectedSegment() != 1);
}

}  // namespace qv::panel
