// The chart reader of the two trendline categories: it brings the bound pane to five-minute
// extended-hours candles, reads the completed candles of one session day from 04:00 New York time
// (today, or the latest earlier day with candles) and runs the rising-support and falling-resistance
// finders over them.
#pragma once

#include <optional>

#include "worker/core/value.h"
#include "worker/references/reference_levels.h"

namespace qv {

class ChartClient;

// {ascending_support: ReaderResult, descending_resistance: ReaderResult}.
//   `client`    the bound pane (any ChartClient);
//   `session`   the pane's SessionSnapshot (only `premarket_supported` is read);
//   `now`       the Draw time in epoch seconds (the current time when absent);
//   `enabled`   the selected level kinds (only the two trend kinds matter);
//   `reference` the Draw's ReferenceQuote (`price`, optional `tick_size`, `variable_tick_size`).
// A direction that is not selected reads {status: "disabled", levels: []}. Without touching the
// pane, the selected ones read "unsupported" (no New York premarket) or "not_started" (before
// 04:00 New York time). Otherwise each selected direction reads {status: "ok" | "no_pattern" |
// "no_trades", levels, date, historical, completed_bars, from_time, through_time}, every level
// stamped with `session_date`. When today has no five-minute candle yet (a weekend, a holiday, the
// first minutes of the premarket) the latest earlier day is read up to 20:00 and `historical` is
// true.
//
// The reader catches nothing: pane failures and the finders' errors reach the caller unchanged,
// and from the timeframe switch on the pane stays on five-minute candles and the extended session
// (the Draw restores it on every exit path).
Value read_five_minute_trends(ChartClient& client, const Value& session,
                              std::optional<double> now, const KindSet& enabled,
                              const Value& reference);

// The rising direction alone: read_five_minute_trends with `enabled` narrowed to
// "ascending_support", returning its entry.
Value read_ascending_support(ChartClient& client, const Value& session,
                             std::optional<double> now, const KindSet& enabled,
                             const Value& reference);

}  // namespace qv
