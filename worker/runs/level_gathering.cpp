/*
 * Collects the run's levels in a fixed sequence. Reference levels of each enabled category are
 * appended to one list. That list is handed to finders.analyze, or only to finders.spaced_levels.
 * Intraday reader levels are then added and everything is stable-sorted by price. gather_events
 * switches the pane's timeframe and session itself to fetch premarket and one-minute history for
 * the event finder. The reason_* helpers record why categories came out empty. Several of them
 * read the references list built so far, so their place in the sequence decides what they see.
 */
#include "worker/runs/level_gathering.h"

#include <algorithm>

#include "worker/catalog/price_ticks.h"
#include "worker/core/ny_time.h"
#include "worker/reactions/daily_context.h"
#include "worker/reactions/reaction_levels.h"
#include "worker/references/premarket_levels.h"
#include "worker/references/reference_levels.h"
#include "worker/runs/availability.h"
#include "worker/runs/draw_kinds.h"

namespace qv {


namespace {

// Copies each element of items onto the end of list, in order.
void append_all(Value& list, const Value& items) {
  for (const Value& item : items.as_list()) list.push_back(item);
}

// True when any kind of the group is enabled, so a whole category can be skipped with one test.
bool shares(const KindSet& enabled, const KindSet& group) { return any_enabled(enabled, group); }

// The argument defaults to an empty object, so tools that take no arguments can be called with the
// tool name alone.
Value call(DrawPane& pane, std::string_view tool, Value arguments = Value::object()) {
  return pane.chart().call(tool, arguments);
}

// The historical event levels with their own chart reads.
void gather_events(DrawWork& work, DrawPane& pane, const DrawFinders& finders, Value& references,
                   const NearFn& near, const TickFn& tick) {
  // The status starts as disabled so the field exists on every early return; later statuses
  // overwrite it.
  work.historical_events = Value::object({{"status", "disabled"}, {"levels", Value::list()}});
  if (!shares(work.enabled, EVENT_TYPES)) return;
  // For an unsupported symbol only the reason and the unsupported status are recorded, and no
  // chart calls are made.
  if (!work.premarket_supported()) {
    reason_unsupported_events(work);
    work.historical_events.set("status", "unsupported");
    return;
  }
  // Only daily bars dated before the bounds' session date count as completed history.
  const PremarketBounds bounds = premarket_bounds(work.now);
  Value history = Value::list();
  for (const Value& bar : work.daily.as_list())
    if (ny_date(bar.at("time").as_number()) < bounds.date) history.push_back(bar);
  // Keeps only the newest LOOKBACK completed sessions; with LOOKBACK + 3 bars, the oldest 3 are
  // erased.
  if (history.size() > static_cast<std::size_t>(LOOKBACK)) {
    List& items = history.as_list();
    items.erase(items.begin(), items.end() - LOOKBACK);
  }
  Value extended = Value::list();
  Value minutes = Value::list();
  // The premarket request spans from hour 4 (by ny_epoch) of the oldest kept session's date up to
  // today's premarket start, read as 30-minute extended-session bars.
  if (!history.empty() && work.is_enabled("prior_premarket_high")) {
    const Value first = history.at(std::size_t{0});
    const double start = ny_epoch(ny_date(first.at("time").as_number()), 4);
    call(pane, "chart_set_timeframe", Value::object({{"timeframe", "30"}}));
    call(pane, "chart_set_session", Value::object({{"session", "extended"}}));
    // The history is ensured before it is read, with at most 10 requests.
    call(pane, "data_ensure_history",
         Value::object({{"start", start},
                        {"session_name", "historical premarket"},
                        {"max_requests", 10}}));
    const Value answer = call(pane, "data_get_session_history",
                              Value::object({{"start", start}, {"end", bounds.start}}));
    extended = answer.at("bars");
  }
  // Today's one-minute bars are read only once the premarket has begun; the end is the earlier of
  // hour 20 of the session date and work.now.
  if (bounds.current >= bounds.start) {
    call(pane, "chart_set_timeframe", Value::object({{"timeframe", "1"}}));
    call(pane, "chart_set_session", Value::object({{"session", "extended"}}));
    call(pane, "data_ensure_history",
         Value::object({{"start", bounds.start}, {"session_name", "event intraday"}}));
    const double end = std::min(ny_epoch(bounds.date, 20), work.now);
    const Value answer = call(pane, "data_get_intraday",
                              Value::object({{"start", bounds.start}, {"end", end}}));
    minutes = answer.at("bars");
  }
  // Either read may still be an empty list. The finder gets all daily bars, not only the trimmed
  // history.
  const double price = work.reference.at("price").as_number();
  const Value found = finders.event_levels(work.daily, extended, minutes, price, work.now,
                                           work.enabled, near, tick, work.current_day);
  append_all(references, found);
  // no_pattern separates "searched and found nothing" from disabled or unsupported.
  // completed_sessions reports the trimmed count, at most LOOKBACK.
  work.historical_events =
      Value::object({{"status", found.empty() ? "no_pattern" : "ok"},
                     {"levels", found},
                     {"completed_sessions", static_cast<std::int64_t>(history.size())}});
  reason_missing_events(work, found);
}

}  // namespace

// The tick and near functions built here come from the quote and are shared by the event finder
// and the reaction areas.
void gather_levels(DrawWork& work, DrawPane& pane, const DrawFinders& finders, int max_levels,
                   double body_multiple) {
  const Value& reference = work.reference;
  const double price = reference.at("price").as_number();
  const Value* tick_value = reference.find("tick_size");
  // A missing or non-numeric tick_size falls back to DEFAULT_TICK_SIZE; variable_tick_size is
  // passed on as the reference holds it.
  const double tick_size =
      tick_value && tick_value->is_number() ? tick_value->as_number() : DEFAULT_TICK_SIZE;
  const Value variable_tick_size = reference.get("variable_tick_size");
  const PriceTicks ticks = PriceTicks::from_quote(reference);
  const TickFn tick = ticks.tick_fn();
  const NearFn near = ticks.near_fn();

  // 1-2. Prior-session and prior-week references.
  KindSet reference_kinds;
  // Reasons for unsupported reference kinds are still recorded, then the set is emptied so
  // explicit_references searches for none of them.
  for (const std::string& kind : REFERENCE_TYPES)
    if (work.is_enabled(kind)) reference_kinds.insert(kind);
  if (!work.premarket_supported()) {
    reason_unsupported_references(work, reference_kinds);
    reference_kinds.clear();
  }
  // Without daily bars the reach defaults to 0.25 instead of asking corridor_reach about an empty
  // list.
  const double reach = work.daily.empty() ? 0.25 : corridor_reach(work.daily);
  ReferenceResult explicit_refs =
      explicit_references(work.daily, price, reference_kinds, work.now, reach);
  Value references = Value::list();
  append_all(references, explicit_refs.levels);
  merge_reasons(work.availability, explicit_refs.reasons);

  // 3. Today's premarket and regular session.
  append_all(references, work.premarket.get("levels", Value::list()));
  append_all(references, work.today_session.get("levels", Value::list()));

  // 4. Opening gap.
  if (work.is_enabled("opening_gap") && work.premarket_supported()) {
    // A found gap is both appended and kept on today_session. Otherwise its reason is recorded, as
    // an empty text when gap_reference gave none.
    const Value open = work.today_session.get("open");
    GapReference gap = gap_reference(work.daily, work.now, reference, open);
    if (!gap.level.is_null()) {
      references.push_back(gap.level);
      work.today_session.set("opening_gap", gap.level);
    } else {
      reason_opening_gap(work, gap.reason.value_or(""));
    }
  }

  // 5. Whole and half dollars.
  if (work.is_enabled("round_number")) {
    // Round numbers are appended only when premarket is supported. reason_round_number runs in
    // either case and sees the list as built so far.
    if (work.premarket_supported())
      append_all(references, psychological_levels(price, Value(work.now)));
    reason_round_number(work, references);
  }

  // 6. Opening ranges.
  reason_opening_ranges(work, references);

  // 7. Prior after-hours and overnight.
  ReferenceResult extended =
      extended_references(pane.chart(), work.session, work.daily, work.now, work.enabled);
  append_all(references, extended.levels);
  merge_reasons(work.availability, extended.reasons);

  // 8. Historical events.
  gather_events(work, pane, finders, references, near, tick);

  // 9. Session readers.
  reason_session_readers(work, references);

  // 10-11. Structure gate and spacing.
  const bool structure = shares(work.enabled, STRUCTURE_TYPES);
  // Structure analysis needs at least two daily bars. With fewer, a short-history reason is
  // recorded and the references are only spaced, as when no structure kind is enabled.
  if (structure && work.daily.size() < 2) reason_short_history(work);
  Value levels = structure && work.daily.size() >= 2
                     ? finders.analyze(work.daily, max_levels, body_multiple, price, tick_size,
                                       variable_tick_size, references, work.enabled,
                                       work.current_day)
                     : finders.spaced_levels(references, tick_size, variable_tick_size);

  // 12. Intraday levels, then one ascending price order (equal prices keep this order).
  for (const Value* reader : {&work.support, &work.ascending, &work.descending})
    append_all(levels, reader->get("levels", Value::list()));
  // stable_sort keeps insertion order among equal prices. At a tie, the analysed or spaced level
  // comes first, then support, then ascending, then descending reader levels.
  List& items = levels.as_list();
  std::stable_sort(items.begin(), items.end(), [](const Value& a, const Value& b) {
    return a.at("price").as_number() < b.at("price").as_number();
  });
  work.levels = levels;

  // 13-14. Intraday and corridor reasons.
  reason_intraday_readers(work);
  reason_corridors(work, finders.label_sources);

  // 15. Daily areas and context.
  if (!work.daily.empty()) {
    // Obstructions are the enabled reaction areas followed by every final level. Without daily
    // bars, areas and context keep whatever they held before.
    work.areas = reaction_levels(work.daily, price, near, tick);
    Value obstructions = Value::list();
    for (const Value& area : work.areas.as_list())
      if (work.is_enabled(area.at("kind").as_string())) obstructions.push_back(area);
    append_all(obstructions, work.levels);
    work.context = daily_context(work.daily, work.levels, obstructions);
  }
}

}  // namespace qv
