/*
 * Tests the failed-rally finder: band labels, the walk at each threshold edge, tick and quote
 * validation, the replay of zone states, one zone checked key by key and against the support
 * finder on the price-mirrored day, clusters that lose every member, and a comparison over random
 * days with PlainFailedRallies, a direct transcription of the rules with their constants written
 * out. Bars are built from (low, high, close) rows by walk_bars from the shared test support, and
 * times are read back as minutes of the day.
 */
#include "worker/intraday/failed_rallies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/intraday/intraday_test_support.h"
#include "worker/intraday/support_zones.h"

namespace qv {
namespace {

using namespace intraday_testing;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(BandLabel, TitleByState) {
  EXPECT_EQ(band_label(12.3, 12.41, 3, "reclaimed"), "Reclaimed resistance · 3 tests · ~$12.41");
  EXPECT_EQ(band_label(0.4567, 0.4571, 2, "active"), "Resistance rejections · 2 tests · ~$0.4571");
  // A single test is not pluralized, and "returned_below" keeps the rejection title.
  EXPECT_EQ(band_label(12.3, 12.41, 1, "returned_below"), "Resistance rejections · 1 tests · ~$12.41");
}

// ---- failure detection -------------------------------------------------------------------------------

// Failures as (peak minute, failed minute, segment, base minute).
using Row = std::tuple<int, int, long long, int>;

// Reduces each failure to plain numbers so whole walks compare with one EXPECT_EQ.
std::vector<Row> failure_rows(const Value& failures) {
  std::vector<Row> rows;
  for (const Value& f : failures.as_list())
    rows.emplace_back(minute_of(f.at("peak_time")), minute_of(f.at("failed_at")),
                      f.at("segment").as_int(), minute_of(f.at("base_time")));
  return rows;
}

TEST(RallyFailures, WalkAtEachRuleEdge) {
  // A base low of 100.00 sets the minimum rise at 1% to 1.00 and, after a peak of 101.20, the
  // failing close at 101.20 - 0.6 × 1.20 = 100.48.
  const Lhc base{100.00, 100.10, 100.05};
  struct Case {
    const char* name;
    std::vector<Lhc> rows;
    std::vector<int> missing;
    std::vector<Row> expected;
  } cases[] = {
      {"rise of exactly 1.00 opens, a fade to 100.48 fails it",
       {base, {100.50, 101.20, 101.00}, {100.40, 100.90, 100.48}}, {}, {{1, 2, 1, 0}}},
      {"a fade to 100.49 does not",
       {base, {100.50, 101.20, 101.00}, {100.40, 100.90, 100.49}}, {}, {}},
      {"a close at 100.99 opens nothing",
       {base, {100.50, 101.20, 100.99}, {100.40, 100.90, 100.40}}, {}, {}},
      {"failure nine minutes after the peak",
       {base, {100.50, 101.20, 101.00}, {100.9, 101.1, 101.0}, {100.9, 101.1, 101.0},
        {100.9, 101.1, 101.0}, {100.9, 101.1, 101.0}, {100.9, 101.1, 101.0}, {100.9, 101.1, 101.0},
        {100.9, 101.1, 101.0}, {100.9, 101.1, 101.0}, {100.40, 100.90, 100.48}},
       {}, {{1, 10, 1, 0}}},
      {"ten minutes after the peak the candidate is gone",
       {base, {100.50, 101.20, 101.00}, {100.9, 101.1, 101.0}, {100.9, 101.1, 101.0},
        {100.9, 101.1, 101.0}, {100.9, 101.1, 101.0}, {100.9, 101.1, 101.0}, {100.9, 101.1, 101.0},
        {100.9, 101.1, 101.0}, {100.9, 101.1, 101.0}, {100.9, 101.1, 101.0}, {100.40, 100.90, 100.48}},
       {}, {}},
      {"after a failure the next rise starts from the failing bar's low",
       {base, {100.50, 101.20, 101.00}, {100.30, 100.90, 100.48}, {100.35, 101.30, 101.29},
        {100.80, 101.40, 101.31}, {100.60, 101.00, 100.70}},
       {}, {{1, 2, 1, 0}, {4, 5, 1, 2}}},
      {"a missing minute drops the open candidate and starts segment 2",
       {base, {100.50, 101.20, 101.00}, {100.40, 100.90, 100.48}, {100.30, 100.40, 100.35},
        {100.50, 101.60, 101.40}, {100.60, 101.00, 100.70}},
       {2}, {{5, 6, 2, 4}}},
      {"an ineligible failure records nothing yet ends the candidate",
       {base, {100.50, 101.20, 101.00, 0}, {100.30, 100.90, 100.48, 0}, {100.35, 101.30, 101.29},
        {100.80, 101.40, 101.31}, {100.60, 101.00, 100.70}},
       {}, {{4, 5, 1, 2}}},
      {"equal lows keep the earlier base", {{100.00, 100.10, 100.05}, {100.00, 100.08, 100.04},
        {100.50, 101.20, 101.00}, {100.40, 100.90, 100.48}}, {}, {{2, 3, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its bars with the listed minutes left out and measures participation on the
    // same bars.
    const Value bars = walk_bars(c.rows, c.missing);
    const ReactionVolume participation(bars);
    EXPECT_EQ(failure_rows(rally_failures(bars, participation, intraday::default_tick)), c.expected);
  }
}

TEST(RallyFailures, TicksAndQuote) {
  // The second bar's high of 101.0 is the tick checked there; the base low of 100.00 is also
  // priced, but unchecked.
  const Value bars = walk_bars({{100.00, 100.10, 100.05}, {100.5, 101.0, 100.9}});
  const ReactionVolume participation(bars);
  // Only the tick at a bar's high is checked; 0 elsewhere passes.
  EXPECT_EQ(error_of([&] {
              // A zero tick at a bar's high fails the walk.
              rally_failures(bars, participation, [](double p) { return p == 101.0 ? 0.0 : 0.01; });
            }),
            "ValueError: Invalid failed-rally price tick");
  // A zero tick at the base low passes, because the rise rule takes the larger of that tick and
  // the bar's.
  EXPECT_EQ(error_of([&] {
              rally_failures(bars, participation, [](double p) { return p == 100.0 ? 0.0 : 0.01; });
            }),
            "no error");
  // A bar whose high is below its low: the quote is rejected before the bars are looked at.
  const Value broken = Value::list({bar(minute(0), 10, 9, 10, 10)});
  for (double quote : {0.0, -1.0, kInf, kNaN})
    EXPECT_EQ(error_of([&] { failed_rally_zones(broken, quote, minute(30)); }),
              "ValueError: Invalid failed-rally quote");
}

// ---- zones and states -------------------------------------------------------------------

// Two failures peaking at 101.20 (minute 1, failing at 2) and 101.40 (minute 4, failing at 5), then
// the closes in `after` from minute 6 on.
Value two_failure_day(const std::vector<double>& after) {
  // Minute 0 is the base, minute 1 peaks at 101.20 and minute 2 fails it; minute 3 opens from the
  // base at minute 2, minute 4 peaks at 101.40 and minute 5 fails it.
  std::vector<Lhc> rows = {{100.00, 100.10, 100.05}, {100.50, 101.20, 101.00},
                           {100.30, 100.90, 100.48}, {100.35, 101.30, 101.29},
                           {100.80, 101.40, 101.35}, {100.60, 101.00, 100.70}};
  // Each added bar spans 0.05 below to 0.03 above its close.
  for (double close : after) rows.push_back({close - 0.05, close + 0.03, close});
  return walk_bars(rows);
}

// With the anchor 101.20 the band is 101.0988 to 101.5012, and a close must exceed 101.5112 to
// count as above it; the first close is at minute 6, so a reclaim comes at minute 7 at the
// earliest.
TEST(FailedRallyZones, StateReplay) {
  struct Case {
    const char* name;
    std::vector<double> closes;  // from minute 6
    const char* state;
    std::vector<std::pair<int, std::string>> history;
  } cases[] = {
      {"no close above the band", {101.20, 101.30}, "active", {}},
      {"two closes of 101.52: reclaimed at the second", {101.52, 101.52}, "reclaimed", {{7, "reclaimed"}}},
      {"101.511 is not above band high plus a tick", {101.511, 101.511, 101.511}, "active", {}},
      {"interrupted by a close inside the band", {101.52, 101.30, 101.52}, "active", {}},
      {"then a close of 101.09 returns below", {101.52, 101.52, 101.09}, "returned_below",
       {{7, "reclaimed"}, {8, "returned_below"}}},
      {"a close of 101.10 does not", {101.52, 101.52, 101.10}, "reclaimed", {{7, "reclaimed"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A now one hour into the day leaves every bar completed.
    const Value zones = failed_rally_zones(two_failure_day(c.closes), 101.0, minute(60));
    ASSERT_EQ(zones.size(), 1u);
    const Value& z = zones.at(0u);
    EXPECT_EQ(z.at("state").as_string(), c.state);
    std::vector<std::pair<int, std::string>> history;
    for (const Value& h : z.at("history").as_list())
      history.emplace_back(minute_of(h.at("time")),
                           std::string(h.at("state").as_string()));
    EXPECT_EQ(history, c.history);
    // The label always shows the band's high, 101.40; only its title follows the state.
    EXPECT_EQ(z.at("display_text").as_string(),
              std::string(c.state == std::string("reclaimed") ? "Reclaimed resistance"
                                                               : "Resistance rejections") +
                  " · 2 tests · ~$101.40");
  }
}

// The mirrored fixture of the support-zone case "two holds at 98.80 and 98.60" (support_zones_test):
// every price p there is 200 - p here, so lows become highs and holds become failures. The zone is
// checked key by key.
TEST(FailedRallyZones, MirroredFixtureKeyByKey) {
  // Minutes 6 and 7 reclaim the band, minute 8 returns below and minute 9 changes nothing.
  const Value bars = two_failure_day({101.52, 101.52, 101.09, 100.9});
  // The zone's end_time comes out as minute 11, the window end that completed_minutes gives for
  // this now.
  const double now = minute(11) + 15;
  const Value zones = failed_rally_zones(bars, 101.0, now);
  ASSERT_EQ(zones.size(), 1u);
  const Value& z = zones.at(0u);
  const ReactionVolume participation(completed_minutes(bars, now).bars);
  auto failure = [&](int base, double base_low, int peak, double peak_high, int failed, double close) {
    return Value::object({{"base", base_low}, {"base_time", (long long)minute(base)},
                          {"peak", peak_high}, {"peak_time", (long long)minute(peak)},
                          {"failed_at", (long long)minute(failed)}, {"failure_close", close},
                          {"retracement", (peak_high - close) / (peak_high - base_low)},
                          {"segment", 1},
                          {"volume", participation.measure(Value((long long)minute(peak)),
                                                           Value((long long)minute(failed)))}});
  };
  // The cluster anchor is the first failure's peak, 101.20, and its padding share is larger than
  // the ticks at either end.
  const double padding = 0.001 * 101.2;
  const Value expected = Value::object(
      {{"kind", "failed_rally"},
       {"price", 101.40},
       {"time", (long long)minute(5)},
       {"description", "Repeated intraday rally failures"},
       {"display_text", "Resistance rejections · 2 tests · ~$101.40"},
       {"zone", Value::object({{"low", 101.20 - padding}, {"high", 101.40 + padding}})},
       {"peak_bounds", Value::object({{"low", 101.20}, {"high", 101.40}})},
       {"retest_tests", 0},
       {"independent_tests", 2},
       {"failures", Value::list({failure(0, 100.00, 1, 101.20, 2, 100.48),
                                 failure(2, 100.30, 4, 101.40, 5, 100.70)})},
       {"volume", parse_json(R"({"elevated_tests": 0, "measured_tests": 0, "maximum_relative_volume": null})")},
       {"state", "returned_below"},
       {"history", Value::list({Value::object({{"time", (long long)minute(7)}, {"state", "reclaimed"}, {"close", 101.52}}),
                                Value::object({{"time", (long long)minute(8)}, {"state", "returned_below"}, {"close", 101.09}})})},
       {"qualified_at", (long long)minute(5)},
       {"display_start", ny(2024, 6, 12, 4)},
       {"last_failure", (long long)minute(5)},
       {"end_time", minute(11)},
       {"method", "completed_minute_rally_failures"},
       {"thresholds", parse_json(R"({"minimum_rise": 0.01, "fade_fraction": 0.6, "cluster_width": 0.005,
          "padding": 0.001, "minimum_ticks": 2, "peak_timeout_seconds": 600, "retest_move": 0.01,
          "retest_tolerance": 0.001})")},
       {"selection_reason", "nearby"}});
  expect_same(z, expected);
  // The mirror: the support finder on the reflected day finds the same two turns as holds.
  Value mirrored = Value::list();
  // The reflection swaps high and low, since 200 minus a low is the new high.
  for (const Value& b : bars.as_list())
    mirrored.push_back(bar(b.at("time").as_number(), 200 - b.at("open").as_number(),
                           200 - b.at("low").as_number(), 200 - b.at("high").as_number(),
                           200 - b.at("close").as_number()));
  // The quote reflects to 99.0 as well.
  const Value support = support_zones(mirrored, 99.0, now);
  ASSERT_EQ(support.size(), 1u);
  const Value& s = support.at(0u);
  ASSERT_EQ(s.at("holds").size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Value& h = s.at("holds").at(i);
    const Value& f = z.at("failures").at(i);
    EXPECT_EQ(h.at("trough_time"), f.at("peak_time"));
    EXPECT_EQ(h.at("confirmed_at"), f.at("failed_at"));
    EXPECT_EQ(h.at("base_time"), f.at("base_time"));
    // Prices reflected twice may differ in their last bits, hence the near-equality checks.
    EXPECT_DOUBLE_EQ(200 - h.at("trough").as_number(), f.at("peak").as_number());
    EXPECT_DOUBLE_EQ(h.at("recovery").as_number(), f.at("retracement").as_number());
  }
  EXPECT_DOUBLE_EQ(200 - s.at("price").as_number(), z.at("price").as_number());
  EXPECT_EQ(s.at("qualified_at"), z.at("qualified_at"));
}

TEST(FailedRallyZones, LaterMemberResetsToActiveAndEmptyClustersAreSkipped) {
  // A third failure in the band after a return below sets the state back to active.
  std::vector<Lhc> rows = {{100.00, 100.10, 100.05}, {100.50, 101.20, 101.00},
                           {100.30, 100.90, 100.48}, {100.35, 101.30, 101.29},
                           {100.80, 101.40, 101.35}, {100.60, 101.00, 100.70},
                           {101.47, 101.55, 101.52}, {101.47, 101.55, 101.52},
                           {101.00, 101.10, 101.05}, {100.20, 100.30, 100.25},
                           {101.00, 101.30, 101.28}, {100.50, 101.20, 100.60}};
  const Value zones = failed_rally_zones(walk_bars(rows), 101.0, minute(30));
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones.at(0u).at("independent_tests").as_int(), 3);
  EXPECT_EQ(zones.at(0u).at("state").as_string(), "active");
  EXPECT_EQ(zones.at(0u).at("history").size(), 2u);

  // Mended fault: with a tick ladder a cluster can lose every member to the width filter (a
  // ceiling retest overlapping the first failure leaves a lone accepted peak whose own tick is
  // small); such a cluster yields no zone instead of failing the whole call.
  Value group_failures = Value::list(
      {Value::object({{"peak", 1.00}, {"peak_time", 0}, {"failed_at", 300}, {"segment", 1},
                      {"volume", parse_json(R"({"relative_volume": null, "elevated": false})")}}),
       Value::object({{"peak", 1.20}, {"peak_time", 240}, {"failed_at", 360}, {"segment", 1},
                      {"volume", parse_json(R"({"relative_volume": null, "elevated": false})")}})});
  // A tick ladder of 0.01 below 1.1 and 0.1 from there.
  const TickFn ladder = [](double p) { return p < 1.1 ? 0.01 : 0.1; };
  const ReactionVolume none(Value::list());
  // The peaks 1.00 and 1.20 cluster together, as twice the 0.1 tick at 1.20 allows a width of 0.2.
  // The second rally's span overlaps the first failure and is dropped; with only 1.00 left the
  // width shrinks to 0.02, and the cluster's 0.2 range then rejects that member too.
  EXPECT_EQ(failed_rally_zone_records(group_failures, Value::list(), 0, 600, none, ladder).size(), 0u);
  // Without the overlap both members stay and the zone is built.
  group_failures.at(1u).set("peak_time", 320);
  // No overlap: both peaks are accepted, the 0.1 tick at 1.20 keeps the width at 0.2 and both
  // stay.
  EXPECT_EQ(failed_rally_zone_records(group_failures, Value::list(), 0, 600, none, ladder).size(), 1u);
}

// ---- a plain transcription of the failed-rally rules, compared with the finder -----------------

struct PlainFailedRallies {
  // Bars and participation are referenced, not owned; the test keeps both alive beyond every call.
  const Value& bars;
  const ReactionVolume& participation;
  TickFn tick;
  double start;
  double end;

  double num(const Value& bar, const char* key) const { return bar.at(key).as_number(); }

  // The walk with the constants written out: a 1% rise, a 0.6 fade, a 600-second peak timeout and
  // two ticks as the least move.
  Value walk() const {
    const List& b = bars.as_list();
    Value failures = Value::list();
    long long segment = 0;
    int previous = -1, base = -1;
    bool open = false;
    Value c_base, c_base_time, c_peak, c_peak_time;
    std::vector<int> recent;
    for (int i = 0; i < static_cast<int>(b.size()); ++i) {
      const Value& bar = b[i];
      const double time = num(bar, "time"), high = num(bar, "high"), low = num(bar, "low"),
                   close = num(bar, "close");
      const double bar_tick = tick(high);
      if (!std::isfinite(bar_tick) || bar_tick <= 0) throw ValueError("Invalid failed-rally price tick");
      if (previous < 0 || time - num(b[previous], "time") != 60) {
        ++segment;
        open = false;
        recent = {i};
        base = i;
        previous = i;
        continue;
      }
      // A timed-out candidate takes as its new base the lowest low after the peak among the latest
      // ten bars, or among all of them when none is later.
      if (open && time - c_peak_time.as_number() >= 600) {
        std::vector<int> pool;
        for (int k : recent)
          if (num(b[k], "time") > c_peak_time.as_number()) pool.push_back(k);
        if (pool.empty()) pool = recent;
        int best = pool[0];
        for (int k : pool)
          if (num(b[k], "low") < num(b[best], "low")) best = k;
        base = best;
        open = false;
      }
      if (!open) {
        const double base_low = num(b[base], "low");
        const double minimum_rise = std::max(0.01 * base_low, 2 * std::max(bar_tick, tick(base_low)));
        if (close > num(b[previous], "close") && close - base_low >= minimum_rise - 1e-12) {
          open = true;
          c_base = b[base].at("low");
          c_base_time = b[base].at("time");
          c_peak = bar.at("high");
          c_peak_time = bar.at("time");
        } else if (low < base_low) {
          base = i;
        }
      } else {
        if (high > c_peak.as_number() + 1e-12) {
          c_peak = bar.at("high");
          c_peak_time = bar.at("time");
        }
        const double peak = c_peak.as_number();
        const double rise = peak - c_base.as_number();
        const double required = std::max(0.6 * rise, 2 * std::max(bar_tick, tick(peak)));
        // A fade counts only after the peak minute and when it reaches the required share of the
        // rise.
        if (time > c_peak_time.as_number() && peak - close >= required - 1e-12) {
          Value volume = participation.measure(c_peak_time, bar.at("time"));
          if (volume.at("eligible").truthy())
            failures.push_back(Value::object({{"base", c_base}, {"base_time", c_base_time},
                                              {"peak", c_peak}, {"peak_time", c_peak_time},
                                              {"failed_at", bar.at("time")}, {"failure_close", bar.at("close")},
                                              {"retracement", (peak - close) / rise}, {"segment", segment},
                                              {"volume", volume}}));
          open = false;
          base = i;
        }
      }
      previous = i;
      recent.push_back(i);
      if (recent.size() > 10) recent.erase(recent.begin());
    }
    return failures;
  }

  // Finds retests of a cluster's ceiling in the contiguous minutes straight after its second
  // failure, stopping at the first gap.
  Value retests(const Value& group) const {
    const List& b = bars.as_list();
    const List& failures = group.at("failures").as_list();
    const double qualified = failures[1].at("failed_at").as_number();
    Value result = Value::list();
    int previous = -1, pullback = -1;
    bool open = false;
    Value c_base, c_base_time, c_peak, c_peak_time;
    for (int i = 0; i < static_cast<int>(b.size()); ++i) {
      const Value& bar = b[i];
      const double time = num(bar, "time"), high = num(bar, "high"), low = num(bar, "low"),
                   close = num(bar, "close");
      if (time <= qualified) continue;
      // The scan must start exactly one minute after qualification; otherwise it finds nothing.
      if (previous < 0 ? time != qualified + 60 : time - num(b[previous], "time") != 60) break;
      // The ceiling is the highest peak among the failures that have failed by this minute; the
      // first two always qualify, as failures arrive in failed_at order.
      const Value* ceiling_value = nullptr;
      bool failure_bar = false;
      for (const Value& f : failures) {
        if (f.at("failed_at").as_number() > time) continue;
        if (ceiling_value == nullptr || f.at("peak").as_number() > ceiling_value->as_number())
          ceiling_value = &f.at("peak");
        if (f.at("failed_at").as_number() == time) failure_bar = true;
      }
      const double ceiling = ceiling_value->as_number();
      // Tolerance 0.1% and move 1% of the ceiling, each at least tick-based: a ceiling of 101.40
      // gives edges at 101.2986 and 101.5014 and a pullback close of at most 100.386.
      const double tolerance = std::max(0.001 * ceiling, tick(ceiling));
      const double move = std::max(0.01 * ceiling, 2 * tick(ceiling));
      const double lower_edge = ceiling - tolerance, upper_edge = ceiling + tolerance;
      // A failure minute or a high beyond the upper edge cancels any open retest and forgets the
      // pullback.
      if (failure_bar || high > upper_edge + 1e-12) {
        open = false;
        pullback = -1;
      } else if (open) {
        if (high > c_peak.as_number() + 1e-12) {
          c_peak = bar.at("high");
          c_peak_time = bar.at("time");
        }
        const double peak = c_peak.as_number();
        const double minimum_rejection = std::max(0.01 * peak, 2 * std::max(tick(peak), tick(close)));
        // A retest peak unbeaten for 600 seconds is dropped without a record.
        if (time - c_peak_time.as_number() >= 600) {
          open = false;
          pullback = -1;
        } else if (time > c_peak_time.as_number() && peak - close >= minimum_rejection - 1e-12) {
          Value volume = participation.measure(c_peak_time, bar.at("time"));
          if (volume.at("eligible").truthy())
            result.push_back(Value::object(
                {{"base", c_base}, {"base_time", c_base_time}, {"peak", c_peak}, {"peak_time", c_peak_time},
                 {"failed_at", bar.at("time")}, {"failure_close", bar.at("close")},
                 {"retracement", (peak - close) / (peak - c_base.as_number())},
                 {"segment", group.at("segment")}, {"volume", volume},
                 {"evidence_type", "ceiling_retest"}, {"retest_ceiling", *ceiling_value},
                 {"minimum_rejection", minimum_rejection}}));
          open = false;
          pullback = -1;
        }
      } else if (pullback >= 0 && previous >= 0 && num(b[previous], "close") < lower_edge - 1e-12 &&
                 high >= lower_edge - 1e-12) {
        open = true;
        c_base = b[pullback].at("low");
        c_base_time = b[pullback].at("time");
        c_peak = bar.at("high");
        c_peak_time = bar.at("time");
      } else if (high < lower_edge - 1e-12 && close <= ceiling - move + 1e-12) {
        if (pullback < 0 || low < num(b[pullback], "low")) pullback = i;
      }
      previous = i;
    }
    return result;
  }

  // Each failure joins the cluster in its segment with the nearest anchor whose range, including
  // the new peak, stays within 0.5% of the anchor or two ticks; otherwise it starts a cluster
  // anchored at its peak.
  Value zones(const Value& failures) const {
    std::vector<Value> clusters;
    for (const Value& f : failures.as_list()) {
      const double p = f.at("peak").as_number();
      int chosen = -1;
      for (int c = 0; c < static_cast<int>(clusters.size()); ++c) {
        const Value& cl = clusters[c];
        if (cl.at("segment") != f.at("segment")) continue;
        const double anchor = cl.at("anchor").as_number();
        if (!(std::max(cl.at("high").as_number(), p) - std::min(cl.at("low").as_number(), p) <=
              std::max(0.005 * anchor, 2 * std::max(tick(anchor), tick(p))) + 1e-12))
          continue;
        if (chosen < 0 || std::abs(anchor - p) < std::abs(clusters[chosen].at("anchor").as_number() - p))
          chosen = c;
      }
      if (chosen < 0) {
        clusters.push_back(Value::object({{"anchor", f.at("peak")}, {"low", f.at("peak")}, {"high", f.at("peak")},
                                          {"segment", f.at("segment")}, {"failures", Value::list({f})}}));
        continue;
      }
      Value& cl = clusters[chosen];
      if (p > cl.at("high").as_number()) cl.set("high", f.at("peak"));
      if (p < cl.at("low").as_number()) cl.set("low", f.at("peak"));
      Value members = cl.at("failures");
      members.push_back(f);
    }
    Value out = Value::list();
    for (const Value& cl : clusters) {
      const List& own = cl.at("failures").as_list();
      // A cluster needs two of its own failures; retests alone never qualify it.
      if (own.size() < 2) continue;
      List evidence = own;
      const Value found = retests(cl);
      for (const Value& r : found.as_list()) evidence.push_back(r);
      // The stable sort keeps own failures ahead of retests that fail at the same minute.
      std::stable_sort(evidence.begin(), evidence.end(), [](const Value& x, const Value& y) {
        return x.at("failed_at").as_number() < y.at("failed_at").as_number();
      });
      List accepted;
      // An item whose peak-to-failure span touches an accepted one's, ends included, is dropped;
      // earlier items win.
      for (const Value& item : evidence) {
        bool overlaps = false;
        for (const Value& old : accepted)
          overlaps = overlaps || (item.at("peak_time").as_number() <= old.at("failed_at").as_number() &&
                                  old.at("peak_time").as_number() <= item.at("failed_at").as_number());
        if (!overlaps) accepted.push_back(item);
      }
      const double anchor = cl.at("anchor").as_number();
      double top = accepted[0].at("peak").as_number(), bottom = top;
      for (const Value& a : accepted) {
        top = std::max(top, a.at("peak").as_number());
        bottom = std::min(bottom, a.at("peak").as_number());
      }
      // The width is recomputed from the accepted peaks, while the check below still uses the
      // cluster's original low and high.
      const double width = std::max(0.005 * anchor, 2 * std::max({tick(anchor), tick(top), tick(bottom)}));
      Value members = Value::list();
      for (const Value& a : accepted) {
        const double p = a.at("peak").as_number();
        if (std::max(cl.at("high").as_number(), p) - std::min(cl.at("low").as_number(), p) <= width + 1e-12)
          members.push_back(a);
      }
      if (members.empty()) continue;
      const Value* low = nullptr;
      const Value* high = nullptr;
      for (const Value& m : members.as_list()) {
        if (low == nullptr || m.at("peak").as_number() < low->as_number()) low = &m.at("peak");
        if (high == nullptr || m.at("peak").as_number() > high->as_number()) high = &m.at("peak");
      }
      // Padding comes from the cluster's own low and high, not from the filtered members.
      const double padding = std::max({0.001 * anchor, tick(cl.at("low").as_number()), tick(cl.at("high").as_number())});
      const Value qualified_at = own[1].at("failed_at");
      // The replay.
      std::string state = "active";
      Value history = Value::list();
      int run = 0;
      bool have_previous = false;
      double previous = 0;
      bool undefined = false;
      const List& m = members.as_list();
      for (const Value& bar : bars.as_list()) {
        const double t = num(bar, "time");
        if (t < qualified_at.as_number()) continue;
        if (have_previous && t - previous != 60) run = 0;
        have_previous = true;
        previous = t;
        double pad = 0.001 * anchor;
        bool any = false;
        double lo = 0, hi = 0;
        for (const Value& x : m) {
          if (x.at("failed_at").as_number() > t) continue;
          const double p = x.at("peak").as_number();
          pad = std::max(pad, tick(p));
          lo = any ? std::min(lo, p) : p;
          hi = any ? std::max(hi, p) : p;
          any = true;
        }
        if (!any) {
          undefined = true;
          break;
        }
        const double band_low = lo - pad, band_high = hi + pad;
        bool later = false;
        // Only members after the first reset the state when they fail.
        for (std::size_t k = 1; k < m.size(); ++k) later = later || m[k].at("failed_at").as_number() == t;
        if (later) {
          state = "active";
          run = 0;
          continue;
        }
        if (num(bar, "close") > band_high + tick(band_high) + 1e-12) {
          ++run;
          if (run >= 2 && state != "reclaimed") {
            state = "reclaimed";
            history.push_back(Value::object({{"time", bar.at("time")}, {"state", "reclaimed"}, {"close", bar.at("close")}}));
          }
          continue;
        }
        run = 0;
        if (state == "reclaimed" && num(bar, "close") < band_low - 1e-12) {
          state = "returned_below";
          history.push_back(Value::object({{"time", bar.at("time")}, {"state", "returned_below"}, {"close", bar.at("close")}}));
        }
      }
      if (undefined) continue;
      long long retest_tests = 0;
      for (const Value& x : m)
        if (x.contains("evidence_type") && x.at("evidence_type") == Value("ceiling_retest")) ++retest_tests;
      const long long count = static_cast<long long>(m.size());
      // The zone ends at the window end or one minute after qualification, whichever is later.
      const Value later = Value(qualified_at.as_int() + 60);
      out.push_back(Value::object(
          {{"kind", "failed_rally"}, {"price", *high}, {"time", qualified_at},
           {"description", "Repeated intraday rally failures"},
           {"display_text", band_label(low->as_number(), high->as_number(), count, state)},
           {"zone", Value::object({{"low", std::max(tick(low->as_number()), low->as_number() - padding)},
                                   {"high", high->as_number() + padding}})},
           {"peak_bounds", Value::object({{"low", *low}, {"high", *high}})},
           {"retest_tests", retest_tests}, {"independent_tests", count}, {"failures", members},
           {"volume", zone_volume(members)}, {"state", state}, {"history", history},
           {"qualified_at", qualified_at}, {"display_start", start},
           {"last_failure", m.back().at("failed_at")},
           {"end_time", end > later.as_number() ? Value(end) : later},
           {"method", "completed_minute_rally_failures"},
           {"thresholds", Value::object({{"minimum_rise", 0.01}, {"fade_fraction", 0.6}, {"cluster_width", 0.005},
                                         {"padding", 0.001}, {"minimum_ticks", 2}, {"peak_timeout_seconds", 600},
                                         {"retest_move", 0.01}, {"retest_tolerance", 0.001}})}}));
    }
    return out;
  }

  // Ranking: reclaimed zones last; then zones holding the quote, above it, then below; distance in
  // 1% steps; elevated-volume tests; more tests; exact distance; the latest last failure first.
  static Value select(const Value& zones, double quote) {
    const auto pair = [](const Value& z) {
      const long long n = z.at("volume").at("elevated_tests").as_int();
      // Any elevated test first, then up to two elevated tests, more ranking higher.
      return std::make_pair(-(n > 0 ? 1 : 0), -static_cast<int>(std::min(n, 2LL)));
    };
    std::vector<Value> candidates;
    for (const Value& z : zones.as_list())
      if (std::abs(z.at("price").as_number() - quote) / quote <= 0.25) candidates.push_back(z);
    using Rank = std::tuple<bool, int, long long, std::pair<int, int>, long long, double, double>;
    std::vector<std::pair<Rank, Value>> ranked;
    for (const Value& z : candidates) {
      const double low = z.at("zone").at("low").as_number(), high = z.at("zone").at("high").as_number();
      // The example band of 101.0988 to 101.5012 against a quote of 101.0 is side 1, above, at a
      // distance of about 0.001, in step 0.
      const int side = low <= quote && quote <= high ? 0 : low > quote ? 1 : 2;
      const double distance = std::max({low - quote, quote - high, 0.0}) / quote;
      ranked.push_back({Rank{z.at("state") == Value("reclaimed"), side,
                             static_cast<long long>((distance + 1e-12) / 0.01), pair(z),
                             -z.at("independent_tests").as_int(), distance, -z.at("last_failure").as_number()},
                        z});
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<Value> nearby;
    for (std::size_t i = 0; i < ranked.size() && i < 3; ++i) nearby.push_back(ranked[i].second);
    using Extra = std::tuple<long long, std::pair<int, int>, double, double>;
    std::vector<std::pair<Extra, Value>> strong;
    for (const Value& z : candidates) {
      bool is_nearby = false;
      // Identity, not equality, tells which candidates already were chosen as nearby.
      for (const Value& n : nearby) is_nearby = is_nearby || n.same_container(z);
      // A repeated-tests zone must not be nearby or reclaimed, must reach the quote with its high
      // and must have at least three tests.
      if (is_nearby || z.at("state") == Value("reclaimed") || !(z.at("zone").at("high").as_number() >= quote) ||
          z.at("independent_tests").as_int() < 3)
        continue;
      strong.push_back({Extra{-z.at("independent_tests").as_int(), pair(z), -z.at("last_failure").as_number(),
                              std::max(z.at("zone").at("low").as_number() - quote, 0.0) / quote},
                        z});
    }
    std::stable_sort(strong.begin(), strong.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<Value> chosen;
    for (Value& z : nearby) {
      z.set("selection_reason", "nearby");
      chosen.push_back(z);
    }
    for (std::size_t i = 0; i < strong.size() && i < 2; ++i) {
      strong[i].second.set("selection_reason", "repeated_tests");
      chosen.push_back(strong[i].second);
    }
    // Whatever the ranking, the result is ordered by price.
    std::stable_sort(chosen.begin(), chosen.end(), [](const Value& x, const Value& y) {
      return x.at("price").as_number() < y.at("price").as_number();
    });
    return Value(List(chosen));
  }
};

// A seeded random day of sharp rallies given back, sometimes a missing minute or thin volume.
Value random_rally_day(std::mt19937_64& rng, double open_price) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Value bars = Value::list();
  double price = open_price;
  double t = ny(2024, 3, 10, 4, 0);  // the spring DST change day
  for (int i = 0; i < 950; ++i) {
    // A 1% chance of skipping a minute creates gaps and new segments.
    if (unit(rng) < 0.01) t += 60;
    const double r = unit(rng);
    double next = price;
    // 8% of minutes rally 1 to 3%, 12% drop 0.6 to 2.1%, the rest drift within ±0.2%.
    if (r < 0.08) next = price * (1 + 0.01 + 0.02 * unit(rng));
    else if (r < 0.2) next = price * (1 - 0.006 - 0.015 * unit(rng));
    else next = price * (1 + 0.004 * (unit(rng) - 0.5));
    // Prices are rounded to cents and kept at 0.5 or above.
    next = std::max(0.5, std::round(next * 100) / 100);
    const double open = std::round(price * 100) / 100;
    const double high = std::max(open, next) + std::round(unit(rng) * 0.3 * price) / 100;
    const double low = std::max(0.01, std::min(open, next) - std::round(unit(rng) * 0.3 * price) / 100);
    // One bar in ten has thin volume of 50, and 2% have no volume at all.
    Value volume = Value(static_cast<long long>(unit(rng) < 0.1 ? 50 : 200 + unit(rng) * 20000));
    if (unit(rng) < 0.02) volume = Value();
    bars.push_back(bar(t, open, high, low, next, volume));
    price = next;
    t += 60;
  }
  return bars;
}

TEST(FailedRallyZones, MatchPlainTranscriptionOverRandomDays) {
  std::mt19937_64 rng(6110);
  // Every third day opens at 19.5, so the 0.005 and 0.01 steps of this ladder both come into play.
  const TickFn ladder = [](double p) { return p < 20 ? 0.005 : 0.01; };
  int zones_seen = 0, reclaimed = 0, retests = 0;
  for (int day = 0; day < 200; ++day) {
    SCOPED_TRACE("day " + std::to_string(day));
    const double open_price = day % 3 == 0 ? 19.5 : 100 + day % 7;
    const Value input = random_rally_day(rng, open_price);
    // Every fourth day stops at 14:00:30, cutting the session short.
    const double now = ny(2024, 3, 10, day % 4 == 0 ? 14 : 21, 0, 30);
    const double quote = open_price * (0.9 + 0.2 * std::uniform_real_distribution<double>(0, 1)(rng));
    const TickFn tick = day % 2 == 0 ? TickFn(intraday::default_tick) : ladder;
    const Value actual = failed_rally_zones(input, quote, now, tick);
    const CompletedMinutes minutes = completed_minutes(input, now);
    const ReactionVolume participation(minutes.bars);
    const PlainFailedRallies plain{minutes.bars, participation, tick, minutes.start, minutes.end};
    const Value expected = PlainFailedRallies::select(plain.zones(plain.walk()), quote);
    expect_same(actual, expected);
    // Stops at the first fatal mismatch instead of repeating it over the remaining days.
    if (HasFatalFailure()) return;
    zones_seen += static_cast<int>(expected.size());
    for (const Value& z : expected.as_list()) {
      reclaimed += z.at("history").size() > 0 ? 1 : 0;
      retests += static_cast<int>(z.at("retest_tests").as_int());
    }
  }
  // These floors show that the random days really produce zones, reclaims and retests, so the
  // comparison is not vacuous.
  EXPECT_GT(zones_seen, 100);
  EXPECT_GT(reclaimed, 5);
  EXPECT_GT(retests, 0);
}

}  // namespace
}  // namespace qv
