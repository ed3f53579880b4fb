// The run's current price and its completed days.
//
// `latest_quote` turns the chart's quote fields (a QuoteSnapshot record) into the run's
// ReferenceQuote {price, time, source, [tick_size], [variable_tick_size]}; `read_reference` reads
// the snapshot through the bound pane, waiting a bounded time while the chart's quotes are still
// loading; `confirmed` keeps the daily bars whose New York session has ended.
#pragma once

#include <optional>

#include "worker/core/value.h"
#include "worker/core/chart_client.h"
#include "worker/core/stopping.h"

namespace qv {

// A snapshot number: bools, nulls, records, unparsable texts and values that are not finite or not
// greater than zero are missing; numbers and decimal texts are read as doubles.
std::optional<double> quote_number(const Value& value);

// The ReferenceQuote of one QuoteSnapshot. Sources "last_price" (lp_time), "rtc" (rtc_time) and
// "ntc" (ntc_time) compete: the latest time wins, at equal times the session's preferred source
// ("rtc" pre/post market, "ntc" overnight, else "last_price"), then the earlier source. In pre/post
// market the last price sits out while rtc and rtc_time are valid; out of session the last price is
// stamped with regular_close_time when that is valid. Fails with RuntimeError "Selected chart has
// no timestamped current quote; try again when quotes load" when no source qualifies.
Value latest_quote(const Value& quote);

// Reads "quote_snapshot" through `client` and applies latest_quote. While the chart's quotes are
// loading (a RuntimeError holding "no timestamped current quote" or "quotes have not loaded") it
// reads again every 0.2 s until `timeout` seconds have passed; at least one read is always made.
// Then it returns `fallback` (when not null), else fails with RuntimeError "Chart quotes are still
// loading. Wait a moment, then click Draw levels." caused by the last loading error. Any other
// error propagates at once. With a fallback, the new quote takes the fallback's tick_size /
// variable_tick_size where it lacks them, and the newer of the two is returned (the new one on
// equal times); the fallback is returned as the record itself. `clock` gives the deadline and the
// pause between reads; a pause ends at once with RequestStopped when `stop_fd` (>= 0) is readable.
Value read_reference(ChartClient& client, double timeout = 4.0, const Value& fallback = Value(),
                     Clock& clock = system_clock(), int stop_fd = -1);

// The daily bars (a list of BarRecords) whose New York day lies before `now`'s New York date, plus
// today's bar once `now`'s New York hour has reached the regular close hour (always 16 when
// `us_equity` is false). `now` is epoch seconds, the system clock when absent. Returns a new list
// holding the kept bar records themselves; the bars' `complete` key is not consulted.
Value confirmed(const Value& bars, std::optional<double> now = std::nullopt, bool us_equity = true);

}  // namespace qv
