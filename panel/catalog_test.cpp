/*
 * Checks decode_catalog and load_catalog. The catalog the worker ships decodes with the expected
 * shape, and a table of small documents pins down each acceptance and refusal rule. Further cases
 * keep document order and duplicate levels, and a missing file throws.
 */
#include "panel/catalog.h"

#include <gtest/gtest.h>

#include "panel/test_support.h"

namespace qv::panel {
namespace {

// A one-group catalog with `category` as its only level and `legend` as its only legend row.
std::string document(const std::string& category, const std::string& legend,
                     const std::string& light = R"({"#66bb6a": "#2e7d32"})") {
  // Wraps one or more levels in a single group with id "sessions", followed by the legend rows and
  // the lightColors object.
  return R"({"groups": [{"id": "sessions", "title": "SESSION REFERENCES", "levels": [)" + category +
         R"(]}], "legend": [)" + legend + R"(], "lightColors": )" + light + "}";
}

const std::string kCategory =
    R"({"kind": "prior_high", "title": "Prior high", "label": "PDH", "explanation": "E",
        "defaultOn": true, "appearance": "A"})";
// The "id" key has no field in StyleLegend, so this row also shows unknown legend keys being
// ignored.
const std::string kLegend =
    R"({"id": "prior", "title": "Prior", "explanation": "X", "colors": ["#66bb6a"], "linestyle": 2})";

TEST(CatalogTest, DecodesTheWorkersCatalog) {
  // testing::worker_catalog comes from test_support and supplies the catalog the worker ships.
  const Catalog catalog = testing::worker_catalog();
  ASSERT_EQ(catalog.groups.size(), 4u);
  EXPECT_EQ(catalog.groups[0].id, "sessions");
  EXPECT_EQ(catalog.groups[0].title, "SESSION REFERENCES");
  size_t kinds = 0;
  for (const CategoryGroup& g : catalog.groups) kinds += g.levels.size();
  EXPECT_GT(kinds, 20u);
  EXPECT_FALSE(catalog.legend.empty());
  // Every key and value in the light map is a seven-character text such as "#66bb6a".
  for (const auto& [dark, light] : catalog.lightColors) {
    EXPECT_EQ(dark.size(), 7u) << dark;
    EXPECT_EQ(light.size(), 7u) << light;
  }
}

TEST(CatalogTest, DecodingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // An empty argument leaves out defaultOn entirely; extra is added as raw JSON after it.
  auto category_with = [](const std::string& on, const std::string& extra = "") {
    return R"({"kind": "k", "title": "T", "label": "L", "explanation": "E", "appearance": "A")" +
           (on.empty() ? std::string() : ", \"defaultOn\": " + on) + extra + "}";
  };
  auto legend_with = [](const std::string& style) {
    return R"({"title": "T", "explanation": "E", "colors": ["#123456"], "linestyle": )" + style + "}";
  };
  // Whole floats such as 2.0 and any whole number pass. Fractions, texts, booleans, 1e20, non-text
  // colours, a non-object lightColors and missing lists are refused.
  const std::vector<Case> cases = {
      {"valid", document(kCategory, kLegend), true},
      {"extra keys are dropped", document(category_with("false", R"(, "extra": [1])"), kLegend), true},
      {"empty groups", R"({"groups": [], "legend": [], "lightColors": {}})", true},
      {"whole float linestyle", document(kCategory, legend_with("2.0")), true},
      {"any whole linestyle", document(kCategory, legend_with("7")), true},
      {"missing defaultOn", document(category_with(""), kLegend), false},
      {"defaultOn as 1", document(category_with("1"), kLegend), false},
      {"defaultOn as 0", document(category_with("0"), kLegend), false},
      {"fractional linestyle", document(kCategory, legend_with("1.5")), false},
      {"linestyle as text", document(kCategory, legend_with("\"1\"")), false},
      {"linestyle out of range", document(kCategory, legend_with("1e20")), false},
      {"linestyle as boolean", document(kCategory, legend_with("true")), false},
      {"colour that is not text", document(kCategory, R"({"title": "T", "explanation": "E", "colors": [1], "linestyle": 0})"), false},
      {"lightColors value not text", document(kCategory, kLegend, R"({"#66bb6a": 3})"), false},
      {"lightColors not an object", document(kCategory, kLegend, "[]"), false},
      {"missing legend", R"({"groups": [], "lightColors": {}})", false},
      {"levels not a list", R"({"groups": [{"id": "a", "title": "A", "levels": {}}], "legend": [], "lightColors": {}})", false},
      {"group title missing", R"({"groups": [{"id": "a", "levels": []}], "legend": [], "lightColors": {}})", false},
      {"top level is a list", "[]", false},
      {"not JSON", "{", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ok) {
      EXPECT_NO_THROW(decode_catalog(c.text));
    } else {
      EXPECT_THROW(decode_catalog(c.text), CatalogError);
    }
  }
}

TEST(CatalogTest, KeepsDocumentOrderAndDuplicates) {
  const std::string second =
      R"({"kind": "prior_high", "title": "Again", "label": "PDH", "explanation": "E", "defaultOn": false, "appearance": "A"})";
  // Two levels with the same kind are both kept, in the order written.
  const Catalog catalog = decode_catalog(document(kCategory + ", " + second, kLegend));
  ASSERT_EQ(catalog.groups[0].levels.size(), 2u);
  EXPECT_EQ(catalog.groups[0].levels[0].title, "Prior high");
  EXPECT_TRUE(catalog.groups[0].levels[0].defaultOn);
  EXPECT_EQ(catalog.groups[0].levels[1].title, "Again");
  EXPECT_EQ(catalog.legend[0].linestyle, 2);
  EXPECT_EQ(catalog.lightColors.at("#66bb6a"), "#2e7d32");
}

TEST(CatalogTest, MissingFileIsAnError) {
  EXPECT_THROW(load_catalog("/nonexistent/categories.json"), CatalogError);
}

}  // namespace
}  // namespace qv::panel
