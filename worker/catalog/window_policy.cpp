/*
 * Judges from a corridor's low, high and remaining_low whether the open part of the range is wide
 * enough. It returns that verdict together with the widths and thresholds that decided it.
 */
#include "worker/catalog/window_policy.h"

#include <algorithm>

namespace qv {

Value window_width_filter(const Value& corridor, const TickFn& tick_at_price) {
  using namespace window_policy;
  const double low = corridor.at("low").as_number();
  const double high = corridor.at("high").as_number();
  const double remaining_low = corridor.at("remaining_low").as_number();

  const double original_width = high - low;
  const double remaining_width = high - remaining_low;
  // The minimum is the larger of 5% of high and two ticks, with ticks read at remaining_low and
  // high. For example, high 12 with one-cent ticks gives max(0.60, 0.02) = 0.60.
  const double minimum = std::max(MIN_PRICE_FRACTION * high,
                                  2 * std::max(tick_at_price(remaining_low), tick_at_price(high)));
  // The 1e-12 allowance keeps widths that land a hair below a floor in binary, such as 12 - 11.40
  // against 0.60.
  const bool eligible = original_width > 0 &&
                        remaining_width >= MIN_REMAINING_FRACTION * original_width - 1e-12 &&
                        remaining_width >= minimum - 1e-12;
  Value result =
      Value::object({{"eligible", eligible},
                     {"original_width", original_width},
                     {"remaining_width", remaining_width},
                     {"remaining_fraction", 0}});  // an integer 0 for a range without width
  // The division runs only for a positive width, so a flat or inverted range keeps the integer 0.
  if (original_width > 0) result.set("remaining_fraction", remaining_width / original_width);
  result.set("minimum_width", minimum);
  result.set("min_remaining_fraction", MIN_REMAINING_FRACTION);
  result.set("min_price_fraction", MIN_PRICE_FRACTION);
  return result;
}

}  // namespace qv
