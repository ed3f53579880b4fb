/*
 * Finds the empty price ranges between consecutive daily bars that do not overlap, and grades what
 * later trading did to each. The main loop takes each adjacent pair and picks the direction price
 * must move to fill the gap. It then scans only the completed bars after the pair for the first
 * fill, the first bar wholly past the gap and the deepest reach into it, and turns those into a
 * state. A counted current bar only adjusts gaps it did not form. One corridor object per gap is
 * shared by the two edge records pushed into the result.
 */
#include "worker/reactions/gap_corridors.h"

#include <cstddef>
#include <string>

#include "worker/core/numbers.h"

namespace qv {

namespace {

// record points back into the caller's list, so edge prices and times are copied as the original
// Values.
struct RangeBar {
  double time;
  double high;
  double low;
  const Value* record;
};

RangeBar range_bar(const Value& bar) {
  return {bar.at("time").as_number(), bar.at("high").as_number(), bar.at("low").as_number(), &bar};
}

std::string time_text(const Value& time) {
  return time.is_int() ? format_int(time.as_int()) : py_repr(time.as_number());
}

bool is_historical(const std::string& state) {
  return state == "filled_recent" || state == "traversed_today" || state == "gapped_across";
}

// Counted in completed bars after the first filling or jumping bar: 23 bars with a fill at index 2
// give 23 - 1 - 2 = 20, still kept; one more bar drops the gap.
constexpr std::size_t kRetainedAge = 20;

}  // namespace

std::vector<CorridorEdges> gap_corridors(const Value& bars, const Value& current_day) {
  std::vector<CorridorEdges> out;
  const List& list = bars.as_list();
  if (list.empty()) return out;

  std::vector<RangeBar> series;
  series.reserve(list.size() + 1);
  for (const Value& bar : list) series.push_back(range_bar(bar));
  // Later-bar scans stop at this count, so today's appended bar never counts as a completed fill
  // or cross.
  const std::size_t completed = series.size();

  // Today's bar: the current bar when it is newer than the last completed one.
  bool has_today = false;
  // Only a strictly later time counts; a current bar at or before the last completed time is
  // ignored entirely.
  if (!current_day.is_null() && current_day.at("time").as_number() > series.back().time) {
    series.push_back(range_bar(current_day));
    has_today = true;
  }

  for (std::size_t k = 1; k < series.size(); ++k) {
    const RangeBar& prev = series[k - 1];
    const RangeBar& forming = series[k];
    bool up;  // the direction of the move that would fill the gap
    // Strict comparisons, so touching ranges leave no gap. A bar wholly below the previous one
    // must be filled upward, so up is the fill direction.
    if (forming.high < prev.low) {
      up = true;
    } else if (forming.low > prev.high) {
      up = false;
    } else {
      continue;
    }
    const RangeBar& low_bar = up ? forming : prev;   // its edge is the gap's low
    const RangeBar& high_bar = up ? prev : forming;  // its edge is the gap's high
    // Copied from the records so an integer high or low stays an integer; the doubles below serve
    // only the comparisons.
    const Value low = low_bar.record->at("high");
    const Value high = high_bar.record->at("low");
    const double gap_low = low_bar.high;
    const double gap_high = high_bar.low;
    // The far edge as seen from the forming bar: bars 100..105 then 95..98 give a gap of 98..100
    // and a target of 100.
    const double target = up ? gap_high : gap_low;

    const bool developing = has_today && k == completed;
    const RangeBar* today = has_today && !developing ? &series.back() : nullptr;
    const bool today_touches = today != nullptr && today->low <= target && target <= today->high;

    // One pass over the later bars: the first filling bar, the first bar wholly beyond the fill
    // target, and the extreme reached into the gap (the most recent bar on ties).
    std::size_t fill = completed;
    std::size_t cross = completed;
    const RangeBar* extreme = &forming;
    for (std::size_t j = k + 1; j < completed; ++j) {
      const RangeBar& b = series[j];
      if (fill == completed && b.low <= target && target <= b.high) fill = j;
      if (cross == completed && (up ? b.low > gap_high : b.high < gap_low)) cross = j;
      // Starts at the forming bar, whose edge is the gap's near edge; >= and <= let the latest of
      // equal extremes win.
      if (up ? b.high >= extreme->high : b.low <= extreme->low) extreme = &b;
      if (fill != completed && cross != completed) break;  // the extreme is no longer needed
    }

    std::string state = "unfilled";
    Value remaining_low = low;
    Value remaining_high = high;
    Value lower_time = low_bar.record->at("time");
    Value upper_time = high_bar.record->at("time");
    std::size_t age = 0;
    // A fill outranks a cross, so a gap filled and later jumped stays filled_recent, with its age
    // counted from the fill.
    if (fill != completed) {
      age = completed - 1 - fill;
      if (age > kRetainedAge) continue;
      state = "filled_recent";
    } else if (cross != completed) {
      age = completed - 1 - cross;
      if (age > kRetainedAge && !today_touches) continue;
      state = "gapped_across";
    } else if (up) {
      remaining_low = extreme->record->at("high");
      lower_time = extreme->record->at("time");
      if (extreme->high > gap_low) state = "partial";
    } else {
      remaining_high = extreme->record->at("low");
      upper_time = extreme->record->at("time");
      if (extreme->low < gap_high) state = "partial";
    }

    // A gap already filled by a completed bar ignores today, even when today trades through it
    // again.
    if (today != nullptr && fill == completed) {
      // Measured against the shrunk remainder, so today must pass the deepest earlier reach.
      const bool entered = up ? today->high > remaining_low.as_number()
                              : today->low < remaining_high.as_number();
      if (today_touches) {
        state = "traversed_today";
      } else if (up ? today->low > gap_high : today->high < gap_low) {
        state = "gapped_across";
      } else if (entered && cross == completed) {
        state = "partial_today";
      }
    }

    const char* direction = up ? "up" : "down";
    Value corridor = Value::object({
        {"id", "gap:" + time_text(forming.record->at("time")) + ":" + direction},
        {"low", low},
        {"high", high},
        {"remaining_low", remaining_low},
        {"remaining_high", remaining_high},
        {"source_time", forming.record->at("time")},
        {"state", state},
        {"direction", direction},
        {"method", "vantory_daily_gap"},
        {"original_low_time", low_bar.record->at("time")},
        {"original_high_time", high_bar.record->at("time")},
    });

    const bool historical = is_historical(state);
    // Historical states report the whole gap again, undoing any shrink made by the partial branch.
    if (historical) {
      remaining_low = low;
      remaining_high = high;
      corridor.set("remaining_low", low);
      corridor.set("remaining_high", high);
      lower_time = low_bar.record->at("time");
      upper_time = high_bar.record->at("time");
      Value filled_at;
      if (fill != completed) {
        filled_at = series[fill].record->at("time");
      } else if (state == "traversed_today") {
        filled_at = today->record->at("time");
      }
      Value crossed_at;
      if (cross != completed) {
        crossed_at = series[cross].record->at("time");
      } else if (state == "gapped_across") {
        crossed_at = today->record->at("time");
      }
      // Ages come only from completed bars; traversed_today, or a cross seen only today, reports
      // 0.
      const bool aged = state != "traversed_today" && (fill != completed || cross != completed);
      corridor.set("filled_at", filled_at);
      corridor.set("crossed_at", crossed_at);
      corridor.set("fill_age_sessions", static_cast<std::int64_t>(aged ? age : 0));
    }
    // The opposite of the fill direction. The display text uses it, so an upward-filled gap reads
    // Daily gap down.
    const char* formation = up ? "down" : "up";
    corridor.set("formation_direction", formation);
    corridor.set("developing", developing);

    std::string prefix;
    if (state == "filled_recent" || state == "traversed_today") {
      prefix = "Filled gap";
    } else if (state == "gapped_across") {
      prefix = "Gapped across";
    } else {
      prefix = developing ? "Developing daily gap" : "Daily gap";
    }
    const std::string display = prefix + " " + formation;

    CorridorEdges edges;
    edges.lower = Value::object({
        {"price", remaining_low},
        {"time", lower_time},
        {"kind", "gap"},
        {"description", up ? "Gap entry" : "Gap fill down"},
        {"display_text", display + " · lower edge"},
        {"corridor", corridor},
    });
    edges.upper = Value::object({
        {"price", remaining_high},
        {"time", upper_time},
        {"kind", "gap"},
        {"description", up ? "Gap fill" : "Gap entry down"},
        {"display_text", display + " · upper edge"},
        {"corridor", corridor},
    });
    out.push_back(std::move(edges));
  }
  return out;
}

}  // namespace qv
