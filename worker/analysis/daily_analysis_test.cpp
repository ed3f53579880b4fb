/*
 * Checks analyze and corridor_rank on small hand-built bar lists and on seeded random walks.
 * bars_of lays rows out one day apart from kStart, bar builds a current-day record, and prices_of
 * and level_at read the result. The cases pin the order of validation messages, how unbroken
 * extremes are picked and limited by max_levels, the merging of enabled extra levels, the corridor
 * reach and its single-category exemption, the crossed-quote and today's-bar rules, and corridor
 * ranks. plain_structure then checks the lazy merging against an eager transcription, and a stored
 * fixture pins one full run.
 */
#include "worker/analysis/daily_analysis.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "worker/analysis/level_spacing.h"
#include "worker/references/reference_levels.h"
#include "worker/catalog/gap_policy.h"
#include "worker/reactions/reaction_levels.h"
#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/testdata/daily_walk.h"
#include "worker/core/testdata/test_support.h"

namespace qv {
namespace {

using testing_support::failure_of;
using Ohlc = std::array<double, 4>;  // open, high, low, close

constexpr long long kStart = 1700000000;
constexpr long long kDay = 86400;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

Value bars_of(const std::vector<Ohlc>& rows) {
  Value bars = Value::list();
  long long time = kStart;
  for (const Ohlc& r : rows) {
    bars.push_back(Value::object(
        {{"time", time}, {"open", r[0]}, {"high", r[1]}, {"low", r[2]}, {"close", r[3]}}));
    time += kDay;
  }
  return bars;
}

// The default time lies 100 days after kStart, later than every hand-built history here.
Value bar(double open, double high, double low, double close, long long time = kStart + 100 * kDay) {
  return Value::object({{"time", time}, {"open", open}, {"high", high}, {"low", low}, {"close", close}});
}

std::vector<double> prices_of(const Value& levels) {
  std::vector<double> out;
  for (const Value& level : levels.as_list()) out.push_back(level.at("price").as_number());
  return out;
}

// Compares prices as exact doubles and returns the first match, or null when no level has that
// price.
const Value* level_at(const Value& levels, double price) {
  for (const Value& level : levels.as_list())
    if (level.at("price").as_number() == price) return &level;
  return nullptr;
}

TEST(Analyze, ValidationMessagesInOrder) {
  const Value good = bars_of({{10, 11, 9, 10.5}, {10.5, 11.5, 10, 11}});
  struct Case {
    const char* name;
    Value bars;
    AnalysisOptions options;
    const char* expected;
  };
  std::vector<Case> cases;
  // A single bar with an empty selection reports the selection, because selected_types runs before
  // the bars are checked.
  cases.push_back({"an empty selection comes before the bars", bars_of({{10, 11, 9, 10}}),
                   {.enabled_types = Value::list()}, "ValueError: Select at least one valid level type"});
  // One unknown kind (daily) fails the whole selection rather than being skipped.
  cases.push_back({"an unknown kind", good, {.enabled_types = Value::list({"support", "daily"})},
                   "ValueError: Select at least one valid level type"});
  cases.push_back({"a single bar", bars_of({{10, 11, 9, 10}}), {},
                   "ValueError: At least two completed daily bars are required"});
  cases.push_back({"a non-finite high", bars_of({{10, 11, 9, 10}, {10, kNaN, 9, 10}}), {},
                   "ValueError: Nonfinite bar"});
  // A low of zero fails consistency, which requires a positive low.
  cases.push_back({"a low of zero", bars_of({{10, 11, 9, 10}, {10, 11, 0, 10}}), {},
                   "ValueError: Invalid OHLC bar"});
  // The close 9 lies below the low 9.5, so the low exceeds the body's bottom.
  cases.push_back({"a close below the low", bars_of({{10, 11, 9, 10}, {10, 11, 9.5, 9}}), {},
                   "ValueError: Invalid OHLC bar"});
  {
    Value same = bars_of({{10, 11, 9, 10}, {10, 11, 9, 10}});
    same[1].set("time", kStart);
    cases.push_back({"two bars at one time", same, {}, "ValueError: Bars must be strictly chronological"});
    // deep_copy keeps the low of zero out of same, which the previous case holds.
    Value bad_and_late = same.deep_copy();
    bad_and_late[1].set("low", 0);
    // Bar 1 fails both consistency and time order; consistency is tested first, so its message
    // wins.
    cases.push_back({"the first failing test of a bar wins", bad_and_late, {}, "ValueError: Invalid OHLC bar"});
  }
  cases.push_back({"a non-finite current close", good, {.current_day = bar(10, 11, 9, kNaN)},
                   "ValueError: Invalid current daily OHLC bar"});
  // The high 9.5 lies below the open and close of 10.
  cases.push_back({"an inconsistent current bar", good, {.current_day = bar(10, 9.5, 9, 10)},
                   "ValueError: Invalid current daily OHLC bar"});
  cases.push_back({"a zero tick", good, {.tick_size = 0}, "ValueError: Tick size must be finite and positive"});
  cases.push_back({"a non-finite tick", good, {.tick_size = kNaN}, "ValueError: Tick size must be finite and positive"});
  cases.push_back({"a negative body multiple", good, {.body_multiple = -1},
                   "ValueError: Body multiple must be finite and positive"});
  // A quote of zero passes validate and then fails the later price check in analyze.
  cases.push_back({"a zero quote", good, {.current_price = 0.0},
                   "ValueError: Current price must be finite and positive"});
  // Bar checks come before the tick size check, so the bar's message wins.
  cases.push_back({"a bad bar before a bad tick", bars_of({{10, 11, 9, 10}, {10, 11, 0, 10}}),
                   {.tick_size = 0}, "ValueError: Invalid OHLC bar"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of([&] { analyze(c.bars, c.options); }), c.expected);
  }

  // Accepted: exactly two bars, a high equal to the body top, an empty current bar.
  EXPECT_EQ(failure_of([&] { analyze(bars_of({{10, 10.5, 9, 10.5}, {10.5, 11, 10, 11}})); }), "<no failure>");
  EXPECT_EQ(failure_of([&] { analyze(good, {.current_day = Value::object()}); }), "<no failure>");
}

// A steady climb: no reaction area, so the structure is the unbroken daily extremes alone.
const std::vector<Ohlc> kClimb = {{10, 10.5, 9.5, 10.2}, {10.2, 11, 10, 10.8}, {10.8, 11.5, 10.6, 11.2}};

// Trace at a price of 11, newest bar first: 11.5 is a fresh high at or above 11; the lows 10.6, 10
// and 9.5 are each fresh and at or below 11; the older highs 11 and 10.5 are not above 11.5.
TEST(Analyze, UnbrokenExtremesAndSelection) {
  const Value bars = bars_of(kClimb);
  const Value all = analyze(bars, {.current_price = 11.0, .enabled_types = Value::list({"support", "resistance"})});
  EXPECT_EQ(prices_of(all), (std::vector<double>{9.5, 10, 10.6, 11.5}));
  // The only level above the quote is merged once more with itself by the top-up.
  EXPECT_EQ(json_line(*level_at(all, 11.5)),
            json_line(parse_json(R"({"price":11.5,"time":1700172800,"kind":"resistance",
                "display_text":"Unbroken daily high","description":"Unbroken daily high",
                "label_sources":[{"kind":"resistance","text":"Unbroken daily high","price":11.5,
                                  "time":1700172800}],
                "label":"Resistance"})")));
  EXPECT_EQ(level_at(all, 10)->at("display_text"), Value("Unbroken daily low"));

  // The four starting picks (here three) stay; max_levels only limits what follows.
  EXPECT_EQ(prices_of(analyze(bars, {.max_levels = 3, .current_price = 11.0,
                                     .enabled_types = Value::list({"support", "resistance"})})),
            (std::vector<double>{10, 10.6, 11.5}));
  // A max_levels of 0 still keeps the picks 11.5, 10.6 and 10; only the fill that would add 9.5
  // stops.
  EXPECT_EQ(prices_of(analyze(bars, {.max_levels = 0, .current_price = 11.0,
                                     .enabled_types = Value::list({"support", "resistance"})})),
            (std::vector<double>{10, 10.6, 11.5}));
  // Without "support" no unbroken low; a high exactly at the quote is resistance.
  EXPECT_EQ(prices_of(analyze(bars, {.current_price = 11.5, .enabled_types = Value::list({"resistance"})})),
            (std::vector<double>{11.5}));
  // A low exactly at the quote is support, and the quote defaults to the last close (11.2).
  EXPECT_EQ(prices_of(analyze(bars, {.enabled_types = Value::list({"support"})})),
            (std::vector<double>{9.5, 10, 10.6}));
  // A quote of 10.6 equals the newest low, which still counts as at or below it.
  EXPECT_EQ(prices_of(analyze(bars, {.current_price = 10.6, .enabled_types = Value::list({"support"})})),
            (std::vector<double>{9.5, 10, 10.6}));

  // Of two bars with the same high only the newer one yields.
  const Value twin = bars_of({{10, 11.5, 9.5, 10.2}, {10.2, 11, 10, 10.8}, {10.8, 11.5, 10.6, 11.2}});
  const Value highs = analyze(twin, {.current_price = 11.0, .enabled_types = Value::list({"resistance"})});
  ASSERT_EQ(highs.size(), 1u);
  EXPECT_EQ(highs[0].at("time"), twin[2].at("time"));
}

TEST(Analyze, ExtraLevelsMergedOnlyWhenEnabled) {
  const Value bars = bars_of(kClimb);
  // 10.9 is a round_number, which is not enabled, so it is dropped; 11.5 as previous_high merges
  // with the unbroken high at that price, which gives the joint label.
  const Value extras = parse_json(R"([
    {"price":11.5,"kind":"previous_high","time":1700172800},
    {"price":10.9,"kind":"round_number","time":1},
    {"price":12.0,"kind":"premarket_high","time":2}])");
  const std::string before = json_line(extras);
  const Value out = analyze(bars, {.current_price = 11.0, .extra_levels = extras,
                                   .enabled_types = Value::list({"resistance", "previous_high", "premarket_high"})});
  EXPECT_EQ(prices_of(out), (std::vector<double>{11.5, 12.0}));
  EXPECT_EQ(level_at(out, 11.5)->at("label"), Value("Resistance / PDH"));
  EXPECT_EQ(json_line(extras), before) << "extra levels are not changed";
}

// Bars that drift down from 54 to 30 with overlapping ranges, below a gap from 55 to 58. With
// `partly_filled`, one bar after the gap trades up to 57.9, leaving an open part too narrow to show
// both edges, so only the fill edge (58, the gap fills upwards) is shown.
Value far_gap_bars(bool partly_filled = false) {
  // The gap lies between the third bar's high of 55 and the second bar's low of 58; the 24 falling
  // bars then end at a close of 30.5.
  std::vector<Ohlc> rows = {{60, 61, 58, 59}, {59, 59.5, 58, 58.5}, {54, 55, 53, 53.5}};
  if (partly_filled) rows.push_back({55, 57.9, 54, 54.5});
  double open = 54;
  // Each bar spans from one below to one above its open, so neighbouring bars overlap and leave no
  // further gaps.
  for (int i = 0; i < 24; ++i, open -= 1) rows.push_back({open, open + 1, open - 1, open - 0.5});
  return bars_of(rows);
}

TEST(Analyze, CorridorReachAndSingleCategoryExemption) {
  struct Case {
    const char* name;
    bool partly_filled;
    std::optional<double> quote;  // absent: the last close, 30.5, far below the gap
    std::vector<const char*> kinds;
    std::vector<double> shown;
  };
  // With only gap chosen, both edges pass at any distance from 30.5. Adding support or
  // historical_gap makes the far pair fail the reach, while previous_close, which is outside the
  // structure kinds, does not count. With the partial fill only the 58 edge is shown; it never
  // takes the exemption and appears only when the quote of 50 lies within the reach.
  const Case cases[] = {
      {"the only structural kind: a full pair at any distance", false, std::nullopt, {"gap"}, {55, 58}},
      {"a second structural kind: the pair must lie within the reach", false, std::nullopt,
       {"gap", "support"}, {}},
      {"the historical gap kind counts as a second structural kind", false, std::nullopt,
       {"gap", "historical_gap"}, {}},
      {"a kind outside the structure does not count", false, std::nullopt,
       {"gap", "previous_close"}, {55, 58}},
      {"within the reach with other kinds chosen", false, 50.0, {"gap", "window"}, {55, 58}},
      {"a fill edge alone never takes the exemption", true, std::nullopt, {"gap"}, {}},
      {"a fill edge alone within the reach", true, 50.0, {"gap"}, {58}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value kinds = Value::list();
    for (const char* k : c.kinds) kinds.push_back(k);
    const Value bars = far_gap_bars(c.partly_filled);
    const Value out = analyze(bars, {.current_price = c.quote, .enabled_types = kinds});
    std::vector<double> shown;
    // Only levels whose kind is gap are collected, and they come out in the merge's ascending
    // price order.
    for (const Value& level : out.as_list())
      if (level.at("kind") == Value("gap")) shown.push_back(level.at("price").as_number());
    EXPECT_EQ(shown, c.shown);
    if (shown.empty()) continue;
    // The upper shown edge's corridors list holds the record into which judge wrote display_mode
    // and width_filter.
    const Value& corridor = level_at(out, shown.back())->at("corridors")[0];
    EXPECT_EQ(corridor.at("display_mode"), Value(c.partly_filled ? "fill_target_only" : "pair"));
    // The stored width_filter matches a fresh gap_width_filter under the default tick rules.
    EXPECT_EQ(corridor.at("width_filter"), gap_width_filter(corridor, PriceTicks().tick_fn()));
    EXPECT_EQ(corridor.at("direction"), Value("up"));
    if (shown.size() == 2) {
      // Both shown edges hold one and the same corridor record, not two copies.
      EXPECT_TRUE(corridor.same_container(level_at(out, shown.front())->at("corridor")));
    }
  }
}

TEST(Analyze, CrossedQuoteMarksTheChosenGap) {
  const Value bars = far_gap_bars();
  // A quote of 58 reaches the upper edge of the upward-filling gap, so the chosen gap is marked
  // crossed_quote and both edges' texts gain the suffix; at 57.99 the state stays unfilled.
  const Value out = analyze(bars, {.current_price = 58.0, .enabled_types = Value::list({"gap"})});
  ASSERT_EQ(prices_of(out), (std::vector<double>{55, 58}));
  EXPECT_EQ(out[0].at("corridors")[0].at("state"), Value("crossed_quote"));
  EXPECT_EQ(out[0].at("display_text"), Value("Daily gap down · lower edge · quote crossed"));
  EXPECT_EQ(out[1].at("display_text"), Value("Daily gap down · upper edge · quote crossed"));

  const Value below = analyze(bars, {.current_price = 57.99, .enabled_types = Value::list({"gap"})});
  EXPECT_EQ(below[0].at("corridors")[0].at("state"), Value("unfilled"));
}

// Three calm bars, one large red candle from 12 down to 10.5 (low 10.4), then two bars below it.
Value window_bars() {
  // The prior bodies are 0.2 each, so the fourth bar's body of 1.5 clears twice the median. The
  // later highs of 10.35 and 10.2 stay below the low of 10.4, which leaves the window unfilled.
  // The default quote is the last close, 10.
  return bars_of({{10, 10.5, 9.8, 10.2}, {10, 10.5, 9.8, 10.2}, {10, 10.5, 9.8, 10.2},
                  {12, 12.1, 10.4, 10.5}, {10.3, 10.35, 10, 10.1}, {10.1, 10.2, 9.9, 10}});
}

TEST(Analyze, WindowAgainstTodaysBarAndTheQuote) {
  const Value bars = window_bars();
  const Value enabled = Value::list({"window"});
  struct Case {
    const char* name;
    std::optional<double> quote;
    Value today;
    bool shown;
    const char* state;
  };
  // With only window chosen, the pair is exempt from the reach. A high for today above 10.4 but
  // below 12.1 gives partial_today; a high of exactly 10.4 changes nothing; a high or a quote at
  // 12.1 drops the window; an empty today record counts as none.
  const Case cases[] = {
      {"no bar of today", std::nullopt, Value(), true, "unfilled"},
      {"an empty bar of today", std::nullopt, Value::object(), true, "unfilled"},
      {"today traded into the range", std::nullopt, bar(10, 11, 9.9, 10.5), true, "partial_today"},
      {"today's high at the window's low", std::nullopt, bar(10, 10.4, 9.9, 10.2), true, "unfilled"},
      {"today's high at the window's high", std::nullopt, bar(10, 12.1, 9.9, 10.5), false, ""},
      {"the quote at the window's high", 12.1, Value(), false, ""},
      {"the quote inside the window", 11.0, Value(), true, "unfilled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value out = analyze(bars, {.current_price = c.quote, .enabled_types = enabled, .current_day = c.today});
    const Value* lower = level_at(out, 10.4);
    const Value* upper = level_at(out, 12.1);
    if (!c.shown) {
      EXPECT_EQ(lower, nullptr);
      EXPECT_EQ(upper, nullptr);
      continue;
    }
    ASSERT_NE(lower, nullptr);
    ASSERT_NE(upper, nullptr);
    EXPECT_EQ(lower->at("kind"), Value("window"));
    EXPECT_TRUE(lower->at("corridor").same_container(upper->at("corridor")));
    EXPECT_EQ(upper->at("corridor").at("state"), Value(c.state));
    EXPECT_EQ(upper->at("corridor").at("width_filter").at("eligible"), Value(true));
  }
}

TEST(CorridorRank, PositionAndDistanceOfTheShownEdges) {
  // Builds two edges that share one corridor with a source_time of 500; a null mode leaves
  // display_mode unset, so both edges are shown.
  const auto pair = [](double low, double high, const char* mode, const char* direction) {
    Value corridor = Value::object({{"id", "gap:1"}, {"low", low}, {"high", high},
                                    {"source_time", 500}, {"direction", direction}});
    if (mode != nullptr) corridor.set("display_mode", mode);
    return CorridorEdges{Value::object({{"price", low}, {"kind", "gap"}, {"corridor", corridor}}),
                         Value::object({{"price", high}, {"kind", "gap"}, {"corridor", corridor}})};
  };
  const double p = 0.3;  // not exact in binary: each term is computed as the rule writes it
  struct Case {
    const char* name;
    CorridorEdges pair;
    CorridorRank expected;
  };
  // Each expectation follows the rule. A containing pair gives position 0 and its width; edges 0.4
  // to 0.7 above a price of 0.3 give 1 and (0.4 - 0.3) / 0.3; a fill-target pair ranks by its
  // single shown edge; the last term is minus the source_time of 500.
  const Case cases[] = {
      {"contains the price", pair(0.1, 0.7, "pair", "up"), {0, (0.7 - 0.1) / p, 0, 0, -500}},
      {"a containing edge at the price", pair(0.3, 0.7, nullptr, "up"), {0, (0.7 - 0.3) / p, 0, 0, -500}},
      {"above", pair(0.4, 0.7, "pair", "up"), {1, (0.4 - p) / p, 0, 0, -500}},
      {"below", pair(0.1, 0.2, "pair", "down"), {2, (p - 0.2) / p, 0, 0, -500}},
      {"fill target up: upper edge only", pair(0.1, 0.7, "fill_target_only", "up"), {1, (0.7 - p) / p, 0, 0, -500}},
      {"fill target down: lower edge only", pair(0.1, 0.7, "fill_target_only", "down"), {2, (p - 0.1) / p, 0, 0, -500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(corridor_rank(c.pair, p), c.expected);
  }
  EXPECT_EQ(displayed_pair(pair(1, 2, "fill_target_only", "up")).size(), 1u);
  EXPECT_EQ(displayed_pair(pair(1, 2, "fill_target_only", "up"))[0].at("price"), Value(2));
  EXPECT_EQ(displayed_pair(pair(1, 2, "pair", "up")).size(), 2u);

  // With historical evidence the four values of the historical rank follow the position.
  CorridorEdges evidenced = pair(0.4, 0.7, "pair", "down");
  // Setting historical_evidence through corridor changes the record that evidenced's edges hold,
  // which corridor_rank reads; the shown edges 0.4 to 0.7 still give position 1.
  Value corridor = evidenced.lower.at("corridor");
  corridor.set("historical_evidence",
               Value::object({{"independent_tests", 2}, {"reactions", Value::list()}, {"fill_age_sessions", 3}}));
  const GapRank g = historical_gap_rank(corridor, p);
  EXPECT_EQ(corridor_rank(evidenced, p),
            (CorridorRank{1, std::get<0>(g), std::get<1>(g), std::get<2>(g), std::get<3>(g)}));
}

// A plain transcription of the structural steps (every spaced level merged up front), for checking
// the analysis, which merges only the levels it keeps, over seeded histories.
Value plain_structure(const Value& bars, double price, const KindSet& enabled, long long max_levels) {
  // Unlike analyze, this transcription merges every level through spaced_levels before selecting,
  // ranks the merged levels themselves, and recognises chosen levels by same_container. It needs
  // no corridor steps because the selections compared against it hold no corridor kind.
  const PriceTicks ticks;
  const NearFn near = ticks.near_fn();
  const Value areas = reaction_levels(bars, price, near, ticks.tick_fn());
  std::vector<Value> kept;
  for (const Value& area : areas.as_list())
    if (enabled.count(area.at("kind").as_string())) kept.push_back(area);
  // Any bar price beats these starting extremes, as the infinities do in analyze.
  double running_high = -1e300, running_low = 1e300;
  for (std::size_t i = bars.size(); i-- > 0;) {
    const Value& b = bars[i];
    for (const bool high : {true, false}) {
      const double p = b.at(high ? "high" : "low").as_number();
      const char* kind = high ? "resistance" : "support";
      const bool fresh = high ? p > running_high : p < running_low;
      const bool side = high ? p >= price : p <= price;
      bool covered = false;
      // Every area is tested by its origin, whether or not its kind is chosen.
      for (const Value& area : areas.as_list())
        covered = covered || (area.at("origin") == Value(kind) && near(p, area.at("price").as_number()));
      if (fresh && side && enabled.count(kind) && !covered) {
        const char* text = high ? "Unbroken daily high" : "Unbroken daily low";
        kept.push_back(Value::object({{"price", b.at(high ? "high" : "low")}, {"time", b.at("time")},
                                      {"kind", kind}, {"display_text", text}, {"description", text}}));
      }
    }
    running_high = std::max(running_high, b.at("high").as_number());
    running_low = std::min(running_low, b.at("low").as_number());
  }
  // Ranks the levels themselves, where analyze ranks one probe per price group.
  const auto by_rank = [&](std::vector<Value> v) {
    std::stable_sort(v.begin(), v.end(), [&](const Value& x, const Value& y) {
      return selection_rank(x, price) < selection_rank(y, price);
    });
    return v;
  };
  // Non-prior kinds come first in found order, then the best two of each prior kind.
  Value structure = Value::list();
  for (const Value& l : kept)
    if (l.at("kind") != Value("former_support") && l.at("kind") != Value("former_resistance")) structure.push_back(l);
  for (const char* prior : {"former_support", "former_resistance"}) {
    std::vector<Value> of_kind;
    for (const Value& l : kept)
      if (l.at("kind") == Value(prior)) of_kind.push_back(l);
    of_kind = by_rank(of_kind);
    for (std::size_t i = 0; i < of_kind.size() && i < 2; ++i) structure.push_back(of_kind[i]);
  }
  const Value spaced = spaced_levels(structure);
  std::vector<Value> above, below, selection;
  // A level exactly at the price goes below, as in analyze.
  for (const Value& l : spaced.as_list()) (l.at("price").as_number() > price ? above : below).push_back(l);
  below = by_rank(below);
  for (std::size_t i = 0; i < above.size() && i < 2; ++i) selection.push_back(above[i]);
  for (std::size_t i = 0; i < below.size() && i < 2; ++i) selection.push_back(below[i]);
  for (const Value& l : by_rank(std::vector<Value>(spaced.as_list().begin(), spaced.as_list().end()))) {
    if (static_cast<long long>(selection.size()) >= max_levels) break;
    bool held = false;
    // Identity, not equal content, marks a merged level as already held.
    for (const Value& s : selection) held = held || s.same_container(l);
    if (!held) selection.push_back(l);
  }
  Value result = spaced_levels(Value(List(selection)));
  // The top-up walks the spaced levels above the price in spaced order, appending one at a time
  // until two result levels lie above it.
  for (const Value& l : above) {
    std::size_t count = 0;
    for (const Value& r : result.as_list()) count += r.at("price").as_number() > price;
    if (count >= 2) break;
    // shallow_copy gives a fresh list to extend before respacing.
    Value again = result.shallow_copy();
    again.push_back(l);
    result = spaced_levels(again);
  }
  return result;
}

// Eight seeds with 90 to 300 bars, three kind selections, three prices around the last close and
// three values of max_levels: each of the 216 runs must match the transcription exactly as JSON.
TEST(Analyze, StructuralStepsMatchAPlainTranscription) {
  // Areas of kinds that are not chosen still keep unbroken extremes away from themselves.
  const std::vector<std::vector<const char*>> selections = {
      {"support", "resistance", "former_support", "former_resistance"},
      {"support", "resistance"},
      {"resistance", "former_support"},
  };
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    const Value bars = testing_support::daily_walk_bars(60 + static_cast<int>(seed) * 30, seed);
    const double close = bars[bars.size() - 1].at("close").as_number();
    for (const auto& kinds : selections) {
      Value request = Value::list();
      KindSet enabled;
      for (const char* k : kinds) {
        request.push_back(k);
        enabled.insert(k);
      }
      for (const double price : {close, close * 0.97, close * 1.04}) {
        for (const long long max_levels : {3LL, 5LL, 9LL}) {
          SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << request.size() << " kinds, price "
                                          << price << ", max " << max_levels);
          const Value fast = analyze(bars, {.max_levels = max_levels, .current_price = price,
                                            .enabled_types = request});
          EXPECT_EQ(json_line(fast), json_line(plain_structure(bars, price, enabled, max_levels)));
        }
      }
    }
  }
}

// End to end on a generated history: the result is checked against a stored fixture (refresh it
// with QUORVANE_UPDATE_FIXTURES=1 after a deliberate change), and against the rules that hold for
// any history.
TEST(Analyze, GeneratedHistoryEndToEnd) {
  // A 260-bar walk with a bar for today, a quote 0.37 above the last close, every corridor kind,
  // one enabled extra (round_number at 150) and one disabled extra (day_low at 1.0).
  const Value bars = testing_support::daily_walk_bars(260, 30);
  const Value& last = bars[bars.size() - 1];
  const Value today = bar(last.at("close").as_number(), last.at("close").as_number() + 1.5,
                          last.at("close").as_number() - 0.5, last.at("close").as_number() + 1,
                          last.at("time").as_int() + kDay);
  const Value extras = parse_json(R"([{"price":150.0,"kind":"round_number","time":1},
                                      {"price":1.0,"kind":"day_low","time":2}])");
  const double quote = last.at("close").as_number() + 0.37;
  const Value out = analyze(bars, {.current_price = quote, .extra_levels = extras,
                                   .enabled_types = Value::list({"support", "resistance", "former_support",
                                       "former_resistance", "gap", "historical_gap", "window", "round_number"}),
                                   .current_day = today});

  const std::string path = std::string(QUORVANE_TEST_DIR) + "/testdata/analysis_walk.json";
  const std::string text = json_document(out);
  // When the variable is set, the fixture is rewritten first, so the comparison that follows then
  // passes on its own output.
  if (std::getenv("QUORVANE_UPDATE_FIXTURES") != nullptr) replace_file(path, text);
  EXPECT_EQ(text, json_document(testing_support::read_json_file(path)));

  // After the fixture: prices strictly ascend, the disabled extra never appears, every corridor
  // carries the width_filter that judge writes, and at least two levels lie above the quote.
  double previous = -1;
  std::size_t above = 0;
  for (const Value& level : out.as_list()) {
    const double price = level.at("price").as_number();
    EXPECT_GT(price, previous) << "strictly ascending prices";
    previous = price;
    if (price > quote) ++above;
    EXPECT_NE(price, 1.0) << "a disabled extra level never appears";
    if (const Value* corridors = level.find("corridors")) {
      for (const Value& c : corridors->as_list()) EXPECT_TRUE(c.contains("width_filter"));
    }
  }
  EXPECT_GE(above, 2u);
}

}  // namespace
}  // namespace qv
