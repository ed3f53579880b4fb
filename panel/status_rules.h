// The rules of the status line and the control states, as a pure function of the controller's
// fields, so the panel can recompute them after every change and tests can read them as a table.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "panel/connection.h"

namespace qv::panel {

struct StatusInputs {
  TradingViewConnection::State connection;
  bool busy = false;
  bool connected = false;
  bool hasScope = false;
  int skipped = 0;  // entries of `availability`
  std::optional<std::string> actionError;
  std::optional<std::string> lastClearMessage;
  std::optional<std::string> lastDrawDescription;
  std::optional<std::set<std::string>> drawnTypes;
  std::optional<std::set<std::string>> legacySelectionsAtLoad;
  std::set<std::string> selected;  // kinds of the checked categories
  bool levelsEmpty = true;
  bool miniMode = false;
};

struct StatusView {
  std::optional<std::string> connectionTitle;
  bool connectionShown = false;
  bool connectionEnabled = false;
  bool drawClearShown = true;
  bool linkShown = false;
  std::string linkTitle;
  std::string drawTitle;  // "Draw levels" or "Apply changes"
  // Absent while busy: the running action's own text and colour stay.
  std::optional<std::string> text;
  bool red = false;
};

StatusView status_view(const StatusInputs& in);

}  // namespace qv::panel
