// The instrument's price grid: the tick at a price (a fixed tick size or a tick ladder whose tick
// changes with the price) and the same-level test that every finder uses to tell whether two prices
// are one level.
//
// Level finders never read the tick settings themselves. They receive two callables built over the
// run's quote:
//   TickFn tick  - price -> the price tick there (positive and finite for every positive price);
//   NearFn near  - (a, b) -> whether a and b belong to one level (symmetric; same ticks as `tick`).
// Build them with PriceTicks::from_quote(reference_quote).tick_fn() / .near_fn(). A PriceTicks
// parses the ladder text once, when it is built, so calling `tick` in a finder's inner loop costs a
// scan of a few numbers and no text parsing; it gives exactly what price_tick gives on every call.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "worker/core/value.h"

namespace qv {

using TickFn = std::function<double(double)>;
using NearFn = std::function<bool(double, double)>;

inline constexpr double DEFAULT_TICK_SIZE = 0.01;

// The tick at `price`. `variable_tick_size` is a ladder text "t0 b1 t1 ... bn tn" (white-space
// separated decimals, an odd count, all finite and > 0): t0 below b1, tk from bk up to below
// b(k+1), tn from bn upward; the first bound in text order above the price decides. A missing,
// empty or malformed ladder gives `tick_size` exactly as passed (its value is not checked). Never
// fails.
double price_tick(double price, double tick_size = DEFAULT_TICK_SIZE,
                  std::optional<std::string_view> variable_tick_size = std::nullopt);

// Whether `a` and `b` are one level: |a - b| < max(2 * tick, 0.005 * max(a, b)) - 1e-12, with tick
// the larger of the ticks at a and at b. Symmetric.
bool levels_near(double a, double b, double tick_size = DEFAULT_TICK_SIZE,
                 std::optional<std::string_view> variable_tick_size = std::nullopt);

// One instrument's tick settings with the ladder parsed once.
class PriceTicks {
 public:
  explicit PriceTicks(double tick_size = DEFAULT_TICK_SIZE,
                      std::optional<std::string_view> variable_tick_size = std::nullopt);

  // Settings of a ReferenceQuote record: its `tick_size` (0.01 when it has none) and its
  // `variable_tick_size` (no ladder when it has none or it is not a text).
  static PriceTicks from_quote(const Value& reference_quote);

  double tick(double price) const;      // == price_tick(price, tick_size, ladder)
  bool near(double a, double b) const;  // == levels_near(a, b, tick_size, ladder)

  // Callables for the finders; each holds its own copy of the settings.
  TickFn tick_fn() const;
  NearFn near_fn() const;

  double tick_size() const noexcept { return tick_size_; }

 private:
  double tick_size_;
  std::vector<double> ladder_;  // empty when the ladder is absent or malformed
};

}  // namespace qv
