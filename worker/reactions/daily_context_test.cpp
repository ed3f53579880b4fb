/*
 * Exercises daily_context on small hand-built bar lists, corridors and levels. The helpers build
 * bars carrying only time and close, levels with an extra description field, and corridors whose
 * `high` can differ from `remaining_high`. Each test then checks one rule: the 200-close average,
 * strict containment in the open range, kind filtering, the average as an appended entry, corridor
 * merging by id, the default reference set, and KeyError on missing keys. One test uses corridors
 * produced by gap_corridors from real bars.
 */
#include "worker/reactions/daily_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/core/errors.h"
#include "worker/reactions/gap_corridors.h"
#include "worker/reactions/reaction_test_support.h"

namespace qv {
namespace {

using testing_support::day;

// Closes run first, first + step, and so on. With the defaults they are 1, 2, 3, ..., so the last
// 200 of n bars average n - 99.5 once n >= 200: 100.5 for 200 bars and 400.5 for 500.
Value closes(int count, double first = 1, double step = 1) {
  Value bars = Value::list();
  for (int i = 0; i < count; ++i) bars.push_back(Value::object({{"time", day(i)}, {"close", first + step * i}}));
  return bars;
}

// `description` is not among the keys daily_context copies, so reference entries show only price,
// kind and time.
Value level(double price, const char* kind, int t) {
  return Value::object({{"price", price}, {"time", day(t)}, {"kind", kind}, {"description", "x"}});
}

// `low` equals `remaining_low`, and `high` defaults to 13, so a test can tell that
// `remaining_high` is used instead of it.
Value gap_corridor(const char* id, double remaining_low, double remaining_high, double high = 13) {
  return Value::object({{"id", id},
                        {"low", remaining_low},
                        {"high", high},
                        {"remaining_low", remaining_low},
                        {"remaining_high", remaining_high}});
}

Value edge_with(const Value& corridor, double price) {
  Value edge = level(price, "gap", 0);
  edge.set("corridor", corridor);
  return edge;
}

TEST(DailyContext, TwoHundredDayAverage) {
  struct Case {
    int bars;
    Value average;
  };
  // Closes 1, 2, 3, ...: the mean of the last 200 is the middle of them.
  const Case cases[] = {{0, Value()}, {199, Value()}, {200, Value(100.5)}, {500, Value(400.5)}};
  for (const Case& c : cases) {
    const Value context = daily_context(closes(c.bars), Value::list());
    EXPECT_EQ(context.as_object().keys(),
              (std::vector<std::string>{"computed_daily_sma200", "available_daily_bars", "obstructions"}));
    EXPECT_EQ(context.at("computed_daily_sma200"), c.average) << c.bars;
    // The average is a double even for integer closes, or null below 200 bars.
    EXPECT_TRUE(context.at("computed_daily_sma200").is_null() || context.at("computed_daily_sma200").is_float());
    EXPECT_EQ(context.at("available_daily_bars"), Value(c.bars));
    EXPECT_EQ(context.at("obstructions"), Value::list());
  }
  // Float closes are summed in order before the division.
  const Value tenths = closes(200, 0.1, 0.1);
  // The expected value repeats the same left-to-right double additions from zero, which is the
  // integer sum at the first float close, so both sides round identically.
  double sum = 0;
  for (const Value& b : tenths.as_list()) sum += b.at("close").as_number();
  EXPECT_EQ(daily_context(tenths, Value::list()).get("computed_daily_sma200"), Value(sum / 200));
}

TEST(DailyContext, ObstructionsLieStrictlyInsideTheOpenRange) {
  const Value corridor = gap_corridor("gap:1:up", 10, 12);
  const Value levels = Value::list({edge_with(corridor, 10), edge_with(corridor, 12)});
  // Against the open range 10..12: 10 and 12 sit on the bounds, the two 11.5 levels are skipped by
  // kind, and 11 and 11.25 remain in reference order.
  const Value refs = Value::list({level(10, "support", 1), level(11, "resistance", 2), level(12, "prior_high", 3),
                                  level(11.5, "gap", 4), level(11.5, "window", 5), level(11.25, "historical_gap", 6)});
  const Value context = daily_context(closes(10), levels, refs);
  ASSERT_EQ(context.at("obstructions").size(), 1u);  // two edges, one corridor
  const Value& obstruction = context.at("obstructions")[0];
  EXPECT_EQ(obstruction.as_object().keys(), (std::vector<std::string>{"corridor_id", "references"}));
  EXPECT_EQ(obstruction.at("corridor_id"), Value("gap:1:up"));
  EXPECT_EQ(obstruction.at("references"),
            Value::list({Value::object({{"price", 11.0}, {"kind", "resistance"}, {"time", day(2)}}),
                         Value::object({{"price", 11.25}, {"kind", "historical_gap"}, {"time", day(6)}})}));
  EXPECT_EQ(obstruction.at("references")[0].as_object().keys(), (std::vector<std::string>{"price", "kind", "time"}));
}

TEST(DailyContext, TheAverageCanBeTheOnlyObstruction) {
  // Closes 1..200 average 100.5, inside 100..101.
  const Value corridor = gap_corridor("gap:2:down", 100, 101, 101);
  // An empty reference list is used as is rather than falling back to the levels. So only the
  // average, 100.5 from closes 1..200, can land inside 100..101.
  const Value context = daily_context(closes(200), Value::list({edge_with(corridor, 100)}), Value::list());
  ASSERT_EQ(context.at("obstructions").size(), 1u);
  EXPECT_EQ(context.at("obstructions")[0].at("references"),
            Value::list({Value::object({{"price", 100.5}, {"kind", "computed_daily_sma200"}})}));
  // Appended after the levels.
  const Value with_level =
      daily_context(closes(200), Value::list({edge_with(corridor, 100)}), Value::list({level(100.75, "support", 1)}));
  EXPECT_EQ(with_level.at("obstructions")[0].at("references")[1].at("kind"), Value("computed_daily_sma200"));
}

TEST(DailyContext, WindowCorridorsRunToTheirHigh) {
  // There is no `remaining_high`, so the open range is 22 up to the full high of 25: 21 lies below
  // it and 24.5 lies inside.
  Value window = Value::object({{"id", "window:5"}, {"low", 20}, {"high", 25}, {"remaining_low", 22}});
  Value edge = level(22, "window", 5);
  edge.set("corridor", window);
  const Value context =
      daily_context(closes(3), Value::list({edge}), Value::list({level(21, "support", 1), level(24.5, "support", 2)}));
  ASSERT_EQ(context.at("obstructions").size(), 1u);
  EXPECT_EQ(context.at("obstructions")[0].at("references"),
            Value::list({Value::object({{"price", 24.5}, {"kind", "support"}, {"time", day(2)}})}));
}

TEST(DailyContext, CorridorsOfMergedLevelsAndTheReferenceSet) {
  const Value a = gap_corridor("gap:1:up", 10, 12);
  const Value b = gap_corridor("gap:2:up", 30, 40, 40);
  const Value b_later = gap_corridor("gap:2:up", 30, 32, 40);  // same id: replaces, keeps the place
  Value merged = level(12, "prior_high", 7);
  merged.set("corridors", Value::list({b, a}));
  merged.set("corridor", gap_corridor("gap:9:up", 0, 1000));  // ignored beside `corridors`
  Value single = level(30, "gap", 8);
  single.set("corridor", b_later);
  // Corridors are met in this order: b and a from merged's `corridors` list, then b_later from
  // single, which replaces b at index 0. Its 30..32 range holds none of 12, 30, 35 or 11 strictly
  // inside, while 11 falls inside gap:1's 10..12.
  const Value levels = Value::list({merged, single, level(35, "support", 9), level(11, "resistance", 10)});

  // Null reference set: the levels themselves.
  const Value context = daily_context(closes(5), levels, Value());
  const Value& obs = context.at("obstructions");
  ASSERT_EQ(obs.size(), 1u);  // gap:2 examined with its later record (30..32) has nothing inside
  EXPECT_EQ(obs[0].at("corridor_id"), Value("gap:1:up"));
  EXPECT_EQ(obs[0].at("references"),
            Value::list({Value::object({{"price", 11.0}, {"kind", "resistance"}, {"time", day(10)}})}));

  // Without the later record gap:2 comes first, as first met.
  Value levels2 = Value::list({merged, level(35, "support", 9), level(11, "resistance", 10)});
  // The default reference argument is null, so the levels serve as references, and 35 now lies
  // inside gap:2's 30..40.
  const Value ctx2 = daily_context(closes(5), levels2);
  ASSERT_EQ(ctx2.at("obstructions").size(), 2u);
  EXPECT_EQ(ctx2.at("obstructions")[0].at("corridor_id"), Value("gap:2:up"));
  EXPECT_EQ(ctx2.at("obstructions")[1].at("corridor_id"), Value("gap:1:up"));

  // An empty reference set means none; a level listed twice counts twice.
  EXPECT_EQ(daily_context(closes(5), levels2, Value::list()).get("obstructions"), Value::list());
  // gap:2's 30..40 holds neither 11, so obstructions[0] is gap:1, carrying both copies.
  const Value twice = daily_context(closes(5), levels2, Value::list({level(11, "support", 1), level(11, "support", 1)}));
  EXPECT_EQ(twice.at("obstructions")[0].at("references").size(), 2u);
}

TEST(DailyContext, ReadsTheCorridorsOfRealGaps) {
  // Gap 98..100 partly filled to 99.5; a reference level at 99.75 sits in the open part.
  const Value bars = Value::list({Value::object({{"time", day(0)}, {"high", 105}, {"low", 100}, {"close", 104}}),
                                  Value::object({{"time", day(1)}, {"high", 98}, {"low", 95}, {"close", 96}}),
                                  Value::object({{"time", day(2)}, {"high", 99.5}, {"low", 96}, {"close", 99}})});
  const auto gaps = gap_corridors(bars);
  ASSERT_EQ(gaps.size(), 1u);
  const Value levels = Value::list({gaps[0].lower, gaps[0].upper});
  // The 99 reference sits in the filled part below 99.5, so only 99.75 is reported.
  const Value context = daily_context(bars, levels, Value::list({level(99.75, "support", 1), level(99, "support", 2)}));
  ASSERT_EQ(context.at("obstructions").size(), 1u);
  EXPECT_EQ(context.at("obstructions")[0].at("references").size(), 1u);
  EXPECT_EQ(context.at("obstructions")[0].at("references")[0].at("price"), Value(99.75));
}

TEST(DailyContext, MissingKeysReachTheCaller) {
  Value corridor = Value::object({{"id", "gap:1:up"}, {"remaining_low", 1}, {"remaining_high", 2}});
  // The corridor has `remaining_high` but lacks `high`, and `high` is read regardless.
  EXPECT_THROW(daily_context(closes(1), Value::list({edge_with(corridor, 1)})), KeyError);  // no `high`
  const Value ok = gap_corridor("gap:1:up", 10, 12);
  // The reference level has no `kind`, which is looked up before `price` and `time`.
  EXPECT_THROW(daily_context(closes(1), Value::list({edge_with(ok, 10)}), Value::list({Value::object({{"price", 11}})})),
               KeyError);
}

}  // namespace
}  // namespace qv
