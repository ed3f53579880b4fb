/*
 * Turns a list of daily bar records into plain DailyBar structs, and builds sparse tables of range
 * minima or maxima over one numeric series. daily_bar_view keeps pointers into `bars`, so its
 * result is valid only while `bars` lives unchanged. RangeExtremes fills its power-of-two levels
 * once in the constructor; query and first_beyond only read them.
 */
#include "worker/reactions/daily_bars.h"

#include <algorithm>
#include <cmath>

namespace qv {

std::vector<DailyBar> daily_bar_view(const Value& bars) {
  const List& list = bars.as_list();
  std::vector<DailyBar> out;
  out.reserve(list.size());
  for (const Value& bar : list) {
    DailyBar b;
    b.time_value = &bar.at("time");
    b.time = b.time_value->as_number();
    b.open = bar.at("open").as_number();
    b.high_value = &bar.at("high");
    b.high = b.high_value->as_number();
    b.low_value = &bar.at("low");
    b.low = b.low_value->as_number();
    b.close_value = &bar.at("close");
    b.close = b.close_value->as_number();
    if (const Value* v = bar.find("volume"); v != nullptr && v->is_number()) {
      double volume = v->as_number();
      if (std::isfinite(volume) && volume > 0) {
        b.volume = volume;
        b.has_volume = true;
      }
    }
    b.record = &bar;
    out.push_back(b);
  }
  return out;
}

RangeExtremes::RangeExtremes(const std::vector<double>& values, Mode mode)
    : mode_(mode), size_(values.size()) {
  levels_.push_back(values);
  // Level k+1 joins two adjacent windows of width 2^k. For 5 values the levels hold 5, 4 and 2
  // entries, and the loop stops because a window of 8 would not fit.
  for (std::size_t width = 1; width * 2 <= size_; width *= 2) {
    const std::vector<double>& prev = levels_.back();
    std::vector<double> next(size_ - width * 2 + 1);
    for (std::size_t i = 0; i < next.size(); ++i) next[i] = pick(prev[i], prev[i + width]);
    levels_.push_back(std::move(next));
  }
}

double RangeExtremes::pick(double a, double b) const {
  return mode_ == Mode::Min ? std::min(a, b) : std::max(a, b);
}

bool RangeExtremes::beyond(double v, double bound) const {
  return mode_ == Mode::Min ? v < bound : v > bound;
}

double RangeExtremes::query(std::size_t lo, std::size_t hi) const {
  std::size_t k = 0;
  while ((std::size_t{2} << k) <= hi - lo) ++k;
  return pick(levels_[k][lo], levels_[k][hi - (std::size_t{1} << k)]);
}

std::size_t RangeExtremes::first_beyond(std::size_t start, double bound) const {
  // Skip the longest run of values that are not beyond `bound`, one power of two at a time from
  // the widest down; what is left is the first value beyond it.
  std::size_t j = start;
  for (std::size_t k = levels_.size(); k-- > 0;) {
    std::size_t width = std::size_t{1} << k;
    // The bound check keeps j inside levels_[k], which has size - 2^k + 1 entries. Trying each
    // width once, from the widest down, can add up any skip length in binary.
    if (j + width <= size_ && !beyond(levels_[k][j], bound)) j += width;
  }
  return std::min(j, size_);
}

}  // namespace qv
