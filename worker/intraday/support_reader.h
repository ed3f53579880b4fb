// The chart reader of the support-zone category: it reads the bound pane's completed one-minute bars
// of the session day (today, or the latest earlier day with intraday bars) and runs the
// support-zone finder on them.
#pragma once

#include <optional>

#include "worker/core/value.h"
#include "worker/references/reference_levels.h"

namespace qv {

class ChartClient;

// The support-zone ReaderResult of a Draw.
//   `client`    the bound pane (any ChartClient);
//   `session`   the pane's SessionSnapshot (only `premarket_supported` is read);
//   `now`       the Draw time in epoch seconds (the current time when absent);
//   `enabled`   the enabled level kinds;
//   `reference` the Draw's ReferenceQuote (`price`, optional `tick_size` and
//               `variable_tick_size`).
// Early results, without touching the pane, in this order of precedence: {status: "disabled"}
// when "support_zone" is not enabled, {status: "unsupported"} without premarket data,
// {status: "not_started"} before 04:00 New York time; each with empty `levels`. Otherwise
// {status: "ok" | "no_pattern" | "no_trades", levels, date, historical, completed_bars, from_time,
// through_time}, every level stamped with `session_date`. On a day without intraday bars yet
// (a weekend, or before the day's first bar) the latest earlier day with bars is read up to 20:00.
//
// The reader switches the pane to one-minute bars of the extended session and restores nothing
// itself: the Draw's guarded region restores the pane's timeframe and session afterwards, whether
// the run succeeds or fails. Chart errors (not ready, history not loaded, more than 1000 bars) and
// the finder's errors (one malformed or out-of-order one-minute bar fails the whole read) pass on
// unchanged.
Value read_support_holds(ChartClient& client, const Value& session, std::optional<double> now,
                         const KindSet& enabled, const Value& reference);

}  // namespace qv
