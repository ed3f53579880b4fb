// Two daily finders that no command calls: sharp earlier daily peaks that price later exceeded, and
// earlier daily lows and highs that held and were later broken (role reversals). Both only compute
// over a chronological daily bar list indexed by position, and return the most recent first.
#pragma once

#include <optional>
#include <string_view>

#include "worker/catalog/price_ticks.h"
#include "worker/core/value.h"

namespace qv {

// Peaks among the last `lookback` candles (never the first or the last candle): a high strictly
// above both neighbours' highs, at least `min_rise` above the previous close (previous close ×
// (1 + min_rise), inclusive), followed by a next close at most high × (1 - min_pullback)
// (inclusive), and later exceeded by some candle's high (strictly). Each is {price, kind
// "resistance", time, description "Previous daily peak"}. Reads `high`, `close`, `time`.
Value historical_peaks(const Value& bars, long long lookback = 60, double min_rise = 0.1,
                       double min_pullback = 0.1);

// Among the last `lookback` candles (never the first or the last), lows that held as support and
// highs that held as resistance, each now broken: the candle closed on the held side, the last
// candle closed beyond it and `current_price` is still beyond it (all strict). An edge holds when
// the candle is wide (range >= 2 × min_reaction × previous close) and its close reacted, or it is a
// turning point (strictly beyond both neighbours and at least min_reaction beyond the previous
// close) whose next close reacted, or one of the up to 19 candles ending two before it touched the
// same price (levels_near with the tick arguments) and the candle's close, failing that the next
// close, reacted. A close reacted from a low when close >= low × (1 + min_reaction), from a high
// when close <= high × (1 - min_reaction). Each is {price, kind "former_support" for a low or
// "former_resistance" for a high, time, description "Prior support" / "Prior resistance"}; a candle
// yields at most one. Reads `low`, `high`, `close`, `time`.
Value role_reversal_levels(const Value& bars, double current_price, long long lookback = 60,
                           double min_reaction = 0.1, double tick_size = DEFAULT_TICK_SIZE,
                           std::optional<std::string_view> variable_tick_size = std::nullopt);

}  // namespace qv
