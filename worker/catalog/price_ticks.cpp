/*
 * Turns a fixed tick size and an optional ladder text into the tick at a price and a same-level
 * test. parse_ladder yields the ladder's numbers or nothing, ladder_tick walks them, and near_with
 * applies the threshold. The free functions parse the text on every call. PriceTicks parses it
 * once in its constructor, and its callables capture a copy of the object.
 */
#include "worker/catalog/price_ticks.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "worker/core/numbers.h"

namespace qv {
namespace {

// White space as Python's str.split() sees it in ASCII text.
bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

// The ladder's numbers, or an empty vector when the text is missing, empty or malformed (so the
// fixed tick applies).
std::vector<double> parse_ladder(std::optional<std::string_view> text) {
  std::vector<double> numbers;
  // A missing or empty text gives no numbers, so ladder_tick falls back to the fixed tick.
  if (!text || text->empty()) return numbers;
  std::string_view rest = *text;
  while (true) {
    std::size_t start = 0;
    while (start < rest.size() && is_space(rest[start])) ++start;
    if (start == rest.size()) break;
    std::size_t end = start;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    std::optional<double> value = parse_py_float(rest.substr(start, end - start));
    // One bad token discards the whole ladder, not just that token: "0.01 5 0" fails on the final
    // 0.
    if (!value || !std::isfinite(*value) || !(*value > 0.0)) return {};
    numbers.push_back(*value);
    rest = rest.substr(end);
  }
  if (numbers.size() % 2 == 0) return {};  // also the ladder without any number
  return numbers;
}

double ladder_tick(const std::vector<double>& ladder, double price, double tick_size) {
  if (ladder.empty()) return tick_size;
  // ladder = t0 b1 t1 ... bn tn: bounds sit at the odd positions, each followed by its band's tick.
  for (std::size_t k = 1; k < ladder.size(); k += 2) {
    // A price equal to a bound falls through to the next pair, so the bound belongs to the band
    // above: with "0.0001 1 0.01", the price 1.0 gets 0.01.
    if (price < ladder[k]) return ladder[k - 1];
  }
  return ladder.back();
}

bool near_with(double a, double b, double tick) {
  // With a = 100, b = 100.5 and tick 0.01, the threshold is max(0.02, 0.5025) = 0.5025, so the
  // distance 0.5 is near. The 1e-12 makes a distance equal to the threshold count as far.
  double threshold = std::max(2 * tick, 0.005 * std::max(a, b));
  return std::abs(a - b) < threshold - 1e-12;
}

}  // namespace

double price_tick(double price, double tick_size,
                  std::optional<std::string_view> variable_tick_size) {
  return ladder_tick(parse_ladder(variable_tick_size), price, tick_size);
}

bool levels_near(double a, double b, double tick_size,
                 std::optional<std::string_view> variable_tick_size) {
  std::vector<double> ladder = parse_ladder(variable_tick_size);
  // Taking the larger tick keeps the test symmetric and widens it when the pair straddles a ladder
  // bound.
  double tick = std::max(ladder_tick(ladder, a, tick_size), ladder_tick(ladder, b, tick_size));
  return near_with(a, b, tick);
}

PriceTicks::PriceTicks(double tick_size, std::optional<std::string_view> variable_tick_size)
    : tick_size_(tick_size), ladder_(parse_ladder(variable_tick_size)) {}

PriceTicks PriceTicks::from_quote(const Value& reference_quote) {
  double tick_size = DEFAULT_TICK_SIZE;
  std::optional<std::string_view> ladder;
  if (const Value* v = reference_quote.find("tick_size"); v && v->is_number()) {
    tick_size = v->as_number();
  }
  if (const Value* v = reference_quote.find("variable_tick_size"); v && v->is_string()) {
    ladder = v->as_string();
  }
  return PriceTicks(tick_size, ladder);
}

double PriceTicks::tick(double price) const { return ladder_tick(ladder_, price, tick_size_); }

bool PriceTicks::near(double a, double b) const {
  return near_with(a, b, std::max(tick(a), tick(b)));
}

TickFn PriceTicks::tick_fn() const {
  // The capture copies the parsed ladder, so the callable stays usable after this object is gone
  // and never parses again.
  return [ticks = *this](double price) { return ticks.tick(price); };
}

NearFn PriceTicks::near_fn() const {
  return [ticks = *this](double a, double b) { return ticks.near(a, b); };
}

}  // namespace qv
