/*
 * Checks source_prices_differ on an empty list, on prices within and beyond the 1e-09 tolerance,
 * and on a source without a price.
 */
#include "worker/explanations/closing_reference_paragraphs.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Fragments, SourcePricesDiffer) {
  auto src = [](Value price) {
    Value s = Value::object({{"kind", "support"}});
    if (!price.is_null()) s.set("price", price);
    return s;
  };
  EXPECT_FALSE(source_prices_differ(Value::list(), Value(10.0)));
  EXPECT_FALSE(source_prices_differ(Value::list({src(10.0), src(10.0), src(10.0000000005)}), Value(10.0)));
  EXPECT_TRUE(source_prices_differ(Value::list({src(10.0), src(10.01)}), Value(10.0)));
  // Without its own price, the source takes the level's 10.0, which matches.
  EXPECT_FALSE(source_prices_differ(Value::list({src(Value())}), Value(10.0)));
  EXPECT_FALSE(source_prices_differ(Value::list({src(1e-09)}), Value(0.0)));  // exactly the tolerance
  EXPECT_TRUE(source_prices_differ(Value::list({src(2e-09)}), Value(0.0)));
}

}  // namespace
}  // namespace qv
