#include "worker/reactions/reaction_candidates.h"

#include <algorithm>
#include <cmath>

namespace qv {

const char* role_name(Role role) { return role == Role::Support ? "support" : "resistance"; }

double median_of(std::vector<double>& values) {
  const std::size_t n = values.size();
  const std::size_t mid = n / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  const double upper = values[mid];
  if (n % 2 == 1) return upper;
  const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2;
}

namespace {

// The values of a sliding window of positions kept in sorted order, so that each candle's median
// costs an insertion and a removal instead of a selection over the whole window. The medians are
// the very values a selection would give.
class SortedWindow {
 public:
  explicit SortedWindow(std::size_t capacity) { sorted_.reserve(capacity + 1); }

  void add(double v) { sorted_.insert(std::upper_bound(sorted_.begin(), sorted_.end(), v), v); }
  void remove(double v) {
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), v);
    if (it == sorted_.end() || *it != v) {
      // Only a value that does not compare (NaN) gets here; drop the same bit pattern.
      it = std::find_if(sorted_.begin(), sorted_.end(),
                        [v](double x) { return x == v || (std::isnan(x) && std::isnan(v)); });
    }
    if (it != sorted_.end()) sorted_.erase(it);
  }
  bool empty() const { return sorted_.empty(); }
  std::size_t size() const { return sorted_.size(); }
  double median() const {
    const std::size_t n = sorted_.size();
    return n % 2 == 1 ? sorted_[n / 2] : (sorted_[n / 2 - 1] + sorted_[n / 2]) / 2;
  }

 private:
  std::vector<double> sorted_;
};

}  // namespace

std::vector<ReactionCandidate> scan_reaction_candidates(const std::vector<DailyBar>& bars,
                                                        const TickFn& tick) {
  std::vector<ReactionCandidate> out;
  const std::size_t n = bars.size();
  if (n < 2) return out;

  // Per candle at `index`, over the window of positions max(0, index - 20) .. index: the close-to-
  // close moves inside it (up to 20), the ranges of its bars (up to 21) and the usable volumes of
  // its bars before the candle (up to 20).
  SortedWindow moves(20);
  SortedWindow ranges(21);
  SortedWindow volumes(20);
  auto move_at = [&](std::size_t j) { return std::fabs(bars[j].close - bars[j - 1].close); };

  for (std::size_t index = 0; index + 1 < n; ++index) {
    const DailyBar& bar = bars[index];
    const DailyBar& prev = bars[index == 0 ? 0 : index - 1];
    const DailyBar& next = bars[index + 1];

    // Slide the windows from index - 1 to index.
    if (index > 0) {
      moves.add(move_at(index));
      if (bars[index - 1].has_volume) volumes.add(bars[index - 1].volume);
    }
    ranges.add(bar.high - bar.low);
    if (index >= 21) {
      const std::size_t gone = index - 21;  // leaves the window of positions index - 20 .. index
      ranges.remove(bars[gone].high - bars[gone].low);
      moves.remove(move_at(gone + 1));
      if (bars[gone].has_volume) volumes.remove(bars[gone].volume);
    }

    const double move = moves.empty() ? std::fabs(bar.close - bar.open) : moves.median();
    const double typical_move = std::max(move, 0.5 * ranges.median());

    double volume_ratio = 1.0;
    if (volumes.size() >= 3 && bar.has_volume) volume_ratio = bar.volume / volumes.median();

    const std::size_t close_end = std::min(index + 4, n);
    double highest_close = bar.close;
    double lowest_close = bar.close;
    for (std::size_t j = index + 1; j < close_end; ++j) {
      highest_close = std::max(highest_close, bars[j].close);
      lowest_close = std::min(lowest_close, bars[j].close);
    }

    for (Role origin : {Role::Support, Role::Resistance}) {
      const bool support = origin == Role::Support;
      const double price = support ? bar.low : bar.high;
      if (price <= 0) continue;
      const double tolerance = std::max(2 * tick(price), 0.005 * price);
      const double reaction = support ? highest_close - price : price - lowest_close;
      if (reaction < std::max(tolerance, 0.5 * typical_move)) continue;

      const bool strict_extreme =
          index > 0 && (support ? price < prev.low && price < next.low
                                : price > prev.high && price > next.high);
      const double approach = support ? prev.close - price : price - prev.close;
      const double rebound = support ? bar.close - price : price - bar.close;
      const bool exceptional = index > 0 && bar.high - bar.low >= 0.2 * prev.close &&
                               rebound >= 0.1 * price && (support || price >= prev.high);
      const bool prominent =
          exceptional || (strict_extreme && approach >= std::max(tolerance, 2 * typical_move) &&
                          reaction >= std::max(2 * tolerance, 2 * typical_move));

      ReactionCandidate c;
      c.price = price;
      c.time = bar.time;
      c.index = index;
      c.origin = origin;
      c.reaction = reaction;
      c.typical = std::max(typical_move, tolerance);
      c.prominent = prominent;
      c.volume_ratio = volume_ratio;
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// Chooses the independent tests of one group (candidates in ascending bar order).
std::vector<ReactionCandidate> independent_tests(const std::vector<ReactionCandidate>& members,
                                                 Role origin, const TickFn& tick,
                                                 const RangeExtremes& lowest_high,
                                                 const RangeExtremes& highest_low) {
  std::vector<ReactionCandidate> tests;
  for (const ReactionCandidate& source : members) {
    if (tests.empty()) {
      tests.push_back(source);
      continue;
    }
    ReactionCandidate& last = tests.back();
    const double distance = std::max(2 * tick(source.price), 0.005 * source.price);
    bool left_area = false;
    if (last.index + 1 < source.index) {
      const double below = std::min(last.price, source.price) - distance;
      const double above = std::max(last.price, source.price) + distance;
      left_area = lowest_high.query(last.index + 1, source.index) < below ||
                  highest_low.query(last.index + 1, source.index) > above;
    }
    if (left_area) {
      tests.push_back(source);
    } else if (origin == Role::Resistance ? source.price >= last.price
                                          : source.price <= last.price) {
      last = source;
    }
  }
  return tests;
}

}  // namespace

std::vector<std::vector<ReactionCandidate>> group_by_level(std::vector<ReactionCandidate> candidates,
                                                           const NearFn& near) {
  // Support before resistance, then higher prices first, then later times first; equal keys keep
  // their scan order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ReactionCandidate& a, const ReactionCandidate& b) {
                     if (a.origin != b.origin) return a.origin == Role::Support;
                     if (a.price != b.price) return a.price > b.price;
                     return a.time > b.time;
                   });

  // Groups of one role are opened in order of falling first price, so the nearest matching group
  // is the newest one that matches; older groups only tie with it at the same distance, and among
  // those the oldest wins. Scanning from the newest therefore finds the same group as comparing
  // every group, and stops as soon as no older group can be as near.
  std::vector<std::vector<ReactionCandidate>> groups;
  std::vector<std::size_t> role_groups[2];
  for (const ReactionCandidate& c : candidates) {
    std::vector<std::size_t>& same_role = role_groups[c.origin == Role::Support ? 0 : 1];
    std::size_t chosen = groups.size();
    double chosen_distance = 0;
    for (std::size_t k = same_role.size(); k-- > 0;) {
      const std::size_t g = same_role[k];
      const double first_price = groups[g].front().price;
      const double distance = std::fabs(first_price - c.price);
      if (chosen != groups.size() && distance > chosen_distance) break;
      if (near(first_price, c.price)) {
        chosen = g;
        chosen_distance = distance;
      }
    }
    if (chosen == groups.size()) {
      same_role.push_back(groups.size());
      groups.push_back({c});
    } else {
      groups[chosen].push_back(c);
    }
  }
  return groups;
}

std::vector<ReactionGroup> group_reaction_candidates(const std::vector<DailyBar>& bars,
                                                     std::vector<ReactionCandidate> candidates,
                                                     const NearFn& near, const TickFn& tick) {
  const std::vector<std::vector<ReactionCandidate>> groups = group_by_level(std::move(candidates), near);

  std::vector<double> highs;
  std::vector<double> lows;
  highs.reserve(bars.size());
  lows.reserve(bars.size());
  for (const DailyBar& b : bars) {
    highs.push_back(b.high);
    lows.push_back(b.low);
  }
  const RangeExtremes lowest_high(highs, RangeExtremes::Mode::Min);
  const RangeExtremes highest_low(lows, RangeExtremes::Mode::Max);

  std::vector<ReactionGroup> out;
  for (const std::vector<ReactionCandidate>& group : groups) {
    const Role origin = group.front().origin;
    std::vector<ReactionCandidate> by_bar = group;
    std::sort(by_bar.begin(), by_bar.end(),
              [](const ReactionCandidate& a, const ReactionCandidate& b) { return a.index < b.index; });
    std::vector<ReactionCandidate> tests =
        independent_tests(by_bar, origin, tick, lowest_high, highest_low);

    std::vector<ReactionCandidate> prominent;
    for (const ReactionCandidate& c : group) {
      if (c.prominent) prominent.push_back(c);
    }
    if (tests.size() <= 1 && prominent.empty()) continue;

    ReactionGroup area;
    area.origin = origin;
    area.independent_tests = tests.size();
    area.sources = tests.size() >= 2 ? std::move(tests) : std::move(prominent);

    // Anchor: the most extreme source on the area's side, the later candle at an equal price.
    std::size_t anchor = 0;
    for (std::size_t i = 1; i < area.sources.size(); ++i) {
      const ReactionCandidate& s = area.sources[i];
      const ReactionCandidate& a = area.sources[anchor];
      const bool more_extreme = origin == Role::Resistance ? s.price > a.price : s.price < a.price;
      if (more_extreme || (s.price == a.price && s.time > a.time)) anchor = i;
    }
    area.anchor = anchor;
    area.zone_low = area.sources.front().price;
    area.zone_high = area.sources.front().price;
    area.start = area.sources.front().index;
    for (const ReactionCandidate& s : area.sources) {
      area.zone_low = std::min(area.zone_low, s.price);
      area.zone_high = std::max(area.zone_high, s.price);
      area.start = std::min(area.start, s.index);
    }
    out.push_back(std::move(area));
  }
  return out;
}

}  // namespace qv
