// The table of the 35 level kinds the system can find and draw: the panel group of each, its title
// (category name on the panel), its label (short name drawn on the chart), its explanation paragraph,
// whether it is chosen by default and its appearance sentence; plus the canonical kind order, the
// label order and the kind-to-label map.
//
// The record tables (GROUPS, CATALOG, LEVEL_NAMES) are built once on first use and shared by every
// reader; they must not be modified. CATALOG holds the very records that GROUPS holds.
#pragma once

#include <array>
#include <string_view>

#include "worker/catalog/gap_policy.h"
#include "worker/catalog/window_policy.h"
#include "worker/core/value.h"

namespace qv {

// The 35 kinds in canonical order: the order of the Draw's type selection and `enabled_types`.
inline constexpr std::array<std::string_view, 35> LEVEL_TYPES{
    "resistance",          "support",           "gap",                   "window",
    "premarket_high",      "premarket_low",     "former_support",        "former_resistance",
    "previous_high",       "previous_low",      "previous_close",        "day_high",
    "day_low",             "previous_open",     "event_close",           "prior_premarket_high",
    "support_zone",        "ascending_support", "descending_resistance", "event_high",
    "broken_trendlines",   "historical_gap",    "day_open",              "opening_gap",
    "or5_high",            "or5_low",           "round_number",          "or15_high",
    "or15_low",            "overnight_high",    "overnight_low",         "prior_afterhours_high",
    "prior_afterhours_low", "previous_week_high", "previous_week_low"};

// The entry order of LEVEL_NAMES: LEVEL_TYPES with its first eight kinds reordered (premarket kinds,
// then the two corridor kinds, then the daily roles).
inline constexpr std::array<std::string_view, 35> LABEL_ORDER{
    "premarket_high",      "premarket_low",     "gap",                   "window",
    "resistance",          "support",           "former_support",        "former_resistance",
    "previous_high",       "previous_low",      "previous_close",        "day_high",
    "day_low",             "previous_open",     "event_close",           "prior_premarket_high",
    "support_zone",        "ascending_support", "descending_resistance", "event_high",
    "broken_trendlines",   "historical_gap",    "day_open",              "opening_gap",
    "or5_high",            "or5_low",           "round_number",          "or15_high",
    "or15_low",            "overnight_high",    "overnight_low",         "prior_afterhours_high",
    "prior_afterhours_low", "previous_week_high", "previous_week_low"};

// The 13 kinds that are not chosen by default.
inline constexpr std::array<std::string_view, 13> DEFAULT_OFF{
    "broken_trendlines", "previous_open",        "window",
    "historical_gap",    "round_number",         "or15_high",
    "or15_low",          "overnight_high",       "overnight_low",
    "prior_afterhours_high", "prior_afterhours_low", "previous_week_high",
    "previous_week_low"};

bool is_default_off(std::string_view kind);

// The policy constants the category texts state ("5% of the top price", "25% of its range").
namespace level_catalog {
inline constexpr double MIN_PRICE_FRACTION = window_policy::MIN_PRICE_FRACTION;
inline constexpr double MIN_REMAINING_FRACTION = window_policy::MIN_REMAINING_FRACTION;
inline constexpr double GAP_MIN_PRICE_FRACTION = gap_policy::MIN_PRICE_FRACTION;
}  // namespace level_catalog

// The four CategoryGroup records {id, title, levels}, each level a Category record
// {kind, title, label, explanation, defaultOn, appearance}.
const Value& GROUPS();
// kind -> Category, in GROUPS order (the same records as GROUPS).
const Value& CATALOG();
// kind -> label, in LABEL_ORDER order.
const Value& LEVEL_NAMES();

// The catalog document {groups, legend, lightColors} (also the panel's categories.json). Its
// `groups` is GROUPS itself.
Value catalog_document();

}  // namespace qv
