/*
 * Checks the built catalog tables against the constant arrays in the header. The tests cover
 * several things: every table holds the same 35 kinds exactly once, group and label orders, the
 * default selection, distinct titles and labels, each item's key layout and appearance, the
 * survival of typographic characters in the texts, the policy constants, and the shape of the
 * catalog document. Several checks compare ordered key lists, so they depend on objects keeping
 * their insertion order.
 */
#include "worker/catalog/level_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "worker/catalog/level_styles.h"
#include "worker/core/json.h"

namespace qv {
namespace {

// Returns the keys in the object's stored order, which the tests compare against ordered vectors.
std::vector<std::string> keys_of(const Value& object) { return object.as_object().keys(); }

// A multiset rather than a set, so a kind appearing twice in one table makes the comparison fail
// instead of collapsing into a single entry.
template <typename Seq>
std::multiset<std::string> as_multiset(const Seq& seq) {
  return std::multiset<std::string>(seq.begin(), seq.end());
}

// The set size of 35 proves LEVEL_TYPES has no duplicates. Each multiset comparison that follows
// then proves another table holds exactly those kinds, each once.
TEST(LevelCatalog, EveryTableHoldsTheSame35KindsOnce) {
  std::set<std::string> kinds(LEVEL_TYPES.begin(), LEVEL_TYPES.end());
  ASSERT_EQ(kinds.size(), 35u);
  EXPECT_EQ(as_multiset(LABEL_ORDER), as_multiset(LEVEL_TYPES));
  EXPECT_EQ(as_multiset(keys_of(CATALOG())), as_multiset(LEVEL_TYPES));
  EXPECT_EQ(as_multiset(keys_of(LEVEL_NAMES())), as_multiset(LEVEL_TYPES));

  std::multiset<std::string> in_groups;
  std::vector<std::size_t> sizes;
  for (const Value& group : GROUPS().as_list()) {
    EXPECT_EQ(keys_of(group), (std::vector<std::string>{"id", "title", "levels"}));
    sizes.push_back(group.at("levels").size());
    for (const Value& item : group.at("levels").as_list()) {
      // Collects the kinds across all groups, so a kind listed in two groups or in none would show
      // up as a mismatch below.
      in_groups.emplace(item.at("kind").as_string());
      // CATALOG holds the very records of GROUPS.
      EXPECT_TRUE(item.same_container(CATALOG().at(item.at("kind").as_string())));
    }
  }
  EXPECT_EQ(in_groups, as_multiset(LEVEL_TYPES));
  // These are the per-group counts of rows in CATEGORY_ROWS: 21 sessions, 8 structure, 3
  // trendlines and 3 events, adding up to 35.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{21, 8, 3, 3}));
}

// CATALOG starts with day_open and ends with prior_premarket_high because it follows the
// group-then-row build order, not LEVEL_TYPES, whose first kind is resistance.
TEST(LevelCatalog, OrdersAndFirstEntries) {
  std::vector<std::string> catalog_keys = keys_of(CATALOG());
  EXPECT_EQ(catalog_keys.front(), "day_open");
  EXPECT_EQ(catalog_keys.back(), "prior_premarket_high");
  std::vector<std::string> names = keys_of(LEVEL_NAMES());
  EXPECT_EQ(names, std::vector<std::string>(LABEL_ORDER.begin(), LABEL_ORDER.end()));
  EXPECT_EQ(names.front(), "premarket_high");
  EXPECT_EQ(LEVEL_NAMES().at("premarket_high"), Value("PMH"));
  // LABEL_ORDER is LEVEL_TYPES with only its first eight entries reordered.
  EXPECT_TRUE(std::equal(LABEL_ORDER.begin() + 8, LABEL_ORDER.end(), LEVEL_TYPES.begin() + 8));
  std::vector<std::string> groups;
  for (const Value& g : GROUPS().as_list()) groups.emplace_back(g.at("id").as_string());
  EXPECT_EQ(groups, (std::vector<std::string>{"sessions", "structure", "trendlines", "events"}));
}

// Expects exactly 35 − 13 = 22 kinds to be on, listed in LEVEL_TYPES order; any change to
// DEFAULT_OFF must update this list as well.
TEST(LevelCatalog, DefaultSelection) {
  std::vector<std::string> on;
  for (std::string_view kind : LEVEL_TYPES) {
    const Value& item = CATALOG().at(kind);
    EXPECT_EQ(item.at("defaultOn").as_bool(), !is_default_off(kind)) << kind;
    if (item.at("defaultOn").as_bool()) on.emplace_back(kind);
  }
  EXPECT_EQ(on, (std::vector<std::string>{"resistance",
                                          "support",
                                          "gap",
                                          "premarket_high",
                                          "premarket_low",
                                          "former_support",
                                          "former_resistance",
                                          "previous_high",
                                          "previous_low",
                                          "previous_close",
                                          "day_high",
                                          "day_low",
                                          "event_close",
                                          "prior_premarket_high",
                                          "support_zone",
                                          "ascending_support",
                                          "descending_resistance",
                                          "event_high",
                                          "day_open",
                                          "opening_gap",
                                          "or5_high",
                                          "or5_low"}));
  EXPECT_EQ(DEFAULT_OFF.size(), 13u);
}

// Titles and labels must each be unique across all 35 kinds. Only the six kinds listed below may
// use the same text for both their title and their label.
TEST(LevelCatalog, TitlesAndLabelsAreDistinct) {
  std::set<std::string> titles, labels, same;
  for (const auto& [kind, item] : CATALOG().as_object()) {
    titles.emplace(item.at("title").as_string());
    labels.emplace(item.at("label").as_string());
    if (item.at("title") == item.at("label")) same.emplace(kind);
  }
  EXPECT_EQ(titles.size(), 35u);
  EXPECT_EQ(labels.size(), 35u);
  EXPECT_EQ(same, (std::set<std::string>{"resistance", "support", "overnight_high", "overnight_low",
                                         "previous_week_high", "previous_week_low"}));
}

// Every kind must have a style family in level_styles, and its appearance must equal
// category_appearance, because build_tables copies that sentence into the item.
TEST(LevelCatalog, EveryItemHasItsKeysFamilyAndAppearance) {
  for (const auto& [kind, item] : CATALOG().as_object()) {
    EXPECT_EQ(keys_of(item), (std::vector<std::string>{"kind", "title", "label", "explanation",
                                                       "defaultOn", "appearance"}));
    EXPECT_EQ(item.at("kind"), Value(kind));
    ASSERT_TRUE(style_family_of(kind).has_value()) << kind;
    EXPECT_EQ(item.at("appearance"), Value(category_appearance(kind)));
    EXPECT_FALSE(item.at("explanation").as_string().empty());
  }
  EXPECT_EQ(CATALOG().at("overnight_high").at("appearance"), Value("Fuchsia and solid."));
  EXPECT_EQ(CATALOG().at("overnight_low").at("appearance"), Value("Fuchsia and solid."));
  for (const char* kind : {"prior_afterhours_high", "prior_afterhours_low", "previous_week_high",
                           "previous_week_low"}) {
    EXPECT_EQ(CATALOG().at(kind).at("appearance"), Value("Cyan and dashed.")) << kind;
  }
}

// Spot checks of texts whose typographic characters a retyping would lose.
TEST(LevelCatalog, TypographicCharactersSurvive) {
  // Exact comparisons pin the en dash and the typographic apostrophe byte for byte, so an ASCII
  // substitute in the row text would fail here.
  EXPECT_EQ(CATALOG().at("or5_high").at("explanation"),
            Value("High of the 09:30–09:35 ET regular-session range. Fixed at 09:35 from the "
                  "completed first five-minute candle."));
  EXPECT_NE(CATALOG().at("day_high").at("explanation").as_string().find("today’s regular session"),
            std::string::npos);
  EXPECT_NE(CATALOG().at("prior_premarket_high").at("explanation").as_string().find("04:00–09:29"),
            std::string::npos);
  EXPECT_EQ(CATALOG().at("opening_gap").at("title"), Value("Opening gap %"));
  EXPECT_EQ(CATALOG().at("round_number").at("title"), Value("Whole / half dollars"));
}

// The exact double comparisons hold because these constants are copied from the policy namespaces
// rather than computed.
TEST(LevelCatalog, PolicyConstants) {
  EXPECT_EQ(level_catalog::MIN_PRICE_FRACTION, 0.05);
  EXPECT_EQ(level_catalog::MIN_REMAINING_FRACTION, 0.25);
  EXPECT_EQ(level_catalog::GAP_MIN_PRICE_FRACTION, 0.05);
}

// The document's groups must be the GROUPS container itself; the legend has 14 rows with a fixed
// key order.
TEST(LevelCatalog, CatalogDocument) {
  Value doc = catalog_document();
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"groups", "legend", "lightColors"}));
  EXPECT_TRUE(doc.at("groups").same_container(GROUPS()));
  const Value& legend = doc.at("legend");
  ASSERT_EQ(legend.size(), 14u);
  for (const Value& row : legend.as_list()) {
    EXPECT_EQ(keys_of(row),
              (std::vector<std::string>{"id", "title", "explanation", "colors", "linestyle"}));
  }
  const Value& light = doc.at("lightColors");
  std::vector<std::string> dark = keys_of(light);
  // lightColors maps 31 dark colors to their light counterparts; the first and last keys pin its
  // entry order.
  ASSERT_EQ(dark.size(), 31u);
  EXPECT_EQ(dark.front(), "#66bb6a");
  EXPECT_EQ(light.at("#66bb6a"), Value("#2e8332"));
  EXPECT_EQ(dark.back(), "#c6ab5e");
  EXPECT_EQ(light.at("#c6ab5e"), Value("#6d5c2a"));
  // The first item as the panel reads it, raw UTF-8 aside.
  EXPECT_EQ(
      json_line(GROUPS().at(std::size_t{0}).at("levels").at(std::size_t{0})),
      "{\"kind\": \"day_open\", \"title\": \"Regular-session open\", \"label\": \"RTH open\", "
      "\"explanation\": \"Opening price of the first regular-session TradingView candle today. "
      "A delayed opening waits for a regular-session trade.\", \"defaultOn\": true, "
      "\"appearance\": \"Cyan and solid.\"}");
}

}  // namespace
}  // namespace qv
