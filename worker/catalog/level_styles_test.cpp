/*
 * Checks the style functions with table-driven cases: colour mapping per theme, the legend
 * records, legend sentences per kind, failed-rally numbering and the full drawing style of many
 * level shapes. The helpers rally, level and sources_of build only the keys that each function
 * reads. Each drawing-style case pairs an input with its expected colour, line style, family,
 * width, optional border, rally name and theme. Beyond the values, the tests pin the key order of
 * the produced records. They also check that drawing_style leaves its input level unchanged.
 */
#include "worker/catalog/level_styles.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/json.h"

namespace qv {
namespace {

// Light lookups ignore letter case but return the table's own light colour. Dark colours and
// unmatched colours pass through exactly as given.
TEST(ThemeColor, Table) {
  struct Case {
    const char* color;
    const char* theme;
    const char* expected;
  };
  // #ff7043 and #ff9a80 both map to #b85037, so the light mapping cannot be inverted.
  const Case cases[] = {
      {"#66bb6a", "dark", "#66bb6a"},  {"#66bb6a", "light", "#2e8332"},
      {"#66BB6A", "light", "#2e8332"},  // the lookup ignores letter case
      {"#66BB6A", "dark", "#66BB6A"},   // dark never changes the colour
      {"#ABCDEF", "light", "#ABCDEF"},  // no entry: unchanged, letter case kept
      {"#ff7043", "light", "#b85037"},  // two dark colours share one light colour
      {"#ff9a80", "light", "#b85037"}, {"#c6ab5e", "light", "#6d5c2a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(theme_color(c.color, c.theme), c.expected) << c.color << " " << c.theme;
  }
  // The default theme is dark, so the colour is returned unchanged.
  EXPECT_EQ(theme_color("#66bb6a"), "#66bb6a");
}

// Only the exact lower-case names pass. The empty string fails here, whereas in drawing_style an
// empty theme means the level's saved theme. The same message for a non-colour string shows the
// theme is checked first.
TEST(ThemeColor, UnknownThemeFailsWhateverTheColour) {
  for (const char* theme : {"Light", "Dark", "", "night"}) {
    for (const char* color : {"#66bb6a", "not a colour"}) {
      try {
        theme_color(color, theme);
        // This is reached only if no exception was thrown.
        ADD_FAILURE() << theme;
      } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Unknown drawing theme");
      }
    }
  }
}

// Rows 3, 11 and 13 are previous_range, descending_resistance and support_zone. One-colour rows
// give lists of one, and descending_resistance maps both its orange and its gray.
TEST(ThemeLegend, ColoursFollowTheTheme) {
  Value light = theme_legend("light");
  ASSERT_EQ(light.size(), 14u);
  EXPECT_EQ(light.at(std::size_t{3}).at("colors"), Value::list({"#007b8a"}));
  EXPECT_EQ(light.at(std::size_t{11}).at("colors"), Value::list({"#ad5d00", "#646f7b"}));
  EXPECT_EQ(light.at(std::size_t{13}).at("colors"), Value::list({"#2e8332"}));
  Value dark = theme_legend();
  EXPECT_EQ(dark.at(std::size_t{0}).at("colors"), Value::list({"#66bb6a", "#d18b32"}));
  EXPECT_EQ(dark.at(std::size_t{6}).at("title"), Value("Today’s regular high / low"));
  // Pins the record's key order and the JSON writer's spacing for a one-colour row.
  EXPECT_EQ(json_line(dark.at(std::size_t{3})),
            "{\"id\": \"previous_range\", \"title\": \"Previous-session high / low\", "
            "\"explanation\": \"Cyan and dashed.\", \"colors\": [\"#26c6da\"], \"linestyle\": 2}");
  EXPECT_THROW(theme_legend("LIGHT"), ValueError);
}

TEST(CategoryAppearance, FamiliesAndFailures) {
  // overnight_high maps to the premarket family, so the sentence comes from that family's row.
  EXPECT_EQ(category_appearance("overnight_high"), "Fuchsia and solid.");
  EXPECT_EQ(category_appearance("broken_trendlines"),
            "Neutral gray and dashed after a confirmed break.");
  EXPECT_EQ(category_appearance("round_number"),
            "Gray and dotted at the nearby whole and half dollars.");
  EXPECT_THROW(category_appearance("failed_rally"), Error);  // "rally" has no legend row
  // A kind outside the family table fails before any legend lookup.
  EXPECT_THROW(category_appearance("no_such_kind"), Error);
}

// A failed-rally record with one failure, which is all that assign_rally_colors reads.
Value rally(double peak_time, double peak) {
  return Value::object(
      {{"kind", "failed_rally"},
       {"failures", Value::list({Value::object({{"peak", peak}, {"peak_time", peak_time}})})}});
}

// Ordered by (peak_time, peak): (100, 11) gets 0, (100, 12) gets 1 and (300, 10) gets 2. The equal
// (400, 9) pairs then get 3 and 4. The indexes are read through the original variables, so the
// test relies on the list holding those same records.
TEST(AssignRallyColors, OrdersByFirstFailedPeak) {
  Value support = Value::object({{"kind", "support"}});
  Value late = rally(300, 10.0);
  Value early_high = rally(100, 12.0);
  Value early_low = rally(100, 11.0);
  Value tie_a = rally(400, 9.0);
  Value tie_b = rally(400, 9.0);
  late.set("rally_color_index", 7);  // overwritten in place
  Value levels = Value::list({late, support, early_high, tie_a, early_low, tie_b});
  assign_rally_colors(levels);
  EXPECT_EQ(early_low.at("rally_color_index"), Value(0));
  EXPECT_EQ(early_high.at("rally_color_index"), Value(1));
  EXPECT_EQ(late.at("rally_color_index"), Value(2));
  EXPECT_EQ(tie_a.at("rally_color_index"), Value(3));  // equal pairs keep their list order
  EXPECT_EQ(tie_b.at("rally_color_index"), Value(4));
  EXPECT_FALSE(support.contains("rally_color_index"));
  // rally_color_index was added after kind and failures, and overwriting it does not move it.
  EXPECT_EQ(late.as_object().keys().back(), "rally_color_index");
}

// The second record's empty failures list makes the call throw. The good record before it still
// has no index, because every record is checked before any is written.
TEST(AssignRallyColors, MalformedRecordChangesNothing) {
  Value good = rally(100, 10.0);
  Value bad = Value::object({{"kind", "failed_rally"}, {"failures", Value::list()}});
  Value levels = Value::list({good, bad});
  EXPECT_ANY_THROW(assign_rally_colors(levels));
  EXPECT_FALSE(good.contains("rally_color_index"));
  // A record without a kind throws even though it is not a rally.
  Value no_kind = Value::list({Value::object({{"price", 1.0}})});
  EXPECT_ANY_THROW(assign_rally_colors(no_kind));
  // A list with no failed-rally records is left equal to its input.
  Value plain = Value::list({Value::object({{"kind", "support"}})});
  assign_rally_colors(plain);
  EXPECT_EQ(plain, Value::list({Value::object({{"kind", "support"}})}));
}

// A level with just the kind and the price that the quote-side families need.
Value level(const char* kind, double price) {
  return Value::object({{"kind", kind}, {"price", price}});
}

// drawing_style reads only each source's kind; the text is never read.
Value sources_of(std::initializer_list<const char*> kinds) {
  Value list = Value::list();
  for (const char* k : kinds) list.push_back(Value::object({{"kind", k}, {"text", k}}));
  return list;
}

// The reference output: key order and number forms as the JSON writer prints them.
TEST(DrawingStyle, SupportAtTheQuoteInTheDarkTheme) {
  // The price equals the quote, so this support kind is drawn in the resistance orange. It is
  // dashed, as the daily legend row says.
  EXPECT_EQ(json_line(drawing_style(level("support", 10.0), 10.0, std::nullopt, "dark")),
            "{\"color\": \"#d18b32\", \"linestyle\": 2, \"line_style\": \"dashed\", "
            "\"style_family\": \"daily\", \"linewidth\": 1, \"drawing_theme\": \"dark\"}");
}

// One drawing_style call and its expected result. An empty border or rally_name means that key
// must be absent.
struct StyleCase {
  const char* name;
  Value level;
  double quote;
  std::optional<Value> sources;
  const char* theme;
  // Expected: color, linestyle, family, linewidth, border ("" none), rally name ("" none), theme.
  const char* color;
  int linestyle;
  const char* family;
  int linewidth;
  const char* border;
  const char* rally_name;
  const char* drawing_theme;
};

std::vector<StyleCase> style_cases() {
  std::vector<StyleCase> cases;
  auto add = [&cases](StyleCase c) { cases.push_back(std::move(c)); };
  add({"support one cent below", level("support", 9.99), 10.0, std::nullopt, "", "#66bb6a", 2,
       "daily", 1, "", "", "dark"});
  // The colour follows the side of the quote, not the kind, so a resistance kind below the quote
  // is green.
  add({"resistance below quote is green", level("resistance", 9.0), 10.0, std::nullopt, "",
       "#66bb6a", 2, "daily", 1, "", "", "dark"});
  // Corridor levels are dotted, and a gap above the quote is orange.
  add({"gap above", level("gap", 11.0), 10.0, std::nullopt, "", "#d18b32", 1, "corridor", 1, "", "",
       "dark"});
  add({"window below", level("window", 9.0), 10.0, std::nullopt, "", "#66bb6a", 1, "corridor", 1,
       "", "", "dark"});
  add({"event at quote", level("event_close", 10.0), 10.0, std::nullopt, "", "#d18b32", 2, "event",
       1, "", "", "dark"});
  // The premarket_high source brings in the premarket family, which precedes daily, so the line is
  // fuchsia and solid.
  add({"premarket source beats daily", level("support", 9.0), 10.0,
       sources_of({"support", "premarket_high"}), "", "#ff00ff", 0, "premarket", 1, "", "",
       "dark"});
  {
    Value l = level("support", 9.0);
    l.set("label_sources", sources_of({"premarket_low"}));
    add({"own label sources when none given", l, 10.0, std::nullopt, "", "#ff00ff", 0, "premarket",
         1, "", "", "dark"});
    // An empty sources list still replaces label_sources, so only daily remains.
    add({"empty sources ignore label_sources", l, 10.0, Value::list(), "", "#66bb6a", 2, "daily", 1,
         "", "", "dark"});
  }
  {
    Value l = level("support", 9.0);
    // The prior_times key adds the prior family, which outranks daily. The timestamp is not read.
    l.set("prior_times", Value::object({{"former_resistance", 1700000000}}));
    l.set("reaction_areas", Value::list({Value::object({{"confirmed_role", "resistance"}}),
                                         Value::object({{"confirmed_role", "resistance"}})}));
    // The two areas share the resistance role, which counts once. It overrides the price below the
    // quote and gives bright orange.
    add({"prior role from areas beats quote side", l, 10.0, std::nullopt, "", "#ffb74d", 2, "prior",
         1, "", "", "dark"});
    Value mixed = l.deep_copy();
    mixed.set("confirmed_role", "support");
    // Own support plus the areas' resistance gives two roles, so the quote decides. 9 is below 10,
    // so the level is support in bright green.
    add({"two prior roles: quote side decides", mixed, 10.0, std::nullopt, "", "#00e676", 2,
         "prior", 1, "", "", "dark"});
    Value own = level("former_support", 11.0);
    own.set("confirmed_role", "support");
    // A single own role of support wins even though 11 is above the quote.
    add({"own confirmed role", own, 10.0, std::nullopt, "", "#00e676", 2, "prior", 1, "", "",
         "dark"});
    Value blank = level("former_support", 11.0);
    blank.set("confirmed_role", "");
    // The empty role is falsy, so 11 at or above 10 makes the level resistance, in bright orange.
    add({"empty confirmed role does not count", blank, 10.0, std::nullopt, "", "#ffb74d", 2,
         "prior", 1, "", "", "dark"});
  }
  {
    Value ray = Value::object({{"kind", "ascending_support"}});
    // A ray without a state is dotted, a confirmed ray is solid and a broken ray is gray and
    // dashed.
    add({"ray without state", ray, 10.0, std::nullopt, "", "#66bb6a", 1, "ascending_support", 1, "",
         "", "dark"});
    Value confirmed = ray.deep_copy();
    confirmed.set("state", "confirmed");
    add({"confirmed ray", confirmed, 10.0, std::nullopt, "", "#66bb6a", 0, "ascending_support", 1,
         "", "", "dark"});
    Value broken = ray.deep_copy();
    broken.set("state", "broken");
    add({"broken ray", broken, 10.0, std::nullopt, "", "#b0bec5", 2, "ascending_support", 1, "", "",
         "dark"});
    Value down = Value::object({{"kind", "descending_resistance"}, {"state", "provisional"}});
    add({"descending ray", down, 10.0, std::nullopt, "", "#d18b32", 1, "descending_resistance", 1,
         "", "", "dark"});
  }
  {
    Value r = Value::object({{"kind", "failed_rally"}, {"state", "reclaimed"}});
    // Without an index, a reclaimed rally gets the fixed reclaimed fill and border, solid and 2
    // wide, with no rally_color_name.
    add({"reclaimed rally without index", r, 10.0, std::nullopt, "", "#90a4ae", 0, "rally", 2,
         "#c39889", "", "dark"});
    Value indexed = r.deep_copy();
    indexed.set("rally_color_index", 1);
    // Index 1 is the blue entry, and reclaimed selects its reclaimed fill and border.
    add({"reclaimed rally with index", indexed, 10.0, std::nullopt, "", "#69b7e8", 0, "rally", 2,
         "#60a5d4", "blue", "dark"});
    Value active = Value::object({{"kind", "failed_rally"}, {"rally_color_index", 4}});
    // Index 4 is gold, and both its fill and border pass through the light table.
    add({"active gold rally, light", active, 10.0, std::nullopt, "light", "#946d00", 0, "rally", 2,
         "#805c00", "gold", "light"});
    // The support_zone source loses to the rally family, which comes earlier in the precedence.
    add({"active rally beats support zone", Value::object({{"kind", "failed_rally"}}), 10.0,
         sources_of({"support_zone"}), "", "#ff7043", 0, "rally", 2, "#f48266", "", "dark"});
  }
  add({"support zone light", Value::object({{"kind", "support_zone"}}), 10.0, std::nullopt, "light",
       "#2e8332", 0, "support_zone", 2, "#287b32", "", "light"});
  // A kind with no family falls back to daily and to the side of the quote.
  add({"unknown kind is daily", level("mystery", 9.0), 10.0, std::nullopt, "", "#66bb6a", 2,
       "daily", 1, "", "", "dark"});
  {
    Value saved = level("support", 9.0);
    saved.set("drawing_theme", "light");
    // An empty theme takes the level's saved light theme.
    add({"saved theme when none given", saved, 10.0, std::nullopt, "", "#2e8332", 2, "daily", 1, "",
         "", "light"});
    add({"given theme beats saved", saved, 10.0, std::nullopt, "dark", "#66bb6a", 2, "daily", 1, "",
         "", "dark"});
  }
  add({"overnight is premarket", Value::object({{"kind", "overnight_low"}}), 10.0, std::nullopt, "",
       "#ff00ff", 0, "premarket", 1, "", "", "dark"});
  // Previous-week and after-hours kinds share the cyan, dashed previous-range row.
  add({"prior week is previous range", Value::object({{"kind", "previous_week_high"}}), 10.0,
       std::nullopt, "", "#26c6da", 2, "previous_range", 1, "", "", "dark"});
  add({"after-hours is previous range, light", Value::object({{"kind", "prior_afterhours_high"}}),
       10.0, std::nullopt, "light", "#007b8a", 2, "previous_range", 1, "", "", "light"});
  // The remaining families take their legend row's first colour and line style.
  add({"day range", Value::object({{"kind", "or5_low"}}), 10.0, std::nullopt, "", "#26c6da", 0,
       "day_range", 1, "", "", "dark"});
  add({"previous close", Value::object({{"kind", "previous_close"}}), 10.0, std::nullopt, "",
       "#b0bec5", 1, "previous_close", 1, "", "", "dark"});
  add({"previous open", Value::object({{"kind", "previous_open"}}), 10.0, std::nullopt, "",
       "#b0bec5", 2, "previous_open", 1, "", "", "dark"});
  add({"psychological", Value::object({{"kind", "round_number"}}), 10.0, std::nullopt, "",
       "#b0bec5", 1, "psychological", 1, "", "", "dark"});
  add({"historical trend", Value::object({{"kind", "broken_trendlines"}}), 10.0, std::nullopt, "",
       "#b0bec5", 2, "historical_trend", 1, "", "", "dark"});
  return cases;
}

// Keys must come in a fixed order: color, linestyle, line_style, style_family and linewidth, then
// the optional border and rally name, then drawing_theme. line_style must name the linestyle
// number.
TEST(DrawingStyle, FamiliesPrecedenceAndThemes) {
  const char* names[] = {"solid", "dotted", "dashed"};
  for (const StyleCase& c : style_cases()) {
    SCOPED_TRACE(c.name);
    // The copy is taken before the call so that the final comparison catches any change to the
    // input.
    Value before = c.level.deep_copy();
    Value style = drawing_style(c.level, c.quote, c.sources, c.theme);
    std::vector<std::string> keys{"color", "linestyle", "line_style", "style_family", "linewidth"};
    if (*c.border) keys.push_back("border_color");
    if (*c.rally_name) keys.push_back("rally_color_name");
    keys.push_back("drawing_theme");
    EXPECT_EQ(style.as_object().keys(), keys);
    EXPECT_EQ(style.at("color"), Value(c.color));
    EXPECT_EQ(style.at("linestyle"), Value(c.linestyle));
    EXPECT_EQ(style.at("line_style"), Value(names[c.linestyle]));
    EXPECT_EQ(style.at("style_family"), Value(c.family));
    EXPECT_EQ(style.at("linewidth"), Value(c.linewidth));
    if (*c.border) {
      EXPECT_EQ(style.at("border_color"), Value(c.border));
    }
    if (*c.rally_name) {
      EXPECT_EQ(style.at("rally_color_name"), Value(c.rally_name));
    }
    EXPECT_EQ(style.at("drawing_theme"), Value(c.drawing_theme));
    EXPECT_EQ(c.level, before);  // the level is read only
  }
}

// Every malformed input must throw, but only the wrong-case theme pins the exception type and
// message.
TEST(DrawingStyle, Failures) {
  auto fails = [](const Value& l, const char* theme = "") {
    EXPECT_ANY_THROW(drawing_style(l, 10.0, std::nullopt, theme)) << json_line(l) << theme;
  };
  try {
    drawing_style(level("support", 9.0), 10.0, std::nullopt, "Dark");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown drawing theme");
  }
  Value saved = level("premarket_high", 9.0);
  // An unknown saved theme fails when the colours are mapped.
  saved.set("drawing_theme", "sepia");
  fails(saved);
  fails(Value::object({{"price", 9.0}}));                   // no kind
  // The daily family needs a price to choose the side of the quote.
  fails(Value::object({{"kind", "support"}}));              // quote-side family without price
  fails(Value::object({{"kind", "gap"}, {"price", "9"}}));  // price not a number
  fails(Value::object({{"kind", "ascending_support"}, {"state", "faded"}}));
  // 5 is one past the last palette entry, and -1 is below the first.
  for (int index : {5, -1}) {
    fails(Value::object({{"kind", "failed_rally"}, {"rally_color_index", index}}));
  }
  Value prior = level("former_support", 9.0);
  prior.set("reaction_areas", Value::list({Value::object({{"zone", Value::object()}})}));
  fails(prior);  // an area without confirmed_role
  prior.set("reaction_areas", Value::list({Value::object({{"confirmed_role", "pivot"}})}));
  fails(prior);  // a role without a colour
  Value bad_source = level("support", 9.0);
  // A given source without a kind throws when its kind is read.
  EXPECT_ANY_THROW(drawing_style(bad_source, 10.0, Value::list({Value::object({{"text", "x"}})})));
}

}  // namespace
}  // namespace qv
