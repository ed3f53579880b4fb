/*
 * Turns a historical event level into paragraphs, with one block per event. level_events gathers
 * the events, while event_title and the kIntradayStates table turn the event kind and today's
 * intraday state into fixed text. For each event, event_paragraphs writes the title, the
 * source-day sentence, today's context, the volume line, an optional baseline line, an optional
 * confirming candle and the quote-side note. Any unexpected kind or state stops the whole
 * explanation through unknown.
 */
#include "worker/explanations/event_paragraphs.h"

#include <string_view>

#include "worker/explanations/explanation_helpers.h"

namespace qv {

using namespace explanation_helpers;

namespace {

// Any other kind throws through unknown, so only these three kinds ever reach the source-day
// branches of event_paragraphs.
const char* event_title(const Value& kind) {
  if (is_kind(kind, "prior_premarket_high")) return "Historical premarket peak";
  if (is_kind(kind, "event_high")) return "Historical high-volume day high";
  if (is_kind(kind, "event_close")) return "Historical high-volume day close";
  unknown(kind);
}

// Describes one intraday state: its name as stored on the event, its sentence, and the intraday
// key that holds its latest confirming candle.
struct IntradayState {
  std::string_view state;
  std::string_view text;
  std::string_view confirming_key;  // empty: the state has no confirming candle
};

// Four states name a confirming key (tested, reclaimed, retested, lost); the other six print only
// their sentence.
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

// Searches the table linearly by state name; a non-string or unlisted state throws a KeyError
// naming it.
const IntradayState& intraday_state(const Value& state) {
  for (const IntradayState& s : kIntradayStates)
    if (is_kind(state, s.state)) return s;
  unknown(state);
}

// The level's events: its non-empty `events` list, else its single `event` record completed with
// the level's own kind, price and time.
std::vector<Value> level_events(const Value& level) {
  std::vector<Value> events;
  // A truthy events list wins; the single event record is used only when that list is not truthy.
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

}  // namespace

void event_paragraphs(const Value& level, Paragraphs& out) {
  for (const Value& event : level_events(level)) {
    const Value& kind = event.at("kind");
    // event_title runs before anything is appended for this event, so an unknown kind throws with
    // only the earlier events' paragraphs already in out.
    out.push_back(std::string(event_title(kind)) + ": " + money(event.at("price")) + " on " +
                  source_date(event.at("time")) + ".");
    // Premarket peaks need no source-day prices. High-volume days read source_low and source_high,
    // and the high case also reads source_close and volume.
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
      // Only event_close reaches this branch, since event_title already rejected every other kind.
      out.push_back("That regular session traded between " + money(event.at("source_low")) + " and " +
                    money(event.at("source_high")) +
                    ". Its closing price is retained as a reference from an unusually high-volume, "
                    "large-range trading day, even after later price crossings. The date identifies "
                    "that trading session; we do not identify a news or corporate catalyst.");
    }
    const Value& intraday = event.at("intraday");
    // The state is resolved before its sentence is appended, so an unknown state throws while this
    // event's title and source-day paragraphs are already in out.
    const IntradayState& state = intraday_state(intraday.at("state"));
    out.push_back("Today’s context: " + std::string(state.text));
    // Both ratios print with one decimal place, while additional_tests is printed as plain text
    // whatever its type.
    out.push_back("Source volume was " + format_fixed(number(event.at("volume_ratio")), 1) +
                  " times the prior full regular-session median volume; the relative range was " +
                  format_fixed(number(event.at("range_ratio")), 1) + " times typical. " +
                  plain_text(event.at("additional_tests")) +
                  " later daily range encounters contributed to its ranking.");
    // Key presence, not truthiness, decides here. Once baseline_sessions is present,
    // volume_samples and range_samples must exist too, or the read fails.
    if (event.contains("baseline_sessions"))
      out.push_back("Baseline: " + plain_text(event.at("volume_samples")) +
                    " positive-volume sessions and " + plain_text(event.at("range_samples")) +
                    " range observations from " + plain_text(event.at("baseline_sessions")) +
                    " preceding sessions.");
    // States with an empty confirming key never print a candle. For the other four, only a truthy
    // value under that key adds the line.
    if (!state.confirming_key.empty()) {
      const Value confirmed = intraday.get(state.confirming_key);
      if (confirmed.truthy())
        out.push_back("Latest confirming candle: " + candle_time(confirmed) + ".");
    }
    // This note closes every event's block; quote_side is inserted as text just before "the source
    // price".
    out.push_back(
        "The current Draw quote is " + plain_text(intraday.at("quote_side")) +
        " the source price. Quotes and single wicks cannot confirm a reclaim. Intraday context does "
        "not establish a daily support/resistance role change. Selection uses both the Draw quote "
        "and today’s traded range, preserving nearby references beyond today’s high after a "
        "pullback. These initial ranking and confirmation settings are our automation choices, not "
        "rules attributed to Tessik or Vantory. Refresh on Draw.");
  }
}

}  // namespace qv
