// The reasons a Draw records for chosen categories that yield no level (the `availability` map).
// Each rule is applied at its own point of the pipeline; the map keeps the order in which kinds
// were first entered. "set" writes whatever the map holds (an existing kind keeps its place);
// "set if absent" leaves an earlier sentence in place.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "worker/core/value.h"
#include "worker/runs/draw_work.h"

namespace qv {

void set_reason(Value& availability, std::string_view kind, const std::string& text);
void set_reason_if_absent(Value& availability, std::string_view kind, const std::string& text);
// Sets every entry of a finder's reason map, in that map's order.
void merge_reasons(Value& availability, const Value& reasons);

// True when some record of `levels` has `kind`.
bool has_level(const Value& levels, std::string_view kind);
// True when some label source of some level of `levels` has `kind`.
using LabelSourcesFn = std::function<Value(const Value& level)>;
bool has_label_source(const Value& levels, std::string_view kind, const LabelSourcesFn& sources);

// Rule: "broken_trendlines" enabled without either trendline direction.
void reason_broken_trendlines(DrawWork& work);
// Rule: reference kinds on a chart without New York premarket data.
void reason_unsupported_references(DrawWork& work, const KindSet& reference_kinds);
// Rule: the opening gap finder's reason.
void reason_opening_gap(DrawWork& work, const std::string& reason);
// Rule: whole and half dollars without a level in the reference list.
void reason_round_number(DrawWork& work, const Value& reference_list);
// Rule: opening ranges still forming or empty.
void reason_opening_ranges(DrawWork& work, const Value& reference_list);
// Rule: event kinds on a chart without New York sessions.
void reason_unsupported_events(DrawWork& work);
// Rule: event kinds the event finder left without a level.
void reason_missing_events(DrawWork& work, const Value& found);
// Rule: the premarket and today's session readers' statuses.
void reason_session_readers(DrawWork& work, const Value& reference_list);
// Rule: structure kinds with fewer than two completed daily bars.
void reason_short_history(DrawWork& work);
// Rule: the intraday readers' statuses.
void reason_intraday_readers(DrawWork& work);
// Rule: daily range gaps and large red candle ranges without a drawn source.
void reason_corridors(DrawWork& work, const LabelSourcesFn& sources);
// Rule: broken prior support and resistance without a drawn source (only with daily bars).
void reason_prior_roles(DrawWork& work, const LabelSourcesFn& sources);

}  // namespace qv
