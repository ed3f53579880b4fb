#include "worker/explanations/text_formats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "worker/core/errors.h"

namespace qv {
namespace {

TEST(Money, FormsAtTheirBoundaries) {
  struct Case {
    Value value;
    const char* text;
  };
  const Case cases[] = {
      {Value(1234.5), "$1,234.50"},
      {Value(0.123456789), "$0.12345679"},
      {Value(-2.5), "$-2.50"},
      {Value(0.0), "$0.00"},
      {Value(2.5), "$2.50"},
      {Value(12.345), "$12.345"},
      {Value(1000.5), "$1,000.50"},
      {Value(10000000.0), "$10,000,000.00"},
      {Value(-0.000000001), "$-0.00"},
      {Value(5), "$5.00"},
      {Value(12), "$12.00"},
      {Value(-5), "$-5.00"},
      {Value(-1234567), "$-1,234,567.00"},
      {Value(999.999999995), "$1,000.00"},  // rounding carries into a new group
      {Value(0.00000001), "$0.00000001"},
      {Value(0.001953125), "$0.00195312"},  // an exact tie at the eighth decimal goes to even
      {Value(0.005859375), "$0.00585938"},
      {Value(1234567.125), "$1,234,567.125"},
      // An integer is written from its double value, as every other number is: above 2**53 the
      // nearest double stands in.
      {Value(9007199254740993LL), "$9,007,199,254,740,992.00"},
      {Value(-9007199254740993LL), "$-9,007,199,254,740,992.00"},
  };
  for (const Case& c : cases) EXPECT_EQ(money(c.value), c.text) << plain_text(c.value);
  EXPECT_EQ(money(1234.5), "$1,234.50");
}

TEST(Money, NonFiniteAndNonNumbersFail) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_THROW(money(std::nan("")), ValueError);
  EXPECT_THROW(money(inf), ValueError);
  EXPECT_THROW(money(Value(-inf)), ValueError);
  EXPECT_THROW(money(Value()), TypeError);
  EXPECT_THROW(money(Value("10")), TypeError);
  EXPECT_THROW(money(Value(true)), TypeError);
}

TEST(SourceDate, FollowsNewYorkCalendar) {
  EXPECT_EQ(source_date(Value(1749758400)), "06/12/2025");
  // 03:30 UTC on 6 March 2025 is still 5 March in New York.
  EXPECT_EQ(source_date(Value(1741231800)), "03/05/2025");
  // Late evenings either side of the March and November changes.
  EXPECT_EQ(source_date(Value(1741491000)), "03/08/2025");    // 22:30 EST
  EXPECT_EQ(source_date(Value(1741577400)), "03/09/2025");    // 23:30 EDT
  EXPECT_EQ(source_date(Value(1762054200.5)), "11/01/2025");  // 23:30:00.5 EDT
  EXPECT_EQ(source_date(Value(1762144200)), "11/02/2025");    // 23:30 EST
  EXPECT_THROW(source_date(Value("06/12/2025")), TypeError);
  EXPECT_THROW(source_date(Value()), TypeError);
}

TEST(ClockTexts, NewYorkWallClockInEveryPattern) {
  // 14:30 UTC in January and 13:31 UTC in late March are both the open hour in New York.
  EXPECT_EQ(clock(Value(1736951400)), "09:30 ET");
  EXPECT_EQ(clock(Value(1743082260)), "09:31 ET");
  EXPECT_EQ(clock(Value(1741971900)), "13:05 ET");  // 24-hour clock
  EXPECT_EQ(candle_time(Value(1741959060)), "03/14 09:31 ET");
  EXPECT_EQ(clock_seconds(Value(1741963512)), "10:45:12");
  EXPECT_THROW(clock(Value()), TypeError);
}

}  // namespace
}  // namespace qv
