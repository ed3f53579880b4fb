#include "worker/trends/event_levels.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "worker/core/errors.h"

namespace qv {

const KindSet EVENT_TYPES = {"event_close", "event_high", "prior_premarket_high"};

CivilDate day(double timestamp) { return ny_date(timestamp); }

double extended_session_start(const CivilDate& date) {
  return ny_epoch(date, kExtendedStartHour, 0, 0);
}

double extended_session_end(const CivilDate& date) {
  return ny_epoch(date, kExtendedEndHour, 0, 0);
}

double relative_true_range(const Value& bar, double previous_close) {
  if (previous_close == 0) throw ValueError("float division by zero");
  const double top = std::max(bar.at("high").as_number(), previous_close);
  const double bottom = std::min(bar.at("low").as_number(), previous_close);
  return (top - bottom) / previous_close;
}

namespace {

constexpr const char* kFields[] = {"time", "open", "high", "low", "close", "volume"};

// A field as a number: a missing key or a non-number fails through the checked accessors; a null
// volume gets a message of its own, because a chart without volume data sends exactly that.
double candle_number(const Value& bar, std::string_view key, double time) {
  const Value& v = bar.at(key);
  if (v.is_null() && key == "volume")
    throw ValueError("Event candle at " + format_ny(time, "%Y-%m-%d %H:%M") +
                     " New York time is missing its volume");
  return v.as_number();
}

}  // namespace

void validate(const Value& bars) {
  bool have_previous = false;
  double previous_time = 0;
  for (const Value& bar : bars.as_list()) {
    double f[6];
    for (int k = 0; k < 6; ++k) {
      f[k] = candle_number(bar, kFields[k], f[0]);
      if (!std::isfinite(f[k])) throw ValueError("Nonfinite event candle");
    }
    const double open = f[1], high = f[2], low = f[3], close = f[4], volume = f[5];
    if (low <= 0 || low > std::min(open, close) || high < std::max(open, close) || volume < 0)
      throw ValueError("Invalid event candle");
    if (have_previous && f[0] <= previous_time)
      throw ValueError("Event candles must be chronological");
    have_previous = true;
    previous_time = f[0];
  }
}

}  // namespace qv
