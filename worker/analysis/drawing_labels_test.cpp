/*
 * Tests the label helpers on levels parsed from JSON or built with Value::object, pinning times to
 * fixed New York instants so dated and undated parts are predictable. The cases cover the
 * undated-label fallbacks, how sources are derived or handed back as stored, and kind matching by
 * the longest catalog name. They also cover drawing_label's ordering, dating and deduplication,
 * the worker clock standing in for a missing instant, and theme-dependent colours. Several checks
 * confirm the input level is left unchanged or that a returned container is shared with it.
 */
#include "worker/analysis/drawing_labels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/core/json.h"
#include "worker/core/ny_time.h"
#include "worker/core/testdata/test_support.h"
#include "worker/testing/fake_clock.h"

namespace qv {
namespace {

// Lets each case write its level as a JSON literal.
Value parse(std::string_view text) { return parse_json(text); }

// 2024-03-14 12:00 New York (EDT) and moments around it.
const double kNoon = ny_epoch({2024, 3, 14}, 12, 0, 0);
// The morning of the previous New York day, so labels drawn at kNoon carry its month/day suffix.
const double kYesterday = ny_epoch({2024, 3, 13}, 10, 0, 0);
// 23:30 New York on the 13th is already the 14th in UTC.
const double kLateYesterday = ny_epoch({2024, 3, 13}, 23, 30, 0);

// Collects only the kinds, so part-to-kind matching can be checked without spelling out every
// source field.
std::vector<std::string> kinds_of(const Value& sources) {
  std::vector<std::string> out;
  for (const Value& s : sources.as_list()) out.emplace_back(std::string_view(s.at("kind").as_string()));
  return out;
}

TEST(UndatedLabel, TextOfEachKindOfLevel) {
  struct Case {
    const char* name;
    const char* level;
    const char* expected;
  };
  // The cases follow undated_label's priority: display_text, then a non-empty label, then the
  // catalog name, then the gap and window description rules.
  const Case cases[] = {
      {"display text wins", R"({"kind":"support","display_text":"Unbroken daily low","label":"X"})",
       "Unbroken daily low"},
      {"label next", R"({"kind":"support","display_text":"","label":"PMH / PDH"})", "PMH / PDH"},
      {"catalog name", R"({"kind":"previous_high"})", "PDH"},
      {"window edge takes its description", R"({"kind":"window","description":"Window top"})",
       "Window top"},
      {"gap fill and window entry", R"({"kind":"gap","description":"Gap fill / Window entry"})",
       "Gap fill / Window entry"},
      {"down gap entry", R"({"kind":"gap","description":"Gap entry down"})", "Gap entry"},
      {"down gap fill", R"({"kind":"gap","description":"Gap fill down"})", "Gap fill"},
      {"entry in any letter case", R"({"kind":"gap","description":"ENTRY edge"})", "Gap entry"},
  };
  for (const Case& c : cases) {
    // Tags any failure with the case name, since all cases share one EXPECT.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(undated_label(parse(c.level)), c.expected);
  }
}

TEST(LabelSources, SourcesOfEachKindOfLevel) {
  {
    SCOPED_TRACE("catalog name dated from prior_times");
    // prior_times has an entry for the level's own kind, so the single source takes time 50
    // instead of the level's 100.
    const Value level = parse(R"({"price":12.5,"kind":"previous_high","time":100,
                                  "prior_times":{"previous_high":50}})");
    EXPECT_EQ(label_sources(level),
              parse(R"([{"kind":"previous_high","text":"PDH","price":12.5,"time":50}])"));
  }
  {
    SCOPED_TRACE("joined label split into parts; unmatched part takes the level's kind");
    // Only the last part falls back to the level's kind "gap", and only it finds a prior_times
    // entry. The PMH and PDH parts keep the level's time 7.
    const Value level = parse(R"({"price":9,"kind":"gap","time":7,"label":"PMH / PDH / Gap fill",
                                  "prior_times":{"gap":3}})");
    EXPECT_EQ(label_sources(level), parse(R"([
      {"kind":"premarket_high","text":"PMH","price":9,"time":7},
      {"kind":"previous_high","text":"PDH","price":9,"time":7},
      {"kind":"gap","text":"Gap fill","price":9,"time":3}])"));
  }
  {
    SCOPED_TRACE("broken prior support holds its own zone and the retest time");
    const Value level = parse(R"({"price":12.5,"kind":"former_support","time":100,
                                  "zone":{"low":12.3,"high":12.8},"retest":{"time":140}})");
    const Value sources = label_sources(level);
    EXPECT_EQ(sources, parse(R"([{"kind":"former_support","text":"Broken support","price":12.5,
                                  "time":100,"zone":{"low":12.3,"high":12.8},"retest_time":140}])"));
    // same_container checks that the source shares the level's zone record rather than holding an
    // equal copy.
    EXPECT_TRUE(sources[0].at("zone").same_container(level.at("zone")));
  }
  {
    SCOPED_TRACE("an empty retest adds no retest time");
    // An empty retest object is falsy, so no retest_time is set.
    const Value level = parse(R"({"price":1,"kind":"former_resistance","time":2,"retest":{}})");
    const Value sources = label_sources(level);
    EXPECT_FALSE(sources[0].contains("retest_time"));
  }
  {
    SCOPED_TRACE("support hold keeps its whole text as one source");
    // A support_zone level skips splitting, so the " / " in its display text does not create a
    // second part.
    const Value level = parse(R"({"price":4,"kind":"support_zone","time":5,
                                  "display_text":"Support hold / x2"})");
    EXPECT_EQ(label_sources(level),
              parse(R"([{"kind":"support_zone","text":"Support hold / x2","price":4,"time":5}])"));
  }
  {
    SCOPED_TRACE("stored sources are handed out as they are, also when empty");
    // An empty stored list comes back as it is instead of being rebuilt from the kind, and a label
    // with no sources is the empty string.
    const Value level = parse(R"({"price":4,"kind":"support","time":5,"label_sources":[]})");
    const Value sources = label_sources(level);
    EXPECT_TRUE(sources.same_container(level.at("label_sources")));
    EXPECT_EQ(drawing_label(level, kNoon), "");
  }
}

// A label part that begins with a shorter catalog name followed by a blank ("Support hold" begins
// with "Support ") is the kind of the longest name that fits, an exact name first.
TEST(LabelSources, PartsNamedByTheLongestFittingCatalogName) {
  // The level's own kind never appears, because every part matches a catalog name. "Support hold"
  // with a date matches support_zone by the blank rule, and "Broken support" with a price matches
  // former_support.
  const Value level = parse(R"({"price":4,"kind":"previous_close","time":5,
      "label":"Support / Support hold / Support hold 03/13 / Prior AH high / Broken support · $1.00"})");
  EXPECT_EQ(kinds_of(label_sources(level)),
            (std::vector<std::string>{"support", "support_zone", "support_zone",
                                      "prior_afterhours_high", "former_support"}));
  EXPECT_EQ(label_part_kind("Support hold"), std::optional<std::string_view>("support_zone"));
  // No blank follows "Support", so the prefix rule rejects it and nothing matches.
  EXPECT_EQ(label_part_kind("Supporting"), std::nullopt);
  EXPECT_EQ(label_part_kind("Support"), std::optional<std::string_view>("support"));

  // The support hold source orders and dates as a support hold: after the daily support.
  const Value merged = parse(R"({"price":4,"kind":"previous_close","time":5,"label_sources":[
      {"kind":"support_zone","text":"Support hold","price":4,"time":0},
      {"kind":"support","text":"Support","price":4,"time":0}]})");
  // All times are stamped to kNoon so neither part is dated and only label rank decides the order,
  // which reverses the stored order.
  Value stamped = merged.deep_copy();
  for (Value& s : stamped.at("label_sources").as_list()) s.set("time", kNoon);
  EXPECT_EQ(drawing_label(stamped, kNoon), "Support / Support hold");
}

TEST(DrawingLabel, OrderDatesAndPriorRanges) {
  struct Case {
    const char* name;
    Value sources;
    std::string expected;
  };
  // Every source gets the same price, so only kind, text and time vary between cases.
  const auto src = [](const char* kind, const char* text, double time) {
    return Value::object({{"kind", kind}, {"text", text}, {"price", 12.5}, {"time", time}});
  };
  // Each case isolates one rule: rank beats input order, and the New York date is used even after
  // the UTC date has rolled over. Identical dated parts collapse, newer comes first within equal
  // text, and text is the second key. Unknown kinds sort last, and prior ranges are formatted from
  // the zone or the price.
  const Case cases[] = {
      {"label order, not source order; yesterday dated",
       Value::list({src("previous_high", "PDH", kYesterday), src("premarket_high", "PMH", kNoon)}),
       "PMH / PDH 03/13"},
      {"late evening in New York is that New York day",
       Value::list({src("previous_close", "PDC", kLateYesterday)}), "PDC 03/13"},
      {"same kind and text on one day give one part",
       Value::list({src("event_high", "High-volume day high", kYesterday),
                    src("event_high", "High-volume day high", kYesterday + 60)}),
       "High-volume day high 03/13"},
      {"on two days the newer comes first",
       Value::list({src("event_high", "High-volume day high", kYesterday),
                    src("event_high", "High-volume day high", kNoon)}),
       "High-volume day high / High-volume day high 03/13"},
      {"text order inside one kind",
       Value::list({src("gap", "Gap fill", kNoon), src("gap", "Daily gap", kNoon)}),
       "Daily gap / Gap fill"},
      {"a kind outside the catalog sorts last",
       Value::list({src("failed_rally", "Failed rally", kNoon), src("previous_week_low", "Prior week low", kNoon)}),
       "Prior week low / Failed rally"},
      {"prior support with a zone range, never dated",
       Value::list({Value::object({{"kind", "former_support"}, {"text", "Broken support"},
                                   {"price", 12.5}, {"time", kYesterday},
                                   {"zone", Value::object({{"low", 12.3}, {"high", 12.8}})}})}),
       "Prior daily support · $12.30–$12.80"},
      {"prior resistance with equal zone bounds",
       Value::list({Value::object({{"kind", "former_resistance"}, {"text", "Broken resistance"},
                                   {"price", 12.5}, {"time", kYesterday},
                                   {"zone", Value::object({{"low", 12.3}, {"high", 12.3}})}})}),
       "Prior daily resistance · $12.30"},
      {"prior support without a zone takes its price",
       Value::list({Value::object({{"kind", "former_support"}, {"text", "Broken support"},
                                   {"price", 1234.5}, {"time", kYesterday}})}),
       "Prior daily support · $1,234.50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored sources drive the label, so the wrapping level's kind is never consulted.
    const Value level = Value::object({{"price", 12.5}, {"kind", "support"}, {"time", kNoon},
                                       {"label_sources", c.sources}});
    // Serialising before and after proves that the sort works on a copy.
    const std::string before = json_line(level);
    EXPECT_EQ(drawing_label(level, kNoon), c.expected);
    EXPECT_EQ(json_line(level), before) << "the level's stored sources keep their order";
  }
}

TEST(DrawingLabel, LevelWithoutStoredSources) {
  // With no stored sources, the label comes from the catalog name for previous_close.
  const Value level = parse(R"({"price":12.5,"kind":"previous_close","time":0})");
  Value dated = level.deep_copy();
  dated.set("time", kYesterday);
  EXPECT_EQ(drawing_label(dated, kNoon), "PDC 03/13");
  // An hour after noon is still the same New York day, so the suffix disappears.
  dated.set("time", kNoon + 3600);
  EXPECT_EQ(drawing_label(dated, kNoon), "PDC");
  // drawing_label derived sources without writing them back to the level.
  EXPECT_FALSE(dated.contains("label_sources"));
  {
    // Without an instant, "today" is the worker's clock's.
    const testing::SimClockAt clock("2024-03-14T12:00:00-04:00");
    // SimClockAt pins the worker clock to the same noon, so omitting `now` must match the results
    // of passing kNoon.
    EXPECT_EQ(drawing_label(dated), "PDC");
    dated.set("time", kYesterday);
    EXPECT_EQ(drawing_label(dated), "PDC 03/13");
  }
}

TEST(DrawingColor, UsesTheLevelsSources) {
  // A prior close whose label also names a premarket high takes the premarket colour.
  const Value level = parse(R"({"price":12.5,"kind":"previous_close","time":0,"label":"PMH / PDC"})");
  // The PMH part leads the sources, and the expected value is drawing_style's colour for it under
  // the default dark theme.
  EXPECT_EQ(drawing_color(level, 12.0), "#ff00ff");
  Value light = level.deep_copy();
  // Setting a light drawing_theme on a copy switches to the light palette for the same sources.
  light.set("drawing_theme", "light");
  EXPECT_EQ(drawing_color(light, 12.0), "#b800b8");
}

}  // namespace
}  // namespace qv
