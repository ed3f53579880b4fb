/*
 * Fills a Draw's availability map with the sentence that explains why an enabled kind produced no
 * level. Each reason_ function inspects one part of the DrawWork, such as enabled kinds, reader
 * statuses, daily bars or found levels. It writes through set_reason, which replaces, or
 * set_reason_if_absent, which keeps an earlier sentence. Call order therefore decides which
 * sentence survives: reason_short_history overwrites, while the session, corridor and prior-role
 * rules defer to an entry already present. has_level and has_label_source are the shared checks
 * for whether a kind already appears.
 */
#include "worker/runs/availability.h"

#include "worker/core/ny_time.h"
#include "worker/references/premarket_levels.h"
#include "worker/runs/draw_kinds.h"

namespace qv {


void set_reason(Value& availability, std::string_view kind, const std::string& text) {
  availability.set(kind, text);
}

void set_reason_if_absent(Value& availability, std::string_view kind, const std::string& text) {
  if (!availability.contains(kind)) availability.set(kind, text);
}

void merge_reasons(Value& availability, const Value& reasons) {
  for (auto& [key, value] : reasons.as_object()) availability.set(std::string_view(key), value);
}

// Records without a string `kind` are ignored, and an empty list gives false.
bool has_level(const Value& levels, std::string_view kind) {
  for (const Value& level : levels.as_list()) {
    const Value* k = level.find("kind");
    if (k && k->is_string() && k->as_string() == kind) return true;
  }
  return false;
}

// Calls `sources` on each level in turn and stops at the first source of the wanted kind.
bool has_label_source(const Value& levels, std::string_view kind, const LabelSourcesFn& sources) {
  for (const Value& level : levels.as_list()) {
    const Value list = sources(level);
    for (const Value& source : list.as_list()) {
      const Value* k = source.find("kind");
      if (k && k->is_string() && k->as_string() == kind) return true;
    }
  }
  return false;
}

namespace {

// Keeps only the members of `group` that are enabled, so rules using it never write a reason for a
// disabled kind.
KindSet enabled_among(const DrawWork& work, const KindSet& group) {
  KindSet out;
  for (const std::string& kind : group)
    if (work.is_enabled(kind)) out.insert(kind);
  return out;
}

// A missing or non-string status becomes the empty string, which no rule here treats as a known
// status.
std::string status_of(const Value& reader) {
  const Value* s = reader.find("status");
  return s && s->is_string() ? std::string(s->as_string()) : std::string();
}

}  // namespace

// Fires only when neither trendline direction is enabled.
void reason_broken_trendlines(DrawWork& work) {
  if (work.is_enabled("broken_trendlines") && !work.is_enabled("ascending_support") &&
      !work.is_enabled("descending_resistance"))
    set_reason(work.availability, "broken_trendlines",
               "Enable a 5m trendline direction to include its broken rays.");
}

// Writes a reason for every kind passed, with no enabled check; the caller picks the kinds.
void reason_unsupported_references(DrawWork& work, const KindSet& reference_kinds) {
  for (const std::string& kind : reference_kinds)
    set_reason(work.availability, kind,
               "Regular-session references currently support US stocks and depositary receipts "
               "in New York time.");
}

void reason_opening_gap(DrawWork& work, const std::string& reason) {
  set_reason(work.availability, "opening_gap", reason);
}

void reason_round_number(DrawWork& work, const Value& reference_list) {
  if (work.is_enabled("round_number") && !has_level(reference_list, "round_number"))
    set_reason(work.availability, "round_number",
               "Shown for supported U.S. equity prices from $0.50 to $20.");
}

void reason_opening_ranges(DrawWork& work, const Value& reference_list) {
  // Only a session read as ok can tell waiting apart from empty. Any other status is left to
  // reason_session_readers.
  if (status_of(work.today_session) != "ok") return;
  const CivilDate today = ny_date(work.now);
  for (const std::string& kind : enabled_among(work, OR_TYPES)) {
    if (has_level(reference_list, kind)) continue;
    // A kind starting with "or15" waits for 09:45 ET and any other for 09:35 ET, on today's New
    // York date. At 09:40 an or5 kind gets the no-trades sentence while an or15 kind still waits.
    const bool fifteen = kind.rfind("or15", 0) == 0;
    const double ready = ny_epoch(today, 9, fifteen ? 45 : 35);
    if (work.now < ready)
      set_reason(work.availability, kind,
                 std::string("Waiting for ") + (fifteen ? "09:45" : "09:35") + " ET.");
    else
      set_reason(work.availability, kind,
                 "No completed regular-session trades in the opening range.");
  }
}

// Overwrites every enabled event kind, whether or not a level exists.
void reason_unsupported_events(DrawWork& work) {
  for (const std::string& kind : enabled_among(work, EVENT_TYPES))
    set_reason(work.availability, kind,
               "Historical events currently support US stocks and depositary receipts with New "
               "York sessions.");
}

// Only event kinds missing from `found` get the sentence; found kinds keep whatever they had.
void reason_missing_events(DrawWork& work, const Value& found) {
  for (const std::string& kind : enabled_among(work, EVENT_TYPES))
    if (!has_level(found, kind))
      set_reason(work.availability, kind,
                 "No qualifying historical event reference was selected near today’s range.");
}

void reason_session_readers(DrawWork& work, const Value& reference_list) {
  // Pairs each session reader with the kinds it feeds, so one status explains several kinds at
  // once.
  const std::pair<const Value*, const KindSet*> readers[] = {
      {&work.premarket, &PREMARKET_TYPES}, {&work.today_session, &TODAY_TYPES}};
  for (const auto& [reader, kinds] : readers) {
    const std::string status = status_of(*reader);
    // Readers that are ok or disabled need no reason, and an unrecognised status writes nothing.
    if (status == "ok" || status == "disabled") continue;
    std::string reason;
    if (status == "not_started")
      reason = "This session has not started today.";
    else if (status == "no_trades")
      reason = "No trades were found for this session today.";
    else if (status == "unsupported")
      reason =
          "This session reference currently supports US stocks and depositary receipts with New "
          "York extended-hours data.";
    else
      continue;
    for (const std::string& kind : enabled_among(work, *kinds))
      if (!has_level(reference_list, kind)) set_reason_if_absent(work.availability, kind, reason);
  }
}

void reason_short_history(DrawWork& work) {
  // Two completed daily bars are the minimum. With zero or one, every enabled structure kind is
  // overwritten.
  if (work.daily.size() >= 2) return;
  for (const std::string& kind : enabled_among(work, STRUCTURE_TYPES))
    set_reason(work.availability, kind, "Insufficient completed daily history.");
}

void reason_intraday_readers(DrawWork& work) {
  for (const auto& [kind, reader] : work.intraday_readers()) {
    const std::string status = status_of(reader);
    if (status == "ok" || status == "disabled") continue;
    // Historical readers name their own date instead, so a date of 2025-11-05 becomes "the 11/05
    // session".
    std::string when = "today’s session";
    if (reader.get("historical").truthy()) {
      const CivilDate date = parse_iso_date(reader.at("date").as_string());
      when = "the " + format_date(date, "%m/%d") + " session";
    }
    std::string reason;
    if (kind == "support_zone") {
      if (status == "unsupported")
        reason =
            "Support holds currently support US stocks and depositary receipts with New York "
            "extended-hours data.";
      else if (status == "not_started")
        reason = "Today’s extended session has not started.";
      else if (status == "no_trades")
        reason = "No completed one-minute extended-hours candles were found for " + when + ".";
      else if (status == "no_pattern")
        reason =
            "No nearby floor had two independent confirmed support holds meeting price and "
            "minimum-activity requirements in the completed one-minute candles from " +
            when + ". Missing volume cannot qualify a test.";
      else
        continue;
    } else {
      // Any kind other than support_zone and ascending_support takes the falling resistance
      // wording.
      const bool rising = kind == "ascending_support";
      const std::string label =
          rising ? "Rising support trendline" : "Falling resistance trendline";
      const std::string lower = rising ? "rising support trendline" : "falling resistance trendline";
      const std::string pattern = rising ? "pullbacks with higher lows" : "rallies with lower highs";
      if (status == "unsupported")
        reason = label +
                 " currently supports US stocks and depositary receipts with New York "
                 "extended-hours data.";
      else if (status == "not_started")
        reason = "Today’s extended session has not started.";
      else if (status == "no_trades")
        reason = "No completed five-minute candles were found for " + when + ".";
      else if (status == "no_pattern")
        reason = "No nearby " + lower + " line had two independent, active " + pattern +
                 " and a valid intervening fit in " + when + ".";
      else
        continue;
    }
    // Overwrites, so an intraday reader's status replaces any earlier sentence for its kind.
    set_reason(work.availability, kind, reason);
  }
}

void reason_corridors(DrawWork& work, const LabelSourcesFn& sources) {
  // Skipped when the kind already has a reason, such as a short-history sentence set earlier. Also
  // skipped when any level already carries a label source of this kind.
  if (work.is_enabled("window") && !work.availability.contains("window") &&
      !has_label_source(work.levels, "window", sources))
    set_reason(work.availability, "window",
               "No large red candle range met the remaining-width and proximity requirements. "
               "Ranges need at least 25% of their original range, 5% of their top price, and two "
               "price ticks remaining.");
  if (work.is_enabled("gap") && !work.availability.contains("gap") &&
      !has_label_source(work.levels, "gap", sources))
    set_reason(work.availability, "gap",
               "No recent gap met the original-width and proximity requirements. Original gaps "
               "need at least 5% of the upper boundary price and two price ticks of width. "
               "Historical gap edges have their own filter. Small remnants show only the far "
               "edge.");
}

void reason_prior_roles(DrawWork& work, const LabelSourcesFn& sources) {
  // Without daily bars nothing is written, even for enabled kinds.
  if (work.daily.empty()) return;
  for (const std::string& kind : {std::string("former_support"), std::string("former_resistance")}) {
    if (!work.is_enabled(kind) || has_label_source(work.levels, kind, sources)) continue;
    std::string reason;
    // An existing area of this kind means one was found but not selected; no area at all means no
    // break qualified.
    if (!has_level(work.areas, kind))
      reason = std::string("No daily area in the loaded history has a confirmed break ") +
               (kind == "former_support" ? "below support" : "above resistance") +
               " still in effect.";
    else
      reason = "Qualifying areas ranked below the quorvane selected for this Draw.";
    set_reason_if_absent(work.availability, kind, reason);
  }
}

}  // namespace qv
