// The working values that the stages of one Draw share: what the pane preparation reads, what
// the level gathering builds, what the presentation and drawing stages add. One object per run.
#pragma once

#include <string>
#include <vector>

#include "worker/core/value.h"
#include "worker/references/reference_levels.h"

namespace qv {

struct DrawWork {
  // The request.
  KindSet enabled;
  std::string theme = "dark";
  bool dry_run = false;
  double now = 0;  // epoch seconds with fraction

  // Identification.
  std::string symbol;
  std::string original_resolution;
  Value owned = Value::object();  // the owned-drawings document as read
  std::string chart_key;
  std::string scope;
  std::vector<std::string> owned_ids;
  Value session = Value::object();  // SessionSnapshot

  // Reads.
  Value context = Value::object();
  Value availability = Value::object();
  Value reference;  // ReferenceQuote
  Value premarket = Value::object();
  Value today_session = Value::object();
  Value support = Value::object();
  Value ascending = Value::object();
  Value descending = Value::object();
  Value daily = Value::list();
  Value current_day;  // today's daily bar or null

  // Gathering.
  Value levels = Value::list();
  Value historical_events = Value::object();
  Value areas = Value::list();

  // Presentation: the pane's resolution when drawing starts.
  std::string drawing_resolution;

  // The intraday readers by kind, in their order.
  std::vector<std::pair<std::string, Value>> intraday_readers() const {
    return {{"support_zone", support},
            {"ascending_support", ascending},
            {"descending_resistance", descending}};
  }
  bool premarket_supported() const { return session.get("premarket_supported").truthy(); }
  bool is_enabled(std::string_view kind) const { return enabled.find(kind) != enabled.end(); }
};

}  // namespace qv
