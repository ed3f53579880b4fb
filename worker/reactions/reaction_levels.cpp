/*
 * Turns the daily bars into reaction area records. reaction_levels scans candle sides, groups them
 * into areas, asks area_roles for each area's role, state and history, and builds one record per
 * area from its anchor, band, sources, strength and best volume ratio. reaction_strength scores an
 * area from its sources. selection_rank gives the sort key of any level against the quote.
 * corridor_reach sizes the distance around the quote from recent daily ranges.
 */
#include "worker/reactions/reaction_levels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "worker/core/errors.h"
#include "worker/core/numbers.h"
#include "worker/reactions/reaction_roles.h"

namespace qv {

// Example: 3 tests give 6, a best reaction of 2.5 typical moves gives 2.5, a best volume ratio of
// 2 gives log2(2) = 1, and a latest source 60 bars before the last bar gives 1/(1+1) = 0.5, for 10
// in all.
double reaction_strength(const ReactionGroup& area, std::size_t bar_count) {
  double best_quotient = 0;
  double best_ratio = 0;
  std::size_t latest = 0;
  bool first = true;
  for (const ReactionCandidate& s : area.sources) {
    const double quotient = s.reaction / s.typical;
    // The `first` flag seeds both maxima and `latest` from the first source, so an empty source
    // list leaves all three at zero.
    if (first || quotient > best_quotient) best_quotient = quotient;
    if (first || s.volume_ratio > best_ratio) best_ratio = s.volume_ratio;
    latest = first ? s.index : std::max(latest, s.index);
    first = false;
  }
  const double tests = 2.0 * static_cast<double>(std::min<std::size_t>(area.independent_tests, 4));
  const double reaction = std::min(best_quotient, 3.0);
  // Volume ratios below 1 add nothing, and ratios of 4 or more add the cap of 2.
  const double volume = std::min(std::log2(std::max(1.0, best_ratio)), 2.0);
  const double age = static_cast<double>(bar_count - 1 - latest);
  const double recency = 1 / (1 + age / 60);
  return tests + reaction + volume + recency;
}

namespace {

// The bar's own value of a source's price: its low for a support area, its high for resistance.
const Value& price_value(const DailyBar& bar, bool support) {
  // Returns the bar's stored value, not the candidate's double, so the record carries the price
  // exactly as the bar gave it.
  return support ? *bar.low_value : *bar.high_value;
}

// The bar value of the first source whose price equals `price`.
Value source_value(const ReactionGroup& area, const std::vector<DailyBar>& bars, double price,
                   bool support) {
  for (const ReactionCandidate& s : area.sources) {
    if (s.price == price) return price_value(bars[s.index], support);
  }
  // Reached only when no source price equals `price`; the plain number is used instead.
  return Value(price);
}

}  // namespace

Value reaction_levels(const Value& bars, double current_price, const NearFn& near,
                      const TickFn& tick) {
  const std::vector<DailyBar> view = daily_bar_view(bars);
  Value out = Value::list();
  std::vector<ReactionGroup> areas =
      group_reaction_candidates(view, scan_reaction_candidates(view, tick), near, tick);
  // With no areas, the close tables are never built.
  if (areas.empty()) return out;

  // Built once and shared by every area's area_roles call.
  const CloseTables closes(view);
  const Value description = "Daily reaction area";  // one shared text for every record
  for (const ReactionGroup& area : areas) {
    const bool support = area.origin == Role::Support;
    const AreaRoles roles = area_roles(area.origin, area.zone_low, area.zone_high, area.start,
                                       view, closes, current_price);

    // Seeded from the first source, so every record reports the largest ratio among its sources.
    double best_ratio = area.sources.front().volume_ratio;
    Value source_prices = Value::list();
    source_prices.as_list().reserve(area.sources.size());
    for (const ReactionCandidate& s : area.sources) {
      best_ratio = std::max(best_ratio, s.volume_ratio);
      const DailyBar& bar = view[s.index];
      source_prices.push_back(
          Value::object({{"price", price_value(bar, support)}, {"time", *bar.time_value}}));
    }

    const DailyBar& anchor_bar = view[area.sources[area.anchor].index];
    Value record = Value::object({
        {"price", price_value(anchor_bar, support)},
        {"time", *anchor_bar.time_value},
        {"kind", roles.kind},
        {"description", description},
        {"display_text", roles.display_text},
        {"origin", role_name(area.origin)},
        {"confirmed_role", role_name(roles.confirmed_role)},
        {"state", roles.state},
        {"strength", py_round(reaction_strength(area, view.size()), 3)},
        {"zone", Value::object({{"low", source_value(area, view, area.zone_low, support)},
                                {"high", source_value(area, view, area.zone_high, support)}})},
        {"independent_tests", static_cast<std::int64_t>(area.independent_tests)},
        {"volume_ratio", py_round(best_ratio, 3)},
        {"history", roles.history},
        {"source_prices", std::move(source_prices)},
    });
    // The retest key appears only when area_roles found one.
    if (!roles.retest.is_null()) record.set("retest", roles.retest);
    // Keyed by the area's kind, so a flipped area records the anchor time under its new kind.
    if (roles.flipped) record.set("prior_times", Value::object({{roles.kind, *anchor_bar.time_value}}));
    out.push_back(std::move(record));
  }
  return out;
}

SelectionRank selection_rank(const Value& level, double current_price) {
  const double price = level.at("price").as_number();
  const Value* strength_value = level.find("strength");
  const double strength = strength_value == nullptr ? 0.0 : strength_value->as_number();
  const double time = level.at("time").as_number();
  // Example: price 110, quote 100, strength 5 gives |ln 1.1| / 1.5 ≈ 0.0635. The negated strength
  // and time then let the stronger level, then the later one, win a tie.
  const double ratio = price / current_price;
  // The callers guarantee positive prices; a ratio without a logarithm fails as the logarithm
  // would, rather than putting NaN into a sort key.
  if (!(ratio > 0)) throw ValueError("math domain error");
  const double distance = std::fabs(std::log(ratio)) / (1 + 0.1 * std::min(strength, 10.0));
  return {distance, -strength, -time};
}

double corridor_reach(const Value& bars) {
  const List& list = bars.as_list();
  // Only the last 20 bars count. The `!(close > 0)` test also skips a NaN close.
  const std::size_t first = list.size() > 20 ? list.size() - 20 : 0;
  std::vector<double> fractions;
  double last = 0;
  for (std::size_t i = first; i < list.size(); ++i) {
    const double close = list[i].at("close").as_number();
    if (!(close > 0)) continue;
    last = (list[i].at("high").as_number() - list[i].at("low").as_number()) / close;
    fractions.push_back(last);
  }
  if (fractions.empty()) return 0.25;
  // Example: a median range fraction of 0.05 gives 0.1, so the 0.25 floor wins unless the last
  // counted bar's own range fraction is larger.
  return std::max({2 * median_of(fractions), 0.25, last});
}

}  // namespace qv
