/*
 * Computes every status-line and control state of the panel from one snapshot of inputs, so the
 * same inputs always give the same view. status_view first settles the connection button, the Draw
 * and Clear pair, the skipped-categories link and the Draw title. While busy it stops there,
 * leaving the text unset. Otherwise it picks the text by a fixed priority: connection problem,
 * action error, no chart, clear message, empty selection, last draw, existing levels, then a
 * default. titled_text gives the wording when a connection kind has a button title.
 */
#include "panel/status_rules.h"

namespace qv::panel {

namespace {

using Kind = TradingViewConnection::Kind;

// Four kinds get a fixed sentence. Any other titled kind shows its button title, which is why the
// tests expect checking to read "Connecting to TradingView…".
std::string titled_text(const TradingViewConnection::State& state, const std::string& title) {
  switch (state.kind) {
    case Kind::restart:
      return "TradingView is open without a usable local connection.";
    case Kind::closed:
      return "TradingView is closed.";
    case Kind::portInUse:
      return "Another service is using the configured connection port.";
    case Kind::multipleInstances:
      return "Choose one TradingView instance to connect to.";
    default:
      return title;
  }
}

}  // namespace

StatusView status_view(const StatusInputs& in) {
  StatusView view;
  view.connectionTitle = in.connection.buttonTitle();
  // The button and Draw/Clear share one slot, so Draw and Clear return whenever the button hides,
  // busy included.
  view.connectionShown = view.connectionTitle && !in.busy;
  view.drawClearShown = !view.connectionShown;
  // Only restart and closed make the button clickable. Other titled kinds, such as waiting, show
  // it disabled.
  view.connectionEnabled = view.connectionTitle && !in.busy &&
                           (in.connection.kind == Kind::restart || in.connection.kind == Kind::closed);
  view.linkShown = !view.connectionTitle && in.connected && !in.busy && in.skipped > 0 &&
                   !in.actionError && !in.miniMode;
  // Built even when hidden: 1 gives "1 category skipped", 2 gives "2 categories skipped".
  view.linkTitle = std::to_string(in.skipped) +
                   (in.skipped == 1 ? " category skipped" : " categories skipped");

  bool changed = false;
  if (in.lastDrawDescription) {
    // Without a last draw, or with neither baseline, changed stays false. Set comparison ignores
    // insertion order.
    const std::optional<std::set<std::string>>& baseline =
        in.drawnTypes ? in.drawnTypes : in.legacySelectionsAtLoad;
    if (baseline) changed = in.selected != *baseline;
  }
  view.drawTitle = changed && in.connected ? "Apply changes" : "Draw levels";
  // Returning here leaves text empty and red false, so the running action keeps its own text.
  if (in.busy) return view;

  // A connection title outranks an error, both in the text and in the colour.
  view.red = in.actionError.has_value() && !view.connectionTitle;
  if (view.connectionTitle) {
    view.text = titled_text(in.connection, *view.connectionTitle);
  } else if (in.actionError) {
    view.text = *in.actionError;
  } else if (!in.connected) {
    if (in.connection.kind == Kind::ready) {
      view.text = "Open a chart in TradingView to load its levels.";
    } else {
      view.text = in.hasScope ? "Reconnect TradingView to update this chart." : "Waiting for TradingView…";
    }
  } else if (in.lastClearMessage) {
    view.text = *in.lastClearMessage;
  } else if (in.selected.empty()) {
    view.text = "Choose at least one level to Draw.";
  } else if (in.lastDrawDescription) {
    view.text = changed ? "Selections changed" : *in.lastDrawDescription;
  } else if (!in.levelsEmpty) {
    view.text = "Draw to refresh the levels on this chart.";
  } else {
    view.text = "Choose levels, then Draw.";
  }
  return view;
}

}  // namespace qv::panel
