/*
 * Tests reaction_levels end to end against a JSON fixture and a stored SHA-256 digest, and checks
 * its parts one at a time: reaction_strength's terms, selection_rank's ordering tuple and
 * corridor_reach's median range. On seeded random walks it also checks that
 * scan_reaction_candidates, group_by_level and area_roles give the same results as the plain loops
 * written here. expect_same walks records recursively, so a mismatch is reported with its path.
 * Each random test seeds its own mt19937, so every run draws the same histories.
 */
#include "worker/reactions/reaction_levels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/hashing.h"
#include "worker/core/json.h"
#include "worker/core/testdata/daily_walk.h"
#include "worker/core/numbers.h"
#include "worker/reactions/reaction_roles.h"
#include "worker/reactions/reaction_test_support.h"

namespace qv {
namespace {

using testing_support::bar;
using testing_support::cent_near;
using testing_support::cent_tick;
using testing_support::day;
using testing_support::hlc;

// Compares two records key by key, in key order, telling integers from floats.
void expect_same(const Value& actual, const Value& expected, const std::string& path) {
  // Type names are compared before values, so an integer where the fixture has a float fails here
  // and the message names its path, such as areas[2].strength.
  ASSERT_EQ(actual.type_name(), std::string(expected.type_name())) << path;
  if (expected.is_object()) {
    // Keys are compared as ordered sequences, so the same keys in a different order also fail.
    ASSERT_EQ(actual.as_object().keys(), expected.as_object().keys()) << path;
    for (const auto& [key, value] : expected.as_object()) expect_same(actual.at(key), value, path + "." + std::string(key));
  } else if (expected.is_list()) {
    ASSERT_EQ(actual.size(), expected.size()) << path;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      expect_same(actual[i], expected[i], path + "[" + std::to_string(i) + "]");
    }
  } else {
    EXPECT_EQ(actual, expected) << path;
  }
}

TEST(ReactionLevels, FlippedAreaWithRetestEndToEnd) {
  // Resistance near 110 (two tests, both prominent highs) broken by a close at 112.5 and retested
  // by a low of 110.1 the next day; beside it a reclaimed and an intact support area and a
  // resistance at 105 that flipped without a retest.
  const Value fixture = testing_support::read_fixture("reaction_flip_retest.json");
  // The fixture's tick size builds the price grid whose same-level and tick callables
  // reaction_levels uses.
  const PriceTicks ticks(fixture.at("tick_size").as_number());
  const Value areas = reaction_levels(fixture.at("bars"), fixture.at("current_price").as_number(),
                                      ticks.near_fn(), ticks.tick_fn());
  expect_same(areas, fixture.at("expected"), "areas");
  // The serialized text must match as well, which also covers how numbers are written, not just
  // their values.
  EXPECT_EQ(json_document(areas), json_document(fixture.at("expected")));
  // The inputs are left as they were.
  EXPECT_FALSE(fixture.at("bars")[0].contains("complete"));
}

TEST(ReactionLevels, NothingFromTooFewBars) {
  // An empty list and a single bar both give an empty result rather than an error.
  EXPECT_TRUE(reaction_levels(Value::list(), 100, cent_near(), cent_tick()).empty());
  EXPECT_TRUE(reaction_levels(Value::list({bar(0, 100, 101, 99, 100)}), 100, cent_near(), cent_tick()).empty());
}

TEST(ReactionLevels, ErrorsOfBarsAndCallablesReachTheCaller) {
  Value bars = Value::list({bar(0, 10, 11, 9, 10.5), bar(1, 10, 10, 9, 9.25)});
  // The second bar loses its close, and the KeyError from reading it must reach the caller rather
  // than being swallowed.
  bars[1].as_object().erase("close");
  EXPECT_THROW(reaction_levels(bars, 10, cent_near(), cent_tick()), KeyError);
  const Value good = Value::list({bar(0, 10, 11, 9, 10.5), bar(1, 10, 10, 9, 9.25)});
  // A throwing tick callable shows that errors from the callables propagate too, not only errors
  // from the records.
  TickFn bad_tick = [](double) -> double { throw ValueError("Invalid tick ladder"); };
  EXPECT_THROW(reaction_levels(good, 10, cent_near(), bad_tick), ValueError);
}

// Candidate i gets a reaction of quotients[i]*2 over a typical move of 2, so its reaction/typical
// quotient is quotients[i]. Only the first source carries latest_index and the rest sit at index
// 0, so latest_index is the newest source position.
ReactionGroup strength_area(std::size_t tests, std::vector<double> quotients, std::vector<double> ratios,
                            std::size_t latest_index) {
  ReactionGroup area;
  area.independent_tests = tests;
  for (std::size_t i = 0; i < quotients.size(); ++i) {
    ReactionCandidate c;
    c.reaction = quotients[i] * 2;
    c.typical = 2;
    c.volume_ratio = ratios[i];
    c.index = i == 0 ? latest_index : 0;
    area.sources.push_back(c);
  }
  return area;
}

TEST(ReactionLevels, StrengthTermsAndRounding) {
  struct Case {
    const char* name;
    ReactionGroup area;
    std::size_t bars;
    double strength;  // rounded to three decimals
  };
  // The expectations fit these terms: 2 points per test up to four tests, the best quotient capped
  // at 3, log2 of the best volume ratio clamped to 0..2, and 1/(1+age/60) with age = bars-1-latest
  // index. For the worked example: 6 + 2.5 + log2(1.8)≈0.848 + 1/(1+30/60)≈0.667 = 10.015. In the
  // case with five tests: 8 + 3 + 2 + 1/(1+120/60)≈0.333 = 13.333.
  const Case cases[] = {
      {"worked example", strength_area(3, {2.5, 1.0}, {1.8, 1.2}, 70), 101, 10.015},
      {"one test, weakest reaction, latest source before the last bar", strength_area(1, {0.5}, {0.9}, 9), 11, 3.484},
      {"two tests, 60 bars old", strength_area(2, {1.0}, {1.0}, 39), 100, 5.5},
      {"five tests count as four, reaction and volume capped", strength_area(5, {4.2}, {6.0}, 0), 121, 13.333},
      {"best reaction of 7 typical moves counts 3", strength_area(1, {7, 0.5}, {1, 1}, 9), 70, 2 + 3 + 0 + 0.5},
      {"volume ratio 2.0 counts 1", strength_area(1, {1, 1}, {0.5, 2.0}, 9), 70, 2 + 1 + 1 + 0.5},
      {"volume ratio 10.0 counts 2", strength_area(1, {1}, {10.0}, 9), 70, 2 + 1 + 2 + 0.5},
  };
  for (const Case& c : cases) {
    // Exact equality holds only because py_round to three places yields the same double as the
    // decimal literal.
    EXPECT_EQ(py_round(reaction_strength(c.area, c.bars), 3), c.strength) << c.name;
  }
}

// The rank is a tuple compared element by element. Its first element is |ln(price/quote)| divided
// by a divisor taken from strength, and later elements break ties on strength and time.
TEST(SelectionRank, DistanceStrengthAndTime) {
  const Value at_quote = Value::object({{"price", 100.0}, {"time", 5}});
  const Value strong_far = Value::object({{"price", 120.0}, {"strength", 25.0}, {"time", 5}});
  // At the quote ln(1) is 0, so the distance term is exactly zero whatever the other fields hold.
  EXPECT_EQ(std::get<0>(selection_rank(at_quote, 100)), 0.0);
  EXPECT_LT(selection_rank(at_quote, 100), selection_rank(strong_far, 100));

  // Twice and half the quote are equally far.
  EXPECT_EQ(std::get<0>(selection_rank(Value::object({{"price", 200}, {"time", 1}}), 100)),
            std::get<0>(selection_rank(Value::object({{"price", 50}, {"time", 1}}), 100)));

  // Strength 25 divides like 10 but sorts first at an equal distance term.
  const auto s25 = selection_rank(Value::object({{"price", 110.0}, {"strength", 25.0}, {"time", 1}}), 100);
  const auto s10 = selection_rank(Value::object({{"price", 110.0}, {"strength", 10.0}, {"time", 1}}), 100);
  EXPECT_EQ(std::get<0>(s25), std::get<0>(s10));
  // For a strength of 10: |ln(1.1)|≈0.0953, divided by 2.0 gives ≈0.0477.
  EXPECT_EQ(std::get<0>(s10), std::fabs(std::log(110.0 / 100)) / 2.0);
  EXPECT_LT(s25, s10);

  // No strength: divisor 1.0 and second element 0; the later time comes first on a tie.
  const auto plain = selection_rank(Value::object({{"price", 110}, {"time", 200}}), 100);
  EXPECT_EQ(std::get<0>(plain), std::fabs(std::log(110.0 / 100)));
  EXPECT_EQ(std::get<1>(plain), 0.0);
  EXPECT_LT(plain, selection_rank(Value::object({{"price", 110}, {"time", 100}}), 100));

  // time is required even when price alone would decide the order.
  EXPECT_THROW(selection_rank(Value::object({{"price", 110}}), 100), KeyError);
  // A price of 0 has no logarithm, so it is rejected with a ValueError.
  EXPECT_THROW(selection_rank(Value::object({{"price", 0}, {"time", 1}}), 100), ValueError);
}

// bars_with centres every bar on a close of 100 with a high-low range of 100*f. Each fraction f is
// therefore the bar's range as a share of its close.
TEST(CorridorReach, RecentRangesAgainstTheFloor) {
  auto bars_with = [](std::vector<double> fractions, int pad = 0, double pad_fraction = 0.01) {
    Value bars = Value::list();
    int i = 0;
    for (int k = 0; k < pad; ++k, ++i) bars.push_back(hlc(i, 100 + 50 * pad_fraction, 100 - 50 * pad_fraction, 100));
    for (double f : fractions) bars.push_back(hlc(i++, 100 + 50 * f, 100 - 50 * f, 100));
    return bars;
  };
  struct Case {
    const char* name;
    Value bars;
    double reach;
  };
  // With a floor of 0.25, ranges of 0.2 give twice their median, 0.4. An even count
  // {0.1,0.2,0.3,0.4} has median 0.25, giving 0.5. The wide last bar's 0.6 exceeds both twice the
  // median (0.02) and the floor. Ten 0.9 bars ahead of twenty quiet ones fall outside the window.
  const Case cases[] = {
      {"no bars", Value::list(), 0.25},
      {"closes all zero or below",
       Value::list({hlc(0, 1, 0, 0), Value::object({{"time", 1}, {"close", -1}})}), 0.25},
      {"quiet bars", bars_with(std::vector<double>(20, 0.01)), 0.25},
      {"ranges of 0.2", bars_with(std::vector<double>(20, 0.2)), 0.4},
      {"a wide last bar after quiet ones", bars_with({0.01, 0.01, 0.01, 0.6}), 0.6},
      {"even count: median of the middle two", bars_with({0.1, 0.2, 0.3, 0.4}), 2 * ((0.2 + 0.3) / 2)},
      {"only the last 20 bars count", bars_with(std::vector<double>(20, 0.01), 10, 0.9), 0.25},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(corridor_reach(c.bars), c.reach) << c.name;
  // Checked again with exact equality, so the even-count median must come out as exactly the same
  // double.
  EXPECT_EQ(corridor_reach(bars_with({0.1, 0.2, 0.3, 0.4})), 2 * ((0.2 + 0.3) / 2));
}

// The plain rules, without the shortcuts, to check the fast paths on random histories.
std::vector<std::vector<std::size_t>> plain_grouping(std::vector<ReactionCandidate> cands, const NearFn& near) {
  // Support candidates sort before resistance, then higher price first, then newer time first. The
  // stable sort keeps full ties in input order.
  std::stable_sort(cands.begin(), cands.end(), [](const ReactionCandidate& a, const ReactionCandidate& b) {
    if (a.origin != b.origin) return a.origin == Role::Support;
    if (a.price != b.price) return a.price > b.price;
    return a.time > b.time;
  });
  std::vector<std::vector<ReactionCandidate>> groups;
  for (const ReactionCandidate& c : cands) {
    // groups.size() serves as "no group found yet".
    std::size_t best = groups.size();
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const ReactionCandidate& first = groups[g].front();
      // A candidate can join only a group of its own origin whose first member is near it by the
      // grid's test.
      if (first.origin != c.origin || !near(first.price, c.price)) continue;
      if (best == groups.size() ||
          std::fabs(first.price - c.price) < std::fabs(groups[best].front().price - c.price)) {
        best = g;
      }
    }
    if (best == groups.size()) {
      groups.push_back({c});
    } else {
      groups[best].push_back(c);
    }
  }
  std::vector<std::vector<std::size_t>> out;
  for (const auto& g : groups) {
    out.emplace_back();
    // Each candidate is encoded as index*2 plus 1 for resistance, so a group compares as plain
    // numbers. For example, resistance at bar 12 becomes 25.
    for (const auto& c : g) out.back().push_back(c.index * 2 + (c.origin == Role::Support ? 0 : 1));
  }
  return out;
}

Value random_walk(std::mt19937& rng, int count, double start) {
  // Daily steps have a 1.5% standard deviation and wicks reach up to 1% beyond the body. Every
  // price is rounded to cents.
  std::normal_distribution<double> step(0, 0.015);
  std::uniform_real_distribution<double> wick(0, 0.01);
  Value bars = Value::list();
  double close = start;
  for (int i = 0; i < count; ++i) {
    const double open = close;
    close = std::round(open * (1 + step(rng)) * 100) / 100;
    const double high = std::round(std::max(open, close) * (1 + wick(rng)) * 100) / 100;
    const double low = std::round(std::min(open, close) * (1 - wick(rng)) * 100) / 100;
    // Every seventh bar without a volume, so the volume window has gaps.
    bars.push_back(bar(i, open, high, low, close, i % 7 == 3 ? -1 : 1e6 * (1 + wick(rng) * 50)));
  }
  return bars;
}

TEST(ReactionLevels, ShortcutsGiveThePlainRulesResults) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    const Value bars = random_walk(rng, 300, 50);
    const std::vector<DailyBar> view = daily_bar_view(bars);
    const auto cands = scan_reaction_candidates(view, cent_tick());
    // Sliding medians against a fresh median of every window.
    for (const ReactionCandidate& c : cands) {
      // The window covers the candidate bar and up to 20 bars before it, giving at most 20
      // close-to-close moves.
      const std::size_t first = c.index >= 20 ? c.index - 20 : 0;
      std::vector<double> moves, ranges, volumes;
      for (std::size_t j = first; j <= c.index; ++j) {
        if (j > first) moves.push_back(std::fabs(view[j].close - view[j - 1].close));
        ranges.push_back(view[j].high - view[j].low);
        // The volume median leaves out the candidate bar itself and any bar without a volume.
        if (j < c.index && view[j].has_volume) volumes.push_back(view[j].volume);
      }
      const DailyBar& b = view[c.index];
      // At bar 0 there is no earlier close, so the candidate's own open-to-close move stands in
      // for the median move.
      const double move = moves.empty() ? std::fabs(b.close - b.open) : median_of(moves);
      const double typical = std::max(move, 0.5 * median_of(ranges));
      // The floor is the larger of two 0.01 ticks and 0.5% of the price; at a price of 50 that is
      // 0.25.
      const double tolerance = std::max(2 * 0.01, 0.005 * c.price);
      // Exact equality: the sliding medians must reproduce the same doubles as a fresh median of
      // each window.
      ASSERT_EQ(c.typical, std::max(typical, tolerance)) << c.index;
      // The ratio needs at least three earlier volumes and a volume on the candidate bar;
      // otherwise it is 1.0.
      const double ratio = volumes.size() >= 3 && b.has_volume ? b.volume / median_of(volumes) : 1.0;
      ASSERT_EQ(c.volume_ratio, ratio) << c.index;
    }
    // Grouping: newest-first search against comparing every group.
    std::vector<std::vector<std::size_t>> fast;
    for (const auto& g : group_by_level(cands, cent_near())) {
      fast.emplace_back();
      for (const auto& c : g) fast.back().push_back(c.index * 2 + (c.origin == Role::Support ? 0 : 1));
    }
    ASSERT_EQ(fast, plain_grouping(cands, cent_near())) << "round " << round;

    // Roles: jumping walk and retest search against a walk over every close.
    const CloseTables closes(view);
    // The highest pick is size-2, so at least one bar follows the source and the walk has
    // something to see.
    std::uniform_int_distribution<std::size_t> pick(0, view.size() - 2);
    for (int k = 0; k < 30; ++k) {
      const DailyBar& source = view[pick(rng)];
      const std::size_t start = static_cast<std::size_t>(&source - view.data());
      // The band runs from the source's low to 1% above it.
      const double low = source.low, high = source.low * 1.01;
      const double quote = view.back().close;
      const AreaRoles fast_roles = area_roles(Role::Support, low, high, start, view, closes, quote);
      Role role = Role::Support;
      Value history = Value::list();
      double last_time = 0;
      for (std::size_t i = start + 1; i < view.size(); ++i) {
        // A close above the band means support, one below means resistance, and one inside keeps
        // the current role.
        const Role side = view[i].close > high ? Role::Support : view[i].close < low ? Role::Resistance : role;
        if (side != role) {
          history.push_back(Value::object({{"time", view[i].record->at("time")},
                                           {"role", role_name(side)},
                                           {"close", view[i].record->at("close")}}));
          role = side;
          last_time = view[i].time;
        }
      }
      ASSERT_EQ(fast_roles.history, history);
      Value retest;
      // With a support origin, only a final role of resistance means the area flipped, and only
      // then is a retest looked for.
      if (role != Role::Support) {
        for (std::size_t i = 1; i < view.size(); ++i) {
          const DailyBar& p = view[i - 1];
          const DailyBar& b = view[i];
          // The time filter skips every bar up to the last crossing, even though this loop starts
          // at bar 1.
          if (b.time <= last_time || b.low > high || b.high < low) continue;
          // Both the bar before and the bar itself must close below the band, so the break still
          // holds on both days.
          if (!(p.close < low && b.close < low)) continue;
          retest = Value::object({{"outcome", b.high <= high ? "rejected" : "back_below"},
                                  {"time", b.record->at("time")},
                                  {"low", b.record->at("low")},
                                  {"high", b.record->at("high")},
                                  {"close", b.record->at("close")}});
          break;
        }
      }
      ASSERT_EQ(fast_roles.retest, retest);
    }
  }
}

TEST(ReactionLevels, AreasComeSupportFirstWithRoundedKeys) {
  std::mt19937 rng(11);
  const Value bars = random_walk(rng, 500, 80);
  const Value areas = reaction_levels(bars, bars[499].at("close").as_number(), cent_near(), cent_tick());
  ASSERT_FALSE(areas.empty());
  bool seen_resistance = false;
  for (const Value& area : areas.as_list()) {
    const bool support = area.at("origin").as_string() == "support";
    // Once a resistance area appears, no support area may follow it.
    EXPECT_FALSE(support && seen_resistance);
    seen_resistance = seen_resistance || !support;
    for (const char* key : {"strength", "volume_ratio"}) {
      const double v = area.at(key).as_float();
      // Both values must already equal themselves rounded to three decimals.
      EXPECT_EQ(v, py_round(v, 3));
    }
    EXPECT_GE(area.at("independent_tests").as_int(), 1);
    const Value& zone = area.at("zone");
    // A support area is priced at its zone's low and a resistance area at its zone's high.
    EXPECT_EQ(area.at("price"), support ? zone.at("low") : zone.at("high"));
    // rfind with position 0 tests for a prefix: prior_times is present exactly when kind starts
    // with former_.
    EXPECT_EQ(area.contains("prior_times"), area.at("kind").as_string().rfind("former_", 0) == 0);
  }
  EXPECT_TRUE(seen_resistance);
}

// The areas of a Draw's full daily history, written as a document, stay the same to the byte: the
// digest was taken from the first build, before the records and the rounding were made faster.
TEST(ReactionLevels, DocumentOfAFullHistoryIsByteStable) {
  // A fixed seed gives the same 500 bars on every run, which the digest depends on.
  const Value bars = testing_support::daily_walk_bars(500, 2024);
  const double quote = bars[499].at("close").as_number();
  const PriceTicks ladder(0.01, "0.0001 1 0.01 1000 0.05");
  const Value areas = reaction_levels(bars, quote, ladder.near_fn(), ladder.tick_fn());
  const std::string text = json_document(areas);
  // On a failure the document's length is printed, which helps tell a change in size from a change
  // in content.
  EXPECT_EQ(sha256_hex(text), "a2c8ab575c32f96aa82b1d7247ffcc7801d4657a9a76d7269362453c9cf866ab") << text.size();
}

}  // namespace
}  // namespace qv
