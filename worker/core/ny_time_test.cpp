/*
 * Checks the conversions against values from Python's datetime and zoneinfo. The cases cover the
 * 2024 DST changes, midnight edges, negative epochs and microsecond rounding. Each table is looped
 * under a trace so a failing row names itself. Error rows compare the exact ValueError text.
 */
#include "worker/core/ny_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "worker/core/errors.h"

namespace qv {
namespace {

// %.6f shows the subsecond to the microsecond, in the same form as the civil strings in the
// tables.
std::string show(const CivilDateTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d+%.6f", t.date.year, t.date.month,
                t.date.day, t.hour, t.minute, t.second, t.subsecond);
  return buf;
}

// Expected values are Python's datetime.fromtimestamp(t, ZoneInfo("America/New_York")).
TEST(NyTime, EpochToNewYorkCivilTime) {
  const struct {
    double epoch;
    const char* civil;
    const char* zone;
  } cases[] = {
      // Spring forward, 2024-03-10: 01:59:59 EST is followed by 03:00:00 EDT.
      {1710053999.0, "2024-03-10 01:59:59+0.000000", "EST -0500"},
      {1710053999.5, "2024-03-10 01:59:59+0.500000", "EST -0500"},
      {1710054000.0, "2024-03-10 03:00:00+0.000000", "EDT -0400"},
      // Fall back, 2024-11-03: 01:00-01:59 happens twice.
      {1730611800.0, "2024-11-03 01:30:00+0.000000", "EDT -0400"},
      {1730613599.0, "2024-11-03 01:59:59+0.000000", "EDT -0400"},
      {1730613600.0, "2024-11-03 01:00:00+0.000000", "EST -0500"},
      {1730615400.0, "2024-11-03 01:30:00+0.000000", "EST -0500"},
      // Midnight edges, with fractions rounded to the microsecond as Python does.
      {1741924800.0, "2025-03-14 00:00:00+0.000000", "EDT -0400"},
      {1741924799.0, "2025-03-13 23:59:59+0.000000", "EDT -0400"},
      {1741924799.5, "2025-03-13 23:59:59+0.500000", "EDT -0400"},
      {1741924799.9999995, "2025-03-14 00:00:00+0.000000", "EDT -0400"},
      {1741924799.9999993, "2025-03-13 23:59:59+0.999999", "EDT -0400"},
      {1741968000.1234567, "2025-03-14 12:00:00+0.123457", "EDT -0400"},
      {18000.0, "1970-01-01 00:00:00+0.000000", "EST -0500"},
      {17999.5, "1969-12-31 23:59:59+0.500000", "EST -0500"},
      // Negative epochs floor towards the past.
      {0.0, "1969-12-31 19:00:00+0.000000", "EST -0500"},
      {-1.0, "1969-12-31 18:59:59+0.000000", "EST -0500"},
      {-0.25, "1969-12-31 18:59:59+0.750000", "EST -0500"},
      {-315601200.0, "1960-01-01 00:00:00+0.000000", "EST -0500"},
      {-315601200.25, "1959-12-31 23:59:59+0.750000", "EST -0500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.civil);
    EXPECT_EQ(show(ny_datetime(c.epoch)), c.civil);
    // ny_date must equal the date part of ny_datetime for every row.
    EXPECT_EQ(ny_date(c.epoch), ny_datetime(c.epoch).date);
    EXPECT_EQ(format_ny(c.epoch, "%Z %z"), c.zone);
  }
  EXPECT_THROW(ny_datetime(std::numeric_limits<double>::quiet_NaN()), ValueError);
  EXPECT_THROW(ny_datetime(std::numeric_limits<double>::infinity()), ValueError);
  // 1e300 is finite, so it passes the infinity check and fails the year range check.
  EXPECT_THROW(ny_date(1e300), ValueError);
}

// Python's datetime(..., tzinfo=ZoneInfo("America/New_York")).timestamp(), fold 0.
TEST(NyTime, NewYorkWallTimeToEpoch) {
  const struct {
    CivilDate date;
    int hour, minute, second;
    double epoch;
  } cases[] = {
      {{2024, 3, 10}, 0, 0, 0, 1710046800.0},
      {{2024, 3, 10}, 1, 59, 59, 1710053999.0},
      {{2024, 3, 10}, 2, 0, 0, 1710054000.0},   // skipped: read as EST, i.e. 03:00 EDT
      {{2024, 3, 10}, 2, 30, 0, 1710055800.0},  // skipped: 03:30 EDT
      {{2024, 3, 10}, 3, 0, 0, 1710054000.0},
      {{2024, 11, 3}, 0, 0, 0, 1730606400.0},
      {{2024, 11, 3}, 0, 59, 59, 1730609999.0},
      {{2024, 11, 3}, 1, 0, 0, 1730610000.0},   // repeated: first occurrence (EDT)
      {{2024, 11, 3}, 1, 30, 0, 1730611800.0},
      {{2024, 11, 3}, 1, 59, 59, 1730613599.0},
      {{2024, 11, 3}, 2, 0, 0, 1730617200.0},
      {{2025, 3, 14}, 0, 0, 0, 1741924800.0},
      {{2024, 2, 29}, 9, 30, 0, 1709217000.0},
      {{1969, 12, 31}, 19, 0, 0, 0.0},
      {{1960, 1, 1}, 0, 0, 0, -315601200.0},
  };
  for (const auto& c : cases) {
    // Exact equality on doubles holds here because every result is a whole number of seconds.
    EXPECT_EQ(ny_epoch(c.date, c.hour, c.minute, c.second), c.epoch) << iso_date(c.date) << " "
                                                                      << c.hour << ":" << c.minute;
  }
  // Hour, minute and second default to zero.
  EXPECT_EQ(ny_epoch({2025, 3, 14}), 1741924800.0);

  const struct {
    CivilDate date;
    int hour, minute, second;
    const char* message;
  } bad[] = {
      {{2025, 2, 29}, 0, 0, 0, "day is out of range for month"},
      {{2025, 13, 1}, 0, 0, 0, "month must be in 1..12"},
      {{0, 1, 1}, 0, 0, 0, "year 0 is out of range"},
      {{2025, 1, 1}, 24, 0, 0, "hour must be in 0..23"},
      {{2025, 1, 1}, 0, -1, 0, "minute must be in 0..59"},
      {{2025, 1, 1}, 0, 0, 60, "second must be in 0..59"},
  };
  for (const auto& c : bad) {
    // try/catch is used instead of EXPECT_THROW so the message text can be compared.
    try {
      ny_epoch(c.date, c.hour, c.minute, c.second);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Each row checks add_days, the inverse days_between, and the weekday of the result.
TEST(NyTime, CivilDateArithmetic) {
  const struct {
    CivilDate from;
    int days;
    CivilDate to;
    int weekday_of_to;  // Monday 0
  } cases[] = {
      {{2024, 12, 31}, 1, {2025, 1, 1}, 2},
      {{2025, 1, 1}, -1, {2024, 12, 31}, 1},
      {{2024, 2, 28}, 1, {2024, 2, 29}, 3},
      {{2024, 2, 29}, 1, {2024, 3, 1}, 4},
      {{2023, 2, 28}, 1, {2023, 3, 1}, 2},
      {{2100, 2, 28}, 1, {2100, 3, 1}, 0},  // not a leap year
      {{2000, 2, 28}, 1, {2000, 2, 29}, 1},
      {{2024, 3, 11}, -7, {2024, 3, 4}, 0},  // Monday minus 7 days across the DST change
      {{2024, 3, 31}, 1, {2024, 4, 1}, 0},
      {{2024, 1, 1}, 366, {2025, 1, 1}, 2},
      {{2025, 3, 14}, 0, {2025, 3, 14}, 4},
      {{1970, 1, 1}, -1, {1969, 12, 31}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(iso_date(c.from) + " + " + std::to_string(c.days));
    EXPECT_EQ(add_days(c.from, c.days), c.to);
    EXPECT_EQ(days_between(c.from, c.to), c.days);
    EXPECT_EQ(weekday(c.to), c.weekday_of_to);
  }
  EXPECT_TRUE(valid_date({2024, 2, 29}));
  EXPECT_FALSE(valid_date({2023, 2, 29}));
  EXPECT_FALSE(valid_date({2024, 4, 31}));
  EXPECT_FALSE(valid_date({2024, 0, 1}));
  EXPECT_FALSE(valid_date({10000, 1, 1}));
  EXPECT_THROW(add_days({2023, 2, 29}, 1), ValueError);
  // Adding one day past the last supported date must throw.
  EXPECT_THROW(add_days({9999, 12, 31}, 1), ValueError);
  EXPECT_THROW(weekday({2024, 4, 31}), ValueError);
}

TEST(NyTime, Patterns) {
  // The first second of EDT in 2024.
  const double spring = 1710054000.0;  // 2024-03-10 03:00:00 EDT
  const double evening = 1741995660.0;  // 2025-03-14 19:41:00 EDT
  const double morning = 1709217060.0;  // 2024-02-29 09:31:00 EST
  const struct {
    double epoch;
    const char* pattern;
    const char* text;
  } cases[] = {
      {morning, "%m/%d/%Y", "02/29/2024"},
      {morning, "%H:%M ET", "09:31 ET"},
      {evening, "%m/%d %H:%M ET", "03/14 19:41 ET"},
      {evening, "%H:%M:%S", "19:41:00"},
      {evening, " · as of %H:%M ET", " · as of 19:41 ET"},
      {evening, "%a %A %b %B", "Fri Friday Mar March"},
      {evening, "%I:%M %p", "07:41 PM"},
      {morning, "%I %p %y %j %e", "09 AM 24 060 29"},
      {spring, "%e|%j|%I %p|%Z %z", "10|070|03 AM|EDT -0400"},
      {1741924800.0, "%I %p", "12 AM"},
      {1741968000.0, "%I %p", "12 PM"},
      {1741924800.0, "100%% %m/%d", "100% 03/14"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_ny(c.epoch, c.pattern), c.text) << c.pattern;
  // format_date carries no zone, so %Z%z prints nothing and the text ends at "00:00".
  EXPECT_EQ(format_date({2025, 6, 5}, "%m/%d/%Y %a %H:%M%Z%z"), "06/05/2025 Thu 00:00");
  EXPECT_EQ(format_date({2025, 12, 31}, "%b %e, %Y (%j)"), "Dec 31, 2025 (365)");
  EXPECT_THROW(format_ny(morning, "%Q"), ValueError);
  // The pattern ends with a lone %.
  EXPECT_THROW(format_ny(morning, "50%"), ValueError);
}

TEST(NyTime, IsoDates) {
  EXPECT_EQ(iso_date({2025, 3, 5}), "2025-03-05");
  EXPECT_EQ(iso_date({987, 1, 2}), "0987-01-02");
  EXPECT_EQ(parse_iso_date("2024-02-29"), (CivilDate{2024, 2, 29}));
  EXPECT_EQ(parse_iso_date("0987-01-02"), (CivilDate{987, 1, 2}));

  // "0000-01-01" passes the shape check and fails on the year, while "+025-01-01" fails the shape
  // check.
  const struct {
    const char* text;
    const char* message;
  } bad[] = {
      {"2025-13-01", "month must be in 1..12"},
      {"2025-02-29", "day is out of range for month"},
      {"2025-04-00", "day is out of range for month"},
      {"0000-01-01", "year 0 is out of range"},
      {"2025-1-01", "Invalid isoformat string: '2025-1-01'"},
      {" 2025-01-01", "Invalid isoformat string: ' 2025-01-01'"},
      {"2025-01-01T00:00", "Invalid isoformat string: '2025-01-01T00:00'"},
      {"2025/01/01", "Invalid isoformat string: '2025/01/01'"},
      {"+025-01-01", "Invalid isoformat string: '+025-01-01'"},
      {"", "Invalid isoformat string: ''"},
  };
  for (const auto& c : bad) {
    try {
      parse_iso_date(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(NyTime, IsoMoments) {
  // 2026-12-15 15:30 in New York (EST) is 20:30 UTC.
  const double afternoon = ny_epoch({2026, 12, 15}, 15, 30);
  const struct {
    const char* text;
    std::optional<double> epoch;  // empty: refused
  } cases[] = {
      {"2026-12-15T15:30:00-05:00", afternoon},
      {"2026-12-15T15:30-05:00", afternoon},
      {"2026-12-15T20:30:00Z", afternoon},
      {"2026-12-15T20:30:00+00:00", afternoon},
      {"2026-12-16T02:00:00+05:30", afternoon},
      {"2026-12-15T15:30:00.25-05:00", afternoon + 0.25},
      // A summer moment: the offset given, not New York's, decides.
      {"2026-07-01T09:30:00-04:00", ny_epoch({2026, 7, 1}, 9, 30)},
      {"2024-02-29T00:00:00Z", 1709164800.0},
      // Refused: no offset, other forms, impossible fields, anything after the offset.
      {"2026-12-15T15:30:00", std::nullopt},
      {"2026-12-15 15:30:00-05:00", std::nullopt},
      {"2026-12-15", std::nullopt},
      {"2026-12-15T15:30:00-0500", std::nullopt},
      {"2026-12-15T15:30:00-05", std::nullopt},
      {"2026-12-15T15:30:00.-05:00", std::nullopt},
      {"2026-12-15T24:00:00Z", std::nullopt},
      {"2026-12-15T15:60:00Z", std::nullopt},
      {"2026-12-15T15:30:60Z", std::nullopt},
      {"2025-02-29T15:30:00Z", std::nullopt},
      {"2026-12-15T15:30:00+24:00", std::nullopt},
      {"2026-12-15T15:30:00Z ", std::nullopt},
      {"2026-12-15T15:30:00z", std::nullopt},
      {"tomorrow", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<double> got = parse_iso_moment(c.text);
    // ASSERT stops the row before *got is read when presence differs.
    ASSERT_EQ(got.has_value(), c.epoch.has_value());
    if (got) {
      // EXPECT_DOUBLE_EQ allows for rounding where a fraction is added to a large epoch.
      EXPECT_DOUBLE_EQ(*got, *c.epoch);
    }
  }
}

}  // namespace
}  // namespace qv
