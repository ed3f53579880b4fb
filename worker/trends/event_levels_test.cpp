/*
 * Exercises the event-level finder piece by piece and then end to end. The pieces are New York day
 * splitting and extended-session bounds, candle validation and the order in which its errors win,
 * the candidate record built by EventCandidates::add with its later-test count and score, the
 * grouping done by select_events around today's range, and the one-minute state machine in
 * minute_context. The end-to-end tests feed event_levels synthetic daily, extended and one-minute
 * lists built from the bar, ny and utc helpers. Most tests are tables run under SCOPED_TRACE, so a
 * failure names its case, and several compare exact JSON text to pin key order and number
 * formatting.
 */
#include "worker/trends/event_levels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/references/test_bars.h"

namespace qv {
namespace {

using testing::bar;
using testing::ny;
using testing::utc;

// Used to reach the nonfinite checks on candles, quotes and ticks.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- day, session bounds, relative true range -------------------------------------------------

TEST(EventDay, SplitsAtNewYorkMidnightInWinterAndSummer) {
  // t is a UTC instant. 2024-01-01 05:00 UTC is midnight in New York under EST (UTC−5), and
  // 2024-07-01 04:00 UTC is midnight under EDT (UTC−4), so the same wall-clock boundary lies an
  // hour apart in UTC.
  struct Case {
    const char* name;
    double t;
    CivilDate want;
  } cases[] = {
      {"EST midnight belongs to the new date", utc(2024, 1, 1, 5), {2024, 1, 1}},
      {"the second before EST midnight", utc(2024, 1, 1, 5) - 1, {2023, 12, 31}},
      {"EDT midnight belongs to the new date", utc(2024, 7, 1, 4), {2024, 7, 1}},
      {"the second before EDT midnight", utc(2024, 7, 1, 4) - 1, {2024, 6, 30}},
      {"a fractional instant", utc(2024, 7, 1, 4) - 0.25, {2024, 6, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(day(c.t), c.want);
  }
}

TEST(EventDay, ExtendedSessionBoundsFollowTheWallClockAcrossDst) {
  // The Sunday of the March change: 04:00 is already daylight time.
  EXPECT_EQ(extended_session_start({2024, 3, 10}), utc(2024, 3, 10, 8));
  // The session ends at 20:00 EDT on the 10th, which is 00:00 UTC on the 11th. The Friday before
  // is still on standard time, so its 04:00 start is 09:00 UTC.
  EXPECT_EQ(extended_session_end({2024, 3, 10}), utc(2024, 3, 11, 0));
  EXPECT_EQ(extended_session_start({2024, 3, 8}), utc(2024, 3, 8, 9));
}

// The true range stretches the high-low span to include the previous close, then divides by that
// close. With high 11 and low 10, a previous close of 12 gives (12−10)/12, 9 gives (11−9)/9, and
// 10.5, inside the candle, gives 1/10.5. A previous close of 0 throws instead of dividing.
TEST(RelativeTrueRange, CountsTheGapFromThePreviousClose) {
  const Value b = Value::object({{"high", 11}, {"low", 10}});
  EXPECT_DOUBLE_EQ(relative_true_range(b, 12), 2.0 / 12);
  EXPECT_DOUBLE_EQ(relative_true_range(b, 9), 2.0 / 9);
  EXPECT_DOUBLE_EQ(relative_true_range(b, 10.5), 1.0 / 10.5);
  EXPECT_THROW(relative_true_range(b, 0), ValueError);
}

// ---- validate ---------------------------------------------------------------------------------

TEST(ValidateEventCandles, RulesInTheirOrder) {
  // A fixed minute on 2024-03-08, so the missing-volume message can be compared word for word.
  const double t = ny(2024, 3, 8, 9, 31);
  struct Case {
    const char* name;
    Value bars;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"empty list", Value::list(), nullptr},
      {"flat candle and zero volume pass", Value::list({bar(t, 5, 5, 5, 5, 0)}), nullptr},
      {"low zero", Value::list({bar(t, 5, 5, 0, 5)}), "Invalid event candle"},
      {"close below low", Value::list({bar(t, 5, 6, 4.5, 4)}), "Invalid event candle"},
      {"open above high", Value::list({bar(t, 7, 6, 4, 5)}), "Invalid event candle"},
      {"negative volume", Value::list({bar(t, 5, 6, 4, 5, -1)}), "Invalid event candle"},
      {"infinite volume beats low below zero", Value::list({bar(t, 5, 6, -1, 5, kInf)}),
       "Nonfinite event candle"},
      {"NaN high beats negative volume", Value::list({bar(t, 5, kNaN, 4, 5, -1)}),
       "Nonfinite event candle"},
      {"equal times", Value::list({bar(t, 5, 6, 4, 5), bar(t, 5, 6, 4, 5)}),
       "Event candles must be chronological"},
      {"time going back", Value::list({bar(t, 5, 6, 4, 5), bar(t - 60, 5, 6, 4, 5)}),
       "Event candles must be chronological"},
      {"first failing candle wins", Value::list({bar(t, 5, 6, 0, 5), bar(t - 60, 5, kNaN, 4, 5)}),
       "Invalid event candle"},
      {"null volume names the New York time",
       Value::list({bar(t - 60, 5, 6, 4, 5), bar(t, 5, 6, 4, 5, Value())}),
       "Event candle at 2024-03-08 09:31 New York time is missing its volume"},
      {"a NaN close is reported before a null volume",
       Value::list({bar(t, 5, 6, 4, kNaN, Value())}), "Nonfinite event candle"},
  };
  // The table fixes the order of the checks. Candles are examined one at a time in list order, and
  // the first failing candle decides the message even when a later one fails differently. Within a
  // candle, a nonfinite field beats an invalid range or volume, and also beats a null volume. A
  // null volume is its own error, naming the bar's New York minute. An empty list and a flat
  // zero-volume candle pass.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.error) {
      EXPECT_NO_THROW(validate(c.bars));
      continue;
    }
    // Caught by ValueError and compared by message, so a different error with the right type still
    // fails.
    try {
      validate(c.bars);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(ValidateEventCandles, MissingOrNonNumericFieldsAreRefused) {
  Value no_close = bar(ny(2024, 3, 8, 9, 31), 5, 6, 4, 5);
  no_close.as_object().erase("close");
  // A missing price key is a KeyError, not a ValueError. Strings and booleans in a price field are
  // refused with TypeError rather than converted.
  EXPECT_THROW(validate(Value::list({no_close})), KeyError);
  EXPECT_THROW(validate(Value::list({bar(ny(2024, 3, 8, 9, 31), 5, "6", 4, 5)})), TypeError);
  EXPECT_THROW(validate(Value::list({bar(ny(2024, 3, 8, 9, 31), 5, true, 4, 5)})), TypeError);
}

// ---- add: later tests and score ---------------------------------------------------------------

// A history of plain sessions far away from 50, with chosen sessions replaced.
std::vector<EventCandle> far_history(std::size_t n) {
  // Every session trades 60–61, far enough from 50 that none touches the test level. Individual
  // sessions are overwritten where a test needs a touch.
  return std::vector<EventCandle>(n, EventCandle{0, 60.5, 61, 60, 60.5, 1000, nullptr});
}

// The baseline statistics are set by hand instead of derived from the history, so add works from
// known numbers. Only history and the index of the event session come from the caller.
EventCandidates context_at(const std::vector<EventCandle>& history, std::size_t i) {
  EventCandidates ctx;
  ctx.history = &history;
  ctx.i = i;
  ctx.baseline_sessions = 20;
  ctx.volume_samples = 20;
  ctx.range_samples = 18;
  ctx.true_range_samples = 19;
  ctx.usual_volume = 1000;
  ctx.usual_range = 0.04;  // with price 50 and tick 0.01: tolerance 0.25, reaction distance 1.0
  ctx.tick = [](double) { return 0.01; };
  return ctx;
}

// An empty object adds no keys beyond the standard record.
const Value kNoExtra = Value::object();

TEST(EventRecord, LaterTestsCountReactingTouchesThreeSessionsApart) {
  // A touching session whose following close is 1.0 away (exactly the reaction distance).
  const EventCandle touch{0, 50.5, 51, 50.25, 50.5, 1000, nullptr};
  const EventCandle away{0, 51, 51, 51, 51, 1000, nullptr};
  struct Case {
    const char* name;
    // Positions after the event at index 10. A touch counts only when its following session closes
    // far enough away and it lies at least three sessions after the previous counted touch. In the
    // second case 11 counts, 13 is only two later and is skipped, and 14 counts because spacing is
    // measured from 11.
    std::vector<std::size_t> touches;  // positions after the event at 10 that touch 50
    std::size_t n;
    int want;
  } cases[] = {
      {"touches at i+1..i+4 count i+1 and i+4", {11, 12, 13, 14}, 30, 2},
      {"a touch that does not count does not restart the spacing", {11, 13, 14}, 30, 2},
      {"the last completed session has no following session", {29}, 30, 0},
      {"the second to last session still counts", {28}, 30, 1},
      {"five spaced tests", {11, 14, 17, 20, 23}, 30, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto history = far_history(c.n);
    for (std::size_t j : c.touches) {
      history[j] = touch;
      // The session after a touch is replaced with one that does not touch, unless it is itself a
      // touch.
      if (j + 1 < c.n && history[j + 1].low != touch.low) history[j + 1] = away;
    }
    (void)away;
    // Each following session closes 1.0 away even when it touches itself.
    for (std::size_t j : c.touches)
      if (j + 1 < c.n) history[j + 1].close = 51;
    auto ctx = context_at(history, 10);
    // The arguments are kind, price, time, volume, range ratio, rejection and extra keys. Only
    // additional_tests is checked here.
    ctx.add("event_close", 50, 1700000000, 2000, 1.0, 0.5, kNoExtra);
    EXPECT_EQ(ctx.candidates[0].at("event").at("additional_tests").as_int(), c.want);
  }
}

TEST(EventRecord, TouchAndReactionBoundsAreInclusive) {
  struct Case {
    const char* name;
    double low, high, following_close;
    int want;
  } cases[] = {
      {"low misses by exactly the tolerance", 50.25, 51, 51, 1},
      {"high misses by exactly the tolerance", 49, 49.75, 49, 1},
      {"low misses by more", 50.26, 51, 51, 0},
      {"reaction just short of the distance", 50.25, 51, 50.99, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto history = far_history(20);
    // Session 11 is the candidate touch. Its open and close equal its low, so only the low and
    // high bounds matter.
    history[11] = {0, c.low, c.high, c.low, c.low, 1000, nullptr};
    // Session 12 supplies the following close for the reaction check. The first three cases fix it
    // 1.0 from 50, and the last falls 0.01 short.
    history[12].close = c.following_close;
    auto ctx = context_at(history, 10);
    ctx.add("event_high", 50, 1700000000, 2000, 1.0, 0.5, kNoExtra);
    EXPECT_EQ(ctx.candidates[0].at("event").at("additional_tests").as_int(), c.want);
  }
}

TEST(EventRecord, ScoreAndRecordLayout) {
  auto history = far_history(100);
  // Two spaced reacting touches at 90 and 93 for the event at 89.
  for (std::size_t j : {90, 93}) {
    // Touches at 90 and 93 are three sessions apart, so both count and additional_tests is 2.
    history[j] = {0, 50.5, 51, 50.25, 50.5, 1000, nullptr};
    history[j + 1].close = 51;
  }
  auto ctx = context_at(history, 89);
  const Value extra = Value::object({{"source_high", 51}, {"previous_close", 48.5}});
  const double t = ny(2024, 3, 8, 9, 30);
  ctx.add("event_close", 50, static_cast<long long>(t), 3000, 1.5, 0.25, extra);
  const Value& level = ctx.candidates[0];
  // Exact text pins the record's key order: kind, price, time and description, then the event
  // object with its computed keys and the extra keys appended last. source_date is the New York
  // date of the time. volume_ratio 3.0 is 3000 over the usual 1000.
  EXPECT_EQ(json_line(level),
            "{\"kind\": \"event_close\", \"price\": 50, \"time\": " +
                std::to_string(static_cast<long long>(t)) +
                ", \"description\": \"event_close\", \"event\": {\"source_date\": \"2024-03-08\", "
                "\"score\": 5.271928094887363, \"volume\": 3000, \"volume_ratio\": 3.0, "
                "\"baseline_sessions\": 20, \"volume_samples\": 20, \"range_samples\": 19, "
                "\"range_ratio\": 1.5, \"rejection\": 0.25, \"additional_tests\": 2, "
                "\"source_high\": 51, \"previous_close\": 48.5}}");

  // The premarket kind reports the plain range samples; clamps leave the stored values alone.
  ctx.add("prior_premarket_high", 50, static_cast<long long>(t), 1000000, 100.0, 1.4, kNoExtra);
  const Value& pm = ctx.candidates[1].at("event");
  // The event_close record above reports 19, the true-range sample count, while the premarket kind
  // reports the plain range count of 18.
  EXPECT_EQ(pm.at("range_samples").as_int(), 18);
  EXPECT_EQ(pm.at("rejection").as_number(), 1.4);
  // Huge inputs add 4 + 4 + 2 on top of the 1.0 + 0.45 that remain in the next call, where zero
  // volume, a zero range ratio and a negative rejection each contribute nothing. The clamps apply
  // only to the score; the stored rejection stays 1.4.
  EXPECT_DOUBLE_EQ(pm.at("score").as_number(), 4 + 4 + 2 + 1.0 + 0.45);
  ctx.add("event_high", 50, static_cast<long long>(t), 0, 0.0, -3.0, kNoExtra);
  EXPECT_DOUBLE_EQ(ctx.candidates[2].at("event").at("score").as_number(), 1.0 + 0.45);
}

TEST(EventRecord, ExtraKeysMayNotOverwrite) {
  auto history = far_history(30);
  auto ctx = context_at(history, 10);
  // An extra key that collides with a computed key throws, and the failed call appends nothing.
  EXPECT_THROW(ctx.add("event_close", 50, 1, 2000, 1.0, 0.5, Value::object({{"score", 1}})),
               ValueError);
  EXPECT_TRUE(ctx.candidates.empty());
}

// ---- select_events ----------------------------------------------------------------------------

Value candidate(double price, double score, long long time) {
  // The smallest record select_events needs: a price, a time and a score under event.
  return Value::object({{"kind", "event_high"},
                        {"price", price},
                        {"time", time},
                        {"description", "event_high"},
                        {"event", Value::object({{"score", score}})}});
}

// "price@time" of each chosen record, in order.
std::string chosen_text(const Value& chosen) {
  std::string out;
  for (const Value& r : chosen.as_list()) {
    if (!out.empty()) out += " ";
    // Prices go through json_line, so a double such as 111 prints as 111.0 in the expected
    // strings.
    out += json_line(r.at("price")) + "@" + std::to_string(r.at("time").as_int());
  }
  return out;
}

TEST(SelectEvents, GroupsAroundTodaysRange) {
  const double low = 100, high = 110;
  // The window edges are computed exactly as low × 0.75 and high × 1.25, giving 75 and 137.5 for
  // the default range.
  const double below_edge = low * 0.75, above_edge = high * 1.25;
  struct Case {
    const char* name;
    std::vector<Value> candidates;
    std::string want;
    double low = 100, high = 110;
  } cases[] = {
      {"three groups above: the nearest two, nearest first",
       {candidate(115, 9, 1), candidate(112, 1, 2), candidate(111, 2, 3)},
       "111.0@3 112.0@2"},
      {"three groups inside: the best two, even with places free and a group below",
       {candidate(101, 5, 1), candidate(105, 7, 2), candidate(108, 6, 3), candidate(95, 9, 4)},
       "105.0@2 108.0@3"},
      {"none inside, two below: both, best scored first",
       {candidate(90, 3, 1), candidate(95, 4, 2)},
       "95.0@2 90.0@1"},
      {"one inside: only the best group below joins it",
       {candidate(105, 2, 1), candidate(90, 5, 2), candidate(95, 4, 3)},
       "105.0@1 90.0@2"},
      {"two sessions at one price form one group with both records",
       {candidate(105, 4, 2), candidate(102, 4.5, 3), candidate(105, 5, 1)},
       "105.0@1 105.0@2 102.0@3"},
      {"inside first, then above, then below",
       {candidate(112, 1, 1), candidate(90, 3, 2), candidate(105, 5, 3), candidate(120, 9, 4),
        candidate(111, 2, 5)},
       "105.0@3 111.0@5 112.0@1 90.0@2"},
      {"a candidate at the high is inside, one above it overhead",
       {candidate(110, 1, 1), candidate(std::nextafter(110.0, 200.0), 1, 2)},
       "110.0@1 110.00000000000001@2"},
      {"equal score: the later time ranks first inside the range",
       {candidate(101, 5, 1), candidate(102, 5, 2), candidate(103, 5, 3)},
       "103.0@3 102.0@2"},
      {"window edges at exactly x0.75 and x1.25 stay, one step outside goes",
       {candidate(below_edge, 1, 1), candidate(std::nextafter(below_edge, 0.0), 9, 2),
        candidate(above_edge, 1, 3), candidate(std::nextafter(above_edge, 1e9), 9, 4)},
       "137.5@3 75.0@1"},
      {"edges computed in the formula's order, not from decimal text",
       {candidate(75.07499999999999, 1, 1), candidate(std::nextafter(75.07499999999999, 0.0), 9, 2),
        candidate(137.875, 1, 3)},
       "137.875@3 75.07499999999999@1", 100.1, 110.3},
  };
  // The expected strings show the rule. Equal prices form one group. At most two groups come from
  // above today's high, nearest first. At most two come from inside and below together: inside
  // groups by score, with a later time winning a tie, and below groups by score only filling
  // places inside leaves free. Output lists inside, then above, then below. Both window edges and
  // today's high are inclusive. In the last case, 100.1 × 0.75 evaluates to 75.07499999999999 in
  // doubles.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value list = Value::list();
    for (const Value& v : c.candidates) list.push_back(v);
    EXPECT_EQ(chosen_text(select_events(list, c.low, c.high)), c.want);
  }
  (void)low;
  (void)high;
}

// ---- minute_context ---------------------------------------------------------------------------

// One-minute candles (open, high, low, close) from a start time, one minute apart unless a candle
// gives its own minute offset.
struct Minute {
  int offset;  // minutes after 09:30 on 2024-03-11
  double o, h, l, c;
};

Value minutes(const std::vector<Minute>& rows) {
  Value out = Value::list();
  // Bars are placed at 09:30 plus the row's minute offset on 2024-03-11, so skipping an offset
  // leaves a gap in the series.
  for (const auto& r : rows) out.push_back(bar(ny(2024, 3, 11, 9, 30) + 60 * r.offset, r.o, r.h, r.l, r.c));
  return out;
}

TEST(MinuteContext, StateMachine) {
  // 11:00 is after every row, so each candle is complete.
  const double now = ny(2024, 3, 11, 11, 0);
  const auto t = [](int offset) { return static_cast<long long>(ny(2024, 3, 11, 9, 30)) + 60 * offset; };
  // Level 10 with a tick of 0.01: the band runs from 9.99 to 10.01.
  struct Case {
    const char* name;
    std::vector<Minute> rows;
    double quote;
    std::string state;
    Value qualified_at, retested_at, lost_at, tested_at;
  } cases[] = {
      {"no candle: the quote's side", {}, 9.5, "below_unconfirmed", {}, {}, {}, {}},
      {"quote at the level", {}, 10, "at_unconfirmed", {}, {}, {}, {}},
      {"two closes exactly at the upper edge hold above",
       {{0, 10.02, 10.05, 10.02, 10.01}, {1, 10.02, 10.05, 10.02, 10.01}}, 10.5, "holding_above",
       t(1), {}, {}, {}},
      {"a missing minute between two closes above does not qualify",
       {{0, 10.02, 10.05, 10.02, 10.05}, {2, 10.02, 10.05, 10.02, 10.05}}, 10.5,
       "above_unconfirmed", {}, {}, {}, {}},
      {"opening below then two closes above reclaims",
       {{0, 9.98, 10.05, 9.97, 10.05}, {1, 10.05, 10.06, 10.03, 10.05}}, 10.5, "reclaimed", t(1),
       {}, {}, t(0)},
      {"a dip into the band after holding above changes nothing",
       {{0, 10.02, 10.05, 10.02, 10.05}, {1, 10.02, 10.05, 10.02, 10.05},
        {2, 10.05, 10.05, 10.0, 10.03}},
       10.5, "holding_above", t(1), {}, {}, t(2)},
      {"the same dip after a reclaim is a retest",
       {{0, 9.98, 10.05, 9.97, 10.05}, {1, 10.05, 10.06, 10.03, 10.05},
        {2, 10.05, 10.05, 10.0, 10.03}},
       10.5, "retested", t(1), t(2), {}, t(2)},
      {"a close at the lower edge while holding loses the level",
       {{0, 10.02, 10.05, 10.02, 10.05}, {1, 10.02, 10.05, 10.02, 10.05},
        {2, 10.05, 10.05, 9.98, 9.99}},
       9.9, "lost", t(1), {}, t(2), t(2)},
      {"after a loss a test inside the band stays lost, two closes above reclaim",
       {{0, 10.02, 10.05, 10.02, 10.05}, {1, 10.02, 10.05, 10.02, 10.05},
        {2, 10.05, 10.05, 9.98, 9.98}, {3, 9.98, 10.02, 9.98, 10.0},
        {4, 10.0, 10.05, 10.0, 10.03}, {5, 10.03, 10.05, 10.03, 10.04}},
       10.5, "reclaimed", t(5), {}, t(2), t(4)},
      {"two closes below hold below",
       {{0, 9.95, 9.96, 9.9, 9.95}, {1, 9.95, 9.96, 9.9, 9.95}}, 9.9, "holding_below", {}, {}, {},
       {}},
      {"a test closing inside the band after holding below",
       {{0, 9.95, 9.96, 9.9, 9.95}, {1, 9.95, 9.96, 9.9, 9.95}, {2, 9.95, 10.01, 9.95, 10.0}},
       9.9, "tested", {}, {}, {}, t(2)},
      {"a test closing below after holding below stays below",
       {{0, 9.95, 9.96, 9.9, 9.95}, {1, 9.95, 9.96, 9.9, 9.95}, {2, 9.95, 10.01, 9.95, 9.98}},
       9.9, "holding_below", {}, {}, {}, t(2)},
      {"a test closing below right after a close inside is a test",
       {{0, 10.0, 10.0, 10.0, 10.0}, {1, 10.0, 10.01, 9.95, 9.98}}, 9.9, "tested", {}, {}, {},
       t(1)},
  };
  const TickFn tick = [](double) { return 0.01; };
  // The table traces the states. Without candles, the quote's side decides. Two consecutive closes
  // at or beyond a band edge hold that side, and a gap of one minute breaks the pair. Going from
  // below to two closes above is reclaimed, and a later dip into the band is then retested. A
  // close at the lower edge while holding above is lost. qualified_at follows the latest
  // qualifying pair, and tested_at the latest candle whose range reached the band.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value ctx = minute_context(10, minutes(c.rows), c.quote, now, tick);
    EXPECT_EQ(ctx.at("state").as_string(), c.state);
    EXPECT_EQ(ctx.at("qualified_at"), c.qualified_at);
    EXPECT_EQ(ctx.at("retested_at"), c.retested_at);
    EXPECT_EQ(ctx.at("lost_at"), c.lost_at);
    EXPECT_EQ(ctx.at("tested_at"), c.tested_at);
    // Every row counts as completed because now is after all of them.
    EXPECT_EQ(ctx.at("completed_bars").as_int(), static_cast<long long>(c.rows.size()));
  }
}

TEST(MinuteContext, WindowAndTick) {
  const TickFn tick = [](double) { return 0.01; };
  // 03:59 lies before the 04:00 extended start, and 10:05 is still running at 10:05:30. With the
  // bar marked incomplete, only 10:03 and 10:04 are counted.
  Value bars = Value::list({bar(ny(2024, 3, 11, 3, 59), 10, 10, 10, 10),
                            bar(ny(2024, 3, 11, 10, 3), 10, 10, 10, 10),
                            bar(ny(2024, 3, 11, 10, 4), 10, 10, 10, 10),
                            bar(ny(2024, 3, 11, 10, 5), 10, 10, 10, 10)});
  Value incomplete = bar(ny(2024, 3, 11, 10, 2), 10, 10, 10, 10);
  incomplete.set("complete", false);
  // Inserted at position 1 so the list stays in time order.
  bars.as_list().insert(bars.as_list().begin() + 1, incomplete);
  const Value ctx = minute_context(10, bars, 10, ny(2024, 3, 11, 10, 5, 30), tick);
  EXPECT_EQ(json_line(ctx),
            "{\"state\": \"at_unconfirmed\", \"qualified_at\": null, \"retested_at\": null, "
            "\"lost_at\": null, \"tested_at\": null, \"quote_side\": \"at\", \"completed_bars\": 2, "
            "\"tick_buffer\": 0.01}");

  // The tick is checked even with no candles. Zero, negative and nonfinite values all give the
  // same message.
  for (double bad : {0.0, -0.01, kNaN, kInf}) {
    SCOPED_TRACE(bad);
    try {
      minute_context(10, Value::list(), 10, ny(2024, 3, 11, 10, 0), [bad](double) { return bad; });
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Invalid event tick");
    }
  }
}

// ---- event_levels -----------------------------------------------------------------------------

// Daily sessions on consecutive weekdays from 2024-01-02, each stamped at 09:30 New York time:
// open and close 100, high 101, low 99, volume 1000 (a range of 0.02 of the close).
std::vector<CivilDate> weekdays(int n, CivilDate from = {2024, 1, 2}) {
  std::vector<CivilDate> out;
  // Counts forward from the start date, including it when it is a weekday, until n dates are
  // collected.
  for (CivilDate d = from; static_cast<int>(out.size()) < n; d = add_days(d, 1))
    if (weekday(d) < 5) out.push_back(d);
  return out;
}

Value plain_daily(const std::vector<CivilDate>& dates) {
  Value out = Value::list();
  // Every session has a range of 2 over a close of 100, so the baseline relative range is 0.02.
  for (const CivilDate& d : dates) out.push_back(bar(ny(d.year, d.month, d.day, 9, 30), 100, 101, 99, 100));
  return out;
}

const TickFn kTick = [](double) { return 0.01; };
// A near check that is false for every pair of prices.
const NearFn kNear = [](double, double) { return false; };

Value run_events(const Value& daily, const Value& extended, const Value& minutes, double quote,
                 double now, const KindSet& enabled, const Value& today_range = Value()) {
  // today_range defaults to a null Value when a test does not pass one.
  return event_levels(daily, extended, minutes, Value(quote), now, enabled, kNear, kTick,
                      today_range);
}

std::string kinds_and_prices(const Value& levels) {
  std::string out;
  for (const Value& r : levels.as_list()) {
    if (!out.empty()) out += " ";
    out += std::string(r.at("kind").as_string()) + "=" + json_line(r.at("price"));
  }
  return out;
}

TEST(EventLevels, EventSessionTests) {
  const auto dates = weekdays(40);
  const CivilDate last = dates.back();
  const double now = ny_epoch(add_days(last, 1), 10, 0, 0);
  struct Case {
    const char* name;
    Value volume;
    double high;
    Value earlier_volume;  // volume of the session 5 before the event
    std::string want;
  } cases[] = {
      {"twice the median volume and 1.5 times the true range", 2000, 102, 1000,
       "event_close=101.5 event_high=102.0"},
      {"just under twice the volume", 1999, 102, 1000, ""},
      {"just under 1.5 times the range", 2000, 101.99, 1000, ""},
      {"less than the largest baseline volume", 2000, 102, 2001, ""},
      {"equal to the largest baseline volume", 2001, 102, 2001,
       "event_close=101.5 event_high=102.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value daily = plain_daily(dates);
    // Event at the last completed session: high 102, low 99, close 101.5; true range 0.03
    // against the baseline's 0.02.
    Value& event = daily[static_cast<int>(dates.size()) - 1];
    event.set("high", c.high).set("close", 101.5).set("volume", c.volume);
    // Five sessions before the event lies inside its 20-session baseline, so this volume becomes
    // the largest one there.
    daily[static_cast<int>(dates.size()) - 6].set("volume", c.earlier_volume);
    // The quote sits at the event close. Both kinds are enabled, so each qualifying session yields
    // a close record and a high record.
    const Value levels =
        run_events(daily, Value::list(), Value::list(), 101.5, now, {"event_close", "event_high"});
    // The thresholds are inclusive. Volume must be at least twice the baseline median of 1000 and
    // no lower than the largest baseline volume. The true range must be at least 1.5 times the
    // baseline. High 102, low 99 and previous close 100 give 3/100 = 0.03 against 0.02, while a
    // high of 101.99 gives 0.0299.
    EXPECT_EQ(kinds_and_prices(levels), c.want);
  }
}

TEST(EventLevels, RecordOfAnEventClose) {
  const auto dates = weekdays(30);
  Value daily = plain_daily(dates);
  // Volume 3000 against the median of 1000 gives the 3.0 ratio. A span of 6 over the previous
  // close of 100 gives range_ratio 0.06 / 0.02 = 3.
  daily[25].set("high", 104).set("low", 98).set("close", 103).set("volume", 3000);
  // Today's session already in the daily series: never examined.
  const CivilDate today = add_days(dates.back(), 1);
  daily.push_back(bar(ny_epoch(today, 9, 30), 100, 200, 99, 150, 9000000));
  // Now is 30 seconds into the 10:00 minute, so that bar is still running.
  const double now = ny_epoch(today, 10, 0, 30);
  Value minute_bars = Value::list(
      {bar(ny_epoch(today, 9, 58), 102, 102.5, 101.8, 102.2),
       bar(ny_epoch(today, 9, 59), 102.2, 103.2, 102.1, 103.1),
       bar(ny_epoch(today, 10, 0), 103.1, 103.5, 103.0, 103.4)});  // the running minute
  const Value levels = run_events(daily, Value::list(), minute_bars, 103.3, now, {"event_close"});
  ASSERT_EQ(levels.size(), 1u);
  const Value& event = levels[0].at("event");
  EXPECT_EQ(json_line(levels[0].at("price")), "103");
  EXPECT_EQ(levels[0].at("time"), daily[25].at("time"));
  std::vector<std::string> keys;
  for (auto& [key, value] : event.as_object()) keys.emplace_back(std::string_view(key));
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "source_date", "score", "volume", "volume_ratio", "baseline_sessions",
                      "volume_samples", "range_samples", "range_ratio", "rejection",
                      "additional_tests", "source_high", "source_low", "source_close",
                      "previous_close", "intraday", "selection", "today_range"}));
  EXPECT_EQ(event.at("source_date").as_string(), iso_date(dates[25]));
  EXPECT_EQ(json_line(event.at("volume_ratio")), "3.0");
  EXPECT_DOUBLE_EQ(event.at("range_ratio").as_number(), 0.06 / 0.02);
  EXPECT_EQ(event.at("range_samples").as_int(), 20);
  EXPECT_DOUBLE_EQ(event.at("rejection").as_number(), 1.0 / 6);
  // Today's range includes the running minute (up to now) and the quote.
  EXPECT_EQ(json_line(event.at("today_range")), "{\"low\": 101.8, \"high\": 103.5}");
  // The level of 103 lies inside today's range of 101.8 to 103.5.
  EXPECT_EQ(event.at("selection").as_string(), "today_range");
  // The one-minute state only sees completed candles: 09:58 and 09:59.
  EXPECT_EQ(event.at("intraday").at("completed_bars").as_int(), 2);
  // 09:59 reached the band and closed above it: a test, but one close above is no hold.
  EXPECT_EQ(event.at("intraday").at("state").as_string(), "above_unconfirmed");
  EXPECT_EQ(event.at("intraday").at("tested_at"), minute_bars[1].at("time"));
}

TEST(EventLevels, PremarketHighsAcrossDaylightSaving) {
  // Sessions up to Monday 2024-03-11, the first session after the change to daylight time, and
  // Friday 2024-03-08, the last one before it.
  const auto dates = weekdays(50, {2024, 1, 2});
  std::size_t monday = 0, friday = 0;
  for (std::size_t k = 0; k < dates.size(); ++k) {
    if (dates[k] == CivilDate{2024, 3, 11}) monday = k;
    if (dates[k] == CivilDate{2024, 3, 8}) friday = k;
  }
  // The Monday needs at least 21 sessions before it so a 20-session baseline exists.
  ASSERT_GT(monday, 21u);
  const Value daily = plain_daily(dates);
  const double now = ny_epoch(add_days(dates.back(), 1), 10, 0, 0);
  Value extended = Value::list();
  for (CivilDate d : {dates[friday], dates[monday]}) {
    // 30-minute bars: 03:30 (before the premarket), 04:00 ... 09:00, 09:30 (regular session).
    extended.push_back(bar(ny_epoch(d, 3, 30), 100, 130, 100, 100, 500));
    for (int k = 0; k < 11; ++k) {
      const double t = ny_epoch(d, 4, 0) + 1800 * k;
      const double high = k == 10 ? 102.5 : 100.5;  // the 09:00 bar makes the high
      extended.push_back(bar(t, 100, high, 99.5, 100, 100));
    }
    extended.push_back(bar(ny_epoch(d, 9, 30), 100, 140, 100, 100, 5000));
  }
  const Value levels =
      run_events(daily, extended, Value::list(), 101, now, {"prior_premarket_high"});
  ASSERT_EQ(levels.size(), 2u) << json_line(levels);
  for (const Value& level : levels.as_list()) {
    EXPECT_EQ(level.at("kind").as_string(), "prior_premarket_high");
    EXPECT_EQ(json_line(level.at("price")), "102.5");
    const double t = level.at("time").as_number();
    // ny_epoch follows the wall clock, so the 09:00 bar is found on the standard-time Friday and
    // on the daylight-time Monday alike.
    EXPECT_EQ(format_ny(t, "%H:%M"), "09:00");
    const Value& event = level.at("event");
    EXPECT_EQ(event.at("source_date").as_string(), iso_date(day(t)));
    EXPECT_EQ(json_line(event.at("volume")), "1100");  // eleven premarket bars of 100
    EXPECT_EQ(json_line(event.at("premarket_low")), "99.5");
    EXPECT_EQ(event.at("range_samples").as_int(), 20);
  }
  // One price, one group: the more recent session ranks first.
  EXPECT_GT(levels[0].at("time").as_number(), levels[1].at("time").as_number());
  // Each record carries its own intraday state and today's range.
  EXPECT_FALSE(levels[0].at("event").at("intraday").same_container(
      levels[1].at("event").at("intraday")));
  // With no minute bars, today's range reduces to the quote of 101, so 102.5 lies above it.
  EXPECT_EQ(levels[0].at("event").at("selection"), Value("above_today_high"));

  // A rise short of the usual range (2.0 over the close of 100) does not qualify.
  Value low_extended = extended.deep_copy();
  for (Value& b : low_extended.as_list())
    if (b.at("high").as_number() == 102.5) b.set("high", 101.99);
  EXPECT_TRUE(
      run_events(daily, low_extended, Value::list(), 101, now, {"prior_premarket_high"}).empty());
}

TEST(EventLevels, QuoteAndCandleFailures) {
  const double now = ny(2024, 3, 11, 10, 0);
  // The quote is refused before any candle is read, so empty lists are enough.
  for (double q : {0.0, -1.0, kNaN, kInf}) {
    SCOPED_TRACE(q);
    try {
      run_events(Value::list(), Value::list(), Value::list(), q, now, EVENT_TYPES);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Invalid event quote");
    }
  }
  const Value bad_daily = Value::list({bar(ny(2024, 3, 8, 9, 30), 5, 6, 0, 5)});
  const Value null_volume_minutes =
      Value::list({bar(ny(2024, 3, 11, 9, 41), 5, 6, 4, 5, Value())});
  struct Case {
    const char* name;
    Value daily, extended, minutes;
    const char* error;
  } cases[] = {
      {"the daily list is checked first", bad_daily, null_volume_minutes, null_volume_minutes,
       "Invalid event candle"},
      {"a one-minute bar without volume data names its time", Value::list(), Value::list(),
       null_volume_minutes, "Event candle at 2024-03-11 09:41 New York time is missing its volume"},
      {"an extended bar without volume data", Value::list(),
       Value::list({bar(ny(2024, 3, 8, 7, 30), 5, 6, 4, 5, Value())}), Value::list(),
       "Event candle at 2024-03-08 07:30 New York time is missing its volume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // A quote of 5 is valid, so each case reaches the candle checks.
      run_events(c.daily, c.extended, c.minutes, 5, now, EVENT_TYPES);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // A bar without any volume key counts as volume 0.
  Value no_volume = bar(ny(2024, 3, 11, 9, 41), 5, 6, 4, 5);
  no_volume.as_object().erase("volume");
  // With no volume key, a single minute bar is accepted as volume 0 and yields no levels and no
  // error.
  EXPECT_TRUE(run_events(Value::list(), Value::list(), Value::list({no_volume}), 5, now, EVENT_TYPES)
                  .empty());
}

TEST(EventLevels, SessionsWithoutABaselineAreSkipped) {
  const auto dates = weekdays(40);
  const double now = ny_epoch(add_days(dates.back(), 1), 10, 0, 0);
  struct Case {
    const char* name;
    int sessions;      // completed sessions in the daily list
    bool zero_volume;  // the 20 sessions before the event traded nothing
    bool flat;         // ... or had high equal to low
    std::size_t want;
  } cases[] = {
      {"an event with its 20 sessions before it", 40, false, false, 1},
      {"fewer than 21 completed sessions", 20, false, false, 0},
      {"no volume in the baseline", 40, true, false, 0},
      {"no range in the baseline", 40, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps only the last c.sessions dates, so the event is always the final session.
    Value daily = plain_daily(std::vector<CivilDate>(dates.end() - c.sessions, dates.end()));
    const int last = c.sessions - 1;
    // Rewrites the 20 sessions before the event. With only 20 sessions, just 19 exist before it.
    for (int k = std::max(0, last - 20); k < last; ++k) {
      if (c.zero_volume) daily[k].set("volume", 0);
      if (c.flat) daily[k].set("high", 100).set("low", 100);
    }
    daily[last].set("high", 104).set("low", 98).set("close", 103).set("volume", 5000);
    // A session with too short a history, or with zero median volume or zero range in its
    // baseline, yields no record rather than an error.
    EXPECT_EQ(run_events(daily, Value::list(), Value::list(), 103, now, {"event_high"}).size(),
              c.want);
  }
}

TEST(EventLevels, OnlyTheLastLookbackSessionsAreExamined) {
  const auto dates = weekdays(240);
  Value daily = plain_daily(dates);
  // Identical events at positions 119 (outside the last 120) and 120 (the first examined, whose
  // baseline reaches back before it).
  for (int k : {119, 120, 125}) daily[k].set("high", 103).set("close", 102).set("volume", 3000);
  daily[125].set("high", 102.9);
  const double now = ny_epoch(add_days(dates.back(), 1), 10, 0, 0);
  const Value levels = run_events(daily, Value::list(), Value::list(), 102, now, {"event_high"});
  // Both lie above today's range (the quote): the nearer first; 119 adds no record at 103.
  EXPECT_EQ(kinds_and_prices(levels), "event_high=102.9 event_high=103");
  ASSERT_EQ(levels.size(), 2u);
  // The record at 103 carries session 120's time, so 119 was never examined.
  EXPECT_EQ(levels[1].at("time"), daily[120].at("time"));
  EXPECT_EQ(levels[1].at("event").at("selection").as_string(), "above_today_high");
}

}  // namespace
}  // namespace qv
