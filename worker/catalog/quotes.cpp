/*
 * Builds the run's reference quote from a chart's quote snapshot and filters daily bars down to
 * finished sessions. latest_quote reads each source's price and time through quote_number, picks
 * one by time and then by session preference, and copies the tick settings. read_reference repeats
 * snapshot reads until one succeeds, a non-loading error occurs or the deadline passes, then
 * merges the result with an earlier quote. confirmed compares each bar's New York date with the
 * current New York date and close hour.
 */
#include "worker/catalog/quotes.h"

#include <chrono>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "worker/catalog/market_session.h"
#include "worker/core/errors.h"
#include "worker/core/numbers.h"
#include "worker/core/ny_time.h"

namespace qv {
namespace {

const char* const NO_QUOTE =
    "Selected chart has no timestamped current quote; try again when quotes load";
const char* const STILL_LOADING =
    "Chart quotes are still loading. Wait a moment, then click Draw levels.";
constexpr double RETRY_PAUSE = 0.2;

struct Source {
  const char* name;
  const char* price_key;
  const char* time_key;
};
// Order matters: at equal times with no preferred source involved, the entry listed first wins,
// because the selection loop replaces the best only on a later time or a preference.
constexpr Source SOURCES[] = {
    {"last_price", "last_price", "lp_time"},
    {"rtc", "rtc", "rtc_time"},
    {"ntc", "ntc", "ntc_time"},
};

std::optional<double> field(const Value& quote, std::string_view key) {
  const Value* v = quote.find(key);
  return v ? quote_number(*v) : std::nullopt;
}

bool loading_error(const RuntimeError& error) {
  std::string_view message = error.what();
  // Loading is recognised by message text alone. NO_QUOTE from latest_quote contains the first
  // phrase, so a snapshot without a usable quote is retried like a loading chart.
  return message.find("no timestamped current quote") != std::string_view::npos ||
         message.find("quotes have not loaded") != std::string_view::npos;
}

double system_now() { return system_clock().wall(); }

}  // namespace

std::optional<double> quote_number(const Value& value) {
  std::optional<double> number;
  if (value.is_number()) {
    number = value.as_number();
  } else if (value.is_string()) {
    number = parse_py_float(value.as_string());
  }
  // The negated comparison also rejects NaN, and zero and negatives count as missing.
  if (!number || !std::isfinite(*number) || !(*number > 0.0)) return std::nullopt;
  return number;
}

Value latest_quote(const Value& quote) {
  std::string session;
  if (const Value* s = quote.find("session")) {
    if (s->is_string()) session = s->as_string();
  }
  const bool extended = session == "pre_market" || session == "post_market";
  // Both the rtc price and rtc_time must be valid. With only rtc present, the last price still
  // competes in pre and post market.
  const bool rtc_valid = field(quote, "rtc") && field(quote, "rtc_time");

  struct Candidate {
    double price;
    double time;
    const char* source;
  };
  std::vector<Candidate> candidates;
  for (const Source& source : SOURCES) {
    const bool last = std::string_view(source.name) == "last_price";
    // In the extended sessions the last price lags the session's own price while that is known.
    if (last && extended && rtc_valid) continue;
    std::optional<double> price = field(quote, source.price_key);
    std::optional<double> timestamp = field(quote, source.time_key);
    if (last && session == "out_of_session") {
      // Only a valid close time replaces lp_time. A zero or missing one leaves the last price with
      // its own stamp.
      if (std::optional<double> close = field(quote, "regular_close_time")) timestamp = close;
    }
    if (price && timestamp) candidates.push_back({*price, *timestamp, source.name});
  }
  if (candidates.empty()) throw RuntimeError(NO_QUOTE);

  std::string_view preferred = extended ? "rtc" : session == "overnight" ? "ntc" : "last_price";
  const Candidate* best = &candidates.front();
  for (const Candidate& c : candidates) {
    // preferred is a string_view, so this compares the source text, not pointers.
    const bool c_pref = c.source == preferred;
    const bool best_pref = best->source == preferred;
    // Example, overnight: last_price at 200 is best, then ntc at 200 replaces it, because ntc is
    // preferred and the current best is not.
    if (c.time > best->time || (c.time == best->time && c_pref && !best_pref)) best = &c;
  }

  Value result =
      Value::object({{"price", best->price}, {"time", best->time}, {"source", best->source}});
  std::optional<double> minmov = field(quote, "minmov");
  std::optional<double> pricescale = field(quote, "pricescale");
  // minmov 1 over pricescale 100 gives 0.01. quote_number rejects a zero pricescale, so this never
  // divides by zero.
  if (minmov && pricescale) result.set("tick_size", *minmov / *pricescale);
  // Any text is copied, even an empty or malformed one; PriceTicks decides later whether it forms
  // a ladder.
  if (const Value* ladder = quote.find("variable_tick_size"); ladder && ladder->is_string()) {
    result.set("variable_tick_size", *ladder);
  }
  return result;
}

Value read_reference(ChartClient& client, double timeout, const Value& fallback,
                     Clock& clock, int stop_fd) {
  // The deadline is fixed before the first read, so a zero or negative timeout still allows
  // exactly one read and no retry.
  const double deadline = clock.monotonic() + timeout;
  while (true) {
    try {
      Value current = latest_quote(client.call("quote_snapshot", Value::object()));
      if (fallback.is_null()) return current;
      for (const char* key : {"tick_size", "variable_tick_size"}) {
        // Fields already in the new quote are kept; copied ones land after price, time and source.
        if (!current.contains(key) && fallback.contains(key)) current.set(key, fallback.at(key));
      }
      return current.at("time").as_number() >= fallback.at("time").as_number() ? current : fallback;
    } catch (const RuntimeError& error) {
      // Only a RuntimeError with a loading message is retried; every other exception leaves at
      // once.
      if (!loading_error(error)) throw;
      if (clock.monotonic() >= deadline) {
        if (!fallback.is_null()) return fallback;
        // current_exception inside the catch keeps the last loading error as the cause of the new
        // one.
        throw RuntimeError(STILL_LOADING, std::current_exception());
      }
    }
    // The pause sits outside the try, so RequestStopped from a stop request propagates and the
    // fallback is not returned.
    clock.sleep(RETRY_PAUSE, stop_fd);
  }
}

Value confirmed(const Value& bars, std::optional<double> now, bool us_equity) {
  const CivilDateTime ny_now = ny_datetime(now ? *now : system_now());
  // The close hour is that of today's New York date; it only matters for today's bar.
  const int close_hour = us_equity ? regular_close_hour(ny_now.date) : 16;
  Value kept = Value::list();
  for (const Value& bar : bars.as_list()) {
    const CivilDate day = ny_date(bar.at("time").as_number());
    // A bar dated after today fails both tests and is dropped. Today's bar with a 16 close is kept
    // from 16:00, not at 15:59.
    if (day < ny_now.date || (day == ny_now.date && ny_now.hour >= close_hour)) kept.push_back(bar);
  }
  return kept;
}

}  // namespace qv
