/*
 * Checks window_width_filter against a table of corridors priced in one-cent ticks, then checks
 * the result's key order and constants. Further tests cover a range without width and the prices
 * at which ticks are read.
 */
#include "worker/catalog/window_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/core/json.h"

namespace qv {
namespace {

// Every price has a one-cent tick, so the two-tick floor is always 0.02.
const TickFn CENT = [](double) { return 0.01; };

Value window(double low, double high, double remaining_low) {
  return Value::object({{"low", low}, {"high", high}, {"remaining_low", remaining_low}});
}

TEST(WindowWidthFilter, Table) {
  struct Case {
    double low, high, remaining_low;
    bool eligible;
    double minimum;
  };
  // Each expected minimum is max(0.05 × high, 0.02): high 12 gives 0.60, high 14 gives 0.70 and
  // high 0.40 gives 0.02.
  const Case cases[] = {
      // 12 - 11.40 is a hair below 0.60 in binary; the allowance keeps it eligible.
      {10, 12, 11.40, true, 0.60},
      {10, 12, 11.50, false, 0.60},    // meets the fraction floor, not the minimum width
      {10, 14, 13.20, false, 0.70},    // wide enough, but only 20% of the range
      {10, 14, 13.00, true, 0.70},     // exactly a quarter
      {0.30, 0.40, 0.37, true, 0.02},  // the two-tick floor
      {0.30, 0.40, 0.385, false, 0.02},
  };
  for (const Case& c : cases) {
    Value corridor = window(c.low, c.high, c.remaining_low);
    // The deep copy lets the loop check that the filter leaves its input corridor unchanged.
    Value before = corridor.deep_copy();
    Value filter = window_width_filter(corridor, CENT);
    SCOPED_TRACE(json_line(filter));
    EXPECT_EQ(filter.at("eligible"), Value(c.eligible));
    EXPECT_DOUBLE_EQ(filter.at("minimum_width").as_float(), c.minimum);
    EXPECT_EQ(corridor, before);
  }
  Value filter = window_width_filter(window(10, 12, 11.40), CENT);
  // The keys must appear in the order the filter sets them, not just be present.
  EXPECT_EQ(filter.as_object().keys(),
            (std::vector<std::string>{"eligible", "original_width", "remaining_width",
                                      "remaining_fraction", "minimum_width",
                                      "min_remaining_fraction", "min_price_fraction"}));
  // The open part 12 - 11.40 = 0.60 is 0.3 of the width 2, within floating-point error.
  EXPECT_NEAR(filter.at("remaining_fraction").as_float(), 0.3, 1e-12);
  EXPECT_EQ(filter.at("min_remaining_fraction"), Value(0.25));
  EXPECT_EQ(filter.at("min_price_fraction"), Value(0.05));
}

TEST(WindowWidthFilter, RangeWithoutWidth) {
  Value filter = window_width_filter(window(10, 10, 10), CENT);
  EXPECT_EQ(filter.at("eligible"), Value(false));
  // With zero width the fraction stays the integer 0 set at first, not a float.
  EXPECT_TRUE(filter.at("remaining_fraction").is_int());
  EXPECT_EQ(filter.at("remaining_fraction").as_int(), 0);
  // With high 10 the minimum is max(0.5, 0.02) = 0.5.
  EXPECT_DOUBLE_EQ(filter.at("minimum_width").as_float(), 0.5);
  // An inverted range, with high below low, has negative width and is not eligible.
  EXPECT_EQ(window_width_filter(window(12, 10, 11), CENT).get("eligible"), Value(false));
}

TEST(WindowWidthFilter, TicksAtTheOpenPart) {
  // Ticks are taken at remaining_low and high, not at low.
  TickFn ladder = [](double price) { return price < 1 ? 0.5 : 0.01; };
  // Both remaining_low 1.0 and high 2.0 get 0.01 ticks, so the minimum is 5% of 2.0 = 0.1,
  // although low 0.5 would get a 0.5 tick.
  EXPECT_DOUBLE_EQ(
      window_width_filter(window(0.5, 2.0, 1.0), ladder).get("minimum_width").as_float(), 0.1);
  // Here remaining_low 0.9 gets a 0.5 tick, so two ticks give a minimum of 1.0.
  EXPECT_DOUBLE_EQ(
      window_width_filter(window(0.5, 2.0, 0.9), ladder).get("minimum_width").as_float(), 1.0);
}

}  // namespace
}  // namespace qv
