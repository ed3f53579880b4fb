#include "worker/trends/event_levels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "worker/core/errors.h"
#include "worker/references/test_bars.h"

namespace qv {
namespace {

using testing::bar;
using testing::ny;
using testing::utc;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- day, session bounds, relative true range -------------------------------------------------

TEST(EventDay, SplitsAtNewYorkMidnightInWinterAndSummer) {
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
  EXPECT_EQ(extended_session_end({2024, 3, 10}), utc(2024, 3, 11, 0));
  EXPECT_EQ(extended_session_start({2024, 3, 8}), utc(2024, 3, 8, 9));
}

TEST(RelativeTrueRange, CountsTheGapFromThePreviousClose) {
  const Value b = Value::object({{"high", 11}, {"low", 10}});
  EXPECT_DOUBLE_EQ(relative_true_range(b, 12), 2.0 / 12);
  EXPECT_DOUBLE_EQ(relative_true_range(b, 9), 2.0 / 9);
  EXPECT_DOUBLE_EQ(relative_true_range(b, 10.5), 1.0 / 10.5);
  EXPECT_THROW(relative_true_range(b, 0), ValueError);
}

// ---- validate ---------------------------------------------------------------------------------

TEST(ValidateEventCandles, RulesInTheirOrder) {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.error) {
      EXPECT_NO_THROW(validate(c.bars));
      continue;
    }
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
  EXPECT_THROW(validate(Value::list({no_close})), KeyError);
  EXPECT_THROW(validate(Value::list({bar(ny(2024, 3, 8, 9, 31), 5, "6", 4, 5)})), TypeError);
  EXPECT_THROW(validate(Value::list({bar(ny(2024, 3, 8, 9, 31), 5, true, 4, 5)})), TypeError);
}

}  // namespace
}  // namespace qv
