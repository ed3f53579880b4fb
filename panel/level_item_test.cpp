/*
 * Checks three things: how LevelItem::from_json reads one level into bands, defaults and fields;
 * how level_items keeps and orders the rows of a levels list; and how money formats prices. Most
 * tests run a table of cases under SCOPED_TRACE, so a failure names its case.
 */
#include "panel/level_item.h"

#include <gtest/gtest.h>

namespace qv::panel {
namespace {

LevelItem item_of(const char* text) {
  std::optional<LevelItem> item = LevelItem::from_json(Json::parse(text));
  EXPECT_TRUE(item.has_value()) << text;
  // A default LevelItem comes back when parsing yields nothing, so the test goes on and reports
  // its own mismatches after the recorded failure.
  return item.value_or(LevelItem{});
}

TEST(LevelItemTest, BandsFromZoneReactionAreasAndLabelSources) {
  struct Case {
    const char* name;
    const char* level;
    std::vector<std::pair<double, double>> bands;
  };
  // Bands come in the order own zone, reaction areas, label sources. A repeated band is kept once
  // and a flat zone (low equal to high) is dropped, so the first case gives one band. A bound that
  // is missing, not a number or a boolean, or a low above its high drops that band. One non-object
  // entry empties the whole list.
  const std::vector<Case> cases = {
      {"own zone, same reaction area and a flat label source give one band",
       R"({"price": 11, "label": "S", "zone": {"low": 10, "high": 12},
           "reaction_areas": [{"zone": {"low": 10, "high": 12}}],
           "label_sources": [{"zone": {"low": 12, "high": 12}}]})",
       {{10, 12}}},
      {"order: own, reaction areas, label sources",
       R"({"price": 11, "label": "S", "label_sources": [{"zone": {"low": 14, "high": 15}}],
           "reaction_areas": [{"zone": {"low": 1.5, "high": 2.5}}], "zone": {"low": 10, "high": 12}})",
       {{10, 12}, {1.5, 2.5}, {14, 15}}},
      {"reversed, missing and non-numeric bounds give nothing",
       R"({"price": 1, "label": "S", "zone": {"low": 12, "high": 10},
           "reaction_areas": [{"zone": {"low": 1}}, {"zone": {"low": "1", "high": 2}}, {"zone": [1, 2]}]})",
       {}},
      {"a list that is not only objects counts as empty",
       R"({"price": 1, "label": "S", "reaction_areas": [{"zone": {"low": 1, "high": 2}}, 3]})", {}},
      {"booleans are not numbers",
       R"({"price": 1, "label": "S", "zone": {"low": false, "high": true}})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(item_of(c.level).bands, c.bands);
  }
}

TEST(LevelItemTest, DefaultsAndSkippedLevels) {
  const LevelItem item = item_of(R"({"price": 12.5, "label": "Prior high"})");
  EXPECT_EQ(item.id, "");
  EXPECT_EQ(item.color, "#888888");
  EXPECT_EQ(item.linestyle, 2);
  EXPECT_EQ(item.explanation, "Click Draw to load this level’s explanation.");
  // A missing price, a price given as text or a boolean, and a label that is not text each make
  // from_json return nothing.
  EXPECT_FALSE(LevelItem::from_json(Json::parse(R"({"label": "x"})")));
  EXPECT_FALSE(LevelItem::from_json(Json::parse(R"({"price": "1", "label": "x"})")));
  EXPECT_FALSE(LevelItem::from_json(Json::parse(R"({"price": true, "label": "x"})")));
  EXPECT_FALSE(LevelItem::from_json(Json::parse(R"({"price": 1, "label": 3})")));
}

// Numbers of a document are range-checked before they become integers.
TEST(LevelItemTest, LinestyleMustBeAWholeNumberInRange) {
  struct Case {
    const char* value;
    std::int64_t linestyle;
  };
  // 0, 1.0 and 3 are taken. A fraction, a value past the 64-bit range (1e20, -1e300,
  // 18446744073709551615), a text, a boolean or null leaves the default 2.
  for (const Case& c : std::vector<Case>{{"0", 0}, {"1.0", 1}, {"3", 3}, {"1.5", 2}, {"1e20", 2},
                                         {"-1e300", 2}, {"\"1\"", 2}, {"true", 2}, {"null", 2},
                                         {"18446744073709551615", 2}}) {
    SCOPED_TRACE(c.value);
    const LevelItem item =
        item_of((std::string(R"({"price": 1, "label": "S", "linestyle": )") + c.value + "}").c_str());
    EXPECT_EQ(item.linestyle, c.linestyle);
  }
}

TEST(LevelItemTest, EqualityComparesEveryFieldAndBandsExactly) {
  const LevelItem a = item_of(R"({"price": 11, "label": "S", "zone": {"low": 10, "high": 12},
                                  "entity_id": "e1", "color": "#ff0000", "linestyle": 0})");
  LevelItem b = a;
  EXPECT_EQ(a, b);
  // A change in the last place of one bound already makes the items unequal: bands compare
  // exactly, with no tolerance.
  b.bands[0].second = 12.000000000000002;
  EXPECT_NE(a, b);
  b = a;
  b.explanation += " ";
  EXPECT_NE(a, b);
  b = a;
  b.id = "e2";
  EXPECT_NE(a, b);
}

TEST(LevelItemTest, RowsSortedByPriceHighestFirstStable) {
  const Json doc = Json::parse(R"({"levels": [{"price": 101.5, "label": "A"}, {"price": 99.0, "label": "B"},
                                              {"price": 101.5, "label": "C"}, {"label": "no price"}]})");
  const std::vector<LevelItem> rows = level_items(doc);
  // The entry without a price is skipped. A and C share 101.5 and keep their document order above
  // B.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].label, "A");
  EXPECT_EQ(rows[1].label, "C");
  EXPECT_EQ(rows[2].label, "B");
  // One entry that is not an object empties the whole result, as does a levels member that is not
  // a list.
  EXPECT_TRUE(level_items(Json::parse(R"({"levels": [{"price": 1, "label": "A"}, 2]})")).empty());
  EXPECT_TRUE(level_items(Json::parse(R"({"levels": {}})")).empty());
}

TEST(MoneyTest, PriceTexts) {
  EXPECT_EQ(money(1234.5), "$1,234.50");
  // Prices keep more decimals as they shrink: 12.3456 shows four places and 0.000123456789 rounds
  // to eight. 999.999999999 rounds up to $1,000.00, separator included.
  EXPECT_EQ(money(12.3456), "$12.3456");
  EXPECT_EQ(money(0.000123456789), "$0.00012346");
  EXPECT_EQ(money(1234567.0), "$1,234,567.00");
  EXPECT_EQ(money(10), "$10.00");
  EXPECT_EQ(money(-3), "-$3.00");
  EXPECT_EQ(money(999.999999999), "$1,000.00");
}

}  // namespace
}  // namespace qv::panel
