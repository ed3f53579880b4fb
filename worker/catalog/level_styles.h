// The drawing vocabulary: role colours, the fixed colours of the other level families, zone-mark
// widths, the failed-rally palette, the light-theme colour table, line style names, the legend that
// describes each style family to the user, the map from level kind to style family, and the style
// of one level (`drawing_style`).
//
// Every colour is "#" and six lower-case hex digits, in the dark theme; the light theme maps each
// through LIGHT_COLORS. The tables are constant data, so any code may read them at any time.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "worker/core/value.h"

namespace qv {

struct RoleShades {
  std::string_view role;      // "support" or "resistance"
  std::string_view standard;  // current daily roles, corridors, events, intact rays
  std::string_view prior;     // broken prior support / resistance (brighter)
};
inline constexpr std::array<RoleShades, 2> ROLE_COLORS{{
    {"support", "#66bb6a", "#00e676"},
    {"resistance", "#d18b32", "#ffb74d"},
}};

inline constexpr std::string_view PREMARKET_COLOR = "#ff00ff";
inline constexpr std::string_view SESSION_COLOR = "#26c6da";
inline constexpr std::string_view CLOSE_COLOR = "#b0bec5";
inline constexpr std::string_view RALLY_COLOR = "#ff7043";
inline constexpr std::string_view RECLAIMED_RALLY_COLOR = "#90a4ae";
inline constexpr std::string_view RALLY_BORDER_COLOR = "#f48266";
inline constexpr std::string_view RECLAIMED_RALLY_BORDER_COLOR = "#c39889";
inline constexpr std::string_view SUPPORT_ZONE_COLOR = "#66bb6a";
inline constexpr std::string_view SUPPORT_ZONE_BORDER_COLOR = "#81c784";
inline constexpr int RALLY_FILL_TRANSPARENCY = 84;  // fill of the support-hold ovals
inline constexpr int RALLY_OUTLINE_WIDTH = 2;       // rally / support-zone levels and their ovals

struct RallyPaletteEntry {
  std::string_view name;
  std::string_view fill;
  std::string_view border;
  std::string_view reclaimed_fill;
  std::string_view reclaimed_border;
};
// Entry n colours the failed-rally zone whose `rally_color_index` is n.
inline constexpr std::array<RallyPaletteEntry, 5> RALLY_PALETTE{{
    {"coral", "#ff9a80", "#f48266", "#e59a86", "#ca826f"},
    {"blue", "#78bdff", "#6aaaff", "#69b7e8", "#60a5d4"},
    {"violet", "#cda0ff", "#b88aef", "#dca0e8", "#c087cd"},
    {"teal", "#62dfc9", "#51bdaa", "#6bcbb5", "#58af9c"},
    {"gold", "#ffdc72", "#dec055", "#e0c473", "#c6ab5e"},
}};

// Dark-theme colour -> light-theme colour, in the order of the catalog document's `lightColors`.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 31> LIGHT_COLORS{{
    {"#66bb6a", "#2e8332"}, {"#00e676", "#168247"}, {"#d18b32", "#ad5d00"},
    {"#ffb74d", "#b85d00"}, {"#ff00ff", "#b800b8"}, {"#26c6da", "#007b8a"},
    {"#b0bec5", "#646f7b"}, {"#ff7043", "#b85037"}, {"#90a4ae", "#64727c"},
    {"#f48266", "#a9432c"}, {"#c39889", "#8c594c"}, {"#81c784", "#287b32"},
    {"#ff9a80", "#b85037"}, {"#e59a86", "#9a6557"}, {"#ca826f", "#875547"},
    {"#78bdff", "#246fba"}, {"#6aaaff", "#1b61a7"}, {"#69b7e8", "#4c7391"},
    {"#60a5d4", "#3d637f"}, {"#cda0ff", "#8550b6"}, {"#b88aef", "#75449f"},
    {"#dca0e8", "#865d8d"}, {"#c087cd", "#754d7d"}, {"#62dfc9", "#007e6d"},
    {"#51bdaa", "#006b5c"}, {"#6bcbb5", "#47796b"}, {"#58af9c", "#37665a"},
    {"#ffdc72", "#946d00"}, {"#dec055", "#805c00"}, {"#e0c473", "#806d36"},
    {"#c6ab5e", "#6d5c2a"},
}};

// The chart's line style number (index) in words: 0 solid, 1 dotted, 2 dashed.
inline constexpr std::array<std::string_view, 3> STYLE_NAMES{"solid", "dotted", "dashed"};

struct StyleLegendRow {
  std::string_view id;  // the style family
  std::string_view title;
  std::string_view explanation;
  std::array<std::string_view, 2> colors;  // dark-theme colours; `color_count` of them are used
  std::size_t color_count;
  int linestyle;
};
// One row per style family except "rally" (which the panel never lists).
inline constexpr std::array<StyleLegendRow, 14> STYLE_LEGEND{{
    {"daily", "Daily support / resistance",
     "Green for a support role, orange for resistance. Dashed.", {"#66bb6a", "#d18b32"}, 2, 2},
    {"prior", "Broken support / resistance",
     "Brighter green or orange for the last completed daily role. Dashed.",
     {"#00e676", "#ffb74d"}, 2, 2},
    {"corridor", "Gap / red candle boundaries",
     "Green or orange, relative to the Draw quote. Dotted.", {"#66bb6a", "#d18b32"}, 2, 1},
    {"previous_range", "Previous-session high / low", "Cyan and dashed.", {SESSION_COLOR, ""}, 1, 2},
    {"historical_trend", "Broken trendline", "Neutral gray and dashed after a confirmed break.",
     {CLOSE_COLOR, ""}, 1, 2},
    {"psychological", "Psychological levels",
     "Gray and dotted at the nearby whole and half dollars.", {CLOSE_COLOR, ""}, 1, 1},
    {"day_range", "Today’s regular high / low", "Cyan and solid.", {SESSION_COLOR, ""}, 1, 0},
    {"previous_close", "Previous close", "Gray and dotted.", {CLOSE_COLOR, ""}, 1, 1},
    {"previous_open", "Previous open", "Gray and dashed.", {CLOSE_COLOR, ""}, 1, 2},
    {"event", "Historical event references",
     "Green below the Draw quote; orange at or above. Thin and dashed. Dates and original event "
     "sources stay in labels; intraday state appears in Details.",
     {"#66bb6a", "#d18b32"}, 2, 2},
    {"premarket", "Premarket high / low", "Fuchsia and solid.", {PREMARKET_COLOR, ""}, 1, 0},
    {"descending_resistance", "5m falling resistance trendline",
     "Thin orange ray: dotted with two anchors, solid after a third rejection. Broken rays are "
     "gray and dashed. Anchors stay fixed.",
     {"#d18b32", CLOSE_COLOR}, 2, 1},
    {"ascending_support", "5m rising support trendline",
     "Thin green ray: dotted with two anchors, solid after a third reaction. Broken rays are gray "
     "and dashed. Anchors stay fixed.",
     {"#66bb6a", CLOSE_COLOR}, 2, 1},
    {"support_zone", "Support holds",
     "Green trough ovals show confirmed rebounds. Repeated holds share one label. Ovals, 2px.",
     {SUPPORT_ZONE_COLOR, ""}, 1, 0},
}};

// Level kind -> style family: the 35 catalog kinds and `failed_rally`.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 36> FAMILY_BY_KIND{{
    {"resistance", "daily"},
    {"support", "daily"},
    {"former_support", "prior"},
    {"former_resistance", "prior"},
    {"gap", "corridor"},
    {"historical_gap", "corridor"},
    {"day_open", "day_range"},
    {"opening_gap", "day_range"},
    {"or5_high", "day_range"},
    {"or5_low", "day_range"},
    {"or15_high", "day_range"},
    {"or15_low", "day_range"},
    {"round_number", "psychological"},
    {"broken_trendlines", "historical_trend"},
    {"overnight_high", "premarket"},
    {"overnight_low", "premarket"},
    {"prior_afterhours_high", "previous_range"},
    {"prior_afterhours_low", "previous_range"},
    {"previous_week_high", "previous_range"},
    {"previous_week_low", "previous_range"},
    {"window", "corridor"},
    {"previous_high", "previous_range"},
    {"previous_low", "previous_range"},
    {"day_high", "day_range"},
    {"day_low", "day_range"},
    {"previous_close", "previous_close"},
    {"previous_open", "previous_open"},
    {"event_close", "event"},
    {"event_high", "event"},
    {"prior_premarket_high", "event"},
    {"premarket_high", "premarket"},
    {"premarket_low", "premarket"},
    {"failed_rally", "rally"},
    {"support_zone", "support_zone"},
    {"ascending_support", "ascending_support"},
    {"descending_resistance", "descending_resistance"},
}};

// Which family wins when a level belongs to several (its own kind, its label sources, its prior
// roles): earlier entries win.
inline constexpr std::array<std::string_view, 15> FAMILY_PRECEDENCE{
    "ascending_support", "descending_resistance", "rally",          "support_zone",
    "premarket",         "prior",                 "daily",          "corridor",
    "event",             "day_range",             "previous_range", "previous_close",
    "previous_open",     "psychological",         "historical_trend"};

// The style family of a level kind; nullopt for a kind outside FAMILY_BY_KIND.
std::optional<std::string_view> style_family_of(std::string_view kind);

// The colour to draw in `theme` ("dark" or "light", exact): dark returns `color` unchanged; light
// looks the colour up in LIGHT_COLORS ignoring letter case and returns it unchanged when it has no
// entry. Any other theme fails first with ValueError "Unknown drawing theme".
std::string theme_color(std::string_view color, std::string_view theme = "dark");

// A new list of the 14 legend rows ({id, title, explanation, colors, linestyle}) with their colours
// for `theme`. theme_legend() is STYLE_LEGEND as records.
Value theme_legend(std::string_view theme = "dark");

// The LIGHT_COLORS table as a record (the catalog document's `lightColors`).
Value light_colors_record();

// The legend sentence of a kind's style family. Fails (ValueError) for a kind without a family and
// for `failed_rally`, whose family has no legend row.
std::string_view category_appearance(std::string_view kind);

// Numbers the failed-rally records of `levels` (a list) 0, 1, 2, ... in their `rally_color_index`,
// ordered by the (peak_time, peak) of each record's first failure (stable for ties). Other records
// are untouched. A malformed failed-rally record fails before any record is changed.
void assign_rally_colors(Value& levels);

// The DrawingStyle of `level` against the run's `quote` price:
//   {color, linestyle, line_style, style_family, linewidth, [border_color], [rally_color_name],
//    drawing_theme}, in that key order.
// `sources` (a list of LabelSource records) replaces the level's own `label_sources` when given,
// even when empty. An empty `theme` means the level's `drawing_theme`, else "dark". The level is not
// changed. Fails with ValueError "Unknown drawing theme" for another theme; missing keys, an unknown
// ray state, a rally palette index outside 0..4 or an unknown prior role fail with ValueError/KeyError.
Value drawing_style(const Value& level, double quote, const std::optional<Value>& sources = std::nullopt,
                    std::string_view theme = "");

}  // namespace qv
