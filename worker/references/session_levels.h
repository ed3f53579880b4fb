// The session level reader: today's premarket and today's regular session, read from the bound
// chart pane on five-minute bars for the Draw.
#pragma once

#include "worker/core/value.h"
#include "worker/references/reference_levels.h"

namespace qv {

class ChartClient;

// Two reader results. Each is {status, levels} ("disabled", "unsupported"), {status, date, levels}
// ("not_started", "no_trades") or, once its period was read, {status, date, levels} with status
// "ok" or "no_trades"; a read `today_session` also ends with `open` (the day_open record, or null).
struct SessionLevels {
  Value premarket;
  Value today_session;
};

// Reads what is due of today's premarket (from 04:00, when a premarket kind is enabled) and of
// today's regular session (from 09:30, when a kind of TODAY_TYPES is enabled) at the instant `now`
// (epoch seconds). `session` is the pane's session snapshot taken before the call. The pane is left
// on five-minute bars and on the session read last; chart and bar errors pass through unchanged.
SessionLevels read_session_levels(ChartClient& client, const Value& session, double now,
                                  const KindSet& enabled);

}  // namespace qv
