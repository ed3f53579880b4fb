#include "worker/catalog/gap_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/core/json.h"

namespace qv {
namespace {

const TickFn CENT = [](double) { return 0.01; };

Value gap(double low, double high) {
  return Value::object({{"low", low}, {"high", high}, {"remaining_low", low}});
}

TEST(GapWidthFilter, EligibilityAtTheMinimum) {
  struct Case {
    double low, high;
    bool eligible;
    double minimum;
  };
  const Case cases[] = {
      {10.00, 10.60, true, 0.53},
      {10.00, 10.50, false, 0.525},
      {10.00, 10.53, true, 10.53 * 0.05},
      {0.40, 0.43, true, 0.43 * 0.05},
      {0.40, 0.42, false, 0.42 * 0.05},
      // The two-tick floor: 0.12 - 0.10 falls a hair below 0.02 in binary; the allowance keeps it.
      {0.10, 0.12, true, 0.02},
      {0.10, 0.12 - 2e-12, false, 0.02},
  };
  for (const Case& c : cases) {
    Value filter = gap_width_filter(gap(c.low, c.high), CENT);
    SCOPED_TRACE(json_line(filter));
    EXPECT_EQ(filter.at("eligible"), Value(c.eligible));
    EXPECT_DOUBLE_EQ(filter.at("original_minimum_width").as_float(), c.minimum);
  }
}

TEST(GapWidthFilter, RecordAndDisplayMode) {
  Value corridor = gap(10.00, 10.60);
  corridor.set("remaining_low", 10.30).set("remaining_high", 10.60);
  Value before = corridor.deep_copy();
  Value filter = gap_width_filter(corridor, CENT);
  EXPECT_EQ(corridor, before);
  EXPECT_EQ(filter.as_object().keys(),
            (std::vector<std::string>{"eligible", "original_width", "original_minimum_width",
                                      "remaining_width", "minimum_width", "min_price_fraction",
                                      "display_mode"}));
  EXPECT_EQ(filter.at("eligible"), Value(true));
  EXPECT_EQ(filter.at("display_mode"), Value("fill_target_only"));  // 0.30 against 0.53
  EXPECT_EQ(filter.at("min_price_fraction"), Value(0.05));

  // Without remaining_high the open part ends at high.
  corridor.as_object().erase("remaining_high");
  EXPECT_EQ(gap_width_filter(corridor, CENT), filter);

  EXPECT_EQ(gap_width_filter(gap(10.00, 10.60), CENT).get("display_mode"), Value("pair"));
  // The display mode has the same allowance: an open part a binary hair short of two ticks is a
  // pair.
  Value small = gap(0.10, 0.12);
  EXPECT_EQ(gap_width_filter(small, CENT).get("display_mode"), Value("pair"));
  small.set("remaining_low", 0.10 + 2e-12);
  EXPECT_EQ(gap_width_filter(small, CENT).get("display_mode"), Value("fill_target_only"));
}

TEST(GapWidthFilter, TicksAtTheBounds) {
  // The larger of the ticks at either bound counts, whichever bound carries it.
  TickFn coarse_below_one = [](double price) { return price < 1 ? 0.5 : 0.01; };
  TickFn coarse_from_one = PriceTicks(0.01, "0.01 1 0.5").tick_fn();
  EXPECT_DOUBLE_EQ(minimum_width(0.5, 2.0, coarse_below_one), 1.0);
  EXPECT_DOUBLE_EQ(minimum_width(0.5, 0.9, coarse_from_one), 0.045);
  EXPECT_DOUBLE_EQ(minimum_width(0.5, 1.5, coarse_from_one), 1.0);
  // The open part's minimum uses the ticks at its own bounds.
  Value corridor =
      Value::object({{"low", 0.5}, {"high", 3.0}, {"remaining_low", 1.2}, {"remaining_high", 3.0}});
  Value filter = gap_width_filter(corridor, coarse_below_one);
  EXPECT_DOUBLE_EQ(filter.at("original_minimum_width").as_float(), 1.0);
  EXPECT_DOUBLE_EQ(filter.at("minimum_width").as_float(), 0.15);
}

Value bar(double time, double low, double high, double close) {
  return Value::object(
      {{"time", time}, {"open", low}, {"high", high}, {"low", low}, {"close", close}});
}

Value filled_gap() {
  Value corridor = gap(10.00, 10.60);
  corridor.set("filled_at", 100).set("fill_age_sessions", 3);
  return corridor;
}

TEST(HistoricalGapEvidence, CountsReArmedReactions) {
  // Tolerance 0.053; rebounds 0.10 at the low edge and 0.106 at the high edge.
  Value bars = Value::list({
      bar(100, 9.90, 10.10, 9.95),    // at the fill: never counts
      bar(200, 9.98, 10.20, 10.05),   // touches 10.00; next close 10.15 -> reaction
      bar(300, 10.05, 10.30, 10.15),  // touches, not re-armed
      bar(400, 10.70, 10.90, 10.80),  // wholly above the band: re-arms
      bar(500, 10.55, 10.75, 10.70),  // touches 10.60; next close 10.80 -> reaction
      bar(600, 10.50, 10.90, 10.80),  // last bar: confirms only
  });
  Value corridor = filled_gap();
  Value evidence = historical_gap_evidence(corridor, bars, CENT);
  EXPECT_EQ(json_line(evidence),
            "{\"independent_tests\": 2, \"reactions\": ["
            "{\"price\": 10.0, \"time\": 200.0, \"confirmed_at\": 300.0, \"close\": 10.15}, "
            "{\"price\": 10.6, \"time\": 500.0, \"confirmed_at\": 600.0, \"close\": 10.8}], "
            "\"fill_age_sessions\": 3}");
  EXPECT_EQ(corridor, filled_gap());
}

TEST(HistoricalGapEvidence, WeakReboundLeavesTheCountArmed) {
  Value bars = Value::list({
      bar(200, 9.98, 10.20, 10.05),  // next close 10.05 is within the 0.10 rebound: nothing
      bar(300, 9.97, 10.10, 10.05),  // still armed: next close 9.85 -> reaction (0.15 below)
      bar(400, 9.80, 9.90, 9.85),
  });
  Value evidence = historical_gap_evidence(filled_gap(), bars, CENT);
  ASSERT_EQ(evidence.at("independent_tests"), Value(1));
  EXPECT_EQ(evidence.at("reactions").at(std::size_t{0}).at("time"), Value(300.0));

  // A rebound of exactly the minimum counts (0.10 away from 10.00, inside the allowance).
  Value exact = Value::list({bar(200, 9.98, 10.20, 10.05), bar(300, 10.2, 10.3, 10.1)});
  EXPECT_EQ(historical_gap_evidence(filled_gap(), exact, CENT).get("independent_tests"), Value(1));
}

TEST(HistoricalGapEvidence, OneReactionPerBarTheLargerMove) {
  Value corridor =
      Value::object({{"low", 10}, {"high", 20}, {"remaining_low", 10}, {"filled_at", 0}});
  // A wide bar touches both edges; the next close is 5 from each: the low edge wins the tie.
  Value tie = Value::list({bar(100, 9, 21, 15), bar(200, 14, 16, 15)});
  Value evidence = historical_gap_evidence(corridor, tie, CENT);
  ASSERT_EQ(evidence.at("independent_tests"), Value(1));
  EXPECT_EQ(evidence.at("reactions").at(std::size_t{0}).at("price"), Value(10));
  EXPECT_EQ(evidence.at("fill_age_sessions"), Value(0));
  // The next close far below the low edge moves farther from the high edge: that edge counts.
  Value below = Value::list({bar(100, 9, 21, 5), bar(200, 4, 6, 5)});
  const Value below_evidence = historical_gap_evidence(corridor, below, CENT);
  EXPECT_EQ(below_evidence.at("reactions").at(std::size_t{0}).at("price"), Value(20));
}

TEST(HistoricalGapEvidence, NothingWithoutAFillOrBeforeIt) {
  Value bars = Value::list({bar(200, 9.98, 10.20, 10.05), bar(300, 10.2, 10.3, 10.2)});
  Value unfilled = gap(10.00, 10.60);
  Value evidence = historical_gap_evidence(unfilled, bars, CENT);
  EXPECT_EQ(evidence.at("independent_tests"), Value(0));
  EXPECT_EQ(evidence.at("reactions"), Value::list());
  unfilled.set("filled_at", Value());
  EXPECT_EQ(historical_gap_evidence(unfilled, bars, CENT).get("independent_tests"), Value(0));
  Value late = filled_gap();
  late.set("filled_at", 200);
  EXPECT_EQ(historical_gap_evidence(late, bars, CENT).get("independent_tests"), Value(0));
  // A single bar is only ever the last bar.
  EXPECT_EQ(historical_gap_evidence(filled_gap(), Value::list({bar(200, 9.98, 10.2, 10.3)}), CENT)
                .get("independent_tests"),
            Value(0));
}

Value ranked(double low, double high, int tests, double fill_age, double source_time) {
  Value corridor = gap(low, high);
  corridor.set("source_time", source_time);
  corridor.set("historical_evidence", Value::object({{"independent_tests", tests},
                                                     {"reactions", Value::list()},
                                                     {"fill_age_sessions", fill_age}}));
  return corridor;
}

TEST(HistoricalGapRank, ProximityStrengthAndTies) {
  auto [p1, t1, a1, s1] = historical_gap_rank(ranked(10.00, 10.60, 2, 5, 1000), 11.00);
  EXPECT_NEAR(p1, 0.4 / 11 / 1.25, 1e-12);
  EXPECT_EQ(t1, -2);
  EXPECT_EQ(a1, 5);
  EXPECT_EQ(s1, -1000);
  auto inside = historical_gap_rank(ranked(10.00, 10.60, 0, 0, 1000), 10.20);
  EXPECT_NEAR(std::get<0>(inside), 0.6 / 10.2 / 1.1, 1e-12);
  auto capped = historical_gap_rank(ranked(10.00, 10.60, 5, 0, 1000), 12.00);
  EXPECT_NEAR(std::get<0>(capped), 1.4 / 12 / 1.4, 1e-12);
  EXPECT_EQ(std::get<1>(capped), -5);
  // Below the gap the distance runs to its low edge.
  EXPECT_NEAR(std::get<0>(historical_gap_rank(ranked(10.00, 10.60, 0, 0, 1), 9.00)), 1.0 / 9 / 1.1,
              1e-12);
  // Equal proximity: more tests first, then the more recent fill, then the newer gap.
  EXPECT_LT(historical_gap_rank(ranked(10, 11, 3, 5, 1), 12),
            historical_gap_rank(ranked(10, 11, 3, 6, 1), 12));
  EXPECT_LT(historical_gap_rank(ranked(10, 11, 4, 5, 1), 12),  // four tests weigh as three
            historical_gap_rank(ranked(10, 11, 3, 5, 1), 12));
  EXPECT_LT(historical_gap_rank(ranked(10, 11, 3, 5, 2), 12),
            historical_gap_rank(ranked(10, 11, 3, 5, 1), 12));
}

}  // namespace
}  // namespace qv
