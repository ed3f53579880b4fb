/*
 * Builds the reference price levels drawn on the chart: the prior session and prior week from
 * daily bars, today's regular-session high, low, open and opening ranges, the opening gap, whole-
 * and half-dollar levels, and prior after-hours and overnight extremes. Each level is a Value
 * object carrying price, time, kind and description, and most also carry a session.
 * ReferenceResult pairs those levels with `reasons`, which maps each enabled kind that produced no
 * level to a short explanation. Only extended_references talks to the chart; it sets the
 * timeframe, the session and the history for each window before reading its bars.
 */
#include "worker/references/reference_levels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "worker/catalog/market_session.h"
#include "worker/core/errors.h"
#include "worker/core/numbers.h"
#include "worker/core/chart_client.h"

namespace qv {

// KindSets of level kinds. Callers intersect them with the enabled set, for example through
// any_enabled, to decide which work to do. TODAY_TYPES also contains the opening-range kinds.
const KindSet PREVIOUS_TYPES = {"previous_high", "previous_low", "previous_close", "previous_open"};
const KindSet OR_TYPES = {"or5_high", "or5_low", "or15_high", "or15_low"};
const KindSet TODAY_TYPES = {"day_high", "day_low", "day_open",  "opening_gap",
                             "or5_high", "or5_low", "or15_high", "or15_low"};
const KindSet WEEK_TYPES = {"previous_week_high", "previous_week_low"};
const KindSet AFTER_HOURS = {"prior_afterhours_high", "prior_afterhours_low"};
const KindSet OVERNIGHT = {"overnight_high", "overnight_low"};
const KindSet REFERENCE_TYPES = {"previous_high", "previous_low",       "previous_close",
                                 "previous_open", "previous_week_high", "previous_week_low"};
const KindSet DEFAULT_DAY_KINDS = {"day_high", "day_low"};

namespace {

// A bar field that must be a finite number: anything else (a text, null, NaN, an infinity) is not.
bool finite_field(const Value& v, double& out) {
  // A non-number leaves `out` untouched; a number is stored even when it is NaN or infinite, and
  // false is returned for those too.
  if (!v.is_number()) return false;
  out = v.as_number();
  return std::isfinite(out);
}

bool contains(const KindSet& set, std::string_view kind) { return set.find(kind) != set.end(); }

// Index of the first bar (in list order) with the greatest `high`, or with the least `low`.
std::size_t extreme_index(const List& bars, bool high) {
  const char* key = high ? "high" : "low";
  std::size_t best = 0;
  double best_value = bars.at(0).at(key).as_number();
  for (std::size_t i = 1; i < bars.size(); ++i) {
    double v = bars[i].at(key).as_number();
    if (high ? v > best_value : v < best_value) {
      best = i;
      best_value = v;
    }
  }
  return best;
}

// "12", "187.5", "0.00012345": eight decimals with trailing zeros and a trailing point removed.
std::string trimmed_price(double value) {
  // The zeros are stripped only when a decimal point exists, so an integer-looking text such as
  // "100" keeps its zeros. For example, "187.50000000" becomes "187.5" and "12.00000000" becomes
  // "12".
  std::string text = format_fixed(value, 8);
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text;
}

// Python's `a - b` on two numbers: integers stay integers, anything else is a float.
Value number_difference(const Value& a, const Value& b) {
  // When the integer subtraction would overflow, the values fall through to the double subtraction
  // instead of wrapping.
  if (a.is_int() && b.is_int()) {
    std::int64_t out;
    if (!__builtin_sub_overflow(a.as_int(), b.as_int(), &out)) return Value(out);
  }
  return Value(a.as_number() - b.as_number());
}

}  // namespace

bool any_enabled(const KindSet& enabled, const KindSet& group) {
  for (const auto& kind : group)
    if (contains(enabled, kind)) return true;
  return false;
}

CivilDate date_at(double timestamp) { return ny_date(timestamp); }

// ---------------------------------------------------------------------------------------------
// Prior session and prior week

ReferenceResult explicit_references(const Value& bars, double price, const KindSet& enabled,
                                    double now, double reach) {
  // The quote is checked first because it divides the distance in the reach test below.
  if (!std::isfinite(price) || price <= 0)
    throw ValueError("Reference quote must be finite and positive");

  // Every field of every bar is parsed before any bar is judged. A bar fails if any field is
  // non-finite, its low is not positive, its low lies above min(open, close), or its high lies
  // below max(open, close). Times must strictly increase; an equal time counts as out of order.
  const List& all = bars.as_list();
  double previous_time = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Value& bar = all[i];
    double time = 0, open = 0, high = 0, low = 0, close = 0;
    bool finite = finite_field(bar.at("time"), time);
    finite = finite_field(bar.at("open"), open) && finite;
    finite = finite_field(bar.at("high"), high) && finite;
    finite = finite_field(bar.at("low"), low) && finite;
    finite = finite_field(bar.at("close"), close) && finite;
    if (!finite || low <= 0 || low > std::min(close, open) || high < std::max(close, open))
      throw ValueError("Invalid reference daily OHLC bar");
    if (i > 0 && time <= previous_time) throw ValueError("Reference bars must be chronological");
    previous_time = time;
  }

  // Because the bars are chronological, `prior` holds the sessions dated before today's New York
  // date in order, and its back() is the most recent completed session.
  const CivilDate today = ny_date(now);
  List prior;
  std::vector<CivilDate> prior_dates;
  for (const Value& bar : all) {
    CivilDate d = date_at(bar.at("time").as_number());
    if (d < today) {
      prior.push_back(bar);
      prior_dates.push_back(d);
    }
  }

  ReferenceResult result;
  List& levels = result.levels.as_list();
  Value& reasons = result.reasons;

  if (any_enabled(enabled, PREVIOUS_TYPES)) {
    struct Row {
      const char* kind;
      const char* field;
      const char* description;
    };
    static constexpr std::array<Row, 4> rows{{{"previous_high", "high", "Prev high"},
                                              {"previous_low", "low", "Prev low"},
                                              {"previous_close", "close", "Prev close"},
                                              {"previous_open", "open", "Prev open"}}};
    for (const Row& row : rows) {
      if (!contains(enabled, row.kind)) continue;
      if (prior.empty()) {
        reasons.set(row.kind, "No earlier regular daily session is loaded.");
        continue;
      }
      const Value& bar = prior.back();
      const Value& value = bar.at(row.field);
      double v = value.as_number();
      // The reach is relative to the quote. With a quote of 100 and a reach of 0.1, a previous
      // high of 115 is 0.15 away, so no level is emitted and a reason naming $115 and its date is
      // given instead.
      if (std::fabs(v - price) / price > reach) {
        reasons.set(row.kind, "Previous session: $" + trimmed_price(v) + " on " +
                                  iso_date(prior_dates.back()) +
                                  " (outside the nearby display range).");
        continue;
      }
      levels.push_back(Value::object({{"price", value},
                                      {"time", bar.at("time")},
                                      {"kind", row.kind},
                                      {"description", row.description},
                                      {"session", "regular"}}));
    }
  }

  // The prior calendar week runs from the Monday before this week's Monday to the Sunday before it.
  const CivilDate monday = add_days(today, -weekday(today));
  const CivilDate week_start = add_days(monday, -7);
  List week;
  for (std::size_t i = 0; i < prior.size(); ++i)
    if (prior_dates[i] >= week_start && prior_dates[i] < monday) week.push_back(prior[i]);
  // The week counts as complete only when the loaded history reaches back to its Monday.
  const bool complete = !week.empty() && !(prior_dates.front() > week_start);
  for (const char* kind : {"previous_week_high", "previous_week_low"}) {
    if (!contains(enabled, kind)) continue;
    if (!complete) {
      reasons.set(kind, "The complete prior calendar week is unavailable.");
      continue;
    }
    const bool high = std::string_view(kind).ends_with("high");
    const Value& bar = week[extreme_index(week, high)];
    levels.push_back(Value::object({{"kind", kind},
                                    {"price", bar.at(high ? "high" : "low")},
                                    {"time", bar.at("time")},
                                    {"description", high ? "Prior week high" : "Prior week low"},
                                    {"session", "regular"}}));
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Today's regular session and opening ranges

Value regular_day_levels(const Value& bars, double now, const KindSet& enabled) {
  // The session closes at regular_close_hour(today), so the end of the window follows that
  // function's answer for the date rather than a fixed hour.
  const CivilDate today = ny_date(now);
  const double session_start = ny_epoch(today, 9, 30);
  const double session_end = ny_epoch(today, regular_close_hour(today));

  List session;
  for (const Value& bar : bars.as_list()) {
    double t = bar.at("time").as_number();
    // A bar is kept only if it starts in [09:30, close) and not after `now`.
    if (!(session_start <= t && t < session_end && t <= now)) continue;
    Value volume = bar.get("volume");
    // Bars without volume are kept; a present volume that is zero, negative or NaN drops the bar.
    if (!volume.is_null() && !(volume.as_number() > 0)) continue;
    session.push_back(bar);
  }
  Value result = Value::list();
  // With no session bars, no levels at all are returned, including the open and the opening
  // ranges.
  if (session.empty()) return result;

  // Only bars that survived the filter are validated, so a malformed bar outside the session never
  // raises.
  for (const Value& bar : session) {
    double high = 0, low = 0;
    bool finite = finite_field(bar.at("high"), high);
    finite = finite_field(bar.at("low"), low) && finite;
    if (!finite || high <= 0 || low <= 0 || low > high)
      throw ValueError("Invalid regular-session OHLC bar");
  }

  List& out = result.as_list();
  const Value& high_bar = session[extreme_index(session, true)];
  const Value& low_bar = session[extreme_index(session, false)];
  // day_high and day_low are added whatever `enabled` holds.
  out.push_back(Value::object({{"price", high_bar.at("high")},
                               {"time", high_bar.at("time")},
                               {"kind", "day_high"},
                               {"description", "Day high"},
                               {"session", "regular"}}));
  out.push_back(Value::object({{"price", low_bar.at("low")},
                               {"time", low_bar.at("time")},
                               {"kind", "day_low"},
                               {"description", "Day low"},
                               {"session", "regular"}}));

  // The open is also needed when only opening_gap is enabled, because gap_reference takes this
  // level as its open_level. The open bar is the earliest by time, not the first in the list, and
  // its open must lie within that bar's own low and high.
  if (contains(enabled, "day_open") || contains(enabled, "opening_gap")) {
    auto first =
        std::min_element(session.begin(), session.end(), [](const Value& a, const Value& b) {
          return a.at("time").as_number() < b.at("time").as_number();
        });
    const Value& bar = *first;
    double open = 0;
    const double high = bar.at("high").as_number();
    const double low = bar.at("low").as_number();
    if (!finite_field(bar.at("open"), open) || !(low <= open && open <= high))
      throw ValueError("Invalid regular-session open");
    out.push_back(Value::object({{"kind", "day_open"},
                                 {"price", bar.at("open")},
                                 {"time", bar.at("time")},
                                 {"description", "RTH open"},
                                 {"session", "regular"}}));
  }

  // The 5-minute and 15-minute opening ranges. For 5 minutes the window is [09:30, 09:35) and is
  // skipped until `now` reaches 09:35.
  for (int minutes : {5, 15}) {
    const std::string prefix = "or" + std::to_string(minutes) + "_";
    // Ascending text order puts the high kind before the low kind.
    std::vector<std::string> wanted;
    for (const char* side : {"high", "low"})
      if (contains(enabled, prefix + side)) wanted.push_back(prefix + side);
    if (wanted.empty()) continue;
    // A window counts only once it has fully elapsed.
    const double window_end = session_start + minutes * 60;
    if (now < window_end) continue;
    List window;
    for (const Value& bar : session) {
      double t = bar.at("time").as_number();
      if (session_start <= t && t < window_end) window.push_back(bar);
    }
    if (window.empty()) continue;
    // A bar whose `complete` field is present and falsy marks the range as still forming. A
    // missing field counts as complete. A forming range is skipped with no reason given.
    bool forming = std::any_of(window.begin(), window.end(), [](const Value& bar) {
      const Value* complete = bar.find("complete");
      return complete != nullptr && !complete->truthy();
    });
    if (forming) continue;
    for (const std::string& kind : wanted) {
      const bool high = kind.ends_with("high");
      const Value& bar = window[extreme_index(window, high)];
      out.push_back(Value::object(
          {{"kind", kind},
           {"price", bar.at(high ? "high" : "low")},
           {"time", bar.at("time")},
           {"description", std::to_string(minutes) + "m opening range " + (high ? "high" : "low")},
           {"session", "regular"}}));
    }
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Opening gap

GapReference gap_reference(const Value& bars, double now, const Value& reference,
                           const Value& open_level) {
  // Returns either a level with no reason, or no level with a reason. The previous close comes
  // from the last bar in list order dated before today.
  static const std::string kNoClose = "No previous regular close is available.";
  const CivilDate today = ny_date(now);
  const Value* previous = nullptr;
  for (const Value& bar : bars.as_list())
    if (date_at(bar.at("time").as_number()) < today) previous = &bar;
  if (previous == nullptr) return {Value(), kNoClose};
  const Value prior_close = previous->at("close");
  // A close of 0 (or a non-finite one) leaves the percent undefined: treat it like a missing close
  // instead of dividing by it.
  const double close = prior_close.as_number();
  if (!std::isfinite(close) || close == 0) return {Value(), kNoClose};

  Value price;
  Value comparison_time;
  std::string label;
  // Before 09:30 the comparison uses the premarket reference. It is accepted only if its source is
  // "rtc" and its time lies in [04:00 today, now]; otherwise the wait message is returned.
  if (now < ny_epoch(today, 9, 30)) {
    static const std::string kWaitPremarket =
        "Waiting for a timestamped trade in today’s premarket.";
    comparison_time = reference.at("time");
    const Value* source = reference.find("source");
    if (source == nullptr || !source->is_string() || source->as_string() != "rtc")
      return {Value(), kWaitPremarket};
    const double t = comparison_time.as_number();
    if (!(ny_epoch(today, 4) <= t && t <= now)) return {Value(), kWaitPremarket};
    price = reference.at("price");
    label = "PM change vs PDC";
  } else {
    // From 09:30 on, the gap needs today's open level; a null level or an empty object means there
    // is none yet.
    if (open_level.is_null() || (open_level.is_object() && open_level.empty()))
      return {Value(), "Waiting for today’s first regular-session trade."};
    price = open_level.at("price");
    comparison_time = open_level.at("time");
    label = "Opening gap";
  }

  // The change stays an integer when both prices are integers. Example: a price of 10.5 against a
  // prior close of 10 gives a change of 0.5 and a percent of 5.
  const Value change = number_difference(price, prior_close);
  const double percent = change.as_number() / close * 100;
  Value level = Value::object({{"kind", "opening_gap"},
                               {"price", price},
                               {"time", comparison_time},
                               {"description", label},
                               {"display_text", label + " " + format_signed(percent, 2) + "%"},
                               {"prior_close", prior_close},
                               {"change", change},
                               {"percent", percent},
                               {"comparison_time", comparison_time}});
  return {level, std::nullopt};
}

// ---------------------------------------------------------------------------------------------
// Whole and half dollars

Value psychological_levels(double price, const Value& timestamp) {
  // Levels are produced only for prices in [0.5, 20]. A NaN fails both comparisons, so it passes
  // the range check and reaches the throw on the next line.
  Value result = Value::list();
  if (price < 0.5 || price > 20) return result;
  if (std::isnan(price)) throw ValueError("cannot convert float NaN to integer");
  // The price is rounded down to a half dollar, and that level plus the half dollar above it are
  // returned. 7.3 gives 7.0 and 7.5; 7.5 gives 7.5 and 8.0.
  const double base = std::floor(price * 2) / 2;
  for (double grid : {base, base + 0.5}) {
    result.push_back(Value::object(
        {{"kind", "round_number"},
         {"price", grid},
         {"time", timestamp},
         {"description", "Psychological level"},
         {"display_text", grid == std::floor(grid) ? "Whole dollar" : "Half dollar"}}));
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Prior after-hours and overnight extremes

namespace {

// One extended-hours window: the two kinds it can produce, the chart session it is read from, and
// whether it is the overnight window.
struct Window {
  std::array<const char*, 2> kinds;  // ascending text order: high before low
  const char* chart_session;
  bool overnight;
};

}  // namespace

// Each requested window costs four chart calls in a fixed order, and chart errors propagate
// unchanged. The chart is left on five-minute bars and on the session of the last window that was
// read. The prior session is the latest daily bar dated before today.
ReferenceResult extended_references(ChartClient& client, const Value& session, const Value& daily,
                                    double now, const KindSet& enabled) {
  const CivilDate today = ny_date(now);
  std::vector<CivilDate> session_dates;
  for (const Value& bar : daily.as_list()) {
    CivilDate d = date_at(bar.at("time").as_number());
    if (d < today) session_dates.push_back(d);
  }

  ReferenceResult result;
  List& levels = result.levels.as_list();
  Value& reasons = result.reasons;
  static constexpr std::array<Window, 2> windows{
      {{{"prior_afterhours_high", "prior_afterhours_low"}, "extended", false},
       {{"overnight_high", "overnight_low"}, "24h", true}}};

  for (const Window& window : windows) {
    std::vector<const char*> requested;
    for (const char* kind : window.kinds)
      if (contains(enabled, kind)) requested.push_back(kind);
    if (requested.empty()) continue;
    auto give_reason = [&](const char* text) {
      for (const char* kind : requested) reasons.set(kind, text);
    };

    // premarket_supported must be present and truthy for both windows. The overnight window also
    // needs overnight_supported, which counts as false when absent.
    if (!session.at("premarket_supported").truthy() ||
        (window.overnight && !session.get("overnight_supported", false).truthy())) {
      give_reason("This feed does not provide the requested session.");
      continue;
    }

    double start, end, end_argument;
    if (!window.overnight) {
      if (session_dates.empty()) {
        give_reason("No prior regular session is available.");
        continue;
      }
      const CivilDate prior = session_dates.back();
      // The after-hours window runs from the prior session's regular close to 20:00 on that same
      // date.
      start = ny_epoch(prior, regular_close_hour(prior));
      end = ny_epoch(prior, 20);
      end_argument = end;
    } else {
      // Wall-clock arithmetic on the civil date: on a Monday this is Sunday 20:00.
      start = ny_epoch(add_days(today, -1), 20);
      end = std::min(now, ny_epoch(today, 4));
      // The bar that is forming at `now` starts at or before it; a half-open range needs one more
      // second to include it.
      end_argument = end == now ? end + 1 : end;
    }

    const Value chart_session = window.chart_session;
    client.call("chart_set_timeframe", Value::object({{"timeframe", "5"}}));
    client.call("chart_set_session", Value::object({{"session", chart_session}}));
    client.call("data_ensure_history",
                Value::object({{"start", start}, {"session_name", chart_session}}));
    const Value answer =
        client.call("data_get_intraday",
                    Value::object({{"timeframe", "5"}, {"start", start}, {"end", end_argument}}));
    // The returned bars are neither filtered nor validated here, so the extremes come from
    // whatever data_get_intraday returns. Each level's description is its kind text.
    const List& bars = answer.at("bars").as_list();
    if (bars.empty()) {
      give_reason("No trades were available in the specified session.");
      continue;
    }
    for (const char* kind : requested) {
      const bool high = std::string_view(kind).ends_with("high");
      const Value& bar = bars[extreme_index(bars, high)];
      levels.push_back(Value::object({{"kind", kind},
                                      {"price", bar.at(high ? "high" : "low")},
                                      {"time", bar.at("time")},
                                      {"description", kind},
                                      {"session", chart_session}}));
    }
  }
  return result;
}

}  // namespace qv
