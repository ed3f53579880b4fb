/*
 * Builds a DailyContext record from daily bars and a Draw's levels. It computes the 200-close
 * average first. It then collects the corridors the levels name, by id, in order of first
 * appearance. Each corridor's still-open range is checked against the reference levels and then
 * the average. Only corridors with at least one reference inside get an obstruction entry.
 */
#include "worker/reactions/daily_context.h"

#include <cstdint>
#include <string>
#include <vector>

#include "worker/core/json.h"

namespace qv {

namespace {

// Python's sum of the closes followed by a true division: integers add exactly until the first
// float joins in.
Value average_of_last_200(const List& bars) {
  if (bars.size() < 200) return Value();
  std::int64_t int_sum = 0;
  double float_sum = 0;
  bool is_float = false;
  for (std::size_t i = bars.size() - 200; i < bars.size(); ++i) {
    const Value& close = bars[i].at("close");
    if (close.is_int() && !is_float) {
      int_sum += close.as_int();
    } else {
      // On the first non-integer close, the exact integer sum so far seeds the double sum. Every
      // later close, integer or not, is then added as a double.
      if (!is_float) {
        float_sum = static_cast<double>(int_sum);
        is_float = true;
      }
      float_sum += close.as_number();
    }
  }
  // Dividing by 200 yields a double even when every close is an integer, so closes 1..200 give
  // 100.5.
  return (is_float ? float_sum : static_cast<double>(int_sum)) / 200;
}

std::string corridor_key(const Value& id) { return id.is_string() ? std::string(id.as_string()) : json_line(id); }

}  // namespace

Value daily_context(const Value& bars, const Value& levels, const Value& reference_levels) {
  const Value average = average_of_last_200(bars.as_list());
  const Value& references = reference_levels.is_null() ? levels : reference_levels;

  // Corridors by id: the first record fixes the place, a later one with the same id replaces it.
  std::vector<std::string> order;
  std::vector<Value> corridors;
  // Lookup is a linear scan over the keys seen so far, so a replaced corridor keeps the index of
  // its first record.
  auto enter = [&](const Value& corridor) {
    const std::string key = corridor_key(corridor.at("id"));
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (order[i] == key) {
        corridors[i] = corridor;
        return;
      }
    }
    order.push_back(key);
    corridors.push_back(corridor);
  };
  for (const Value& level : levels.as_list()) {
    // A level with a `corridors` list is read only through that list; its `corridor` field is then
    // ignored.
    if (const Value* many = level.find("corridors")) {
      for (const Value& corridor : many->as_list()) enter(corridor);
    } else if (const Value* one = level.find("corridor")) {
      enter(*one);
    }
  }

  Value obstructions = Value::list();
  for (const Value& corridor : corridors) {
    const double low = corridor.at("remaining_low").as_number();
    const Value& high_value = corridor.at("high");
    const Value* remaining_high = corridor.find("remaining_high");
    // `high` is read even when `remaining_high` is present, so a corridor without `high` fails. A
    // corridor without `remaining_high` runs up to its full high.
    const double high = (remaining_high != nullptr ? *remaining_high : high_value).as_number();

    Value entries = Value::list();
    for (const Value& level : references.as_list()) {
      const Value& kind = level.at("kind");
      // Only the exact strings "gap" and "window" are skipped. A kind such as "historical_gap", or
      // a non-string kind, still counts.
      if (kind.is_string() && (kind.as_string() == "gap" || kind.as_string() == "window")) continue;
      const Value& price = level.at("price");
      const double p = price.as_number();
      // The bounds are strict, so a level exactly at either end is not inside: with 10..12, 10 and
      // 12 are left out but 11 is kept.
      if (low < p && p < high) {
        entries.push_back(Value::object({{"price", price}, {"kind", kind}, {"time", level.at("time")}}));
      }
    }
    if (!average.is_null()) {
      const double a = average.as_number();
      if (low < a && a < high) {
        entries.push_back(Value::object({{"price", average}, {"kind", "computed_daily_sma200"}}));
      }
    }
    if (!entries.empty()) {
      obstructions.push_back(Value::object({{"corridor_id", corridor.at("id")}, {"references", entries}}));
    }
  }

  return Value::object({{"computed_daily_sma200", average},
                        {"available_daily_bars", static_cast<std::int64_t>(bars.size())},
                        {"obstructions", obstructions}});
}

}  // namespace qv
