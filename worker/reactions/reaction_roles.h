// What the daily closes after an area formed made of it: its role now, every close that moved price
// to the other side of its band, the quote's side, the first retest after the last break, and the
// state, kind and display text that follow from them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "worker/core/value.h"
#include "worker/reactions/daily_bars.h"
#include "worker/reactions/reaction_candidates.h"

namespace qv {

// Close tables shared by every area of one call.
struct CloseTables {
  explicit CloseTables(const std::vector<DailyBar>& bars);
  RangeExtremes highest_close;
  RangeExtremes lowest_close;
};

struct AreaRoles {
  Role confirmed_role = Role::Support;
  bool flipped = false;
  bool crossed = false;
  std::string state;
  std::string kind;
  std::string display_text;
  Value history;  // list of {time, role, close}
  Value retest;   // {outcome, time, low, high, close}, or null when there is none
};

// `start` is the position of the area's earliest source candle; the band is [low, high].
AreaRoles area_roles(Role origin, double low, double high, std::size_t start,
                     const std::vector<DailyBar>& bars, const CloseTables& closes,
                     double current_price);

}  // namespace qv
