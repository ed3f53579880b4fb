// The text drawn beside a level: its label sources (one per origin of the level: the kind it stands
// for, its text, price and time) and the label built from them, in catalog label order, each part
// dated when it is not from today, broken prior support and resistance with their price or range.
//
// Everything here only computes; nothing writes to the level it is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "worker/core/value.h"

namespace qv {

// The level's label before any date: its `display_text` when non-empty; else its `label` when
// non-empty; else, for a kind other than "gap" and "window", the kind's LEVEL_NAMES entry (KeyError
// for a kind the catalog lacks); else (a corridor edge) its `description` for a "window" or for
// "Gap fill / Window entry", otherwise "Gap entry" or "Gap fill" by whether the description says
// "entry".
std::string undated_label(const Value& level);

// The kind that one label part stands for: the catalog kind whose LEVEL_NAMES entry equals the part
// exactly; failing that, the kind whose name, followed by one blank, begins the part, the longest
// such name winning ("Support hold 03/13" is a support hold, not a support); nullopt when no name
// fits.
std::optional<std::string_view> label_part_kind(std::string_view part);

// The level's LabelSource records {kind, text, price, time[, zone][, retest_time]}. A level that
// already has `label_sources` gets that very list back (also when empty), so a caller that changes
// it changes the level. Broken prior support and resistance give one source that holds the level's
// own `zone` record; support holds, trendlines and failed rallies one source of their own kind;
// every other level one source per " / " part of its label, dated from `prior_times` where the
// level has an entry for the part's kind.
Value label_sources(const Value& level);

// The label drawn on the chart (without PREFIX): the level's sources ordered by catalog label order
// (kinds outside the catalog last), then text, then newest first, on a copy (the level's stored list
// keeps its order); each source's text followed by its New York "%m/%d" date unless that is the date
// of `now` (epoch seconds; the current moment when absent), broken prior sources as
// "<title> · $low–$high" without date; repeated parts once; joined by " / ".
std::string drawing_label(const Value& level, std::optional<double> now = std::nullopt);

// The colour of the level's drawing: drawing_style(level, quote, label_sources(level)).color, in
// the level's own drawing theme (dark when it has none).
std::string drawing_color(const Value& level, double quote);

}  // namespace qv
