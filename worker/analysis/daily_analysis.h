// The daily analysis of one chart: from its completed daily bars, the quote and its tick rules, the
// structural levels a Draw shows (daily reaction areas, unbroken daily highs and lows, broken prior
// support and resistance), the corridors it shows (at most one daily range gap, one historical gap
// and one large red candle range, by their edges), and the Draw's other levels, all merged per price.
//
// A pure computation: it reads no chart and keeps nothing. The corridor records and edges it
// returns are made fresh by the corridor finders in every call; the keys it writes into them
// (`width_filter`, `display_mode`, `historical_evidence`, a `state` of "partial_today" or
// "crossed_quote") are seen through every level that holds the corridor.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "worker/catalog/price_ticks.h"
#include "worker/core/value.h"
#include "worker/reactions/gap_corridors.h"  // CorridorEdges

namespace qv {

struct AnalysisOptions {
  // How many structural levels the selection may hold; its four starting picks (two nearest above
  // the price, two best-ranked at or below it) stay even when this is smaller.
  long long max_levels = 5;
  // Body multiple of the large red candle ranges.
  double body_multiple = 2.0;
  // The quote; absent means the close of the last completed bar.
  std::optional<double> current_price{};
  double tick_size = DEFAULT_TICK_SIZE;
  std::optional<std::string> variable_tick_size{};  // the tick ladder text, when the tick varies
  // The levels of the Draw's other categories (null: none); the enabled ones are merged in uncut.
  Value extra_levels{};
  // The chosen kinds (null: all 35); checked by selected_types before anything else.
  Value enabled_types{};
  // The daily bar of the session in progress (null or an empty record: none); not part of `bars`.
  Value current_day{};
};

// `bars`: the completed daily bars, oldest first, each with numeric `time`, `open`, `high`, `low`,
// `close`. Returns the merged levels in ascending price. Fails with ValueError, checked in this
// order: "Select at least one valid level type"; "At least two completed daily bars are required";
// per bar "Nonfinite bar", "Invalid OHLC bar", "Bars must be strictly chronological"; "Invalid
// current daily OHLC bar"; "Tick size must be finite and positive"; "Body multiple must be finite
// and positive"; "Current price must be finite and positive". A bar field that is missing or not a
// number fails with the lookup's KeyError or TypeError. Errors of the finders pass through.
Value analyze(const Value& bars, const AnalysisOptions& options = {});

// The edges of a corridor pair that are shown: only the edge that completes the fill (the upper
// one for a corridor whose `direction` is "up", else the lower one) when its `display_mode` is
// "fill_target_only", otherwise both, lower first.
std::vector<Value> displayed_pair(const CorridorEdges& pair);

// The rank of a corridor pair against the price, smaller first: (position, then for a corridor
// with `historical_evidence` the four values of historical_gap_rank, else the distance term, 0, 0
// and minus its `source_time`). Position and distance come from the shown edges: 0 and their width
// when they contain the price, 1 and the gap up to the lower edge when they lie above it, 2 and the
// gap down from the upper edge when below; both as fractions of the price.
using CorridorRank = std::array<double, 5>;
CorridorRank corridor_rank(const CorridorEdges& pair, double price);

}  // namespace qv
