/*
 * Exercises the reference-level finders with GoogleTest, pinning exact level records, reason
 * sentences, error messages and chart call sequences. Bars come from the test helpers `bar`,
 * `daily`, `ny` and `utc`. Results are compared kind by kind through `kinds_of` or as whole JSON
 * lines, so key order and number form (100.0 against 100) are checked too. ValueError cases go
 * through `value_error`, which turns the exception into its message. The extended cases drive a
 * RecordingClient that replays queued answers in call order and records each call, and then a
 * simulated desktop pane whose snapshot shows which session the pane is left on.
 */
#include "worker/references/reference_levels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/core/numbers.h"
#include "worker/testing/recording_client.h"
#include "worker/testing/sim_desktop.h"
#include "worker/references/test_bars.h"

namespace qv {
namespace {

using testing::bar;
using testing::daily;
using testing::ny;
using testing::RecordingClient;
using testing::utc;

// Non-finite inputs for the quote, price and bar checks, which must reject NaN and both
// infinities.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Keeps each record's kind in list order, so one comparison checks both which kinds were emitted
// and the order the finder emits them in.
std::vector<std::string> kinds_of(const Value& levels) {
  std::vector<std::string> out;
  for (const Value& level : levels.as_list()) out.emplace_back(level.at("kind").as_string());
  return out;
}

// Returns the message of the ValueError that `fn` raises, or the text "(no ValueError)" when it
// returns normally, so a message expectation also fails when nothing is raised. Other exception
// types are not caught and reach the test, which is why the KeyError and RuntimeError cases use
// EXPECT_THROW or their own try block.
template <typename Fn>
std::string value_error(Fn&& fn) {
  try {
    fn();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "(no ValueError)";
}

// ---------------------------------------------------------------------------------------------
// Kind sets and dates

TEST(ReferenceKinds, SetsHoldTheirKindsAndRoundNumberIsInNone) {
  // Eight kinds: day_high, day_low, day_open and opening_gap plus the four opening-range kinds,
  // which the loop below checks one by one.
  EXPECT_EQ(TODAY_TYPES.size(), 8u);
  EXPECT_TRUE(TODAY_TYPES.contains("or15_low"));
  EXPECT_TRUE(TODAY_TYPES.contains("opening_gap"));
  // Six kinds: the four prior-session kinds and the two prior-week kinds; no kind of today's
  // session belongs here.
  EXPECT_EQ(REFERENCE_TYPES.size(), 6u);
  EXPECT_TRUE(REFERENCE_TYPES.contains("previous_week_low"));
  EXPECT_FALSE(REFERENCE_TYPES.contains("day_high"));
  // round_number belongs to no group, so no group-based check can enable or skip the psychological
  // levels.
  for (const KindSet* set : {&PREVIOUS_TYPES, &OR_TYPES, &TODAY_TYPES, &WEEK_TYPES, &AFTER_HOURS,
                             &OVERNIGHT, &REFERENCE_TYPES})
    EXPECT_FALSE(set->contains("round_number"));
  for (const auto& kind : OR_TYPES) EXPECT_TRUE(TODAY_TYPES.contains(kind));
  // One shared member is enough, and members unknown to the group such as "x" change nothing.
  EXPECT_TRUE(any_enabled({"x", "previous_open"}, PREVIOUS_TYPES));
  EXPECT_FALSE(any_enabled({"x", "day_high"}, PREVIOUS_TYPES));
  EXPECT_EQ(MARKET_ZONE, "America/New_York");
}

// Each case pairs an instant with the New York date it falls on, around midnight under both
// offsets and across the March switch.
TEST(DateAt, FollowsNewYorkMidnightAcrossOffsets) {
  struct Case {
    double instant;
    CivilDate date;
  };
  // Epoch 0 is 19:00 on 31 December 1969 in New York (UTC-5); New York midnight is 05:00 UTC in
  // January (EST) but 04:00 UTC in July (EDT), and one second earlier is still the prior day.
  const Case cases[] = {
      {0, {1969, 12, 31}},
      {utc(2024, 1, 1, 4, 59, 59), {2023, 12, 31}},
      {utc(2024, 1, 1, 5, 0, 0), {2024, 1, 1}},
      {utc(2024, 7, 4, 3, 59, 59), {2024, 7, 3}},
      {utc(2024, 7, 4, 4, 0, 0), {2024, 7, 4}},
      {utc(2024, 5, 16, 20, 0, 0), {2024, 5, 16}},
      {utc(2024, 3, 10, 6, 0, 0), {2024, 3, 10}},  // 01:00 EST on the switch-over Sunday
      {utc(2024, 3, 10, 7, 0, 0), {2024, 3, 10}},  // 03:00 EDT
  };
  // py_repr prints the failing instant in the same form the records use.
  for (const Case& c : cases) EXPECT_EQ(date_at(c.instant), c.date) << py_repr(c.instant);
}

// ---------------------------------------------------------------------------------------------
// Whole and half dollars

TEST(PsychologicalLevels, PrintsTheBracketingGridPricesAsFloats) {
  // Worked case: 3.49 sits between 3.0 and 3.5 on the 0.50 grid, so the lower record is the whole
  // dollar and the upper the half dollar; both prices print as floats while the integer time
  // passes through unchanged. Key order is part of the expected text.
  EXPECT_EQ(json_line(psychological_levels(3.49, 1700000000)),
            "[{\"kind\": \"round_number\", \"price\": 3.0, \"time\": 1700000000, "
            "\"description\": \"Psychological level\", \"display_text\": \"Whole dollar\"}, "
            "{\"kind\": \"round_number\", \"price\": 3.5, \"time\": 1700000000, "
            "\"description\": \"Psychological level\", \"display_text\": \"Half dollar\"}]");
}

TEST(PsychologicalLevels, RangeEdgesAndGridTable) {
  struct Case {
    double price;
    std::vector<std::pair<double, std::string>> levels;
  };
  // Both ends of 0.50..20 are inclusive and the upper bracket may pass 20 (20 gives 20.5); 0.49,
  // 20.01 and infinity give nothing. A price on the grid, such as 3.5 or 7, becomes the lower
  // record with the next step above it, while 3.99 still brackets as 3.5 and 4.0.
  const Case cases[] = {
      {0.49, {}},
      {20.01, {}},
      {kInf, {}},
      {0.5, {{0.5, "Half dollar"}, {1.0, "Whole dollar"}}},
      {20, {{20.0, "Whole dollar"}, {20.5, "Half dollar"}}},
      {3.49, {{3.0, "Whole dollar"}, {3.5, "Half dollar"}}},
      {3.5, {{3.5, "Half dollar"}, {4.0, "Whole dollar"}}},
      {3.99, {{3.5, "Half dollar"}, {4.0, "Whole dollar"}}},
      {7, {{7.0, "Whole dollar"}, {7.5, "Half dollar"}}},
  };
  for (const Case& c : cases) {
    // The float time 1.5 checks that `time` is copied as given, not rounded to an integer.
    const Value levels = psychological_levels(c.price, 1.5);
    ASSERT_EQ(levels.size(), c.levels.size()) << c.price;
    for (std::size_t i = 0; i < c.levels.size(); ++i) {
      EXPECT_TRUE(levels[i].at("price").is_float()) << c.price;
      EXPECT_EQ(levels[i].at("price").as_float(), c.levels[i].first) << c.price;
      EXPECT_EQ(levels[i].at("display_text").as_string(), c.levels[i].second) << c.price;
      EXPECT_EQ(levels[i].at("time"), Value(1.5));
    }
  }
  // NaN raises, while infinity only yields an empty list.
  EXPECT_THROW(psychological_levels(kNaN, 0), ValueError);
}

// ---------------------------------------------------------------------------------------------
// Prior session and prior week

const double kThursday = ny(2024, 5, 16, 11, 0);  // "now" for most prior-session cases

TEST(ExplicitReferences, QuoteIsCheckedBeforeAnyBar) {
  // The only bar is an empty object that would fail validation on its own, so getting the quote
  // message for zero, negative, NaN and infinite quotes shows the quote is checked before any bar.
  for (double price : {0.0, -1.0, kNaN, kInf}) {
    EXPECT_EQ(value_error([&] {
                explicit_references(Value::list({Value::object()}), price, {}, kThursday);
              }),
              "Reference quote must be finite and positive")
        << price;
  }
}

TEST(ExplicitReferences, EveryBarIsValidatedWhateverIsEnabled) {
  struct Case {
    const char* name;
    Value bars;
    const char* message;
  };
  // 09:30 New York on Wednesday 15 May, the session before kThursday; with nothing enabled, each
  // case shows validation runs regardless of the enabled kinds.
  const double t = ny(2024, 5, 15, 9, 30);
  // The value rule seen here: prices must be positive numbers with open and close inside [low,
  // high], and text or NaN fails; times must rise strictly, so an equal time fails like an earlier
  // one.
  const Case cases[] = {
      {"low zero", Value::list({bar(t, 1, 2, 0, 1)}), "Invalid reference daily OHLC bar"},
      {"open below low", Value::list({bar(t, 0.5, 2, 1, 1.5)}), "Invalid reference daily OHLC bar"},
      {"close above high", Value::list({bar(t, 1, 2, 1, 2.5)}), "Invalid reference daily OHLC bar"},
      {"nan close", Value::list({bar(t, 1, 2, 1, kNaN)}), "Invalid reference daily OHLC bar"},
      {"text high", Value::list({bar(t, 1, "2", 1, 1)}), "Invalid reference daily OHLC bar"},
      {"same time", Value::list({bar(t, 1, 2, 1, 2), bar(t, 1, 2, 1, 1)}),
       "Reference bars must be chronological"},
      {"earlier time", Value::list({bar(t, 1, 2, 1, 2), bar(t - 86400, 1, 2, 1, 1)}),
       "Reference bars must be chronological"},
      // The first failing bar decides; within one bar the value check comes first.
      {"both faults", Value::list({bar(t, 1, 2, 1, 2), bar(t, 1, 2, 0, 1)}),
       "Invalid reference daily OHLC bar"},
  };
  // Quote 100 is valid, so every message comes from the bars.
  for (const Case& c : cases) {
    EXPECT_EQ(value_error([&] { explicit_references(c.bars, 100, {}, kThursday); }), c.message)
        << c.name;
  }
  // Opens and closes on the range's ends are valid.
  EXPECT_NO_THROW(explicit_references(Value::list({bar(t, 1, 2, 1, 2)}), 100, {}, kThursday));
  // A bar holding only a time raises KeyError, not the validation message, so missing fields are
  // not folded into "Invalid reference daily OHLC bar".
  EXPECT_THROW(explicit_references(Value::list({Value::object({{"time", 1}})}), 100, {}, kThursday),
               KeyError);
}

// With no bars each enabled kind of a group gets that group's reason; day_high belongs to neither
// group and is dropped without a reason, and previous_low, not being enabled, gets none either.
TEST(ExplicitReferences, NoBarsGivesOneReasonPerEnabledKind) {
  auto [levels, reasons] = explicit_references(
      Value::list(), 100, {"previous_high", "previous_week_low", "day_high"}, kThursday);
  EXPECT_TRUE(levels.empty());
  EXPECT_EQ(json_line(reasons),
            "{\"previous_high\": \"No earlier regular daily session is loaded.\", "
            "\"previous_week_low\": \"The complete prior calendar week is unavailable.\"}");

  // Without a prior-session kind there is no prior-session reason, even without bars.
  auto [none, week_only] =
      explicit_references(Value::list(), 100, {"previous_week_high"}, kThursday);
  // Only the week kind is reported; no prior-session reason appears when no prior-session kind is
  // enabled.
  EXPECT_EQ(week_only.size(), 1u);
  EXPECT_TRUE(week_only.contains("previous_week_high"));
}

TEST(ExplicitReferences, PriorSessionIsTheLastBarBeforeTodayAndRespectsReach) {
  // Today's bar (16 May) is validated but ignored; the previous session is 15 May.
  const Value bars =
      Value::list({daily(2024, 5, 14, 90, 95, 88, 94), daily(2024, 5, 15, 100, 125, 75, 110),
                   daily(2024, 5, 16, 110, 200, 105, 190)});
  // Now is Thursday 16 May 11:00, so the 16 May bar is skipped and 15 May supplies high 125, low
  // 75, close 110 and open 100. With quote 100 and reach 0.25, 125 and 75 lie exactly 25% away and
  // are kept, so the reach bound is inclusive.
  auto [levels, reasons] = explicit_references(bars, 100, PREVIOUS_TYPES, kThursday);
  EXPECT_EQ(kinds_of(levels), (std::vector<std::string>{"previous_high", "previous_low",
                                                        "previous_close", "previous_open"}));
  EXPECT_TRUE(reasons.empty());
  // The record time is the daily bar's own time, printed as an integer; prior-session records put
  // price and time before kind.
  const long long t = static_cast<long long>(ny(2024, 5, 15, 9, 30));
  EXPECT_EQ(json_line(levels.at(0u)), "{\"price\": 125.0, \"time\": " + std::to_string(t) +
                                          ", \"kind\": \"previous_high\", \"description\": \"Prev "
                                          "high\", \"session\": \"regular\"}");
  EXPECT_EQ(levels.at(1u).at("description").as_string(), "Prev low");
  EXPECT_EQ(levels.at(3u).at("description").as_string(), "Prev open");

  // Just beyond the reach the level gives way to a reason naming the value and session date.
  const Value far = Value::list({daily(2024, 5, 15, 100, 125.01, 75, 110)});
  auto [kept, far_reasons] =
      explicit_references(far, 100, {"previous_high", "previous_low"}, kThursday);
  EXPECT_EQ(kinds_of(kept), std::vector<std::string>{"previous_low"});
  EXPECT_EQ(far_reasons.at("previous_high").as_string(),
            "Previous session: $125.01 on 2024-05-15 (outside the nearby display range).");

  // Reach 0 keeps only a value equal to the quote; value texts drop trailing zeros.
  const Value tight = Value::list({daily(2024, 5, 15, 100, 187.5, 12, 100)});
  auto [equal, tight_reasons] = explicit_references(tight, 100, PREVIOUS_TYPES, kThursday, 0);
  EXPECT_EQ(kinds_of(equal), (std::vector<std::string>{"previous_close", "previous_open"}));
  EXPECT_EQ(tight_reasons.at("previous_high").as_string(),
            "Previous session: $187.5 on 2024-05-15 (outside the nearby display range).");
  EXPECT_EQ(tight_reasons.at("previous_low").as_string(),
            "Previous session: $12 on 2024-05-15 (outside the nearby display range).");

  // A very small value is printed in plain decimal digits, not in exponent form.
  const Value tiny =
      Value::list({daily(2024, 5, 15, 0.00012345, 0.00012345, 0.00012345, 0.00012345)});
  auto [no_levels, tiny_reasons] = explicit_references(tiny, 100, {"previous_close"}, kThursday);
  EXPECT_EQ(tiny_reasons.at("previous_close").as_string(),
            "Previous session: $0.00012345 on 2024-05-15 (outside the nearby display range).");
}

// Eleven weekday bars; apart from the ties set below, each high is 100 plus the day number and
// each low 90 minus it.
TEST(ExplicitReferences, PriorWeekIsMondayToSundayOfTheWeekBefore) {
  // Bars every weekday from Monday 6 May to Monday 20 May 2024.
  Value bars = Value::list();
  for (int d : {6, 7, 8, 9, 10, 13, 14, 15, 16, 17, 20}) {
    const double high = d == 8 || d == 9 ? 150 : 100 + d;  // 8 and 9 May tie for the high
    const double low = d == 14 || d == 16 ? 50 : 90 - d;   // 14 and 16 May tie for the low
    bars.push_back(daily(2024, 5, d, 90, high, low, 90));
  }
  struct Case {
    const char* name;
    double now;
    Value high, high_time, low, low_time;
  };
  // Monday 20 May: prior week 13 to 19 May has highs 113..117, so 117 on 17 May, and lows 77, 50,
  // 75, 50, 73, so 50 with the tie going to 14 May. Sunday 19 May: prior week 6 to 12 May has
  // highs 106, 107, 150, 150, 110, so 150 on 8 May (tie with 9 May), and lows 84..80, so 80 on 10
  // May.
  const Case cases[] = {
      // Monday 20 May: the prior week is 13 to 19 May.
      {"monday", ny(2024, 5, 20, 10), 117.0, ny(2024, 5, 17, 9, 30), 50.0, ny(2024, 5, 14, 9, 30)},
      // Sunday 19 May belongs to the week of 13 May: the prior week is 6 to 12 May.
      {"sunday", ny(2024, 5, 19, 10), 150.0, ny(2024, 5, 8, 9, 30), 80.0, ny(2024, 5, 10, 9, 30)},
  };
  for (const Case& c : cases) {
    auto [levels, reasons] = explicit_references(bars, 100, WEEK_TYPES, c.now);
    ASSERT_EQ(levels.size(), 2u) << c.name;
    EXPECT_TRUE(reasons.empty()) << c.name;
    EXPECT_EQ(levels.at(0u).at("kind").as_string(), "previous_week_high");
    EXPECT_EQ(levels.at(0u).at("price"), c.high) << c.name;
    // Week times are the daily bars' times as integers, even though the expected value was built
    // from a float.
    EXPECT_EQ(levels.at(0u).at("time"), Value(static_cast<long long>(c.high_time.as_number())));
    EXPECT_EQ(levels.at(1u).at("price"), c.low) << c.name;
    EXPECT_EQ(levels.at(1u).at("time"), Value(static_cast<long long>(c.low_time.as_number())));
  }
  // Prior-week records lead with kind, unlike the prior-session records that lead with price.
  auto [levels, reasons] = explicit_references(bars, 100, WEEK_TYPES, ny(2024, 5, 20, 10));
  EXPECT_EQ(json_line(levels.at(0u)),
            "{\"kind\": \"previous_week_high\", \"price\": 117.0, \"time\": " +
                std::to_string(static_cast<long long>(ny(2024, 5, 17, 9, 30))) +
                ", \"description\": \"Prior week high\", \"session\": \"regular\"}");
  EXPECT_EQ(levels.at(1u).at("description").as_string(), "Prior week low");

  // Prior-week levels are not limited by the reach.
  auto [far, far_reasons] = explicit_references(bars, 1000, WEEK_TYPES, ny(2024, 5, 20, 10));
  EXPECT_EQ(far.size(), 2u);
}

TEST(ExplicitReferences, PriorWeekNeedsHistoryFromItsMonday) {
  // The prior week of Wednesday 15 May is Monday 6 to Sunday 12 May.
  const double wednesday = ny(2024, 5, 15, 10);  // prior week 6 to 12 May
  // The earliest bar is Tuesday 7 May, so the history does not reach back to the week's Monday and
  // both week kinds report the week as unavailable, even though a bar lies inside it.
  const Value from_tuesday =
      Value::list({daily(2024, 5, 7, 90, 100, 80, 90), daily(2024, 5, 13, 90, 100, 80, 90)});
  auto [none, reasons] = explicit_references(from_tuesday, 100, WEEK_TYPES, wednesday);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(reasons.at("previous_week_high").as_string(),
            "The complete prior calendar week is unavailable.");
  EXPECT_EQ(reasons.at("previous_week_low").as_string(),
            "The complete prior calendar week is unavailable.");

  // History from an earlier week with a bar inside the prior week is enough, gaps or not.
  const Value from_earlier =
      Value::list({daily(2024, 5, 3, 90, 100, 80, 90), daily(2024, 5, 9, 90, 101, 79, 90)});
  auto [both, no_reasons] = explicit_references(from_earlier, 100, WEEK_TYPES, wednesday);
  EXPECT_EQ(kinds_of(both), (std::vector<std::string>{"previous_week_high", "previous_week_low"}));
  EXPECT_EQ(both.at(0u).at("price"), Value(101.0));

  // History reaching back but no bar inside the prior week.
  const Value gap =
      Value::list({daily(2024, 5, 3, 90, 100, 80, 90), daily(2024, 5, 14, 90, 101, 79, 90)});
  auto [empty_week, gap_reasons] = explicit_references(gap, 100, {"previous_week_low"}, wednesday);
  EXPECT_TRUE(empty_week.empty());
  EXPECT_EQ(gap_reasons.size(), 1u);
}

TEST(ExplicitReferences, LevelsComeInTableOrderThenTheWeek) {
  const Value bars =
      Value::list({daily(2024, 5, 6, 95, 110, 90, 100), daily(2024, 5, 15, 100, 105, 95, 101)});
  // At 08:00 on 16 May, before the open, the prior session is still 15 May, chosen by date alone;
  // the 6 May bar falls in the prior week. All four prior-session levels lie within 25% of 100, so
  // all six kinds appear, prior session first.
  auto [levels, reasons] = explicit_references(bars, 100, REFERENCE_TYPES, ny(2024, 5, 16, 8));
  EXPECT_EQ(kinds_of(levels),
            (std::vector<std::string>{"previous_high", "previous_low", "previous_close",
                                      "previous_open", "previous_week_high", "previous_week_low"}));
  EXPECT_TRUE(reasons.empty());
}

// ---------------------------------------------------------------------------------------------
// Today's regular session

// Five-minute bars of 11 March 2024 from 09:30, with rising highs and falling lows.
Value session_bars(int count, int day = 11, int month = 3) {
  Value bars = Value::list();
  for (int i = 0; i < count; ++i) {
    // Each bar is 300 seconds after the last, and bar i has open 100+i, high 101+i, low 99-i,
    // close 100.5+i, so the newest bar holds both day extremes while the first bar holds the open.
    const double t = ny(2024, month, day, 9, 30) + i * 300;
    bars.push_back(bar(t, 100.0 + i, 101.0 + i, 99.0 - i, 100.5 + i));
  }
  return bars;
}

TEST(RegularDayLevels, HighAndLowAlwaysOpenAndRangesOnlyWhenEnabled) {
  const Value bars = session_bars(6);  // 09:30 .. 09:55
  // Six bars from 09:30 to 09:55 with now at 10:00, so both opening ranges have elapsed.
  const double now = ny(2024, 3, 11, 10, 0);

  // The default set adds nothing beyond day_high and day_low; enabling or5_low adds only that
  // kind, not its high.
  EXPECT_EQ(kinds_of(regular_day_levels(bars, now)),
            (std::vector<std::string>{"day_high", "day_low"}));
  EXPECT_EQ(kinds_of(regular_day_levels(bars, now, {"or5_low"})),
            (std::vector<std::string>{"day_high", "day_low", "or5_low"}));
  // TODAY_TYPES includes opening_gap, but no opening_gap record is produced here: it only makes
  // the open be computed, and day_open is what gets emitted.
  const Value all = regular_day_levels(bars, now, TODAY_TYPES);
  EXPECT_EQ(kinds_of(all), (std::vector<std::string>{"day_high", "day_low", "day_open", "or5_high",
                                                     "or5_low", "or15_high", "or15_low"}));
  const std::string t0 = std::to_string(static_cast<long long>(ny(2024, 3, 11, 9, 30)));
  const std::string t2 = std::to_string(static_cast<long long>(ny(2024, 3, 11, 9, 40)));
  const std::string t5 = std::to_string(static_cast<long long>(ny(2024, 3, 11, 9, 55)));
  // Day high 106 and low 94 both come from the 09:55 bar (i = 5); day records lead with price,
  // open and range records with kind.
  EXPECT_EQ(json_line(all.at(0u)), "{\"price\": 106.0, \"time\": " + t5 +
                                       ", \"kind\": \"day_high\", \"description\": \"Day high\", "
                                       "\"session\": \"regular\"}");
  EXPECT_EQ(json_line(all.at(1u)), "{\"price\": 94.0, \"time\": " + t5 +
                                       ", \"kind\": \"day_low\", \"description\": \"Day low\", "
                                       "\"session\": \"regular\"}");
  EXPECT_EQ(json_line(all.at(2u)),
            "{\"kind\": \"day_open\", \"price\": 100.0, \"time\": " + t0 +
                ", \"description\": \"RTH open\", \"session\": \"regular\"}");
  // The 5-minute range holds only the 09:30 bar, so or5_high is 101 at t0.
  EXPECT_EQ(json_line(all.at(3u)), "{\"kind\": \"or5_high\", \"price\": 101.0, \"time\": " + t0 +
                                       ", \"description\": \"5m opening range high\", \"session\": "
                                       "\"regular\"}");
  // The 15-minute range covers 09:30 to 09:40, whose lowest low is 99-2 = 97 on the 09:40 bar.
  EXPECT_EQ(json_line(all.at(6u)), "{\"kind\": \"or15_low\", \"price\": 97.0, \"time\": " + t2 +
                                       ", \"description\": \"15m opening range low\", \"session\": "
                                       "\"regular\"}");
  EXPECT_EQ(all.at(5u).at("description").as_string(), "15m opening range high");
}

TEST(RegularDayLevels, SessionWindowEdges) {
  struct Case {
    const char* name;
    Value bars;
    double now;
    std::vector<std::string> kinds;  // with TODAY_TYPES enabled
    Value high;                      // day high when there are levels
  };
  // Each fixture isolates one edge: a bar five minutes before the open, the bar opening at the
  // close (16:00 normally, 13:00 on 3 July), a bar of an earlier date, and the daylight switch.
  const Value before_open = Value::list({bar(ny(2024, 3, 11, 9, 25), 1, 2, 1, 1)});
  const Value ordinary = Value::list(
      {bar(ny(2024, 3, 11, 15, 55), 10, 11, 9, 10), bar(ny(2024, 3, 11, 16, 0), 10, 50, 9, 10)});
  // 3 July 2024 closes at 13:00: the 13:00 bar is after-hours.
  const Value early = Value::list(
      {bar(ny(2024, 7, 3, 12, 55), 10, 11, 9, 10), bar(ny(2024, 7, 3, 13, 0), 10, 50, 9, 10)});
  const Value yesterday = Value::list({bar(ny(2024, 3, 8, 10, 0), 10, 11, 9, 10)});
  // The switch-over Sunday: 09:30 is 13:30 UTC, not 14:30.
  const Value dst_sunday = Value::list(
      {bar(utc(2024, 3, 10, 13, 25), 10, 50, 9, 10), bar(utc(2024, 3, 10, 13, 30), 10, 11, 9, 10)});
  const std::vector<std::string> none;
  const std::vector<std::string> hlo = {"day_high", "day_low", "day_open"};
  const std::vector<std::string> all = {"day_high", "day_low",   "day_open", "or5_high",
                                        "or5_low",  "or15_high", "or15_low"};
  // The window is [09:30, close) and bars must satisfy time <= now: the 09:25, 16:00 and 13:00
  // bars with high 50 are dropped, a bar at 09:30 counts when now is exactly 09:30, and one second
  // before it is dropped. On the switch-over Sunday 13:25 UTC is 09:25 EDT and is excluded, while
  // 13:30 UTC opens the session.
  const Case cases[] = {
      {"empty", Value::list(), ny(2024, 3, 11, 12), none, Value()},
      {"before the open", before_open, ny(2024, 3, 11, 12), none, Value()},
      {"earlier day", yesterday, ny(2024, 3, 11, 12), none, Value()},
      {"bar after now", session_bars(1), ny(2024, 3, 11, 9, 29, 59), none, Value()},
      {"bar exactly at now", session_bars(1), ny(2024, 3, 11, 9, 30), hlo, Value(101.0)},
      // No bar inside the opening-range windows: those kinds are skipped.
      {"ordinary close", ordinary, ny(2024, 3, 11, 18), hlo, Value(11)},
      {"early close", early, ny(2024, 7, 3, 18), hlo, Value(11)},
      {"dst sunday", dst_sunday, utc(2024, 3, 10, 15), all, Value(11)},
  };
  for (const Case& c : cases) {
    const Value levels = regular_day_levels(c.bars, c.now, TODAY_TYPES);
    EXPECT_EQ(kinds_of(levels), c.kinds) << c.name;
    // day_high is the first record whenever any level is returned.
    if (!levels.empty()) {
      EXPECT_EQ(levels.at(0u).at("price"), c.high) << c.name;
    }
  }
}

TEST(RegularDayLevels, OpeningRangesCountOnlyOnceElapsedAndComplete) {
  const Value bars = session_bars(4);  // 09:30, 09:35, 09:40, 09:45
  // or5 appears once now reaches 09:35, the end of its window, and or15 once now reaches 09:45;
  // one second earlier each is still missing.
  EXPECT_EQ(kinds_of(regular_day_levels(bars, ny(2024, 3, 11, 9, 34, 59), OR_TYPES)),
            (std::vector<std::string>{"day_high", "day_low"}));
  EXPECT_EQ(kinds_of(regular_day_levels(bars, ny(2024, 3, 11, 9, 35), OR_TYPES)),
            (std::vector<std::string>{"day_high", "day_low", "or5_high", "or5_low"}));
  EXPECT_EQ(kinds_of(regular_day_levels(bars, ny(2024, 3, 11, 9, 44, 59), OR_TYPES)),
            (std::vector<std::string>{"day_high", "day_low", "or5_high", "or5_low"}));
  EXPECT_EQ(kinds_of(regular_day_levels(bars, ny(2024, 3, 11, 9, 45), OR_TYPES)),
            (std::vector<std::string>{"day_high", "day_low", "or5_high", "or5_low", "or15_high",
                                      "or15_low"}));
  const double later = ny(2024, 3, 11, 11);
  // A forming bar (complete false or null) in a window removes that window's kinds only; a bar
  // without the key counts as complete.
  for (Value flag : {Value(false), Value()}) {
    // The 09:40 bar lies only in the 15-minute window, so marking it forming drops or15 but keeps
    // or5.
    Value forming = bars.deep_copy();
    forming.at(2u).set("complete", flag);
    EXPECT_EQ(kinds_of(regular_day_levels(forming, later, OR_TYPES)),
              (std::vector<std::string>{"day_high", "day_low", "or5_high", "or5_low"}));
  }
  Value done = bars.deep_copy();
  done.at(2u).set("complete", true);
  // complete true counts like a missing key: all six kinds return.
  EXPECT_EQ(regular_day_levels(done, later, OR_TYPES).size(), 6u);
  // The 15-minute range keeps the bars inside [09:30, 09:45): the 09:45 bar's extremes stay out.
  const Value levels = regular_day_levels(bars, later, OR_TYPES);
  EXPECT_EQ(levels.at(4u).at("price"), Value(103.0));
  EXPECT_EQ(levels.at(5u).at("price"), Value(97.0));
}

TEST(RegularDayLevels, TiesGoToTheEarlierBar) {
  const double t0 = ny(2024, 3, 11, 9, 30);
  // The first two bars share high 12 and low 9, and the third sets neither extreme, so every
  // level, ranges and open included, must carry t0.
  const Value bars = Value::list(
      {bar(t0, 10, 12, 9, 11), bar(t0 + 300, 11, 12, 9, 11), bar(t0 + 600, 11, 11.5, 9.5, 11)});
  const Value levels = regular_day_levels(bars, ny(2024, 3, 11, 12), TODAY_TYPES);
  for (const Value& level : levels.as_list()) {
    EXPECT_EQ(level.at("time"), Value(static_cast<long long>(t0))) << level.at("kind").as_string();
  }
  // A single bar gives the same time to high and low, and its open.
  const Value one = regular_day_levels(Value::list({bar(t0, 10, 12, 9, 11)}),
                                       ny(2024, 3, 11, 9, 31), {"day_open"});
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(one.at(0u).at("time"), one.at(1u).at("time"));
  EXPECT_EQ(one.at(2u).at("price"), Value(10));
}

TEST(RegularDayLevels, VolumeZeroBarsAreIgnoredNullVolumeKept) {
  const double t0 = ny(2024, 3, 11, 9, 30);
  // The zero-volume bar would hold the high, the low and an invalid open; it is skipped entirely.
  const Value bars =
      Value::list({bar(t0, 500, 1000, 0, 1, 0), bar(t0 + 300, 10, 11, 9, 10, Value()),
                   bar(t0 + 600, 10, 12, 9.5, 10, -5)});
  // The zero-volume 09:30 bar is skipped, so the day open is the 09:35 bar at t0 + 300. The
  // expected day high 11 also leaves out the 12 of the 09:40 bar that has volume -5.
  const Value levels = regular_day_levels(bars, ny(2024, 3, 11, 12), TODAY_TYPES);
  // Without the 09:30 bar the 5-minute window is empty; the 15-minute one holds the 09:35 bar.
  EXPECT_EQ(kinds_of(levels),
            (std::vector<std::string>{"day_high", "day_low", "day_open", "or15_high", "or15_low"}));
  EXPECT_EQ(levels.at(0u).at("price"), Value(11));
  EXPECT_EQ(levels.at(2u).at("time"), Value(static_cast<long long>(t0 + 300)));
  // A bar without a volume key counts like a null volume.
  Value no_key = Value::list({Value::object(
      {{"time", static_cast<long long>(t0)}, {"open", 1}, {"high", 2}, {"low", 1}})});
  // Default kinds on a bar without a volume key still give day_high and day_low.
  EXPECT_EQ(regular_day_levels(no_key, ny(2024, 3, 11, 12)).size(), 2u);
}

TEST(RegularDayLevels, InvalidSessionBarsFailOutsideBarsAreIgnored) {
  const double t0 = ny(2024, 3, 11, 9, 30);
  const double now = ny(2024, 3, 11, 12);
  // Each bar lies inside the session and breaks one rule: low 0, negative high, infinite high, NaN
  // low, low 3 above high 2, and a null high.
  const Value invalid[] = {bar(t0, 1, 2, 0, 1),    bar(t0, 1, -2, 1, 1), bar(t0, 1, kInf, 1, 1),
                           bar(t0, 1, 2, kNaN, 1), bar(t0, 1, 2, 3, 1),  bar(t0, 1, Value(), 1, 1)};
  for (const Value& b : invalid) {
    EXPECT_EQ(value_error([&] { regular_day_levels(Value::list({b}), now, {"day_high"}); }),
              "Invalid regular-session OHLC bar")
        << json_line(b);
    // The same bar before the open, after now or without volume is never looked at.
    Value early = b.deep_copy();
    early.set("time", static_cast<long long>(t0 - 300));
    Value quiet = b.deep_copy();
    quiet.set("volume", 0);
    EXPECT_TRUE(regular_day_levels(Value::list({early, quiet}), now).empty());
    EXPECT_TRUE(regular_day_levels(Value::list({b}), t0 - 1).empty());
  }
  // An open above the high fails only when the open is wanted.
  const Value bad_open = Value::list({bar(t0, 3, 2, 1, 1), bar(t0 + 300, 1, 2, 1, 1)});
  EXPECT_EQ(value_error([&] { regular_day_levels(bad_open, now, {"opening_gap"}); }),
            "Invalid regular-session open");
  EXPECT_EQ(value_error([&] { regular_day_levels(bad_open, now, {"day_open"}); }),
            "Invalid regular-session open");
  EXPECT_EQ(regular_day_levels(bad_open, now, KindSet{"day_high", "or5_high"}).size(), 3u);
  // Opens on either end of the range are valid.
  EXPECT_NO_THROW(regular_day_levels(Value::list({bar(t0, 2, 2, 1, 1)}), now, {"day_open"}));
  EXPECT_NO_THROW(regular_day_levels(Value::list({bar(t0, 1, 2, 1, 1)}), now, {"day_open"}));
  // The first bar is the one with the least time, wherever it sits in the list.
  const Value unordered = Value::list({bar(t0 + 300, 5, 6, 4, 5), bar(t0, 3, 4, 2, 3)});
  const Value levels = regular_day_levels(unordered, now, {"day_open"});
  EXPECT_EQ(levels.at(2u).at("price"), Value(3));
}

// ---------------------------------------------------------------------------------------------
// Opening gap

const Value kHistory =
    Value::list({daily(2024, 3, 7, 98, 101, 97, 99), daily(2024, 3, 8, 99, 102, 98, 100.0),
                 daily(2024, 3, 11, 103, 104, 102, 103)});

// A quote record with price and time; the source key is left out entirely when `source` is null.
Value quote(Value price, double time, const char* source) {
  Value q = Value::object({{"price", price}, {"time", time}});
  if (source != nullptr) q.set("source", source);
  return q;
}

// A day_open record in the shape regular_day_levels emits, with the time cast to an integer.
Value open_level(Value price, double time) {
  return Value::object({{"kind", "day_open"},
                        {"price", price},
                        {"time", static_cast<long long>(time)},
                        {"description", "RTH open"},
                        {"session", "regular"}});
}

TEST(GapReference, PremarketChangeFromATimestampedTrade) {
  // One second before the open, so the premarket path applies.
  const double now = ny(2024, 3, 11, 9, 29, 59);
  const double at = ny(2024, 3, 11, 9, 15);
  // The 11 March bar is today's and is skipped, so the prior close is 100.0 from 8 March; 102.25 -
  // 100.0 = 2.25, which is also 2.25% of 100. The trade time becomes both time and comparison_time
  // and prints as a float.
  auto [level, reason] = gap_reference(kHistory, now, quote(102.25, at, "rtc"), Value());
  ASSERT_FALSE(reason.has_value());
  const std::string t = py_repr(at);
  EXPECT_EQ(json_line(level),
            "{\"kind\": \"opening_gap\", \"price\": 102.25, \"time\": " + t +
                ", \"description\": \"PM change vs PDC\", \"display_text\": \"PM change vs PDC "
                "+2.25%\", \"prior_close\": 100.0, \"change\": 2.25, \"percent\": 2.25, "
                "\"comparison_time\": " +
                t + "}");
}

TEST(GapReference, OpeningGapFromTodaysOpenWhateverTheQuote) {
  // From 09:30 on, and still at 21:30 the same day, the open record decides and the quote with
  // price 1 is ignored: 98.5 against 100 gives change -1.5 and -1.50%.
  for (double now : {ny(2024, 3, 11, 9, 30), ny(2024, 3, 11, 21, 30)}) {
    auto [level, reason] =
        gap_reference(kHistory, now, quote(1, 0, "ntc"), open_level(98.5, ny(2024, 3, 11, 9, 30)));
    ASSERT_FALSE(reason.has_value());
    EXPECT_EQ(level.at("description").as_string(), "Opening gap");
    EXPECT_EQ(level.at("display_text").as_string(), "Opening gap -1.50%");
    EXPECT_EQ(level.at("price"), Value(98.5));
    EXPECT_EQ(level.at("time"), level.at("comparison_time"));
    EXPECT_EQ(level.at("change"), Value(-1.5));
  }
  // Integer prices subtract to an integer change; the percent is always a float.
  const Value int_history = Value::list({bar(ny(2024, 3, 8, 9, 30), 99, 102, 98, 100)});
  auto [level, reason] = gap_reference(int_history, ny(2024, 3, 11, 10), Value::object(),
                                       open_level(101, ny(2024, 3, 11, 9, 30)));
  EXPECT_TRUE(level.at("change").is_int());
  EXPECT_EQ(level.at("change").as_int(), 1);
  EXPECT_TRUE(level.at("percent").is_float());
  EXPECT_EQ(level.at("display_text").as_string(), "Opening gap +1.00%");
}

TEST(GapReference, ReasonsTable) {
  const std::string no_close = "No previous regular close is available.";
  const std::string premarket = "Waiting for a timestamped trade in today’s premarket.";
  const std::string regular = "Waiting for today’s first regular-session trade.";
  const double pm_now = ny(2024, 3, 11, 8);
  const double open_time = ny(2024, 3, 11, 9, 30);
  const Value today_only = Value::list({daily(2024, 3, 11, 103, 104, 102, 103)});
  struct Case {
    const char* name;
    Value bars;
    double now;
    Value quote;
    Value open;
    std::string reason;  // empty: a level
  };
  // Rules the table fixes: without a bar dated before today there is no close on either path;
  // among the sources shown only "rtc" counts; the trade must lie in [04:00, now], both ends
  // included; from 09:30 even a valid premarket trade is not used; and an empty open record counts
  // as none.
  const Case cases[] = {
      {"no bars before open", Value::list(), pm_now, quote(101, pm_now, "rtc"), Value(), no_close},
      {"no bars after open", Value::list(), ny(2024, 3, 11, 10), Value(),
       open_level(101, open_time), no_close},
      {"today only", today_only, ny(2024, 3, 11, 10), Value(), open_level(101, open_time),
       no_close},
      {"last price", kHistory, pm_now, quote(101, pm_now, "last_price"), Value(), premarket},
      {"ntc", kHistory, pm_now, quote(101, pm_now, "ntc"), Value(), premarket},
      {"no source", kHistory, pm_now, quote(101, pm_now, nullptr), Value(), premarket},
      {"before 04:00", kHistory, pm_now, quote(101, ny(2024, 3, 11, 3, 59, 59), "rtc"), Value(),
       premarket},
      {"after now", kHistory, pm_now, quote(101, pm_now + 1, "rtc"), Value(), premarket},
      {"night before 04:00", kHistory, ny(2024, 3, 11, 3), quote(101, ny(2024, 3, 11, 3), "rtc"),
       Value(), premarket},
      {"exactly 04:00", kHistory, pm_now, quote(101, ny(2024, 3, 11, 4), "rtc"), Value(), ""},
      {"exactly now", kHistory, pm_now, quote(101, pm_now, "rtc"), Value(), ""},
      {"at the open without open", kHistory, open_time, quote(101, pm_now, "rtc"), Value(),
       regular},
      {"empty open record", kHistory, ny(2024, 3, 11, 10), Value(), Value::object(), regular},
  };
  for (const Case& c : cases) {
    auto [level, reason] = gap_reference(c.bars, c.now, c.quote, c.open);
    if (c.reason.empty()) {
      EXPECT_FALSE(reason.has_value()) << c.name;
      EXPECT_EQ(level.at("kind").as_string(), "opening_gap") << c.name;
    } else {
      EXPECT_TRUE(level.is_null()) << c.name;
      EXPECT_EQ(reason.value_or(""), c.reason) << c.name;
    }
  }
}

TEST(GapReference, UnusablePriorCloseIsReportedNotDividedBy) {
  // A prior close of zero or a non-finite close gives the no-close reason on both the premarket
  // and the open path, so no division by it happens.
  for (double close : {0.0, kNaN, kInf, -kInf}) {
    const Value bars = Value::list({bar(ny(2024, 3, 8, 9, 30), 1, 2, 1, close)});
    for (auto [now, open] :
         {std::pair{ny(2024, 3, 11, 8), Value()},
          std::pair{ny(2024, 3, 11, 10), open_level(101, ny(2024, 3, 11, 9, 30))}}) {
      auto [level, reason] = gap_reference(bars, now, quote(101, ny(2024, 3, 11, 7), "rtc"), open);
      EXPECT_TRUE(level.is_null()) << close;
      EXPECT_EQ(reason.value_or(""), "No previous regular close is available.") << close;
    }
  }
}

TEST(GapReference, SignedPercentText) {
  const double now = ny(2024, 3, 11, 10);
  // Builds the gap from a given open after 09:30 against the 100.0 prior close and returns its
  // display text.
  auto text = [&](double open) {
    auto [level, reason] =
        gap_reference(kHistory, now, Value(), open_level(open, ny(2024, 3, 11, 9, 30)));
    return std::string(level.at("display_text").as_string());
  };
  EXPECT_EQ(text(100.0), "Opening gap +0.00%");
  // 99.996 gives change -0.004 and percent -0.004, which rounds to 0.00 but keeps the minus sign;
  // an exact zero change prints with a plus.
  EXPECT_EQ(text(99.996), "Opening gap -0.00%");
  EXPECT_EQ(text(101.5), "Opening gap +1.50%");
  // Float open and float close give float change and percent of 0.0.
  auto [flat, none] =
      gap_reference(kHistory, now, Value(), open_level(100.0, ny(2024, 3, 11, 9, 30)));
  EXPECT_EQ(flat.at("change"), Value(0.0));
  EXPECT_EQ(flat.at("percent"), Value(0.0));
}

// ---------------------------------------------------------------------------------------------
// Prior after-hours and overnight extremes

const Value kSupported = Value::object(
    {{"session", "regular"}, {"premarket_supported", true}, {"overnight_supported", true}});

// Renders one call as the tool name and its JSON arguments, the form compared against the client's
// recorded calls.
std::string call_line(const std::string& tool, const Value& args) {
  return tool + " " + json_line(args);
}

// Each window costs four calls in this order: switch to 5-minute bars, switch the session, ensure
// history from the window start under that session name, then read bars between start and end.
std::vector<std::string> window_calls(const char* session, double start, double end) {
  return {call_line("chart_set_timeframe", Value::object({{"timeframe", "5"}})),
          call_line("chart_set_session", Value::object({{"session", session}})),
          call_line("data_ensure_history",
                    Value::object({{"start", start}, {"session_name", session}})),
          call_line("data_get_intraday",
                    Value::object({{"timeframe", "5"}, {"start", start}, {"end", end}}))};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ExtendedReferences, NothingRequestedOrUnsupportedTouchesNoChart) {
  RecordingClient client;
  // day_high asks for no window, so there are neither levels nor reasons.
  auto [levels, reasons] =
      extended_references(client, kSupported, Value::list(), ny(2024, 3, 11, 10), {"day_high"});
  EXPECT_TRUE(levels.empty());
  EXPECT_TRUE(reasons.empty());

  // premarket_supported false makes the after-hours kind unsupported, and the missing
  // overnight_supported key makes the overnight kind unsupported too; neither case calls the
  // chart.
  const Value unsupported = Value::object({{"session", "regular"}, {"premarket_supported", false}});
  auto [none, why] = extended_references(client, unsupported, Value::list(), ny(2024, 3, 11, 10),
                                         {"prior_afterhours_high", "overnight_low"});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(json_line(why),
            "{\"prior_afterhours_high\": \"This feed does not provide the requested session.\", "
            "\"overnight_low\": \"This feed does not provide the requested session.\"}");
  EXPECT_TRUE(client.calls().empty());

  // The support flag is required once a window is requested.
  EXPECT_THROW(extended_references(client, Value::object(), Value::list(), ny(2024, 3, 11, 10),
                                   {"overnight_low"}),
               KeyError);
}

TEST(ExtendedReferences, MondayReadsFridayAfterHoursAndSundayOvernight) {
  // Monday 11 March 2024, the day after the switch to daylight time; Friday was on standard time.
  const Value daily_bars =
      Value::list({daily(2024, 3, 7, 1, 2, 1, 1), daily(2024, 3, 8, 1, 2, 1, 1),
                   daily(2024, 3, 11, 1, 2, 1, 1)});
  const double now = ny(2024, 3, 11, 10);
  RecordingClient client;
  // After-hours 16:00 to 20:00 EST is 21:00 to 01:00 UTC; overnight Sunday 20:00 EDT to Monday
  // 04:00 EDT is 00:00 to 08:00 UTC, ending at 04:00 because now is 10:00.
  const double ah0 = utc(2024, 3, 8, 21), ah1 = utc(2024, 3, 9, 1);
  const double on0 = utc(2024, 3, 11, 0), on1 = utc(2024, 3, 11, 8);
  // Answers are replayed in call order: the first intraday read is the after-hours window, the
  // second the overnight one.
  client.answer_bars(
      "data_get_intraday",
      Value::list({bar(ah0, 5, 6, 4, 5), bar(ah0 + 300, 5, 7, 3, 5), bar(ah0 + 600, 5, 7, 3, 5)}));
  client.answer_bars("data_get_intraday",
                     Value::list({bar(on0, 5, 8, 4.5, 5), bar(on0 + 300, 5, 6, 2, 5)}));
  auto [levels, reasons] = extended_references(client, kSupported, daily_bars, now,
                                               {"prior_afterhours_low", "prior_afterhours_high",
                                                "overnight_high", "overnight_low", "day_high"});
  EXPECT_EQ(client.calls(),
            concat(window_calls("extended", ah0, ah1), window_calls("24h", on0, on1)));
  EXPECT_TRUE(reasons.empty());
  // The kinds are given unsorted and the set would order overnight first, yet after-hours comes
  // first with high before low in each window, so the output order is fixed by the finder;
  // day_high adds nothing.
  EXPECT_EQ(kinds_of(levels),
            (std::vector<std::string>{"prior_afterhours_high", "prior_afterhours_low",
                                      "overnight_high", "overnight_low"}));
  // Ties go to the earlier bar.
  EXPECT_EQ(json_line(levels.at(0u)),
            "{\"kind\": \"prior_afterhours_high\", \"price\": 7, \"time\": " +
                std::to_string(static_cast<long long>(ah0 + 300)) +
                ", \"description\": \"prior_afterhours_high\", \"session\": \"extended\"}");
  EXPECT_EQ(levels.at(1u).at("time"), Value(static_cast<long long>(ah0 + 300)));
  EXPECT_EQ(json_line(levels.at(3u)),
            "{\"kind\": \"overnight_low\", \"price\": 2, \"time\": " +
                std::to_string(static_cast<long long>(on0 + 300)) +
                ", \"description\": \"overnight_low\", \"session\": \"24h\"}");
}

TEST(ExtendedReferencesWindows, WallClockBoundsTable) {
  struct Case {
    const char* name;
    double now;
    Value daily;
    std::vector<std::string> calls;
  };
  // Early close: 3 July ends at 13:00 EDT (17:00 UTC), so after-hours runs to 20:00 EDT (00:00
  // UTC); Friday's overnight starts Thursday 20:00 EDT although 4 July has no daily bar. At or
  // before 04:00 the overnight end is now plus one second, so a bar stamped at now is read. On the
  // Sundays the prior session is Friday's bar and the overnight starts Saturday 20:00 across the
  // offset change.
  const Case cases[] = {
      // Prior session 3 July 2024 closed at 13:00; today is Friday 5 July.
      {"early close", ny(2024, 7, 5, 10), Value::list({daily(2024, 7, 3, 1, 2, 1, 1)}),
       concat(window_calls("extended", utc(2024, 7, 3, 17), utc(2024, 7, 4, 0)),
              window_calls("24h", utc(2024, 7, 5, 0), utc(2024, 7, 5, 8)))},
      // Tuesday 02:30: the overnight window runs to now, and one more second includes its bar.
      {"tuesday 02:30", ny(2024, 5, 14, 2, 30), Value::list({daily(2024, 5, 13, 1, 2, 1, 1)}),
       concat(window_calls("extended", utc(2024, 5, 13, 20), utc(2024, 5, 14, 0)),
              window_calls("24h", utc(2024, 5, 14, 0), utc(2024, 5, 14, 6, 30, 1)))},
      // Exactly 04:00 still counts as "now".
      {"tuesday 04:00", ny(2024, 5, 14, 4), Value::list({daily(2024, 5, 13, 1, 2, 1, 1)}),
       concat(window_calls("extended", utc(2024, 5, 13, 20), utc(2024, 5, 14, 0)),
              window_calls("24h", utc(2024, 5, 14, 0), utc(2024, 5, 14, 8, 0, 1)))},
      // The switch-over Sunday: Saturday 20:00 EST to Sunday 04:00 EDT.
      {"dst sunday", ny(2024, 3, 10, 10), Value::list({daily(2024, 3, 8, 1, 2, 1, 1)}),
       concat(window_calls("extended", utc(2024, 3, 8, 21), utc(2024, 3, 9, 1)),
              window_calls("24h", utc(2024, 3, 10, 1), utc(2024, 3, 10, 8)))},
      // November's Sunday: Saturday 20:00 EDT to Sunday 04:00 EST.
      {"november sunday", ny(2024, 11, 3, 10), Value::list({daily(2024, 11, 1, 1, 2, 1, 1)}),
       concat(window_calls("extended", utc(2024, 11, 1, 20), utc(2024, 11, 2, 0)),
              window_calls("24h", utc(2024, 11, 3, 0), utc(2024, 11, 3, 9)))},
  };
  for (const Case& c : cases) {
    RecordingClient client;
    // Two empty answers let both windows be read, so only the calls are compared.
    client.answer_bars("data_get_intraday", Value::list());
    client.answer_bars("data_get_intraday", Value::list());
    extended_references(client, kSupported, c.daily, c.now,
                        {"prior_afterhours_high", "overnight_low"});
    EXPECT_EQ(client.calls(), c.calls) << c.name;
  }
}

TEST(ExtendedReferences, ReasonsForMissingSessionsAndEmptyWindows) {
  const double now = ny(2024, 3, 11, 10);
  {
    // Overnight support missing: the after-hours window is still read.
    RecordingClient client;
    // One empty answer is enough because only the after-hours window is read.
    client.answer_bars("data_get_intraday", Value::list());
    const Value snapshot = Value::object({{"session", "regular"}, {"premarket_supported", true}});
    auto [levels, reasons] =
        extended_references(client, snapshot, Value::list({daily(2024, 3, 8, 1, 2, 1, 1)}), now,
                            {"prior_afterhours_high", "prior_afterhours_low", "overnight_high"});
    EXPECT_TRUE(levels.empty());
    EXPECT_EQ(json_line(reasons),
              "{\"prior_afterhours_high\": \"No trades were available in the specified session.\", "
              "\"prior_afterhours_low\": \"No trades were available in the specified session.\", "
              "\"overnight_high\": \"This feed does not provide the requested session.\"}");
    // Only the four after-hours calls are made; reasons keep the order found, after-hours kinds
    // first.
    EXPECT_EQ(client.calls().size(), 4u);
  }
  {
    // No daily bar before today: no after-hours window, but the overnight one is read.
    RecordingClient client;
    // 01:00 UTC on 11 March is Sunday 21:00 EDT, inside the overnight window.
    client.answer_bars("data_get_intraday", Value::list({bar(utc(2024, 3, 11, 1), 5, 6, 4, 5)}));
    auto [levels, reasons] =
        extended_references(client, kSupported, Value::list({daily(2024, 3, 11, 1, 2, 1, 1)}), now,
                            {"prior_afterhours_low", "overnight_high"});
    EXPECT_EQ(kinds_of(levels), std::vector<std::string>{"overnight_high"});
    EXPECT_EQ(json_line(reasons),
              "{\"prior_afterhours_low\": \"No prior regular session is available.\"}");
    // The only daily bar is today's, so after-hours gets a reason without any call and the four
    // calls are the overnight read.
    EXPECT_EQ(client.calls().size(), 4u);
  }
}

TEST(ExtendedReferences, ChartErrorsPassThrough) {
  RecordingClient client;
  // The history step fails with a RuntimeError whose text reaches the caller unchanged.
  client.fail("data_ensure_history",
              "Full extended history did not load; previous levels were kept. Try Draw again.");
  try {
    extended_references(client, kSupported, Value::list({daily(2024, 3, 8, 1, 2, 1, 1)}),
                        ny(2024, 3, 11, 10), AFTER_HOURS);
    FAIL() << "expected the history error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "Full extended history did not load; previous levels were kept. Try Draw again.");
  }
  // Three calls were made, so the failure stops the read before data_get_intraday.
  EXPECT_EQ(client.calls().size(), 3u);

  RecordingClient no_bars;
  // A successful answer without bars raises KeyError rather than giving empty windows.
  no_bars.answer("data_get_intraday", Value::object({{"success", true}}));
  EXPECT_THROW(
      extended_references(no_bars, kSupported, Value::list({daily(2024, 3, 8, 1, 2, 1, 1)}),
                          ny(2024, 3, 11, 10), AFTER_HOURS),
      KeyError);
}

TEST(ExtendedReferencesOnSimulatedDesktop, FridayAfterHoursAndSundayOvernightThroughThePaneClient) {
  // A symbol that also trades overnight, at 10:00 New York on Monday 11 March 2024.
  testing::SimDesktop desktop({"seed=7", "end_date=2024-03-11", "as_of=10:00", "overnight=true",
                               "session=regular", "resolution=D", "daily_days=30", "five_days=3"});
  testing::SimPane pane(desktop);
  const Value snapshot = pane.peek("session_snapshot");
  ASSERT_TRUE(snapshot.at("overnight_supported").truthy());
  // The daily bars as the chart gives them; only their times matter here.
  Value daily_bars = Value::list();
  // The scenario stores each daily bar as a list whose first element is used as the time; only
  // times reach the finder.
  for (const Value& b :
       desktop.scenario().at("symbols").as_object().begin()->second.at("bars").at("D").as_list())
    daily_bars.push_back(Value::object({{"time", b.at(0u)}}));

  const double now = ny(2024, 3, 11, 10);
  auto [levels, reasons] = extended_references(
      pane, snapshot, daily_bars, now,
      {"prior_afterhours_high", "prior_afterhours_low", "overnight_high", "overnight_low"});
  // Friday 8 March 16:00-20:00 EST; Sunday 10 March 20:00 EDT to Monday 04:00 EDT.
  const double ah0 = utc(2024, 3, 8, 21), ah1 = utc(2024, 3, 9, 1);
  const double on0 = utc(2024, 3, 11, 0), on1 = utc(2024, 3, 11, 8);
  EXPECT_EQ(pane.calls(),
            concat(window_calls("extended", ah0, ah1), window_calls("24h", on0, on1)));
  EXPECT_TRUE(reasons.empty()) << json_line(reasons);
  ASSERT_EQ(kinds_of(levels),
            (std::vector<std::string>{"prior_afterhours_high", "prior_afterhours_low",
                                      "overnight_high", "overnight_low"}));
  // The expected extremes are computed from the scenario's own 5-minute bars over the same
  // windows, true for the high and false for the low.
  const Value& overnight_bars = desktop.bars("5", "24h");
  const std::pair<Value, Value> expected[] = {
      testing::scenario_extreme(desktop.bars("5", "extended"), ah0, ah1, true),
      testing::scenario_extreme(desktop.bars("5", "extended"), ah0, ah1, false),
      testing::scenario_extreme(overnight_bars, on0, on1, true),
      testing::scenario_extreme(overnight_bars, on0, on1, false)};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(levels.at(i).at("price"), expected[i].first) << i;
    EXPECT_EQ(levels.at(i).at("time"), expected[i].second) << i;
  }
  // The pane stays on the 24h session of the last window read; the finder does not restore it.
  EXPECT_EQ(pane.peek("session_snapshot").get("session"), Value("24h"));
}

}  // namespace
}  // namespace qv
