#include "worker/catalog/price_ticks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv {
namespace {

struct TickCase {
  std::optional<std::string> ladder;
  double price;
  double expected;
};

TEST(PriceTick, LadderBandsAndMalformedLadders) {
  const TickCase cases[] = {
      // A bound belongs to the band above it.
      {"0.0001 1 0.01", 0.5, 0.0001},
      {"0.0001 1 0.01", 1.0, 0.01},
      {"0.0001 1 0.01", 250.0, 0.01},
      {"0.01 5 0.05 10 0.1", 7.5, 0.05},
      {"0.01 5 0.05 10 0.1", 10.0, 0.1},
      {"0.01 5 0.05 10 0.1", 4.99, 0.01},
      // Bounds need not ascend: the first bound in text order above the price decides.
      {"0.01 10 0.05 5 0.1", 7.5, 0.01},
      {"0.01 10 0.05 5 0.1", 12.0, 0.1},
      // Any run of white space separates; leading and trailing white space is ignored.
      {"  0.0001\t\n1   0.01 \r\n", 0.5, 0.0001},
      {"0.05", 0.001, 0.05},
      {"0.05", 1e6, 0.05},
      // Malformed ladders fall back to the fixed tick.
      {"0.01 5", 7.5, 0.0025},
      {"   ", 7.5, 0.0025},
      {"0.01 abc 0.05", 7.5, 0.0025},
      {"0.01 5 0", 7.5, 0.0025},
      {"0.01 -5 0.05", 7.5, 0.0025},
      {"0.01 5 inf", 7.5, 0.0025},
      {"0.01 5 nan", 7.5, 0.0025},
      {"", 7.5, 0.0025},
      {std::nullopt, 7.5, 0.0025},
  };
  for (const TickCase& c : cases) {
    std::optional<std::string_view> ladder;
    if (c.ladder) ladder = *c.ladder;
    SCOPED_TRACE(c.ladder.value_or("<null>") + " @ " + std::to_string(c.price));
    EXPECT_EQ(price_tick(c.price, 0.0025, ladder), c.expected);
    EXPECT_EQ(PriceTicks(0.0025, ladder).tick(c.price), c.expected);
  }
}

TEST(PriceTick, FixedTickIsReturnedUncheckedAndDefaultsToOneCent) {
  EXPECT_EQ(price_tick(50.0), 0.01);
  EXPECT_EQ(price_tick(50.0, 0.0025), 0.0025);
  EXPECT_EQ(price_tick(50.0, -1.0), -1.0);
}

struct NearCase {
  double a;
  double b;
  std::optional<std::string> ladder;
  bool expected;
};

TEST(LevelsNear, ThresholdBoundaries) {
  const NearCase cases[] = {
      {100.0, 100.5, std::nullopt, true},    // threshold 0.5025
      {100.0, 100.51, std::nullopt, false},  // threshold 0.50255
      {1.00, 1.019, std::nullopt, true},     // the two-tick floor 0.02 rules at low prices
      {1.00, 1.02, std::nullopt, false},     // a distance equal to the threshold is not near
      {100.0, 100.0, std::nullopt, true},
      // The larger tick of the two prices counts: 0.01 at 1.005, so the threshold is 0.02.
      {0.995, 1.005, "0.0001 1 0.01", true},
      {0.995, 1.015, "0.0001 1 0.01", false},
      // Below the bound only the small tick applies: threshold 0.005 * 0.5 = 0.0025.
      {0.5, 0.502, "0.0001 1 0.01", true},
      {0.5, 0.503, "0.0001 1 0.01", false},
  };
  for (const NearCase& c : cases) {
    std::optional<std::string_view> ladder;
    if (c.ladder) ladder = *c.ladder;
    SCOPED_TRACE(std::to_string(c.a) + " ~ " + std::to_string(c.b));
    EXPECT_EQ(levels_near(c.a, c.b, 0.01, ladder), c.expected);
    EXPECT_EQ(levels_near(c.b, c.a, 0.01, ladder), c.expected);
    PriceTicks ticks(0.01, ladder);
    EXPECT_EQ(ticks.near(c.a, c.b), c.expected);
    EXPECT_EQ(ticks.near_fn()(c.b, c.a), c.expected);
  }
}

TEST(LevelsNear, DefaultTickExamples) {
  EXPECT_TRUE(levels_near(100, 100.5));
  EXPECT_FALSE(levels_near(100, 100.51));
}

TEST(PriceTicks, BuiltFromReferenceQuote) {
  Value quote = Value::object({{"price", 12.5}, {"time", 1.0}, {"source", "last_price"}});
  EXPECT_EQ(PriceTicks::from_quote(quote).tick_fn()(12.5), 0.01);

  quote.set("tick_size", 0.05);
  EXPECT_EQ(PriceTicks::from_quote(quote).tick_fn()(12.5), 0.05);

  quote.set("variable_tick_size", "0.0001 1 0.01");
  TickFn tick = PriceTicks::from_quote(quote).tick_fn();
  EXPECT_EQ(tick(0.5), 0.0001);
  EXPECT_EQ(tick(12.5), 0.01);

  // A malformed ladder leaves the quote's fixed tick in force; a ladder that is not text is
  // ignored.
  quote.set("variable_tick_size", "0.01 5");
  EXPECT_EQ(PriceTicks::from_quote(quote).tick(0.5), 0.05);
  quote.set("variable_tick_size", 0.0001);
  EXPECT_EQ(PriceTicks::from_quote(quote).tick(0.5), 0.05);
}

}  // namespace
}  // namespace qv
