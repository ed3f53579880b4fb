/*
 * Tests area_roles on hand-built bar lists with a band of 100..102. The cases cover the walk of
 * crossings, the quote's side, the retest search, and the state, kind and display text these
 * produce. Separate tests check what each crossing records, and check RangeExtremes' first_beyond
 * and query against plain scans over a small array.
 */
#include "worker/reactions/reaction_roles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/reactions/reaction_test_support.h"

namespace qv {
namespace {

using testing_support::day;
using testing_support::hlc;

// The field order is low, high, close, whereas hlc takes high before low.
struct Lhc {
  double low, high, close;
};

TEST(AreaRoles, WalkStateRetestKindAndText) {
  // Every area here has the band 100..102; bar 0 (or `start`) is its earliest source candle.
  struct Case {
    const char* name;
    Role origin;
    std::size_t start;
    std::vector<Lhc> later;  // bars after bar 0
    double quote;
    const char* state;
    const char* kind;
    const char* text;
    std::vector<std::string> history;  // roles of the crossings
    const char* outcome;               // "" for no retest
    int retest_bar;
  };
  // Take "a close inside the band skips that bar and the next". Bar 1 closes at 99, so the area
  // turns to resistance. Bar 2 closes inside, at 100.5. Bar 3 reaches the band, but the close
  // before it was not below 100. Bar 4 reaches 100.25 after a close of 99 and closes at 98.5, with
  // a high of at most 102, so it counts as rejected.
  const Case cases[] = {
      {"closes and quote exactly on the edges are inside", Role::Support, 0,
       {{99.5, 102.5, 102}, {99.5, 102.5, 100}}, 102, "active", "support", "Support", {}, "", 0},
      {"broken and reclaimed", Role::Support, 0, {{98, 101, 99}, {100, 104, 103}}, 103, "reclaimed", "support",
       "Support", {"resistance", "support"}, "", 0},
      {"broken support, quote below", Role::Support, 0, {{98, 101, 99}}, 99, "flipped", "former_support",
       "Broken support", {"resistance"}, "", 0},
      {"broken support, quote back above", Role::Support, 0, {{98, 101, 99}}, 103, "crossed", "former_support",
       "Broken support · trading above", {"resistance"}, "", 0},
      {"intact support, quote below", Role::Support, 0, {{100.5, 103, 101}}, 99, "crossed", "support",
       "Support · trading below", {}, "", 0},
      {"reclaimed, quote below", Role::Support, 0, {{98, 101, 99}, {100, 104, 103}}, 99, "crossed", "support",
       "Support · trading below", {"resistance", "support"}, "", 0},
      {"broken resistance retested at the lower edge", Role::Resistance, 0, {{101, 103.5, 103}, {100, 103, 102.5}},
       103, "retested", "former_resistance", "Broken resistance · retest held", {"support"}, "held", 2},
      {"broken resistance retested below the lower edge", Role::Resistance, 0,
       {{101, 103.5, 103}, {99.5, 103, 102.5}}, 103, "recovered", "former_resistance",
       "Broken resistance · recovered by close", {"support"}, "recovered", 2},
      {"broken support, retest high above the band", Role::Support, 0, {{98.5, 100.5, 99}, {98, 102.5, 99.5}}, 99,
       "back_below", "former_support", "Broken support · closed back below", {"resistance"}, "back_below", 2},
      {"broken support, retest high at the upper edge", Role::Support, 0, {{98.5, 100.5, 99}, {98, 102, 99.5}}, 99,
       "retested", "former_support", "Broken support · retest rejected", {"resistance"}, "rejected", 2},
      {"a close inside the band skips that bar and the next", Role::Support, 0,
       {{98.5, 100.5, 99}, {98.5, 101, 100.5}, {98, 100.5, 99}, {98, 100.25, 98.5}}, 99, "retested", "former_support",
       "Broken support · retest rejected", {"resistance"}, "rejected", 4},
      {"only the first retest counts", Role::Support, 0, {{98.5, 100.5, 99}, {98, 101, 99.5}, {98, 103, 99}}, 99,
       "retested", "former_support", "Broken support · retest rejected", {"resistance"}, "rejected", 2},
      {"flipped, crossed and retested", Role::Resistance, 0, {{101, 103.5, 103}, {100, 103, 102.5}}, 99, "crossed",
       "former_resistance", "Broken resistance · trading below · retest held", {"support"}, "held", 2},
      {"the retest comes after the last crossing", Role::Resistance, 0,
       {{101, 103.5, 103}, {101, 104, 103.5}, {98, 101, 99}, {101, 104.5, 104}, {101.5, 104, 104}}, 104, "retested",
       "former_resistance", "Broken resistance · retest held", {"support", "resistance", "support"}, "held", 5},
      {"closes before the start do not count", Role::Support, 2, {{98, 101, 99}, {100, 102, 101}}, 101, "active",
       "support", "Support", {}, "", 0},
      {"a broken area without a qualifying retest", Role::Resistance, 0, {{101, 104, 103}, {103, 104.5, 104}}, 104,
       "flipped", "former_resistance", "Broken resistance", {"support"}, "", 0},
  };
  for (const Case& c : cases) {
    // Bar 0 spans exactly 100..102 and closes at 101, inside the band, so it never counts as a
    // crossing itself.
    Value bars = Value::list({hlc(0, 102, 100, 101)});
    int i = 1;
    for (const Lhc& b : c.later) bars.push_back(hlc(i++, b.high, b.low, b.close));
    const std::vector<DailyBar> view = daily_bar_view(bars);
    const CloseTables closes(view);
    // The band is the same 100..102 in every case; only origin, start, later bars and quote vary.
    const AreaRoles roles = area_roles(c.origin, 100, 102, c.start, view, closes, c.quote);
    EXPECT_EQ(roles.state, c.state) << c.name;
    EXPECT_EQ(roles.kind, c.kind) << c.name;
    EXPECT_EQ(roles.display_text, c.text) << c.name;
    std::vector<std::string> history;
    for (const Value& h : roles.history.as_list()) {
      // Crossing records keep the key order time, role, close.
      EXPECT_EQ(h.as_object().keys(), (std::vector<std::string>{"time", "role", "close"})) << c.name;
      history.emplace_back(h.at("role").as_string());
    }
    EXPECT_EQ(history, c.history) << c.name;
    // An empty outcome string marks a case that expects no retest.
    if (*c.outcome == '\0') {
      EXPECT_TRUE(roles.retest.is_null()) << c.name;
    } else {
      ASSERT_FALSE(roles.retest.is_null()) << c.name;
      EXPECT_EQ(roles.retest.as_object().keys(),
                (std::vector<std::string>{"outcome", "time", "low", "high", "close"}));
      EXPECT_EQ(roles.retest.at("outcome").as_string(), c.outcome) << c.name;
      // The retest's time must be the stamp of the expected bar, as day(n).
      EXPECT_EQ(roles.retest.at("time").as_int(), day(c.retest_bar)) << c.name;
    }
  }
}

// The close of 99 is below 100, so the area becomes resistance. The close of 103 is above 102, so
// it becomes support again. Each record carries that bar's own time and close.
TEST(AreaRoles, CrossingsCarryTheBarTimeAndClose) {
  Value bars = Value::list({hlc(0, 102, 100, 101), hlc(1, 101, 98, 99), hlc(2, 104, 100, 103)});
  const std::vector<DailyBar> view = daily_bar_view(bars);
  const AreaRoles roles = area_roles(Role::Support, 100, 102, 0, view, CloseTables(view), 103);
  ASSERT_EQ(roles.history.size(), 2u);
  EXPECT_EQ(roles.history[0], Value::object({{"time", day(1)}, {"role", "resistance"}, {"close", 99.0}}));
  EXPECT_EQ(roles.history[1], Value::object({{"time", day(2)}, {"role", "support"}, {"close", 103.0}}));
}

// first_beyond(start, bound) must give the first index at or after start whose value is strictly
// greater (Max) or strictly less (Min) than bound, or the size when there is none. query must give
// the extreme over [start, end).
TEST(RangeExtremes, FirstBeyondMatchesAPlainScan) {
  const std::vector<double> values = {5, 3, 8, 1, 9, 9, 2, 7, 4, 6, 0, 10};
  const RangeExtremes highest(values, RangeExtremes::Mode::Max);
  const RangeExtremes lowest(values, RangeExtremes::Mode::Min);
  // start runs up to the size itself, so an empty suffix must return the size.
  for (std::size_t start = 0; start <= values.size(); ++start) {
    // Bounds step by 0.5, so they land both between values and exactly on them, where an equal
    // value does not count as beyond.
    for (double bound = -1; bound <= 11; bound += 0.5) {
      std::size_t above = start, below = start;
      while (above < values.size() && !(values[above] > bound)) ++above;
      while (below < values.size() && !(values[below] < bound)) ++below;
      EXPECT_EQ(highest.first_beyond(start, bound), above) << start << " " << bound;
      EXPECT_EQ(lowest.first_beyond(start, bound), below) << start << " " << bound;
    }
    for (std::size_t end = start + 1; end <= values.size(); ++end) {
      double hi = values[start], lo = values[start];
      for (std::size_t j = start; j < end; ++j) {
        hi = std::max(hi, values[j]);
        lo = std::min(lo, values[j]);
      }
      EXPECT_EQ(highest.query(start, end), hi);
      EXPECT_EQ(lowest.query(start, end), lo);
    }
  }
}

}  // namespace
}  // namespace qv
