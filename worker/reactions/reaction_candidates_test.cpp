#include "worker/reactions/reaction_candidates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "worker/reactions/reaction_test_support.h"

namespace qv {
namespace {

using testing_support::bar;
using testing_support::cent_tick;
using testing_support::hlc;

std::vector<ReactionCandidate> scan(const Value& bars, const TickFn& tick = cent_tick()) {
  return scan_reaction_candidates(daily_bar_view(bars), tick);
}

const ReactionCandidate* find_candidate(const std::vector<ReactionCandidate>& cands, std::size_t index,
                                        Role origin) {
  for (const ReactionCandidate& c : cands) {
    if (c.index == index && c.origin == origin) return &c;
  }
  return nullptr;
}

TEST(ReactionCandidates, TooFewBarsGiveNone) {
  EXPECT_TRUE(scan(Value::list()).empty());
  EXPECT_TRUE(scan(Value::list({bar(0, 10, 11, 9, 10.5)})).empty());
}

TEST(ReactionCandidates, TwoBarsScanOnlyTheFirstWithItsBodyAndRange) {
  // Typical move of the first bar: the larger of its body (0.5) and half its range (1.0).
  const auto cands = scan(Value::list({bar(0, 10, 11, 9, 10.5), bar(1, 10, 10, 9, 9.25)}));
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[0].origin, Role::Support);
  EXPECT_EQ(cands[0].price, 9);
  EXPECT_EQ(cands[0].reaction, 1.5);  // highest of its own close and the next close
  EXPECT_EQ(cands[1].origin, Role::Resistance);
  EXPECT_EQ(cands[1].reaction, 1.75);
  for (const ReactionCandidate& c : cands) {
    EXPECT_EQ(c.index, 0u);
    EXPECT_EQ(c.typical, 1.0);
    EXPECT_FALSE(c.prominent);  // the first bar is never a strict extreme nor exceptional
    EXPECT_EQ(c.volume_ratio, 1.0);
  }
}

TEST(ReactionCandidates, NonPositiveSidesAreSkippedWithoutAskingForATick) {
  std::vector<double> asked;
  TickFn tick = [&](double price) {
    asked.push_back(price);
    return 0.01;
  };
  scan(Value::list({bar(0, 1, 2, 0, 1.5), bar(1, 1, 1.5, 0.5, 1)}), tick);
  EXPECT_EQ(asked, std::vector<double>{2});
  asked.clear();
  scan(Value::list({bar(0, -1, -0.5, -2, -1), bar(1, -1, -0.5, -2, -1)}), tick);
  EXPECT_TRUE(asked.empty());
}

TEST(ReactionCandidates, ReactionThresholdIsInclusive) {
  // First bar 96..104: typical move 4.0, so a support side needs a reaction of max(0.48, 2.0).
  struct Case {
    const char* name;
    double own_close;
    std::vector<double> later_closes;
    bool kept;
  };
  const Case cases[] = {
      {"own close exactly at the threshold", 98, {97}, true},
      {"own close a hair below", 97.96875, {97}, false},
      {"own close far above, later closes fall back", 101, {96.5, 96.5}, true},
      {"third later close reaches it", 97, {97, 97, 98}, true},
      {"fourth later close does not count", 97, {97, 97, 97, 99}, false},
  };
  for (const Case& c : cases) {
    Value bars = Value::list({bar(0, c.own_close, 104, 96, c.own_close)});
    int i = 1;
    for (double close : c.later_closes) bars.push_back(hlc(i++, close + 0.25, close - 0.25, close));
    const auto cands = scan(bars);
    EXPECT_EQ(find_candidate(cands, 0, Role::Support) != nullptr, c.kept) << c.name;
  }
}

// Five quiet bars at 100, then the candle under test at position 5 and two bars after it.
Value quiet_then(Value b4, Value b5, Value b6, Value b7 = hlc(7, 100.5, 99.5, 100)) {
  Value bars = Value::list();
  for (int i = 0; i < 4; ++i) bars.push_back(bar(i, 100, 100.5, 99.5, 100));
  bars.push_back(b4);
  bars.push_back(b5);
  bars.push_back(b6);
  bars.push_back(b7);
  return bars;
}

TEST(ReactionCandidates, ProminenceAtItsEdges) {
  // The quiet bars give a typical move of 0.5, so a strict low needs an approach and a reaction of
  // at least 1.0 to be prominent; an exceptional candle needs a range of 20 % of the previous close
  // and a rebound of 10 % of its price.
  const Value quiet4 = bar(4, 100, 100.5, 99.5, 100);
  struct Case {
    const char* name;
    Value bars;
    Role side;
    bool prominent;
  };
  const Case cases[] = {
      {"strict low with a long approach and rebound", quiet_then(quiet4, bar(5, 100, 100.5, 90, 99), hlc(6, 100, 99.5, 100)),
       Role::Support, true},
      {"next low equal: not a strict extreme", quiet_then(quiet4, bar(5, 100, 100.5, 90, 99), hlc(6, 100, 90, 100)),
       Role::Support, false},
      {"three equal lows: the middle one", quiet_then(bar(4, 100, 100.5, 90, 100), bar(5, 100, 100.5, 90, 99), hlc(6, 100, 90, 100)),
       Role::Support, false},
      {"approach exactly 1.0", quiet_then(bar(4, 100, 100.5, 90.5, 91), bar(5, 100, 100.5, 90, 99), hlc(6, 100, 99.5, 100)),
       Role::Support, true},
      {"approach a hair short", quiet_then(bar(4, 100, 100.5, 90.5, 90.96875), bar(5, 100, 100.5, 90, 99), hlc(6, 100, 99.5, 100)),
       Role::Support, false},
      {"reaction exactly 1.0", quiet_then(quiet4, bar(5, 100, 100.5, 90, 91), hlc(6, 91, 90.5, 90.75), hlc(7, 91, 90.5, 90.75)),
       Role::Support, true},
      {"reaction a hair short", quiet_then(quiet4, bar(5, 100, 100.5, 90, 90.96875), hlc(6, 90.96875, 90.5, 90.75), hlc(7, 90.96875, 90.5, 90.75)),
       Role::Support, false},
      {"exceptional support candle, not a local low", quiet_then(quiet4, bar(5, 100, 100, 75, 95), bar(6, 95, 96, 75, 95.5)),
       Role::Support, true},
      {"exceptional rebound exactly 10 %", quiet_then(quiet4, bar(5, 100, 100, 75, 82.5), bar(6, 95, 96, 75, 95.5)),
       Role::Support, true},
      {"exceptional rebound a hair short", quiet_then(quiet4, bar(5, 100, 100, 75, 82.46875), bar(6, 95, 96, 75, 95.5)),
       Role::Support, false},
      {"exceptional resistance candle at a new high", quiet_then(quiet4, bar(5, 100, 125, 100, 105), bar(6, 105, 125, 104, 104.5)),
       Role::Resistance, true},
      {"exceptional resistance candle below the previous high", quiet_then(bar(4, 100, 130, 99.5, 100), bar(5, 100, 125, 100, 105), bar(6, 105, 125, 104, 104.5)),
       Role::Resistance, false},
  };
  for (const Case& c : cases) {
    const auto cands = scan(c.bars);
    const ReactionCandidate* cand = find_candidate(cands, 5, c.side);
    ASSERT_NE(cand, nullptr) << c.name;
    EXPECT_EQ(cand->prominent, c.prominent) << c.name;
  }
}

TEST(ReactionCandidates, VolumeRatioNeedsThreeValidPriorVolumes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<Value> prior;  // volumes of bars 0..2 (null: key left out)
    Value current;
    double ratio;
  };
  const Case cases[] = {
      {"three valid", {100, 200, 300}, 400, 2.0},
      {"integer and float mix", {100, 200.0, 300}, 500.0, 2.5},
      {"one missing", {Value(), 200, 300}, 400, 1.0},
      {"one zero", {100, 0, 300}, 400, 1.0},
      {"one negative", {100, -5, 300}, 400, 1.0},
      {"one not finite", {100, nan, 300}, 400, 1.0},
      {"one a text", {100, "200", 300}, 400, 1.0},
      {"current zero", {100, 200, 300}, 0, 1.0},
      {"current missing", {100, 200, 300}, Value(), 1.0},
  };
  for (const Case& c : cases) {
    Value bars = Value::list();
    for (int i = 0; i < 3; ++i) {
      Value b = bar(i, 100, 100.5, 99.5, 100);
      if (!c.prior[i].is_null()) b.set("volume", c.prior[i]);
      bars.push_back(b);
    }
    Value b3 = bar(3, 100, 100.5, 95, 100);
    if (!c.current.is_null()) b3.set("volume", c.current);
    bars.push_back(b3);
    bars.push_back(hlc(4, 100.5, 99.5, 100));
    const auto cands = scan(bars);
    const ReactionCandidate* cand = find_candidate(cands, 3, Role::Support);
    ASSERT_NE(cand, nullptr) << c.name;
    EXPECT_EQ(cand->volume_ratio, c.ratio) << c.name;
  }
}

// --- grouping and tests over hand-made candidates ---

ReactionCandidate cand(double price, std::size_t index, Role origin = Role::Support,
                       bool prominent = false) {
  ReactionCandidate c;
  c.price = price;
  c.time = static_cast<double>(testing_support::day(static_cast<int>(index)));
  c.index = index;
  c.origin = origin;
  c.reaction = 1;
  c.typical = 1;
  c.prominent = prominent;
  return c;
}

// Bar records with their typed view (which points into the records).
struct BarSet {
  Value records;
  std::vector<DailyBar> view;
  operator const std::vector<DailyBar>&() const { return view; }
};

// Quiet bars at `base` with the bar at position `special` replaced.
BarSet flat_bars(std::size_t count, std::size_t special = 0, double high = 100.5,
                                double low = 99.5, double base = 100) {
  Value bars = Value::list();
  for (std::size_t i = 0; i < count; ++i) {
    if (special != 0 && i == special) {
      bars.push_back(hlc(static_cast<int>(i), high, low, (high + low) / 2));
    } else {
      bars.push_back(hlc(static_cast<int>(i), base + 0.5, base - 0.5, base));
    }
  }
  std::vector<DailyBar> view = daily_bar_view(bars);
  return {bars, std::move(view)};
}

std::vector<std::vector<std::size_t>> source_indexes(const std::vector<ReactionGroup>& groups) {
  std::vector<std::vector<std::size_t>> out;
  for (const ReactionGroup& g : groups) {
    std::vector<std::size_t> idx;
    for (const ReactionCandidate& s : g.sources) idx.push_back(s.index);
    out.push_back(idx);
  }
  return out;
}

const NearFn always_near = [](double, double) { return true; };
// A tick of 0.5 makes the test distance exactly 1.0 for prices below 200.
const TickFn half_tick = [](double) { return 0.5; };

TEST(ReactionGroups, IndependentTestsAtTheirEdges) {
  struct Case {
    const char* name;
    std::vector<ReactionCandidate> cands;
    BarSet bars;
    std::size_t tests;
    std::vector<std::size_t> sources;
  };
  // Support candidates at 50 (position 3) and 50.25 (position 10); the band they span with the
  // distance is 49..51.25, and the other bars trade inside it.
  const std::vector<ReactionCandidate> pair = {cand(50, 3), cand(50.25, 10)};
  auto bars = [](double high, double low) { return flat_bars(12, 6, high, low, 50); };
  const Case cases[] = {
      {"a bar wholly above the band: two tests", pair, bars(60, 51.5), 2, {3, 10}},
      {"a bar whose low is exactly the upper bound stays in the area", pair, bars(60, 51.25), 1, {}},
      {"a bar wholly below the band: two tests", pair, bars(48.5, 40), 2, {3, 10}},
      {"a bar whose high is exactly the lower bound stays in the area", pair, bars(49, 40), 1, {}},
      {"adjacent later and lower low replaces the earlier test",
       {cand(50, 3), cand(49.75, 4), cand(50.25, 10)}, bars(60, 51.5), 2, {4, 10}},
      {"adjacent later and equal low replaces the earlier test",
       {cand(50, 3), cand(50, 4), cand(50.25, 10)}, bars(60, 51.5), 2, {4, 10}},
      {"adjacent later and higher low is dropped",
       {cand(50, 3), cand(50.125, 4), cand(50.25, 10)}, bars(60, 51.5), 2, {3, 10}},
  };
  for (const Case& c : cases) {
    // Mark one candidate prominent so that a one-test group stays visible.
    std::vector<ReactionCandidate> cands = c.cands;
    if (c.tests == 1) cands.back().prominent = true;
    const auto groups = group_reaction_candidates(c.bars, cands, always_near, half_tick);
    ASSERT_EQ(groups.size(), 1u) << c.name;
    EXPECT_EQ(groups[0].independent_tests, c.tests) << c.name;
    if (c.tests >= 2) {
      EXPECT_EQ(source_indexes(groups)[0], c.sources) << c.name;
    }
  }
}

TEST(ReactionGroups, ResistanceTestsReplaceOnlyWhenAtLeastAsHigh) {
  const auto bars = flat_bars(12);
  auto groups = group_reaction_candidates(
      bars, {cand(150, 3, Role::Resistance), cand(150, 4, Role::Resistance, true)}, always_near, half_tick);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].independent_tests, 1u);
  groups = group_reaction_candidates(bars, {cand(150, 3, Role::Resistance, true), cand(149.5, 4, Role::Resistance)},
                                     always_near, half_tick);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].independent_tests, 1u);
}

TEST(ReactionGroups, SurvivalNeedsTwoTestsOrAProminentCandidate) {
  const auto bars = flat_bars(12);
  // One test, nothing prominent: no area.
  EXPECT_TRUE(group_reaction_candidates(bars, {cand(50, 3), cand(49.75, 4)}, always_near, half_tick).empty());
  // One test whose prominent candidate lost its place: the sources are the prominent candidates.
  auto groups =
      group_reaction_candidates(bars, {cand(50, 3, Role::Support, true), cand(49.75, 4)}, always_near, half_tick);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].independent_tests, 1u);
  EXPECT_EQ(source_indexes(groups)[0], std::vector<std::size_t>{3});
  // Several prominent candidates come in group order: higher price first, then the later candle.
  groups = group_reaction_candidates(
      bars, {cand(50, 3, Role::Support, true), cand(50, 4, Role::Support, true), cand(50.125, 5, Role::Support, true)},
      always_near, half_tick);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].independent_tests, 1u);
  EXPECT_EQ(source_indexes(groups)[0], (std::vector<std::size_t>{5, 4, 3}));
}

TEST(ReactionGroups, AnchorBandAndStart) {
  const auto bars = flat_bars(20);  // quiet bars at 100: every non-adjacent pair near 50 is two tests
  struct Case {
    Role origin;
    std::vector<ReactionCandidate> cands;
    std::size_t anchor_index;
    double low, high;
    std::size_t start;
  };
  const Case cases[] = {
      {Role::Support, {cand(50.25, 2), cand(50, 6), cand(50.125, 12)}, 6, 50, 50.25, 2},
      {Role::Support, {cand(50, 2), cand(50, 6), cand(50.125, 12)}, 6, 50, 50.125, 2},  // later wins a tie
      {Role::Resistance, {cand(150, 2, Role::Resistance), cand(150.5, 6, Role::Resistance), cand(150.25, 12, Role::Resistance)},
       6, 150, 150.5, 2},
      {Role::Resistance, {cand(150.5, 2, Role::Resistance), cand(150.5, 12, Role::Resistance), cand(150, 6, Role::Resistance)},
       12, 150, 150.5, 2},
  };
  for (const Case& c : cases) {
    const auto groups = group_reaction_candidates(bars, c.cands, always_near, half_tick);
    ASSERT_EQ(groups.size(), 1u);
    const ReactionGroup& g = groups[0];
    EXPECT_EQ(g.independent_tests, 3u);
    EXPECT_EQ(g.sources[g.anchor].index, c.anchor_index);
    EXPECT_EQ(g.zone_low, c.low);
    EXPECT_EQ(g.zone_high, c.high);
    EXPECT_EQ(g.start, c.start);
  }
}

TEST(ReactionGroups, GroupsCompareOnlyWithTheirFirstCandidate) {
  const auto bars = flat_bars(30);
  std::vector<std::pair<double, double>> calls;
  NearFn within_08 = [&](double a, double b) {
    calls.emplace_back(a, b);
    return std::fabs(a - b) < 0.8;
  };
  // 10 opens a group; 9.5 joins it; 9.0 is 0.5 from 9.5 but 1.0 from the group's first price, so it
  // opens a group of its own (which 8.75 joins); resistance groups come after all support ones.
  const auto groups = group_reaction_candidates(
      bars,
      {cand(9.0, 20), cand(10, 2), cand(9.5, 10), cand(12, 5, Role::Resistance), cand(11.75, 15, Role::Resistance),
       cand(8.75, 25)},
      within_08, half_tick);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].origin, Role::Support);
  EXPECT_EQ(source_indexes(groups)[0], (std::vector<std::size_t>{2, 10}));
  EXPECT_EQ(groups[1].origin, Role::Support);
  EXPECT_EQ(source_indexes(groups)[1], (std::vector<std::size_t>{20, 25}));
  EXPECT_EQ(groups[2].origin, Role::Resistance);
  const std::set<double> first_prices = {10, 9.0, 12};
  for (const auto& [a, b] : calls) EXPECT_TRUE(first_prices.count(a)) << a << " compared with " << b;
}

TEST(ReactionGroups, NearestMatchingGroupWinsAndTheOlderOnATie) {
  const auto bars = flat_bars(30);
  // A same-level test that refuses equal prices opens two groups at 10 (the later candle first);
  // 9.5 is equally near both and joins the older group.
  NearFn not_equal = [](double a, double b) { return a != b && std::fabs(a - b) < 0.8; };
  auto groups = group_reaction_candidates(bars, {cand(10, 2, Role::Support, true), cand(10, 12), cand(9.5, 20)},
                                          not_equal, half_tick);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(source_indexes(groups)[0], (std::vector<std::size_t>{12, 20}));

  // A same-level test that refuses the nearer group: the candidate joins the farther one that
  // accepts it, even though a newer group lies closer.
  NearFn picky = [](double a, double b) { return a == 10 && std::fabs(a - b) < 2; };
  groups = group_reaction_candidates(
      bars, {cand(10, 2, Role::Support, true), cand(9.5, 12, Role::Support, true), cand(9.0, 20)}, picky, half_tick);
  // 10 opens, 9.5 joins 10, 9.0 joins 10 as well.
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(source_indexes(groups)[0], (std::vector<std::size_t>{2, 12, 20}));
  NearFn far_only = [](double a, double b) { return a != b && a == 10 && b == 9.0; };
  groups = group_reaction_candidates(
      bars, {cand(10, 2, Role::Support, true), cand(9.5, 12, Role::Support, true), cand(9.0, 20)}, far_only, half_tick);
  // 9.5 opens its own group; 9.0 is refused by it and joins the older group at 10.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(source_indexes(groups)[0], (std::vector<std::size_t>{2, 20}));
  EXPECT_EQ(source_indexes(groups)[1], (std::vector<std::size_t>{12}));
}

TEST(ReactionCandidates, MedianIsTheOrdinaryOne) {
  std::vector<double> odd = {3, 1, 2};
  std::vector<double> even = {4, 1, 3, 2};
  EXPECT_EQ(median_of(odd), 2);
  EXPECT_EQ(median_of(even), 2.5);
}

}  // namespace
}  // namespace qv
