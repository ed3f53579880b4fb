#include "worker/explanations/level_explanations.h"

#include <cmath>
#include <set>
#include <string_view>

#include "worker/catalog/level_catalog.h"
#include "worker/catalog/level_styles.h"
#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/core/numbers.h"
#include "worker/core/ny_time.h"
#include "worker/core/text.h"

namespace qv {

// ---- Text forms --------------------------------------------------------------------------

std::string plain_text(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null: return "None";
    case Value::Type::Bool: return value.as_bool() ? "True" : "False";
    case Value::Type::Int: return format_int(value.as_int());
    case Value::Type::Float: return py_repr(value.as_float());
    case Value::Type::String: return std::string(value.as_string());
    case Value::Type::List:
    case Value::Type::Object: return json_line(value);
  }
  return {};
}

namespace {

// The number a sentence needs; a bool is not one.
double number(const Value& v) { return v.as_number(); }

// Present and not null.
bool has(const Value& record, std::string_view key) {
  const Value* v = record.find(key);
  return v != nullptr && !v->is_null();
}

// Truthy value under `key`; a missing key counts as false.
bool truthy_at(const Value& record, std::string_view key) {
  const Value* v = record.find(key);
  return v != nullptr && v->truthy();
}

// a - b with Python's promotion: two integers stay an integer.
Value difference(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) return Value(a.as_int() - b.as_int());
  return Value(number(a) - number(b));
}

// "s" unless the count equals 1.
const char* plural(const Value& n) { return n == Value(1) ? "" : "s"; }

// A fraction as a whole percentage ("60%").
std::string percent(const Value& fraction) { return format_percent(number(fraction), 0); }

// Shares and dollars per minute, volumes: whole numbers with comma grouping.
std::string whole(const Value& v) { return format_grouped(number(v), 0); }

std::string ny_text(const Value& timestamp, std::string_view pattern) {
  return format_ny(number(timestamp), pattern);
}

}  // namespace

// ---- Formatters --------------------------------------------------------------------------

std::string money(double value) {
  if (!std::isfinite(value)) throw ValueError("money() needs a finite number, got " + py_repr(value));
  const std::string fixed = format_grouped(value, 8);
  const auto point = fixed.find('.');
  std::string whole_part = fixed.substr(0, point);
  std::string decimals = fixed.substr(point + 1);
  while (!decimals.empty() && decimals.back() == '0') decimals.pop_back();
  while (decimals.size() < 2) decimals += '0';
  return "$" + whole_part + "." + decimals;
}

std::string money(const Value& value) {
  // An integer goes through its double like any other number, so a price above 2**53 prints the
  // same digits whether it arrived as an integer or as a float.
  if (!value.is_number()) throw TypeError(std::string("money() needs a number, got ") + value.type_name());
  return money(value.as_number());
}

std::string source_date(double timestamp) { return format_ny(timestamp, "%m/%d/%Y"); }

std::string source_date(const Value& timestamp) {
  if (!timestamp.is_number())
    throw TypeError(std::string("source_date() needs epoch seconds, got ") + timestamp.type_name());
  return source_date(timestamp.as_number());
}

std::string clock(const Value& timestamp) { return ny_text(timestamp, "%H:%M ET"); }
std::string candle_time(const Value& timestamp) { return ny_text(timestamp, "%m/%d %H:%M ET"); }
std::string clock_seconds(const Value& timestamp) { return ny_text(timestamp, "%H:%M:%S"); }

// ---- Fragments ---------------------------------------------------------------------------

std::vector<Value> source_kinds(const Value& sources) {
  std::vector<Value> kinds;
  for (const Value& source : sources.as_list()) kinds.push_back(source.at("kind"));
  return kinds;
}

std::vector<std::string> hold_lines(const Value& holds) {
  std::vector<std::string> lines;
  for (const Value& hold : holds.as_list()) {
    const bool retest = hold.get("evidence_type") == Value("floor_retest");
    std::string line = retest ? "Floor retest held" : "Support held";
    line += " at " + money(hold.at("trough")) + " at " + clock(hold.at("trough_time")) +
            "; a later candle confirmed the rebound at " + clock(hold.at("confirmed_at")) +
            ", closing at " + money(hold.at("confirmation_close")) + " ";
    if (retest)
      line += "after rising " + money(difference(hold.at("confirmation_close"), hold.at("trough"))) +
              " from the retest low.";
    else
      line += "after recovering " + percent(hold.at("recovery")) + " of the decline from " +
              money(hold.at("base")) + ".";
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> failure_lines(const Value& failures) {
  std::vector<std::string> lines;
  for (const Value& failure : failures.as_list()) {
    const bool retest = failure.get("evidence_type") == Value("ceiling_retest");
    std::string line = retest ? "Ceiling retest" : "Peak";
    line += " " + money(failure.at("peak")) + " at " + clock(failure.at("peak_time")) + "; " +
            (retest ? "rejection" : "failure") + " confirmed at " + clock(failure.at("failed_at")) +
            ", closing at " + money(failure.at("failure_close")) + " ";
    if (retest)
      line += "after falling " + money(difference(failure.at("peak"), failure.at("failure_close"))) +
              " from the retest peak.";
    else
      line += "after giving back " + percent(failure.at("retracement")) + " of the rise from " +
              money(failure.at("base")) + ".";
    lines.push_back(std::move(line));
  }
  return lines;
}

bool has_original_gap_edges(const Value& corridor) {
  return !corridor.get("original_low_time").is_null() &&
         !corridor.get("original_high_time").is_null();
}

bool source_prices_differ(const Value& sources, const Value& price) {
  for (const Value& source : sources.as_list()) {
    const Value* own = source.find("price");
    const Value& p = own ? *own : price;
    if (std::fabs(number(p) - number(price)) > 1e-09) return true;
  }
  return false;
}

// ---- Reaction volume ---------------------------------------------------------------------

std::string reaction_volume_explanation(const Value& level) {
  static const List kNoTests;
  const Value* holds = level.find("holds");
  const Value* failures = level.find("failures");
  const List& tests = holds ? holds->as_list() : failures ? failures->as_list() : kNoTests;

  std::vector<std::string> lines;
  lines.push_back("Volume evidence: " + plain_text(level.at("volume").at("elevated_tests")) + " of " +
                  std::to_string(tests.size()) +
                  " confirmed reactions had at least 1.5× expected local volume.");
  std::size_t n = 0;
  for (const Value& test : tests) {
    const Value& measure = test.at("volume");
    const Value& relative = measure.at("relative_volume");
    const Value& reversal_relative = measure.at("reversal_relative_volume");
    const Value& median = measure.at("baseline_median");
    const Value& reaction = measure.at("reaction");
    const Value& reversal = measure.at("reversal");
    std::string line = "Test " + std::to_string(++n) + " at " + clock(measure.at("from_time")) + ": ";
    line += relative.is_null()
                ? "relative volume unavailable (insufficient comparable baseline or a session-phase crossing)"
                : format_fixed(number(relative), 2) + "× preceding same-phase median volume";
    line += "; reaction averaged " + whole(reaction.at("shares_per_minute")) + " shares and $" +
            whole(reaction.at("dollars_per_minute")) +
            " traded per minute. The subsequent reversal averaged " +
            whole(reversal.at("shares_per_minute")) + " shares and $" +
            whole(reversal.at("dollars_per_minute")) + " per minute; its relative volume was " +
            (reversal_relative.is_null() ? std::string("unavailable")
                                         : format_fixed(number(reversal_relative), 2) + "×") +
            ". ";
    if (median.is_null())
      line += "Only " + plain_text(measure.at("baseline_bars")) +
              " comparable preceding minutes were available; at least five are required.";
    else
      line += "Baseline: " + whole(median) + " shares per minute across " +
              plain_text(measure.at("baseline_bars")) + " preceding " +
              plain_text(measure.at("phase")) + " minutes.";
    lines.push_back(std::move(line));
  }
  lines.push_back(
      "Each counted test must average at least 100 shares and $500 traded per minute both across "
      "the reaction and across its reversal bars. The reaction includes the extreme candle and up "
      "to three following completed minutes, ending no later than price confirmation. Dollar "
      "activity is estimated from each candle’s volume and typical price; it is not measured "
      "volume at the exact level. Expected local volume uses the median of up to 20 preceding "
      "consecutive completed minutes in the same premarket, regular or after-hours phase, with at "
      "least five required. This is a local baseline, not historical same-clock-time relative "
      "volume. A missing or zero baseline gives no volume bonus; sufficient activity can still "
      "qualify. Elevated volume improves selection within 1% proximity bands; it is not required "
      "on every test. Missing volume cannot qualify a test. These initial thresholds are "
      "calibration choices, not Vantory rules. Volume measures participation, not who traded or "
      "whether they intended to defend the level.");
  return join(lines, "\n");
}

// ---- Trendline rays ----------------------------------------------------------------------

namespace {

// The fixed pieces in which the two ray explanations differ.
struct RayWords {
  const char* state_head;
  const char* anchor_wick;
  const char* anchor_confirm;
  const char* available_tail;
  const char* respect_tail;
  const char* projection_tail;
  const char* touch_confirm;
  const char* broken_head;
  const char* broken_tail;
  const char* provisional;
  const char* volume_tail;
  const char* reaction_head;
  const char* reaction_tail;
  const char* rules;
};

const RayWords kAscending{
    "Five-minute ascending support: ",
    ": actual wick low ",
    " five-minute candle; its rebound became confirmed at ",
    ", after the second rebound’s confirming candle closed. The original two anchors stay fixed. ",
    " independent confirmed reactions respect this ray. Its five-minute projection at Draw was ",
    "; this is a moving diagonal reference, not a horizontal price level.",
    " candle; rebound confirmed at ",
    "Broken ascending support: two consecutive completed five-minute candles closed below the "
    "ray’s tolerance. The second closed at ",
    ". The ray is retained as a reference to the broken structure; this does not establish that a "
    "resistance retest has occurred or that resistance will hold. Later rallies do not erase the "
    "recorded break.",
    "Two anchors make this provisional. A third independent touch and confirmed rebound strengthen "
    "it. A single wick or isolated close below the ray does not confirm a break.",
    " reactions had at least 1.5× local expected volume.",
    "Reaction ",
    "/min in its rebound. The baseline used ",
    "Uses only completed five-minute candles from the latest available US 04:00–20:00 New York "
    "session. A pullback must decline at least 1% and two ticks from its observed base; a later "
    "completed candle must rebound at least 1% and two ticks from the wick low. The anchors use "
    "successive independent pullbacks, at least two five-minute bars apart, and a rise of at least "
    "0.5% and two ticks to avoid nearly horizontal noise. A candidate with no new low for 30 "
    "minutes expires. Touch and break tolerance is the greater of 0.25% of the projected price and "
    "two ticks. Candidates crossing two consecutive closes below that tolerance during formation "
    "are rejected. Missing five-minute bars separate anchor sequences and reset consecutive-close "
    "counting. The slope uses native five-minute chart bar spacing; its displayed projection can "
    "differ on another interval or price scale. Each reaction and its rebound must average at "
    "least 100 shares and $500 estimated traded value per minute. Elevated volume helps ranking "
    "but quiet retests can qualify. Activity covers the wick candle and up to three subsequent "
    "completed candles, never beyond rebound confirmation; the baseline is up to 20 preceding "
    "same-phase five-minute candles, with at least five required. Missing volume cannot qualify a "
    "reaction. This is local relative volume, not historical same-clock-time RVOL, and does not "
    "prove trader identity or intent. Only one nearby ray is selected within 25% of the Draw "
    "quote, ranked by intact state first, then reaction count (capped at five), proximity band, "
    "volume and distance. Broken rays are historical and optional. A later Draw may select a "
    "stronger line; it does not refit an existing candidate’s anchors. These thresholds are our "
    "explicit approximation, not Tessik’s verified rules. Refresh on Draw.",
};

const RayWords kDescending{
    "Five-minute descending resistance: ",
    ": actual wick high ",
    " five-minute candle; its rejection became confirmed at ",
    ", after the second rejection’s confirming candle closed. Its two anchors stay fixed. ",
    " independent confirmed rejections respect this ray. Its five-minute projection at Draw was ",
    "; this is a moving diagonal reference, not a horizontal level.",
    " candle; rejection confirmed at ",
    "Broken descending resistance: two consecutive completed five-minute candles closed above the "
    "ray’s tolerance. The second closed at ",
    ". The ray is retained as a reference to the broken structure; this does not establish that a "
    "support retest has occurred or that support will hold. Later declines do not erase the "
    "recorded break.",
    "Two anchors make this provisional. A third independent touch and confirmed rejection "
    "strengthen it. A single wick or isolated close above the ray does not confirm a break.",
    " rejections had at least 1.5× local expected volume.",
    "Rejection ",
    "/min in its reversal. The baseline used ",
    "Uses completed five-minute candles from the latest actual US 04:00–20:00 New York session. A "
    "rally needs a rising close at least 1% and two ticks above its observed base low; a later "
    "candle must close at least 1% and two ticks below its actual wick high. Two successive "
    "independent rallies can anchor a ray when at least two bars apart and the second high falls "
    "by at least 0.5% and two ticks. A candidate with no new high for 30 minutes expires. Touch and "
    "break tolerance is max(0.25% of the projection, two ticks). A formation cutting through two "
    "consecutive closes above that tolerance is rejected. Missing bars separate anchor sequences "
    "and reset consecutive-close counting. The ray uses native five-minute bar spacing; projection "
    "can differ on another interval or price scale while source anchor prices and times stay "
    "fixed. Each reaction and reversal must average at least 100 shares and $500 estimated traded "
    "value per minute. The reaction includes the wick candle and up to three following completed "
    "candles, never beyond rejection confirmation. Relative volume compares with up to 20 "
    "preceding same-phase five-minute candles, with at least five and a positive median required. "
    "It is local relative volume, not historical same-clock-time RVOL. Missing volume cannot "
    "qualify a reaction, but insufficient baseline only removes its ranking bonus. Higher volume "
    "improves ranking and quieter rejections can still count. Volume does not identify traders or "
    "prove intent. At most one nearby ray is selected for each trendline category within 25% of "
    "the Draw quote, ranked by intact state first, then reaction count, proximity band, volume, "
    "proximity and recency. Broken rays are historical and optional. These thresholds mirror our "
    "ascending-support policy and are our automation choices, not Tessik’s verified rules. Refresh "
    "on Draw.",
};

std::string ray_explanation(const Value& level, const RayWords& w) {
  std::vector<std::string> paragraphs;
  const Value& state = level.at("state");
  if (!state.is_string()) throw TypeError(std::string("ray state must be text, got ") + state.type_name());
  paragraphs.push_back(w.state_head + std::string(state.as_string()) + ".");

  std::size_t n = 0;
  for (const Value& anchor : level.at("anchors").as_list())
    paragraphs.push_back("Anchor " + std::to_string(++n) + w.anchor_wick + money(anchor.at("price")) +
                         " on the " + candle_time(anchor.at("time")) + w.anchor_confirm +
                         candle_time(anchor.at("confirmed_at")) + ".");

  paragraphs.push_back("The line became available at " + candle_time(level.at("qualified_at")) +
                       w.available_tail + plain_text(level.at("independent_tests")) +
                       w.respect_tail + money(level.at("price")) + w.projection_tail);

  const List& touches = level.at("touches").as_list();
  for (std::size_t i = 2; i < touches.size(); ++i)
    paragraphs.push_back("Additional touch: " + money(touches[i].at("price")) + " on the " +
                         candle_time(touches[i].at("time")) + w.touch_confirm +
                         candle_time(touches[i].at("confirmed_at")) + ".");

  if (level.at("broken_at").truthy())
    paragraphs.push_back(w.broken_head + money(level.at("broken_close")) + " at " +
                         candle_time(level.at("broken_at")) + w.broken_tail);
  else
    paragraphs.push_back(w.provisional);

  paragraphs.push_back("Volume evidence: " + plain_text(level.at("volume").at("elevated_tests")) +
                       " of " + std::to_string(touches.size()) + w.volume_tail);

  n = 0;
  for (const Value& touch : touches) {
    const Value& measure = touch.at("volume");
    const Value& relative = measure.at("relative_volume");
    const Value& reaction = measure.at("reaction");
    const Value& reversal = measure.at("reversal");
    paragraphs.push_back(
        w.reaction_head + std::to_string(++n) + ": " +
        (relative.is_null() ? std::string("unavailable comparable baseline")
                            : format_fixed(number(relative), 2) + "× preceding same-phase median") +
        "; " + whole(reaction.at("shares_per_minute")) + " shares/min and $" +
        whole(reaction.at("dollars_per_minute")) + "/min in the reaction, with " +
        whole(reversal.at("shares_per_minute")) + " shares/min and $" +
        whole(reversal.at("dollars_per_minute")) + w.reaction_tail +
        plain_text(measure.at("baseline_bars")) +
        " preceding five-minute candles in the same session phase.");
  }
  paragraphs.push_back(w.rules);
  return join(paragraphs, "\n\n");
}

}  // namespace

std::string ascending_explanation(const Value& level) {
  if (level.at("kind") == Value("descending_resistance")) return descending_explanation(level);
  return ray_explanation(level, kAscending);
}

std::string descending_explanation(const Value& level) { return ray_explanation(level, kDescending); }

// ---- The builder -------------------------------------------------------------------------

namespace {

using Paragraphs = std::vector<std::string>;

bool is_kind(const Value& kind, std::string_view name) {
  return kind.is_string() && kind.as_string() == name;
}

[[noreturn]] void unknown(const Value& key) { throw KeyError("'" + plain_text(key) + "'"); }

// The catalog item of a kind, or nullptr when the kind is not a catalog kind.
const Value* catalog_item(const Value& kind) {
  return kind.is_string() ? CATALOG().find(kind.as_string()) : nullptr;
}

// The catalog paragraphs: the explanation of each distinct source kind that is a catalog kind, in
// the order the kinds first appear among the sources.
Paragraphs catalog_paragraphs(const Value& sources) {
  Paragraphs out;
  std::vector<Value> seen;
  for (const Value& kind : source_kinds(sources)) {
    bool repeated = false;
    for (const Value& s : seen) repeated = repeated || s == kind;
    if (repeated) continue;
    seen.push_back(kind);
    if (const Value* item = catalog_item(kind)) out.emplace_back(item->at("explanation").as_string());
  }
  return out;
}

std::string source_lines(const Value& level, const Value& sources) {
  std::vector<std::string> lines;
  for (const Value& source : sources.as_list()) {
    const Value& kind = source.at("kind");
    const Value* own = source.find("price");
    const Value& price = own ? *own : level.at("price");
    std::string line;
    if (is_kind(kind, "former_resistance") || is_kind(kind, "former_support")) {
      line = std::string("Original ") + (is_kind(kind, "former_resistance") ? "resistance" : "support") +
             " level: " + money(price) + " on " + source_date(source.at("time")) + ".";
    } else {
      line = plain_text(source.at("text")) + ": " + money(price) + ", from " +
             source_date(source.at("time")) + ".";
    }
    bool repeated = false;
    for (const std::string& l : lines) repeated = repeated || l == line;
    if (!repeated) lines.push_back(std::move(line));
  }
  return join(lines, "\n");
}

// ---- Historical events and today's context ----

const char* event_title(const Value& kind) {
  if (is_kind(kind, "prior_premarket_high")) return "Historical premarket peak";
  if (is_kind(kind, "event_high")) return "Historical high-volume day high";
  if (is_kind(kind, "event_close")) return "Historical high-volume day close";
  unknown(kind);
}

struct IntradayState {
  std::string_view state;
  std::string_view text;
  std::string_view confirming_key;  // empty: the state has no confirming candle
};

constexpr IntradayState kIntradayStates[] = {
    {"resistance",
     "Price has not established a completed-minute reclaim today. This is a potential resistance "
     "reference when price approaches from below.",
     ""},
    {"tested",
     "Today’s completed candles traded above this reference, but did not establish two "
     "consecutive closes above the one-tick buffer. It remains a tested reference and potential "
     "reclaim checkpoint, not a confirmed reclaim or support flip.",
     "tested_at"},
    {"holding_below",
     "Two consecutive completed minutes closed at least one tick below the reference.", ""},
    {"below_unconfirmed",
     "The Draw quote is below the reference. A completed-minute hold or loss has not been "
     "confirmed.",
     ""},
    {"at_unconfirmed",
     "The Draw quote is at the reference. No completed-minute hold or loss has been confirmed.", ""},
    {"holding_above",
     "Two completed minutes closed above the reference. No preceding trade below it was "
     "established.",
     ""},
    {"above_unconfirmed",
     "The Draw quote is above this reference, but the completed-minute evidence has not confirmed "
     "a sustained reclaim.",
     ""},
    {"reclaimed",
     "Two consecutive completed one-minute closes established an intraday reclaim above this "
     "reference plus one tick.",
     "qualified_at"},
    {"retested",
     "After an intraday reclaim, a separate later completed candle touched the reference within one "
     "tick and closed back above the buffer. This is potential support on a retest.",
     "retested_at"},
    {"lost",
     "After holding above the reference, a later completed candle closed below this reference minus "
     "one tick. It is a lost level and a reclaim checkpoint on a subsequent bounce.",
     "lost_at"},
};

const IntradayState& intraday_state(const Value& state) {
  for (const IntradayState& s : kIntradayStates)
    if (is_kind(state, s.state)) return s;
  unknown(state);
}

// The level's events: its non-empty `events` list, else its single `event` record completed with
// the level's own kind, price and time.
std::vector<Value> level_events(const Value& level) {
  std::vector<Value> events;
  if (truthy_at(level, "events")) {
    for (const Value& e : level.at("events").as_list()) events.push_back(e);
  } else if (truthy_at(level, "event")) {
    Value entry = level.at("event").shallow_copy();
    entry.set("kind", level.at("kind"));
    entry.set("price", level.at("price"));
    entry.set("time", level.at("time"));
    events.push_back(entry);
  }
  return events;
}

void event_paragraphs(const Value& level, Paragraphs& out) {
  for (const Value& event : level_events(level)) {
    const Value& kind = event.at("kind");
    out.push_back(std::string(event_title(kind)) + ": " + money(event.at("price")) + " on " +
                  source_date(event.at("time")) + ".");
    if (is_kind(kind, "prior_premarket_high")) {
      out.push_back(
          "This peak occurred before the regular open. The source is thirty-minute extended-hours "
          "candles from 04:00 through 09:29 New York time, so it can be absent from the "
          "regular-session daily candle.");
    } else if (is_kind(kind, "event_high")) {
      out.push_back(
          "That regular session traded between " + money(event.at("source_low")) + " and " +
          money(event.at("source_high")) + ", closing at " + money(event.at("source_close")) +
          ", on " + whole(event.at("volume")) +
          " shares. This line retains its actual regular-session high from an unusually "
          "high-volume, large-range trading day. Premarket and after-hours highs are excluded. "
          "Later price crossings do not erase this historical reference, and its selection does not "
          "require the Resistance or High-volume closes checkboxes. The date identifies the source "
          "session; we do not identify a news or corporate catalyst.");
    } else {
      out.push_back("That regular session traded between " + money(event.at("source_low")) + " and " +
                    money(event.at("source_high")) +
                    ". Its closing price is retained as a reference from an unusually high-volume, "
                    "large-range trading day, even after later price crossings. The date identifies "
                    "that trading session; we do not identify a news or corporate catalyst.");
    }
    const Value& intraday = event.at("intraday");
    const IntradayState& state = intraday_state(intraday.at("state"));
    out.push_back("Today’s context: " + std::string(state.text));
    out.push_back("Source volume was " + format_fixed(number(event.at("volume_ratio")), 1) +
                  " times the prior full regular-session median volume; the relative range was " +
                  format_fixed(number(event.at("range_ratio")), 1) + " times typical. " +
                  plain_text(event.at("additional_tests")) +
                  " later daily range encounters contributed to its ranking.");
    if (event.contains("baseline_sessions"))
      out.push_back("Baseline: " + plain_text(event.at("volume_samples")) +
                    " positive-volume sessions and " + plain_text(event.at("range_samples")) +
                    " range observations from " + plain_text(event.at("baseline_sessions")) +
                    " preceding sessions.");
    if (!state.confirming_key.empty()) {
      const Value confirmed = intraday.get(state.confirming_key);
      if (confirmed.truthy())
        out.push_back("Latest confirming candle: " + candle_time(confirmed) + ".");
    }
    out.push_back(
        "The current Draw quote is " + plain_text(intraday.at("quote_side")) +
        " the source price. Quotes and single wicks cannot confirm a reclaim. Intraday context does "
        "not establish a daily support/resistance role change. Selection uses both the Draw quote "
        "and today’s traded range, preserving nearby references beyond today’s high after a "
        "pullback. These initial ranking and confirmation settings are our automation choices, not "
        "rules attributed to Tessik or Vantory. Refresh on Draw.");
  }
}

// ---- Intraday support zones and failed rallies ----

std::string count_or_zero(const Value& level, std::string_view key) {
  return has(level, key) ? plain_text(level.at(key)) : "0";
}

void support_zone_paragraphs(const Value& level, Paragraphs& out) {
  const Value& zone = level.at("zone");
  const Value& bounds = truthy_at(level, "trough_bounds") ? level.at("trough_bounds") : zone;
  const Value& n = level.at("independent_tests");
  out.push_back("Actual hold lows: " + money(bounds.at("low")) + " to " + money(bounds.at("high")) +
                ". Padded drawing range: " + money(zone.at("low")) + " to " + money(zone.at("high")) +
                ". Support held on " + plain_text(n) + " confirmed test" + plural(n) +
                ". These include " + count_or_zero(level, "retest_tests") +
                " later floor retests. The area qualified after its second confirmed rebound at " +
                clock(level.at("qualified_at")) + ".");
  const Value& holds = level.at("holds");
  out.push_back(join(hold_lines(holds), "\n"));
  out.push_back(
      "Each green oval marks the actual low where a meaningful drop stopped and price rebounded. It "
      "spans two minutes on either side of that low, with one green label for nearby holds. The "
      "mark becomes known only after the later completed rebound candle. At least two independent "
      "drops with confirmed rebounds near the same price qualify an area. Adjacent touches during "
      "one drop count as one test; additional independent holds strengthen the evidence. These are "
      "historical observations of where support held at that time. A later breakdown does not "
      "rename or recolor an earlier successful hold, and this category does not draw "
      "failed-support or reclaim markers. It does not assert that the area is still holding now. No "
      "horizontal line is drawn.");
  out.push_back(
      "A selloff needs a falling close at least 1% and two ticks below an earlier observed high. A "
      "later completed candle must recover at least 60% of that decline and two ticks to confirm the "
      "hold. A candidate with no new low for ten minutes expires and restarts from recent "
      "consolidation highs. Nearby lows must fit within the greater of 0.5% of the first low and two "
      "ticks, without chaining; the area adds the greater of 0.1% of the first low and one tick on "
      "each side. The chart label shows the lowest actual hold low rounded to cents at $1 or above, "
      "with more precision below $1. The ~ marks an approximate floor; exact lows, padded bounds and "
      "oval positions are retained.");
  out.push_back(
      "After two full selloff/rebound holds establish a floor, later independent local retests can "
      "add evidence. A separate completed candle must stay above the touch area and close at least "
      "1% and two ticks above the then-known floor before each new approach from above. A touch is "
      "within the greater of one tick and 0.1% of that floor. A later completed close must rebound at "
      "least 1% and two ticks above the actual retest low. Adjacent touches count once, lower wicks "
      "outside the tolerance cancel the local candidate, and missing minutes separate groups. "
      "Retests use the same volume requirements as full holds. An overlapping full hold and retest "
      "count only once. The original second full-hold qualification time is retained.");
  out.push_back(
      "Only the " + source_date(holds.at(std::size_t{0}).at("trough_time")) +
      " session’s completed one-minute candles from 04:00 to 20:00 New York time qualify. Missing "
      "minutes interrupt selloffs and prevent separate segments from counting as repeated tests of "
      "one group. The three nearby areas plus up to two additional floors below the Draw quote with "
      "at least three holds are shown within 25% of that quote. Additional repeated areas rank by "
      "hold count, elevated participation, latest rebound, then proximity. This is intraday context, "
      "separate from daily Prior support. These thresholds are our detector choices, not rules "
      "attributed to Vantory. The source is TradingView; Halvane candles can differ. Refresh on "
      "Draw.");
}

void failed_rally_paragraphs(const Value& level, Paragraphs& out) {
  const Value& zone = level.at("zone");
  const Value& bounds = truthy_at(level, "peak_bounds") ? level.at("peak_bounds") : zone;
  out.push_back("Actual rejection peaks: " + money(bounds.at("low")) + " to " +
                money(bounds.at("high")) + ". Padded drawing range: " + money(zone.at("low")) +
                " to " + money(zone.at("high")) + ". " + plain_text(level.at("independent_tests")) +
                " independent rejections contributed, including " +
                count_or_zero(level, "retest_tests") +
                " later ceiling retests. The zone first qualified at " +
                clock(level.at("qualified_at")) + ".");
  out.push_back(
      "Each lightly shaded oval is centered on an actual confirmed rally peak, spanning two minutes "
      "on either side and a small price radius around its candle top. One label beside the latest "
      "peak identifies this ceiling; no horizontal line is drawn. The peaks predate their later "
      "failure confirmations, so these are historical annotations, not signals known at the peak. "
      "The qualification time above is unchanged. The chart label shows the highest actual "
      "rejection peak rounded to cents at $1 or above, with more precision below $1. The ~ marks an "
      "approximate ceiling. Exact source prices, padded bounds and oval positions are retained "
      "here.");
  const Value& failures = level.at("failures");
  out.push_back(join(failure_lines(failures), "\n"));
  out.push_back(
      "Nearby peaks are clustered within the greater of 0.5% of the first peak and two ticks, "
      "without chaining into a wider area. The band adds the greater of one tick and 0.1% of the "
      "first peak on each side. Only the " +
      source_date(failures.at(std::size_t{0}).at("peak_time")) +
      " session’s completed one-minute candles from 04:00 to 20:00 New York time qualify; gaps "
      "interrupt a rally and prevent tests on opposite sides of a gap from being combined. The three "
      "nearby zones plus up to two additional unreclaimed overhead ceilings with at least three "
      "failures are shown independently of quorvane, within 25% of the Draw quote.");
  if (level.get("selection_reason") == Value("repeated_tests"))
    out.push_back(
        "This ceiling is retained for its repeated failures even though three other zones are "
        "nearer. Additional strong ceilings rank by test count, then latest failure, then "
        "proximity.");
  out.push_back(
      "A rally needs a rising close at least 1% and two ticks above an earlier observed low. A "
      "subsequent completed candle must close at least 60% of that rise and two ticks below the peak "
      "to confirm failure. A candidate with no new high for ten minutes expires; a later surge uses "
      "recent consolidation lows after that peak. These thresholds are our initial detector "
      "choices, not rules attributed to Vantory.");
  out.push_back(
      "After two full rally failures establish a ceiling, later local rejections can add tests. A "
      "separate completed candle must remain below the touch area and close at least 1% and two "
      "ticks below the ceiling before each new approach from below. A touch is within the greater of "
      "one tick and 0.1% of the then-known ceiling. A later completed candle must close at least 1% "
      "and two ticks below the actual retest peak. Adjacent touches count once, higher wicks outside "
      "that tolerance cancel the local candidate, and missing minutes separate groups. Retests use "
      "the same volume requirements as full failures. An overlapping full failure and retest count "
      "only once. New retests do not backdate the original qualification.");
  const Value& state = level.at("state");
  if (is_kind(state, "reclaimed"))
    out.push_back(
        "Two consecutive completed one-minute closes sustained above the band plus one tick. The "
        "zone is marked Reclaimed and retained as historical context.");
  else if (is_kind(state, "returned_below"))
    out.push_back(
        "Price previously reclaimed this band, then a completed one-minute close returned below it. "
        "That return does not count as an additional failed rally.");
  else
    out.push_back(
        "Repeated rally failures established this ceiling. A live wick or quote above it does not "
        "confirm a reclaim.");
  out.push_back(
      "This is an observational chart reference, not an entry instruction. No Level 2, tape, MACD or "
      "VWAP condition is required. The source is TradingView; Halvane candles can differ.");
}

// ---- Daily reaction areas ----

const char* area_state_sentence(const Value& state) {
  if (is_kind(state, "crossed"))
    return "The quote is across the area from its last completed daily role. This crossing has no "
           "confirmed daily response.";
  if (is_kind(state, "retest"))
    return "The Draw quote returned across this Prior area. Its last confirmed daily role remains in "
           "place until a completed close establishes a reclaim.";
  if (is_kind(state, "reclaimed"))
    return "Completed daily closes broke this area and later returned it to its original role. Its "
           "history is retained.";
  if (is_kind(state, "flipped"))
    return "A completed daily close crossed the area and changed its confirmed role.";
  if (is_kind(state, "retested"))
    return "After a confirmed daily role change, a later daily candle touched the area and closed "
           "back on the new side.";
  return nullptr;
}

const char* retest_outcome_text(const Value& outcome) {
  if (is_kind(outcome, "held")) return "Retest held";
  if (is_kind(outcome, "rejected")) return "Retest rejected";
  if (is_kind(outcome, "recovered")) return "Recovered by close after trading below the band";
  if (is_kind(outcome, "back_below")) return "Closed back below after trading above the band";
  unknown(outcome);
}

void reaction_area_paragraphs(const Value& level, Paragraphs& out) {
  std::vector<Value> areas;
  if (level.contains("reaction_areas")) {
    for (const Value& a : level.at("reaction_areas").as_list()) areas.push_back(a);
  } else if (level.contains("origin")) {
    areas.push_back(level);
  }
  for (const Value& area : areas) {
    const Value& zone = area.at("zone");
    std::string band = "Daily reaction area: " + money(zone.at("low")) + " to " +
                       money(zone.at("high")) + ".";
    if (has(area, "independent_tests")) {
      const Value& n = area.at("independent_tests");
      band += " " + plain_text(n) + " independent daily test" + plural(n) + " contributed.";
    }
    out.push_back(std::move(band));

    const Value& state = area.at("state");
    if (const char* sentence = area_state_sentence(state))
      if (!(is_kind(state, "retested") && truthy_at(area, "retest"))) out.push_back(sentence);

    if (truthy_at(area, "history")) {
      const List& history = area.at("history").as_list();
      const Value& last = history.back();
      const Value& role = last.at("role");
      if (role != area.at("origin")) {
        out.push_back(std::string("Break ") + (is_kind(role, "support") ? "above" : "below") +
                      " the band: " + source_date(last.at("time")) + " close at " +
                      money(last.at("close")) + ". Latest confirmed role: " + plain_text(role) + ".");
      } else {
        out.push_back("Latest confirmed role: " + plain_text(role) + ", following the " +
                      source_date(last.at("time")) + " close at " + money(last.at("close")) + ".");
      }
    }

    if (truthy_at(area, "retest")) {
      const Value& retest = area.at("retest");
      const char* edge = is_kind(area.at("confirmed_role"), "support") ? "low" : "high";
      out.push_back("First confirmed retest on " + source_date(retest.at("time")) + ": " +
                    retest_outcome_text(retest.at("outcome")) + ". Session " + edge + " " +
                    money(retest.at(edge)) + ", close " + money(retest.at("close")) + ".");
    }

    if (truthy_at(area, "volume_ratio") && number(area.at("volume_ratio")) > 1.01)
      out.push_back("The strongest source-volume reading was " +
                    format_fixed(number(area.at("volume_ratio")), 2) +
                    " times its preceding available daily median. Volume helps rank this "
                    "reference; it does not change its source price.");
  }
}

// ---- Daily corridors ----

const char* corridor_state_sentence(const Value& state) {
  if (is_kind(state, "gapped_across"))
    return "A later daily candle lay wholly beyond the far edge. A trade at the far edge was not "
           "observed.";
  if (is_kind(state, "unfilled")) return "Completed daily candles have not entered the original interval.";
  if (is_kind(state, "partial")) return "Later completed daily candles have reduced the original interval.";
  if (is_kind(state, "partial_today"))
    return "Today’s daily wick entered the remaining interval. The established completed-candle "
           "edges are retained.";
  if (is_kind(state, "traversed_today"))
    return "Today’s daily wick reached the far gap boundary. These lines are reference prices; they "
           "do not describe an open gap today.";
  if (is_kind(state, "crossed_quote"))
    return "The Draw quote is beyond the gap boundary, without a matching daily-wick fill "
           "observation. These are reference prices.";
  if (is_kind(state, "filled_recent"))
    return "A completed daily candle filled this gap. These are recent historical references.";
  return "";
}

void gap_method_paragraphs(const Value& corridor, Paragraphs& out) {
  out.push_back(
      "Using Vantory’s daily-chart method, this gap is the empty space between adjacent candle wick "
      "extremes. Later candles reduce the remaining interval; a partial return does not move the "
      "original full-fill target.");
  if (has_original_gap_edges(corridor))
    out.push_back("Original gap edges: " + money(corridor.at("low")) + " from " +
                  source_date(corridor.at("original_low_time")) + "; " + money(corridor.at("high")) +
                  " from " + source_date(corridor.at("original_high_time")) + ".");
  if (truthy_at(corridor, "width_filter")) {
    const Value& filter = corridor.at("width_filter");
    out.push_back("The original gap was " + money(filter.at("original_width")) +
                  " wide and meets our price/tick minimum of " +
                  money(filter.at("original_minimum_width")) +
                  ". This is our display filter; it does not require a percentage of the original "
                  "gap to remain.");
    if (corridor.get("display_mode") == Value("fill_target_only"))
      out.push_back("Only the full-fill boundary is drawn because the remaining gap is " +
                    money(filter.at("remaining_width")) + " wide, below the " +
                    money(filter.at("minimum_width")) +
                    " pair-display minimum. The closely spaced entry line is omitted; the actual "
                    "target price and original source date are retained.");
  }
  const Value& state = corridor.at("state");
  if (!is_kind(state, "filled_recent") && !is_kind(state, "traversed_today")) return;
  out.push_back(
      "The lower and upper edges mark the two original daily wick boundaries. The observed candle "
      "range included the far edge. These are historical references. Both boundaries remain "
      "eligible when the original gap passes the same width filter as an open gap. Identical prices "
      "can share one line.");
  if (has(corridor, "filled_at"))
    out.push_back("First measured fill: " + source_date(corridor.at("filled_at")) +
                  ". Completed daily fills remain eligible for up to 20 subsequent sessions, subject "
                  "to proximity and ranking.");
  if (truthy_at(corridor, "historical_evidence")) {
    const Value& evidence = corridor.at("historical_evidence");
    const Value& n = evidence.at("independent_tests");
    out.push_back(
        "Historical selection found " + plain_text(n) + " independent daily boundary reaction" +
        plural(n) +
        " after the fill. A later completed daily close must move at least 1% of the touched "
        "boundary and two ticks away. Adjacent encounters count once; another completed candle must "
        "leave the whole gap area before a further reaction counts. Proximity anchors ranking, with "
        "bounded bonuses for up to three reactions and a more recent fill. These are our display "
        "heuristics; a historical boundary does not guarantee a future reaction.");
    for (const Value& reaction : evidence.at("reactions").as_list())
      out.push_back("Boundary reaction at " + money(reaction.at("price")) + " on " +
                    source_date(reaction.at("time")) + "; the " +
                    source_date(reaction.at("confirmed_at")) + " close at " +
                    money(reaction.at("close")) + " confirmed the move away.");
  }
}

void window_method_paragraphs(const Value& corridor, Paragraphs& out) {
  out.push_back(
      "The upper edge is the large red candle’s high. A later daily high can raise the exposed lower "
      "edge and narrow the range. The range is fully covered once price reaches the source high.");
  if (truthy_at(corridor, "size_filter")) {
    const Value& filter = corridor.at("size_filter");
    out.push_back("Automatic candidate selection requires a red body at least " +
                  format_g(number(filter.at("body_multiple"))) + " times the median of " +
                  plain_text(filter.at("prior_samples")) +
                  " preceding nonzero daily bodies. This size filter is our automation choice; "
                  "Vantory’s lesson does not specify this multiplier. It does not use ATR.");
  }
  if (truthy_at(corridor, "width_filter")) {
    const Value& filter = corridor.at("width_filter");
    out.push_back("The remaining red candle range is " + money(filter.at("remaining_width")) +
                  " wide, or " + percent(filter.at("remaining_fraction")) +
                  " of its original range. It meets our minimum remaining-range filter of " +
                  percent(filter.at("min_remaining_fraction")) + " and the price/tick minimum of " +
                  money(filter.at("minimum_width")) + ".");
  }
}

void corridor_paragraphs(const Value& level, const Value& quote, const Value& context,
                         Paragraphs& out) {
  std::vector<Value> corridors;
  if (level.contains("corridors")) {
    for (const Value& c : level.at("corridors").as_list()) corridors.push_back(c);
  } else if (level.contains("corridor")) {
    corridors.push_back(level.at("corridor"));
  }
  for (const Value& corridor : corridors) {
    const Value& id = corridor.at("id");
    const bool window = id.is_string() && id.as_string().starts_with("window:");
    const Value& high = corridor.at("high");
    const Value& upper = corridor.contains("remaining_high") ? corridor.at("remaining_high") : high;
    const Value& state = corridor.at("state");
    std::string summary = std::string(window ? "Large red candle range" : "Daily range gap") +
                          " source range: " + money(corridor.at("low")) + " to " + money(high) + ".";
    summary += " Recorded interval: " + money(corridor.at("remaining_low")) + " to " + money(upper) + ".";
    summary += std::string(" ") + corridor_state_sentence(state);
    if (truthy_at(corridor, "developing"))
      summary += " Today’s forming regular-session candle can still narrow or remove this gap.";
    out.push_back(std::move(summary));

    const Value method = corridor.get("method");
    if (is_kind(method, "vantory_daily_gap"))
      gap_method_paragraphs(corridor, out);
    else if (is_kind(method, "vantory_large_candle_window"))
      window_method_paragraphs(corridor, out);

    const double q = number(quote);
    if (number(corridor.at("remaining_low")) < q && q < number(upper) &&
        !is_kind(state, "filled_recent") && !is_kind(state, "traversed_today") &&
        !is_kind(state, "crossed_quote") && !is_kind(state, "gapped_across"))
      out.push_back("At Draw, the " + money(quote) +
                    " quote was already inside this completed-candle interval. Entry is a "
                    "historical boundary already crossed at that quote, rather than a breakout "
                    "still ahead. The live quote does not replace the completed daily source edge.");

    const Value obstructions = context.is_object() ? context.get("obstructions") : Value();
    if (obstructions.is_null()) continue;
    for (const Value& obstruction : obstructions.as_list()) {
      if (obstruction.at("corridor_id") != id) continue;
      std::vector<std::string> names;
      for (const Value& reference : obstruction.at("references").as_list()) {
        const Value* item = catalog_item(reference.at("kind"));
        std::string name = (item ? std::string(item->at("title").as_string()) : std::string("computed daily 200 SMA")) +
                           " at " + money(reference.at("price"));
        bool repeated = false;
        for (const std::string& n : names) repeated = repeated || n == name;
        if (!repeated) names.push_back(std::move(name));
      }
      out.push_back("References inside this interval: " + join(names, ", ") +
                    ". The interval is not automatically clear of other levels.");
    }
  }
}

// ---- Shared price, as-of time, gap comparison ----

void closing_reference_paragraphs(const Value& level, const Value& sources, Paragraphs& out) {
  if (!sources.as_list().empty() && source_prices_differ(sources, level.at("price")))
    out.push_back("Nearby references share one line at " + money(level.at("price")) +
                  " to keep the chart readable. Their individual source prices are listed above; "
                  "the prices were not averaged.");
  if (truthy_at(level, "as_of"))
    out.push_back("Regular-session extreme as of " + clock_seconds(level.at("as_of")) + " ET.");
  if (truthy_at(level, "gap_comparison")) {
    const Value& g = level.at("gap_comparison");
    out.push_back(plain_text(g.at("description")) + " at " + clock_seconds(g.at("comparison_time")) +
                  " ET: " + money(g.at("price")) + " vs prior close " + money(g.at("prior_close")) +
                  ", " + format_signed(number(g.at("change")), 4) + " (" +
                  format_signed(number(g.at("percent")), 2) + "%).");
  }
}

// ---- Drawing colour and palette ----

const char* fixed_colour_phrase(std::string_view family) {
  if (family == "psychological") return "gray and dotted to identify a psychological price";
  if (family == "premarket") return "fuchsia and solid to identify the premarket range";
  if (family == "day_range") return "cyan and solid to identify today’s regular-session range";
  if (family == "previous_range") return "cyan and dashed to identify the previous regular-session range";
  if (family == "previous_close") return "gray and dotted to identify the previous regular-session close";
  if (family == "previous_open") return "gray and dashed to identify the previous regular-session open";
  return nullptr;
}

const char* precedence_title(std::string_view family) {
  if (family == "psychological") return "Psychological level";
  if (family == "premarket") return "Premarket";
  if (family == "prior") return "Prior daily";
  if (family == "daily") return "Daily support/resistance";
  if (family == "corridor") return "Gap or red candle boundary";
  if (family == "day_range") return "Today’s regular-session range";
  if (family == "previous_range") return "Previous-session range";
  if (family == "previous_close") return "Previous close";
  if (family == "previous_open") return "Previous open";
  if (family == "event") return "Historical event";
  return nullptr;
}

void drawing_paragraphs(const Value& level, const Value& quote, const Value& sources,
                        Paragraphs& out) {
  const Value style = drawing_style(level, number(quote), sources);
  const std::string family(style.at("style_family").as_string());

  if (family == "daily" || family == "prior" || family == "corridor" || family == "event") {
    const bool below = number(level.at("price")) < number(quote);
    const std::string tone =
        family != "prior" ? "" : level.get("drawing_theme") == Value("light") ? "deeper " : "brighter ";
    if (truthy_at(level, "reaction_areas") && (family == "daily" || family == "prior"))
      out.push_back("The daily closing-role history determines the reaction area’s styling.");
    else
      out.push_back(std::string("At Draw, this line was ") + (below ? "below" : "at or above") +
                    " the " + money(quote) + " quote, so it is " + tone +
                    (below ? "green" : "orange") + " and " + std::string(style.at("line_style").as_string()) +
                    ". A reaction needs price evidence.");
  } else if (family == "rally") {
    out.push_back(
        "Each ceiling has a distinct high-contrast group color, shared by all its peak ovals and its "
        "label. Reclaimed ceilings use a softer shade of the same color. The group color ties the "
        "peaks together; its softer shade identifies a reclaimed ceiling, independently of the live "
        "quote’s position.");
  } else if (family == "ascending_support" || family == "descending_resistance") {
    const Value state = level.get("state");
    const bool broken = is_kind(state, "broken");
    const char* colour = broken ? "gray" : family == "ascending_support" ? "green" : "orange";
    const char* qualifier = broken                         ? "after a confirmed break"
                            : is_kind(state, "confirmed") ? "after a third confirmed reaction"
                                                           : "while provisional";
    out.push_back(std::string("The ray is thin and ") + colour + " and " +
                  std::string(style.at("line_style").as_string()) + " " + qualifier +
                  ". Color describes this structure’s recorded state, not the live quote’s side.");
  } else if (family == "support_zone") {
    out.push_back(
        "Support holds stay green to identify successful historical rebounds, independently of the "
        "current quote. The ovals, label and UI row share the same green.");
  } else if (const char* phrase = fixed_colour_phrase(family)) {
    out.push_back(std::string("This line is ") + phrase +
                  ". Its color identifies its source rather than its position above or below the "
                  "Draw quote.");
  }
  // No drawn level reaches a family without a phrase (historical_trend): it gets no colour sentence.

  if (sources.as_list().size() >= 2)
    if (const char* title = precedence_title(family))
      out.push_back(std::string(title) +
                    " styling takes precedence on this shared line. All contributing references "
                    "remain listed above.");

  out.push_back(
      "Price, session extremes and classifications refresh when you click Draw. Drawing colors also "
      "follow the panel’s theme setting.");
  if (truthy_at(level, "drawing_theme"))
    out.push_back("Drawing palette: " + plain_text(level.at("drawing_theme")) +
                  ". Theme changes preserve the original Draw prices and evidence.");
}

}  // namespace

std::vector<std::string> explanation_paragraphs(const Value& level, const Value& quote,
                                                const Value& sources, const Value& context) {
  const Value& kind = level.at("kind");
  level.at("price");
  const Paragraphs catalog = catalog_paragraphs(sources);
  const bool plain = !truthy_at(level, "events") && !truthy_at(level, "event");

  Paragraphs out;
  if (plain && !is_kind(kind, "support_zone")) out.insert(out.end(), catalog.begin(), catalog.end());
  out.push_back(source_lines(level, sources));
  event_paragraphs(level, out);

  if (!plain) out.insert(out.end(), catalog.begin(), catalog.end());
  if ((is_kind(kind, "support_zone") || is_kind(kind, "failed_rally")) && truthy_at(level, "volume"))
    out.push_back(reaction_volume_explanation(level));
  if (is_kind(kind, "ascending_support") || is_kind(kind, "descending_resistance"))
    out.push_back(ascending_explanation(level));

  if (is_kind(kind, "support_zone")) support_zone_paragraphs(level, out);
  if (is_kind(kind, "failed_rally")) failed_rally_paragraphs(level, out);
  reaction_area_paragraphs(level, out);
  corridor_paragraphs(level, quote, context, out);
  closing_reference_paragraphs(level, sources, out);
  drawing_paragraphs(level, quote, sources, out);
  return out;
}

std::string explain_level(const Value& level, const Value& quote, const Value& sources,
                          const Value& context) {
  return join(explanation_paragraphs(level, quote, sources, context), "\n\n");
}

}  // namespace qv
