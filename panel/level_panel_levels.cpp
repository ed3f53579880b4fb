// The level list: applying a chart document, the status line and control states, and the
// inspector with the table and the details of a level.
#include <QHeaderView>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <algorithm>

#include "panel/colors.h"
#include "panel/controls.h"
#include "panel/level_panel.h"
#include "panel/level_table.h"
#include "panel/platform/frames.h"
#include "panel/platform/settings.h"
#include "panel/status_rules.h"
#include "panel/symbols.h"
#include "panel/ui_text.h"
#include "worker/core/ny_time.h"

namespace qv::panel {

namespace {

// Zero-pads to at least two digits, so 7 becomes "07" and 13 stays "13"; used for the hour and
// minute of the draw time.
std::string two_digits(int n) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02d", n);
  return buffer;
}

// "HH:mm" today and yesterday, else "MMM d, yyyy 'at' HH:mm", in New York time, with " ET".
std::string draw_moment_text(double drawn_at, double now, std::string* day_word) {
  // Month names are indexed by month - 1, so moment.date.month is expected in 1..12 (1 gives
  // "Jan").
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Both the draw moment and now are converted to New York civil time, so "today" and "yesterday"
  // follow the New York calendar rather than the machine's own.
  const CivilDateTime moment = ny_datetime(drawn_at);
  const CivilDate today = ny_date(now);
  const std::string clock = two_digits(moment.hour) + ":" + two_digits(moment.minute);
  if (moment.date == today) {
    *day_word = "today at ";
    return clock + " ET";
  }
  // Example: a draw at 23:30 on the New York day before now gives day_word "yesterday at " and
  // returns "23:30 ET".
  if (moment.date == add_days(today, -1)) {
    *day_word = "yesterday at ";
    return clock + " ET";
  }
  // Older draws clear day_word, so the caller's "Last drawn " is followed directly by the month,
  // day, year and clock.
  day_word->clear();
  return std::string(kMonths[moment.date.month - 1]) + " " + std::to_string(moment.date.day) +
         ", " + std::to_string(moment.date.year) + " at " + clock + " ET";
}

}  // namespace

// The catalog's light colours are passed only once a catalog is loaded; otherwise an empty map is
// used, kept static so the reference outlives the call.
QColor LevelPanel::color(const std::string& hex) const {
  static const std::map<std::string, std::string> kNone;
  return catalog_color(hex, lightTheme(), catalog ? catalog->lightColors : kNone);
}

void LevelPanel::applySnapshot(const Json& snapshot, bool fromDraw) {
  // Once shutdown has begun, snapshots are dropped so no widget is touched while the panel is torn
  // down.
  if (shuttingDown) return;

  // A lost chart keeps what the panel showed.
  if (const Json* c = member(snapshot, "connected"); c && c->is_boolean() && !c->get<bool>()) {
    // On a lost chart only the target, connected flag and theme attempt are reset; scope, levels
    // and the table stay as they were, and clearing lastThemeAttempt lets the next connected
    // snapshot retry the theme sync.
    chartTargetID.reset();
    connected = false;
    refreshStatus();
    lastThemeAttempt.reset();
    contextLabel->setText("TradingView unavailable · last view retained");
    const std::optional<std::string> error = text_member(snapshot, "error");
    contextLabel->setToolTip(error ? QString::fromStdString(*error) : QString());
    return;
  }

  // sameChart compares the optional scopes, so two snapshots that both lack a scope count as the
  // same chart.
  const std::optional<std::string> newScope = text_member(snapshot, "scope");
  const bool sameChart = newScope == scope;
  const std::string symbol = text_member(snapshot, "symbol").value_or("Chart");
  std::string paneID;
  if (const Json* pane = member(snapshot, "pane")) paneID = text_member(*pane, "pane_id").value_or("");
  connected = true;
  // Moving to another chart drops the action error, clear message, legacy selections and any open
  // popover, which all belonged to the previous chart.
  if (!sameChart) {
    actionError.reset();
    lastClearMessage.reset();
    legacySelectionsAtLoad.reset();
    closePopover();
  }
  // A target_id that is present but not a string clears the target; an absent one keeps the old
  // target only while the chart stays the same.
  if (const Json* target = member(snapshot, "target_id")) {
    chartTargetID = target->is_string() ? std::optional<std::string>(target->get<std::string>())
                                        : std::nullopt;
  } else if (!sameChart) {
    chartTargetID.reset();
  }

  // Only the part after the last colon is shown: "EX:SYM" becomes "SYM", and with pane id "2" the
  // title is "SYM · Chart 2".
  const size_t colon = symbol.rfind(':');
  const std::string shown = colon == std::string::npos ? symbol : symbol.substr(colon + 1);
  const std::string title = paneID.empty() ? shown : shown + " · Chart " + paneID;
  chartTitle->setText(QString::fromStdString(title));
  chartTitle->setToolTip(QString::fromStdString(title));

  // Both are cleared on every snapshot so a document without a draw or without enabled types
  // leaves no stale value behind.
  lastDrawDescription.reset();
  drawnTypes.reset();
  // enabled_types is used only when every entry is a string; kinds that match no option button are
  // dropped, and a malformed array leaves drawnTypes empty.
  if (const Json* enabled = member(snapshot, "enabled_types"); enabled && enabled->is_array()) {
    bool all_text = true;
    for (const Json& e : *enabled) all_text = all_text && e.is_string();
    if (all_text) {
      std::set<std::string> kinds;
      for (const Json& e : *enabled) {
        const std::string kind = e.get<std::string>();
        for (const auto& [category, _] : optionButtons) {
          if (category.kind == kind) kinds.insert(kind);
        }
      }
      drawnTypes = std::move(kinds);
    }
  }

  std::string context;
  const Json* drawn_at_value = member(snapshot, "drawn_at");
  const std::optional<double> drawn_at = drawn_at_value ? epoch_seconds(*drawn_at_value) : std::nullopt;
  if (drawn_at) {
    // A draw with no recorded enabled types captures the current selection once; later snapshots
    // keep that first capture until the chart changes.
    if (!drawnTypes && !legacySelectionsAtLoad) legacySelectionsAtLoad = selectedTypes();
    std::string day_word;
    const std::string time_text = draw_moment_text(*drawn_at, now(), &day_word);
    context = "Last drawn " + day_word + time_text;
    // The count prefers an integral drawn_count, then the length of the levels array, then 0; a
    // count of 1 gives "1 level drawn on SYM · 14:05 ET".
    std::int64_t count = 0;
    const Json* drawn_count = member(snapshot, "drawn_count");
    const std::optional<std::int64_t> n = drawn_count ? integral_value(*drawn_count) : std::nullopt;
    if (n) {
      count = *n;
    } else if (const Json* list = member(snapshot, "levels"); list && list->is_array()) {
      count = static_cast<std::int64_t>(list->size());
    }
    lastDrawDescription = std::to_string(count) + (count == 1 ? " level" : " levels") +
                          " drawn on " + shown + " · " + time_text;
    // A newer draw replaces any earlier clear message in the status.
    lastClearMessage.reset();
  } else {
    context = "No Draw on this chart yet";
  }
  contextLabel->setText(QString::fromStdString(context));
  contextLabel->setToolTip("Levels for the selected chart in the visible TradingView tab.");

  // The selected row's id is taken before levels is replaced, so the same level can be reselected
  // by id after the reload; the bounds check covers a selection beyond the current rows.
  std::optional<std::string> previousID;
  if (const QModelIndexList rows = table->selectionModel()->selectedRows(); !rows.isEmpty()) {
    const int row = rows.first().row();
    if (row >= 0 && row < static_cast<int>(levels.size())) previousID = levels[static_cast<size_t>(row)].id;
  }

  // The old rows are kept in previous only to compare them with the new ones below.
  std::vector<LevelItem> rows = level_items(snapshot);
  scope = newScope;
  std::vector<LevelItem> previous = std::move(levels);
  levels = std::move(rows);

  // availability maps a category kind to its skip reason and is filled only when every value is a
  // string; its size becomes the skipped count in refreshStatus.
  availability.clear();
  if (const Json* a = member(snapshot, "availability"); a && a->is_object()) {
    bool all_text = true;
    for (auto it = a->begin(); it != a->end(); ++it) all_text = all_text && it.value().is_string();
    if (all_text) {
      for (auto it = a->begin(); it != a->end(); ++it) availability[it.key()] = it.value().get<std::string>();
    }
  }
  refreshStatus();

  // The table is reloaded unless this is a same-chart snapshot, not from a draw, with identical
  // levels, so repeated polls keep the selection and scroll position; updatingTable mutes
  // tableSelectionDidChange during the reload and clear.
  if (!(sameChart && !fromDraw && levels == previous)) {
    updatingTable = true;
    tableModel->reload();
    table->clearSelection();
    updatingTable = false;
    bool reselected = false;
    // Reselecting fires tableSelectionDidChange, which shows that level; when nothing is
    // reselected the details are hidden and the table takes the full height.
    if (sameChart && previousID) {
      for (size_t i = 0; i < levels.size(); ++i) {
        if (levels[i].id == *previousID) {
          table->selectionModel()->select(tableModel->index(static_cast<int>(i), 0),
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
          reselected = true;
          break;
        }
      }
    }
    if (!reselected) layoutDetails(false);
  }
  inspectorHint->setText(levels.empty() ? "No levels drawn on this chart."
                                        : "Select a level or its drawing to see details.");

  // A selected_id from the document is acted on only when it differs from the one last seen on
  // this chart, so a drawing selected on the chart opens its level once rather than on every
  // snapshot.
  const std::optional<std::string> selectedID = text_member(snapshot, "selected_id");
  if (!sameChart) lastSelectedID.reset();
  if (selectedID && !(sameChart && selectedID == lastSelectedID)) {
    for (size_t i = 0; i < levels.size(); ++i) {
      if (levels[i].id == *selectedID) {
        tabs->setSelectedSegment(1);
        changeTab();
        const QModelIndex index = tableModel->index(static_cast<int>(i), 0);
        table->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        table->scrollTo(index);
        showLevel(levels[i]);
        break;
      }
    }
  }
  // Stored even when no row matched, so an unmatched id is not retried on each snapshot.
  lastSelectedID = selectedID;

  // A snapshot produced by a draw always switches to segment 1 so the new levels are in view.
  if (fromDraw) {
    tabs->setSelectedSegment(1);
    changeTab();
  }

  // A missing drawing_theme counts as dark; matching themes clear lastThemeAttempt so a later
  // mismatch can sync again, and the sync runs only when the document reports theme sources.
  const std::string documentTheme = text_member(snapshot, "drawing_theme").value_or("dark");
  const std::string panelTheme = lightTheme() ? "light" : "dark";
  if (documentTheme == panelTheme) lastThemeAttempt.reset();
  const Json* sources = member(snapshot, "has_theme_sources");
  if (sources && sources->is_boolean() && sources->get<bool>() && documentTheme != panelTheme) {
    syncDrawingTheme();
  }
}

void LevelPanel::refreshStatus() {
  // Called before the status label exists as well, so it returns without touching any widget.
  if (!status) return;
  StatusInputs in;
  in.connection = tradingView.state();
  in.busy = busy;
  in.connected = connected;
  in.hasScope = scope.has_value();
  in.skipped = static_cast<int>(availability.size());
  in.actionError = actionError;
  in.lastClearMessage = lastClearMessage;
  in.lastDrawDescription = lastDrawDescription;
  in.drawnTypes = drawnTypes;
  in.legacySelectionsAtLoad = legacySelectionsAtLoad;
  in.selected = selectedTypes();
  in.levelsEmpty = levels.empty();
  in.miniMode = showingMiniMode;
  // status_view decides what to show from these inputs; this method only applies the result to the
  // widgets.
  const StatusView view = status_view(in);

  connectionButton->setVisible(view.connectionShown);
  // The connection button keeps its previous text and enabled state when the view gives no title.
  if (view.connectionTitle) {
    connectionButton->setText(QString::fromStdString(*view.connectionTitle));
    connectionButton->setEnabled(view.connectionEnabled);
  }
  draw->setVisible(view.drawClearShown);
  clear->setVisible(view.drawClearShown);

  omissionsButton->setText(QString::fromStdString(view.linkTitle));
  omissionsButton->setFont(font(11));
  omissionsButton->setVisible(view.linkShown);
  // With the omissions link shown the status text shrinks to 202 by 29 to leave room for it;
  // otherwise it takes the full 352 by 39.
  if (view.linkShown) {
    place(status, 16, 8, 202, 29);
  } else {
    place(status, 16, 8, 352, 39);
  }
  draw->setText(QString::fromStdString(view.drawTitle));
  // Start focus is placed after the visibility changes above, so it lands on a control that is
  // visible.
  if (startFocusPending) placeStartFocus();
  if (!view.text) return;
  // A feed failure overrides the computed text, always in red, but only when the view shows text
  // at all.
  if (feedFailure) {
    setStatusText(QString::fromStdString(*feedFailure), true);
    return;
  }
  setStatusText(QString::fromStdString(*view.text), view.red);
}

void LevelPanel::refreshControls() {
  QVariantMap saved;
  const QVariant stored = defaults.value(preferenceKey);
  // Saved checks are used only when the stored value is a map of booleans; a single non-boolean
  // entry discards the whole map, and each kind missing from it falls back to the category's
  // defaultOn.
  if (stored.typeId() == QMetaType::QVariantMap) {
    saved = stored.toMap();
    for (const QVariant& v : saved) {
      if (v.typeId() != QMetaType::Bool) {
        saved.clear();
        break;
      }
    }
  }
  for (auto& [category, button] : optionButtons) {
    const QString kind = QString::fromStdString(category.kind);
    button->setChecked(saved.contains(kind) ? saved.value(kind).toBool() : category.defaultOn);
    button->setEnabled(!busy);
  }
  // Runs after the checks are set, so selectedTypes sees them: Draw is enabled only when idle with
  // at least one category checked.
  draw->setEnabled(!busy && !selectedTypes().empty());
}

// --- inspector ---

void LevelPanel::createInspector() {
  // With details shown the table starts at 163 and is 158 high, the title row sits at 134 to 157
  // and the detail text at 0 to 132; with details hidden the table spans 0 to 321.
  inspectorHint = label("Select a level or its drawing to see details.", inspector, 0, 326, 352, 18, 11);
  inspectorHint->setObjectName("inspectorHint");

  table = new QTableView(inspector);
  table->setObjectName("levelTable");
  tableModel = new LevelTableModel(this);
  table->setModel(tableModel);
  // Column 0 is the 18-pixel line sample drawn by the delegate; columns 1 and 2 are 84 and 234
  // wide and the last one stretches.
  table->setItemDelegateForColumn(0, new LineSampleDelegate(this, table));
  table->verticalHeader()->hide();
  table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table->verticalHeader()->setDefaultSectionSize(29);
  table->setShowGrid(false);
  table->setAlternatingRowColors(true);
  // Single selection by whole rows means selectedRows holds at most one row, which is why callers
  // read only its first entry.
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // One Tab stop: Up and Down move between the rows, Tab and Shift+Tab leave the table (a table
  // view's own Tab walks cell by cell and wraps around inside it).
  table->setTabKeyNavigation(false);
  table->setAccessibleName("Drawn levels");
  // One line per row: a label that does not fit ends in "…" (its tool tip is the full label).
  table->setWordWrap(false);
  table->setTextElideMode(Qt::ElideRight);
  table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  add_focus_ring(table);
  QHeaderView* header = table->horizontalHeader();
  header->setSectionResizeMode(QHeaderView::Fixed);
  header->setStretchLastSection(true);
  header->setSectionsMovable(false);
  header->setFont(font(11));
  header->setMinimumSectionSize(18);
  header->resizeSection(0, 18);
  header->resizeSection(1, 84);
  header->resizeSection(2, 234);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  place(table, 0, 163, 352, 158);
  // Every selection change, by the user or by code, goes through tableSelectionDidChange, which
  // ignores changes made while updatingTable is set.
  connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { tableSelectionDidChange(); });

  detailTitle = label("Details", inspector, 2, 137, 300, 20, 11, true);
  detailTitle->setObjectName("detailTitle");

  closeDetailsButton = new QPushButton(inspector);
  closeDetailsButton->setObjectName("closeDetailsButton");
  closeDetailsButton->setIcon(symbol_icon("xmark.circle", labelColor(inspector), 16));
  closeDetailsButton->setFlat(true);
  closeDetailsButton->setToolTip("Close details");
  closeDetailsButton->setAccessibleName("Close details");
  closeDetailsButton->setAccessibleDescription("Close details");
  place(closeDetailsButton, 324, 134, 26, 24);
  // A flat button shows no focus of its own in this style.
  add_focus_ring(closeDetailsButton);
  connect(closeDetailsButton, &QPushButton::clicked, this, [this] { closeDetails(); });

  detailText = new QTextEdit(inspector);
  detailText->setObjectName("detailText");
  detailText->setReadOnly(true);
  detailText->setFont(font(12));
  detailText->document()->setDocumentMargin(9);
  detailText->setPlainText(
      "Select one of the drawn levels to see what it represents, where it came from, and why "
      "nearby references share a line.");
  detailText->setAccessibleName("Level explanation");
  add_focus_ring(detailText);
  place(detailText, 0, 0, 352, 132);
  // The inspector starts with the details hidden and the table at full height.
  layoutDetails(false);
}

void LevelPanel::layoutDetails(bool visible) {
  detailText->setVisible(visible);
  detailTitle->setVisible(visible);
  closeDetailsButton->setVisible(visible);
  // The table height is 321 - y: 158 from 163 when the details are shown, 321 from 0 when they are
  // hidden; its width follows the inspector's.
  const int y = visible ? 163 : 0;
  place(table, 0, y, inspector->width(), 321 - y);
}

void LevelPanel::showLevel(const LevelItem& item) {
  layoutDetails(true);
  std::vector<std::string> bandTexts;
  // Each band is formatted as "low–high" and every " · band" occurrence is erased from the
  // heading, since the bands go on the price line instead.
  for (const auto& [low, high] : item.bands) bandTexts.push_back(money(low) + "–" + money(high));
  std::string heading = item.label;
  for (const std::string& band : bandTexts) {
    const std::string needle = " · " + band;
    for (size_t at; (at = heading.find(needle)) != std::string::npos;) heading.erase(at, needle.size());
  }
  std::vector<std::string> prices = bandTexts;
  // The price is listed before the bands only when it lies outside every band: with band 100–102,
  // a price of 101 shows the band alone, while 105 shows the price followed by the band.
  const bool inside = std::any_of(item.bands.begin(), item.bands.end(), [&](const auto& band) {
    return band.first <= item.price && item.price <= band.second;
  });
  if (!inside) prices.insert(prices.begin(), money(item.price));
  std::string priceLine;
  for (size_t i = 0; i < prices.size(); ++i) priceLine += (i ? " · " : "") + prices[i];

  // The text is rebuilt as three runs (bold heading, demibold digits for the prices, the
  // explanation at 12 points), then cursor and scroll bar go back to the top so a long previous
  // explanation leaves no offset.
  detailText->clear();
  QTextCursor cursor(detailText->document());
  QTextCharFormat format;
  format.setForeground(labelColor(detailText));
  format.setFont(font(13, true));
  cursor.insertText(QString::fromStdString(heading + "\n"), format);
  format.setFont(monospacedDigitsFont(15, QFont::DemiBold));
  cursor.insertText(QString::fromStdString(priceLine + "\n\n"), format);
  format.setFont(font(12));
  cursor.insertText(QString::fromStdString(item.explanation), format);
  detailText->moveCursor(QTextCursor::Start);
  detailText->verticalScrollBar()->setValue(0);
}

void LevelPanel::tableSelectionDidChange() {
  if (updatingTable) return;
  const QModelIndexList rows = table->selectionModel()->selectedRows();
  // An empty selection, or a row beyond the current levels, hides the details instead of reading
  // past the vector.
  if (rows.isEmpty() || rows.first().row() >= static_cast<int>(levels.size())) {
    layoutDetails(false);
    return;
  }
  showLevel(levels[static_cast<size_t>(rows.first().row())]);
}

void LevelPanel::closeDetails() {
  // Clearing the selection fires tableSelectionDidChange, which hides the details; focus returns
  // to the table so keyboard use continues there.
  table->clearSelection();
  table->setFocus();
}

}  // namespace qv::panel
