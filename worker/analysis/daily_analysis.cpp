/*
 * Computes a chart's daily levels in one call. analyze reads and checks the bars and builds an
 * Analysis holding the quote, tick rules and enabled kinds. It then runs the structural selection,
 * measures the corridor reach, and adds at most one corridor per enabled corridor kind. The
 * structural steps group levels by price and rank each group from a probe, merging a group only
 * when it is selected or the top-up reaches it; Analysis caches those merges so each group is
 * merged at most once. The selection and the enabled extra levels are spaced together, and the
 * top-up re-spaces them with further groups above the price until two result levels lie above it.
 */
#include "worker/analysis/daily_analysis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string_view>
#include <vector>

#include "worker/analysis/candle_windows.h"
#include "worker/analysis/level_spacing.h"
#include "worker/analysis/level_types.h"
#include "worker/catalog/gap_policy.h"
#include "worker/catalog/window_policy.h"
#include "worker/core/errors.h"
#include "worker/reactions/daily_bars.h"
#include "worker/reactions/reaction_levels.h"

namespace qv {
namespace {

// Structural levels always picked: the nearest above the price and the best-ranked at or below it.
constexpr std::size_t kPicksAbove = 2;
constexpr std::size_t kPicksBelow = 2;
// Broken prior supports (and resistances) that enter the analysis, the best-ranked first.
constexpr std::size_t kPriorLevelsPerKind = 2;
// The top-up stops once this many result levels lie above the price.
constexpr std::size_t kLevelsAbove = 2;

// A null current day and an empty record both mean no session in progress; any other value counts
// as present, and validate and judge then read its fields.
bool has_current_day(const Value& current_day) {
  return !current_day.is_null() && !(current_day.is_object() && current_day.empty());
}

double price_of(const Value& level) { return level.at("price").as_number(); }

// Orders levels by selection_rank against the price, computing each rank once into a key list
// rather than in the comparator; the stable sort keeps input order among equal ranks, so the
// earlier level of a tie comes first.
std::vector<Value> ranked(std::vector<Value> levels, double current_price) {
  std::vector<std::pair<SelectionRank, std::size_t>> keys;
  keys.reserve(levels.size());
  for (std::size_t i = 0; i < levels.size(); ++i)
    keys.emplace_back(selection_rank(levels[i], current_price), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Value> out;
  out.reserve(levels.size());
  for (const auto& key : keys) out.push_back(levels[key.second]);
  return out;
}

Value as_list(const std::vector<Value>& items) { return Value(List(items)); }

// These gap states split the gap finder's output: pairs in them become historical gaps, and all
// others become daily gaps.
bool is_historical_state(std::string_view state) {
  return state == "filled_recent" || state == "traversed_today" || state == "gapped_across";
}

// The working values of one call that the corridor steps share with the structural steps.
struct Analysis {
  // Members are initialised in declaration order, so ticks must stay declared before tick and
  // near, which are taken from it. bars, view and options are references and must outlive the
  // Analysis, as analyze's locals do.
  Analysis(const Value& bars_in, const std::vector<DailyBar>& view_in, const AnalysisOptions& options_in,
           KindSet enabled_in, double price_in)
      : bars(bars_in),
        view(view_in),
        options(options_in),
        enabled(std::move(enabled_in)),
        price(price_in),
        ticks(options_in.tick_size, options_in.variable_tick_size),
        tick(ticks.tick_fn()),
        near(ticks.near_fn()) {}

  const Value& bars;
  const std::vector<DailyBar>& view;
  const AnalysisOptions& options;
  const KindSet enabled;
  const double price;
  const PriceTicks ticks;
  const TickFn tick;
  const NearFn near;
  std::vector<Value> selection;
  // The structure list grouped by price (the spaced levels before merging), the groups strictly
  // above the price in ascending price, and the groups merged so far.
  std::vector<PriceGroup> groups;
  std::vector<std::size_t> above;
  std::vector<std::optional<Value>> merged;
  // Set by analyze from corridor_reach after the structural steps and before add_corridors; judge
  // compares each shown-edge distance with it.
  double reach = 0;

  // The spaced level of group `g`, merged once on first use.
  const Value& spaced(std::size_t g) {
    // merged grows to the group count on the first call only, so later references into it are not
    // moved by a resize while groups stays as select_structure left it.
    if (merged.size() < groups.size()) merged.resize(groups.size());
    if (!merged[g]) merged[g] = merge_price_group(groups[g]);
    return *merged[g];
  }
};

bool finite_bar(const DailyBar& bar) {
  return std::isfinite(bar.time) && std::isfinite(bar.open) && std::isfinite(bar.high) &&
         std::isfinite(bar.low) && std::isfinite(bar.close);
}

bool consistent_bar(const DailyBar& bar) {
  return !(bar.low <= 0 || bar.low > std::min(bar.open, bar.close) ||
           bar.high < std::max(bar.open, bar.close));
}

// The checks run in the order of the header's error list. Per bar, finiteness comes before
// consistency and consistency before time order, so the first failing test of the first failing
// bar decides the message; today's bar, the tick size and the body multiple are checked only after
// all bars.
void validate(const std::vector<DailyBar>& bars, const AnalysisOptions& options) {
  if (bars.size() < 2) throw ValueError("At least two completed daily bars are required");
  for (std::size_t i = 0; i < bars.size(); ++i) {
    if (!finite_bar(bars[i])) throw ValueError("Nonfinite bar");
    if (!consistent_bar(bars[i])) throw ValueError("Invalid OHLC bar");
    if (i > 0 && bars[i].time <= bars[i - 1].time)
      throw ValueError("Bars must be strictly chronological");
  }
  if (has_current_day(options.current_day)) {
    const Value& today = options.current_day;
    DailyBar bar;
    // A missing or non-numeric field of today's bar fails here in the lookup, before the range
    // checks below.
    bar.time = today.at("time").as_number();
    bar.open = today.at("open").as_number();
    bar.high = today.at("high").as_number();
    bar.low = today.at("low").as_number();
    bar.close = today.at("close").as_number();
    if (!finite_bar(bar) || !consistent_bar(bar)) throw ValueError("Invalid current daily OHLC bar");
  }
  if (!std::isfinite(options.tick_size) || options.tick_size <= 0)
    throw ValueError("Tick size must be finite and positive");
  if (!std::isfinite(options.body_multiple) || options.body_multiple <= 0)
    throw ValueError("Body multiple must be finite and positive");
}

// Builds a resistance level (high) or a support level (low) from the bar's high_value or low_value
// and its time_value, using the same text for display_text and description.
Value unbroken_extreme(const DailyBar& bar, bool high) {
  const char* text = high ? "Unbroken daily high" : "Unbroken daily low";
  return Value::object({{"price", high ? *bar.high_value : *bar.low_value},
                        {"time", *bar.time_value},
                        {"kind", high ? "resistance" : "support"},
                        {"display_text", text},
                        {"description", text}});
}

// Steps 4 to 8: the structural levels and their selection.
void select_structure(Analysis& a) {
  // Areas are found for every kind and only the enabled ones are kept, but every area still feeds
  // the nearness marks below.
  const Value areas = reaction_levels(a.bars, a.price, a.near, a.tick);
  std::vector<Value> kept;
  for (const Value& area : areas.as_list())
    if (a.enabled.count(area.at("kind").as_string())) kept.push_back(area);

  // Unbroken daily extremes, newest bar first: a high above every newer high (a low below every
  // newer low) on the right side of the price, with no reaction area of that origin near it.
  const bool want_high = a.enabled.count("resistance") > 0;
  const bool want_low = a.enabled.count("support") > 0;
  // The areas' origins and prices, read once for the nearness test of every fresh extreme.
  struct AreaMark {
    bool support = false;
    bool resistance = false;
    double price = 0;
  };
  // Marks come from every area, enabled or not, whose origin is support or resistance, so an area
  // of an unchosen kind still suppresses an extreme near it.
  std::vector<AreaMark> marks;
  for (const Value& area : areas.as_list()) {
    const Value* origin = area.find("origin");
    const std::string_view text = origin != nullptr && origin->is_string() ? std::string_view(origin->as_string()) : "";
    if (text == "support" || text == "resistance")
      marks.push_back({text == "support", text == "resistance", area.at("price").as_number()});
  }
  // A high is covered only by a resistance-origin area passing the near test, and a low only by a
  // support-origin one.
  const auto covered = [&](double price, bool resistance) {
    for (const AreaMark& mark : marks)
      if ((resistance ? mark.resistance : mark.support) && a.near(price, mark.price)) return true;
    return false;
  };
  double running_high = -std::numeric_limits<double>::infinity();
  double running_low = std::numeric_limits<double>::infinity();
  // Walks from newest to oldest; the running extremes take in every newer bar whether or not it
  // yielded a level. The strict comparisons mean that of two equal highs only the newer one
  // yields. Example with highs 10.5, 11, 11.5 (oldest first) and a price of 11: only 11.5 passes,
  // since 11 is not above 11.5 and 10.5 is below the price.
  for (std::size_t i = a.view.size(); i-- > 0;) {
    const DailyBar& bar = a.view[i];
    const double high = bar.high;
    const double low = bar.low;
    if (high > running_high && high >= a.price && want_high && !covered(high, true))
      kept.push_back(unbroken_extreme(bar, true));
    if (low < running_low && low <= a.price && want_low && !covered(low, false))
      kept.push_back(unbroken_extreme(bar, false));
    running_high = std::max(running_high, high);
    running_low = std::min(running_low, low);
  }

  // Non-prior kinds keep their found order; each prior kind is then cut to its best two by rank
  // and appended after them, former_support first.
  std::vector<Value> structure;
  for (const Value& level : kept) {
    const std::string_view kind = level.at("kind").as_string();
    if (kind != "former_support" && kind != "former_resistance") structure.push_back(level);
  }
  for (std::string_view prior : {"former_support", "former_resistance"}) {
    std::vector<Value> of_kind;
    for (const Value& level : kept)
      if (std::string_view(level.at("kind").as_string()) == prior) of_kind.push_back(level);
    of_kind = ranked(std::move(of_kind), a.price);
    if (of_kind.size() > kPriorLevelsPerKind) of_kind.resize(kPriorLevelsPerKind);
    structure.insert(structure.end(), of_kind.begin(), of_kind.end());
  }

  // The spaced levels: one merged level per price. Only the levels that end up selected (or that
  // the top-up reaches) are merged; the others are ranked from what their merge would hold.
  a.groups = price_groups(as_list(structure));
  // Each group is ranked from a probe holding its first member's price and time and, when
  // merged_strength gives one, the strength its merge would carry, so groups that are never
  // selected are never merged.
  const std::size_t count = a.groups.size();
  std::vector<SelectionRank> rank(count);
  for (std::size_t g = 0; g < count; ++g) {
    const Value& first = a.groups[g].members.front();
    Value probe = Value::object({{"price", first.at("price")}, {"time", first.at("time")}});
    if (const std::optional<Value> strength = merged_strength(a.groups[g])) probe.set("strength", *strength);
    rank[g] = selection_rank(probe, a.price);
  }
  const auto by_rank = [&](std::vector<std::size_t> ids) {
    std::stable_sort(ids.begin(), ids.end(), [&](std::size_t x, std::size_t y) { return rank[x] < rank[y]; });
    return ids;
  };
  std::vector<std::size_t> below;
  std::vector<std::size_t> all;
  for (std::size_t g = 0; g < count; ++g) {
    all.push_back(g);
    // A group exactly at the price counts as below, matching the at-or-below picks.
    if (a.groups[g].price > a.price) a.above.push_back(g);
    else below.push_back(g);
  }
  below = by_rank(std::move(below));

  // The starting picks come first: the first two above-price groups in group order and the two
  // best-ranked groups at or below the price. The fill then adds groups by overall rank, skipping
  // chosen ones, until max_levels is reached. Because the size check runs after the picks, a
  // max_levels below their count, or zero, only stops the fill and never drops a pick.
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < a.above.size() && i < kPicksAbove; ++i) chosen.push_back(a.above[i]);
  for (std::size_t i = 0; i < below.size() && i < kPicksBelow; ++i) chosen.push_back(below[i]);
  for (std::size_t g : by_rank(std::move(all))) {
    if (static_cast<long long>(chosen.size()) >= a.options.max_levels) break;
    if (std::find(chosen.begin(), chosen.end(), g) == chosen.end()) chosen.push_back(g);
  }
  // The selection holds the merged levels in chosen order; spaced keeps each merge for the top-up.
  for (std::size_t g : chosen) a.selection.push_back(a.spaced(g));
}

// ---- corridors -------------------------------------------------------------------------------

}  // namespace

// A fill_target_only corridor whose direction is missing or not a string shows its lower edge, the
// same as a direction of down.
std::vector<Value> displayed_pair(const CorridorEdges& pair) {
  const Value& corridor = pair.lower.at("corridor");
  const Value* mode = corridor.find("display_mode");
  if (mode != nullptr && mode->is_string() && std::string_view(mode->as_string()) == "fill_target_only") {
    const Value* direction = corridor.find("direction");
    const bool up = direction != nullptr && direction->is_string() &&
                    std::string_view(direction->as_string()) == "up";
    return {up ? pair.upper : pair.lower};
  }
  return {pair.lower, pair.upper};
}

// With one shown edge, lower and upper are the same price, so the corridor ranks like a single
// level. Example: edges 0.1 and 0.7 showing only 0.7, at a price of 0.3, give position 1 and
// distance (0.7 - 0.3) / 0.3. Both containment comparisons are inclusive, so an edge exactly at
// the price counts as containing it.
CorridorRank corridor_rank(const CorridorEdges& pair, double price) {
  const std::vector<Value> shown = displayed_pair(pair);
  const double lower = price_of(shown.front());
  const double upper = price_of(shown.back());
  double position = 0;
  double distance = 0;
  if (lower <= price && price <= upper) {
    position = 0;
    distance = (upper - lower) / price;
  } else if (lower > price) {
    position = 1;
    distance = (lower - price) / price;
  } else {
    position = 2;
    distance = (price - upper) / price;
  }
  const Value& corridor = pair.lower.at("corridor");
  if (corridor.contains("historical_evidence")) {
    const GapRank g = historical_gap_rank(corridor, price);
    return {position, std::get<0>(g), std::get<1>(g), std::get<2>(g), std::get<3>(g)};
  }
  // std::array compares element by element, so pairs tied on position and distance are ordered by
  // the negated source_time, and the newer one ranks first.
  return {position, distance, 0, 0, -corridor.at("source_time").as_number()};
}

namespace {

enum class CorridorKind { Gap, HistoricalGap, Window };

// Step 3: whether a pair of `kind` is a candidate; writes the filter keys into its corridor.
bool judge(Analysis& a, CorridorKind kind, const CorridorEdges& pair, std::string_view kind_name) {
  // Keys set through this corridor show in both edges, per the header's rule. A width that is not
  // eligible returns before any key is written.
  Value corridor = pair.lower.at("corridor");
  const bool window = kind == CorridorKind::Window;
  const Value filter = window ? window_width_filter(corridor, a.tick) : gap_width_filter(corridor, a.tick);
  if (!filter.at("eligible").truthy()) return false;
  corridor.set("width_filter", filter);
  // Gaps of both kinds take their display mode from the filter. add_corridors sends filled_recent
  // and traversed_today gaps to the historical list, so only historical gaps gain
  // historical_evidence.
  if (!window) {
    corridor.set("display_mode", filter.at("display_mode"));
    const std::string_view state = corridor.at("state").as_string();
    if (state == "filled_recent" || state == "traversed_today")
      corridor.set("historical_evidence", historical_gap_evidence(corridor, a.bars, a.tick));
  }
  // These are the pair's own edges; the distance below uses the shown edges instead.
  const double pair_low = price_of(pair.lower);
  const double pair_high = price_of(pair.upper);
  // A window is dropped once the quote or today's high reaches its top. Example with edges 10.4
  // and 12.1: a high of 11 for today marks it partial_today, a high of 10.4 leaves its state as it
  // was, and a high of 12.1 drops it.
  if (window) {
    if (a.price >= pair_high) return false;
    const Value& today = a.options.current_day;
    if (has_current_day(today)) {
      const double today_high = today.at("high").as_number();
      if (today_high >= pair_high) return false;
      if (today_high > pair_low) corridor.set("state", "partial_today");
    }
  }
  const std::vector<Value> shown = displayed_pair(pair);
  const double lower = price_of(shown.front());
  const double upper = price_of(shown.back());
  // Zero when the shown edges contain the price; otherwise the gap to the nearer shown edge as a
  // fraction of the price.
  const double distance = std::max({0.0, a.price - upper, lower - a.price}) / a.price;
  const bool both = shown.size() == 2;

  // Counts the enabled kinds that are in STRUCTURE_TYPES. The exemption from the reach holds only
  // when this kind is the sole structural kind and both edges are shown, so a lone fill edge must
  // always lie within the reach.
  std::size_t structural = 0;
  bool only_this = true;
  for (const std::string& k : a.enabled) {
    if (!STRUCTURE_TYPES.count(k)) continue;
    ++structural;
    only_this = only_this && k == kind_name;
  }
  const bool single_category = structural == 1 && only_this;
  if (!(single_category && both) && !(distance <= a.reach)) return false;
  // A shown pair whose two edges pass the near test against each other is dropped.
  if (both && a.near(pair_low, pair_high)) return false;
  return true;
}

void add_corridors(Analysis& a) {
  // An empty current-day record is passed on as null, so gap_corridors sees no session in progress
  // in both cases.
  const Value today = has_current_day(a.options.current_day) ? a.options.current_day : Value();
  std::vector<CorridorEdges> daily_gaps;
  std::vector<CorridorEdges> historical_gaps;
  // Historical gaps have both edges relabelled historical_gap before judging, and their edges keep
  // that kind in the result.
  for (CorridorEdges& pair : gap_corridors(a.bars, today)) {
    if (is_historical_state(pair.lower.at("corridor").at("state").as_string())) {
      pair.lower.set("kind", "historical_gap");
      pair.upper.set("kind", "historical_gap");
      historical_gaps.push_back(std::move(pair));
    } else {
      daily_gaps.push_back(std::move(pair));
    }
  }
  const std::vector<CorridorEdges> windows = candle_windows(a.view, a.options.body_multiple);

  // The table order fixes the order in which each kind's best pair is appended to the selection:
  // daily gap, then historical gap, then window.
  const struct {
    CorridorKind kind;
    std::string_view name;
    const std::vector<CorridorEdges>* pairs;
  } kinds[] = {{CorridorKind::Gap, "gap", &daily_gaps},
               {CorridorKind::HistoricalGap, "historical_gap", &historical_gaps},
               {CorridorKind::Window, "window", &windows}};
  for (const auto& k : kinds) {
    if (!a.enabled.count(k.name)) continue;
    const CorridorEdges* best = nullptr;
    CorridorRank best_rank{};
    for (const CorridorEdges& pair : *k.pairs) {
      if (!judge(a, k.kind, pair, k.name)) continue;
      const CorridorRank rank = corridor_rank(pair, a.price);
      // Only a strictly smaller rank replaces the best, so among equal ranks the pair the finder
      // listed first wins.
      if (best == nullptr || rank < best_rank) {
        best = &pair;
        best_rank = rank;
      }
    }
    if (best == nullptr) continue;
    // Only the chosen daily gap is checked against the quote. A gap whose direction is up counts
    // as crossed when the price is at or above its upper edge; any other gap counts as crossed
    // when the price is at or below its lower edge. Example with edges 55 and 58 going up: a price
    // of 58 marks crossed_quote, and 57.99 does not.
    if (k.kind == CorridorKind::Gap) {
      Value corridor = best->lower.at("corridor");
      const Value* direction = corridor.find("direction");
      const bool up = direction != nullptr && direction->is_string() &&
                      std::string_view(direction->as_string()) == "up";
      const bool crossed = up ? a.price >= price_of(best->upper) : a.price <= price_of(best->lower);
      if (crossed) {
        corridor.set("state", "crossed_quote");
        for (Value edge : {best->lower, best->upper})
          edge.set("display_text",
                   std::string(std::string_view(edge.at("display_text").as_string())) + " · quote crossed");
      }
    }
    for (const Value& edge : displayed_pair(*best)) a.selection.push_back(edge);
  }
}

}  // namespace

// selected_types runs before the bars are read, so an empty or unknown kind list fails first.
// validate guarantees at least two bars, which view.back() relies on.
Value analyze(const Value& bars, const AnalysisOptions& options) {
  KindSet enabled = selected_types(options.enabled_types);
  const std::vector<DailyBar> view = daily_bar_view(bars);
  validate(view, options);
  const double price = options.current_price ? *options.current_price : view.back().close;
  if (!std::isfinite(price) || price <= 0) throw ValueError("Current price must be finite and positive");
  Analysis a(bars, view, options, std::move(enabled), price);

  select_structure(a);
  // The reach must be set before add_corridors, because judge reads it.
  a.reach = corridor_reach(bars);
  add_corridors(a);

  // Merge the selection with the enabled levels of the other categories.
  std::vector<Value> merge_input = a.selection;
  // Extra levels go in unranked and uncut; only those of enabled kinds are kept.
  if (!options.extra_levels.is_null()) {
    for (const Value& level : options.extra_levels.as_list())
      if (a.enabled.count(level.at("kind").as_string())) merge_input.push_back(level);
  }
  // spaced_levels returns the merged levels in ascending price, and the top-up below rebuilds this
  // whole list on each pass.
  Value result = spaced_levels(as_list(merge_input), options.tick_size, options.variable_tick_size);

  // Top up from the structural levels above the price, nearest first, until two result levels lie
  // above it.
  for (std::size_t g : a.above) {
    std::size_t count = 0;
    for (const Value& merged : result.as_list())
      if (price_of(merged) > a.price) ++count;
    if (count >= kLevelsAbove) break;
    // Each pass takes the next above-price group in group order (nearest first when the groups
    // ascend) and re-spaces the whole list. A group already in the selection is appended again and
    // merges with its own copy at that price, as with 11.5 when it is the only level above. The
    // loop also ends when the above-price groups run out, so fewer than two levels may lie above.
    std::vector<Value> again(result.as_list().begin(), result.as_list().end());
    again.push_back(a.spaced(g));
    result = spaced_levels(as_list(again), options.tick_size, options.variable_tick_size);
  }
  return result;
}

}  // namespace qv
