/*
 * Judges a gap corridor with low and high edges in three ways. It checks whether the corridor is
 * wide enough relative to its price and tick size. It counts separate retests of the edges after
 * the gap was filled. It builds a tuple for ranking the corridor against a quote. Tick sizes come
 * from a caller-supplied function evaluated at each edge, and historical_gap_rank reads the
 * evidence object that historical_gap_evidence produces.
 */
#include "worker/catalog/gap_policy.h"

#include <algorithm>
#include <cmath>

namespace qv {

// The minimum is the larger of a fixed fraction of the high and two ticks, taken at whichever edge
// has the larger tick.
double minimum_width(double low, double high, const TickFn& tick_at_price) {
  return std::max(gap_policy::MIN_PRICE_FRACTION * high,
                  2 * std::max(tick_at_price(low), tick_at_price(high)));
}

Value gap_width_filter(const Value& corridor, const TickFn& tick_at_price) {
  const double low = corridor.at("low").as_number();
  const double high = corridor.at("high").as_number();
  const double remaining_low = corridor.at("remaining_low").as_number();
  // remaining_high falls back to high when absent, but remaining_low must be present.
  const double remaining_high =
      corridor.contains("remaining_high") ? corridor.at("remaining_high").as_number() : high;

  const double original_width = high - low;
  const double original_minimum = minimum_width(low, high, tick_at_price);
  const double remaining_width = remaining_high - remaining_low;
  const double remaining_minimum = minimum_width(remaining_low, remaining_high, tick_at_price);
  return Value::object(
      {{"eligible", original_width >= original_minimum - 1e-12},
       {"original_width", original_width},
       {"original_minimum_width", original_minimum},
       {"remaining_width", remaining_width},
       {"minimum_width", remaining_minimum},
       {"min_price_fraction", gap_policy::MIN_PRICE_FRACTION},
       {"display_mode",
        remaining_width < remaining_minimum - 1e-12 ? "fill_target_only" : "pair"}});
}

Value historical_gap_evidence(const Value& corridor, const Value& bars,
                              const TickFn& tick_at_price) {
  // A copy via get. When filled_at is null, every bar is skipped and the result reports zero
  // tests.
  const Value filled_at = corridor.get("filled_at");
  const Value& low_value = corridor.at("low");
  const Value& high_value = corridor.at("high");
  const double low = low_value.as_number();
  const double high = high_value.as_number();
  // The tolerance is the largest of two ticks at either edge and 0.5% of the high. For example, a
  // high of 100 with small ticks gives 0.5.
  const double tolerance =
      std::max({2 * tick_at_price(low), 2 * tick_at_price(high), 0.005 * high});

  Value reactions = Value::list();
  bool armed = true;
  const List& list = bars.as_list();
  // The last bar is never a test, because each test needs the following bar's close.
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    const Value& bar = list[i];
    if (filled_at.is_null() || bar.at("time").as_number() <= filled_at.as_number()) continue;
    const double bar_high = bar.at("high").as_number();
    const double bar_low = bar.at("low").as_number();
    // A bar wholly outside the tolerance band re-arms the count.
    if (bar_high < low - tolerance || bar_low > high + tolerance) {
      armed = true;
      continue;
    }
    // Only one reaction counts per approach. After a reaction, touches are ignored until some bar
    // lies wholly outside the band.
    if (!armed) continue;

    const Value& next = list[i + 1];
    const double next_close = next.at("close").as_number();
    const Value* best_edge = nullptr;
    double best_move = 0.0;
    for (const Value* edge_value : {&low_value, &high_value}) {
      const double edge = edge_value->as_number();
      const double rebound = std::max(2 * tick_at_price(edge), 0.01 * edge);
      // An edge counts when it lies within the bar's range widened by the tolerance. It needs a
      // move of at least the larger of two ticks and 1% of the edge, for example 0.5 at an edge of
      // 50.
      if (!(bar_low - tolerance <= edge && edge <= bar_high + tolerance)) continue;
      const double move = std::abs(next_close - edge);
      if (move < rebound - 1e-12) continue;
      // The edge with the larger move wins. On a tie the low edge is kept, because it is tried
      // first.
      if (!best_edge || move > best_move) {
        best_edge = edge_value;
        best_move = move;
      }
    }
    if (best_edge) {
      reactions.push_back(Value::object({{"price", *best_edge},
                                         {"time", bar.at("time")},
                                         {"confirmed_at", next.at("time")},
                                         {"close", next.at("close")}}));
      armed = false;
    }
  }
  const long long count = static_cast<long long>(reactions.size());
  return Value::object({{"independent_tests", count},
                        {"reactions", reactions},
                        {"fill_age_sessions", corridor.get("fill_age_sessions", 0)}});
}

GapRank historical_gap_rank(const Value& corridor, double price) {
  const double low = corridor.at("low").as_number();
  const double high = corridor.at("high").as_number();
  const Value& evidence = corridor.at("historical_evidence");
  const double tests = evidence.at("independent_tests").as_number();
  const double fill_age = evidence.at("fill_age_sessions").as_number();

  double proximity;
  // A quote inside the gap, for example a gap of 99 to 101 at 100, gives a proximity of 2 / 100 =
  // 0.02. Outside the gap, the proximity is the distance to the nearer edge divided by price.
  if (low <= price && price <= high) {
    proximity = (high - low) / price;  // a quote inside the gap counts its whole width
  } else {
    proximity = std::max({low - price, price - high, 0.0}) / price;
  }
  // Tests add 0.1 each, up to three. Freshness adds 0.1 at fill age 0 and 0.05 at age 5.
  // Continuing the example, 2 tests at age 5 give strength 0.25 and a first field of 0.02 / 1.25 =
  // 0.016. The negated test count and source time make more tests and later sources produce
  // smaller values.
  const double strength = 0.1 * std::min(tests, 3.0) + 0.1 / (1 + fill_age / 5);
  return {proximity / (1 + strength), -tests, fill_age, -corridor.at("source_time").as_number()};
}

}  // namespace qv
