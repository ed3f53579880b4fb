/*
 * Tests the ray explanations against a JSON fixture. It covers the paragraph count of the rising
 * text, the routing of a descending record through ascending_explanation, and the exact wording of
 * a broken descending ray. It also checks that each function keeps its own wording whatever `kind`
 * says, and that a non-text state fails.
 */
#include "worker/explanations/trendline_explanations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/testdata/test_support.h"

namespace qv {
namespace {

Value load_fixture(const std::string& name) {
  return testing_support::read_json_file(std::string(QUORVANE_TEST_DIR) + "/testdata/" + name);
}

// Splits on every blank line. A text without one gives a single element, and a text ending in
// "\n\n" gives an empty last element.
std::vector<std::string> split_paragraphs(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto pos = text.find("\n\n", start);
    out.push_back(text.substr(start, pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 2;
  }
}

TEST(RayExplanations, DescendingBrokenRayAndRouting) {
  Value ray = load_fixture("ascending_ray.json").get("level").shallow_copy();
  // Eleven paragraphs correspond to two anchors and three touches under the 2t+5 count.
  EXPECT_EQ(split_paragraphs(ascending_explanation(ray)).size(), 2 * 3 + 5u);

  // Setting touches to the anchors leaves two touches, so there is no additional-touch paragraph
  // and 2·2+5 = 9 in all. The truthy broken_at switches to the break paragraph.
  ray.set("kind", "descending_resistance").set("state", "broken")
      .set("touches", ray.at("anchors")).set("broken_at", 1741975200).set("broken_close", 10.1);
  EXPECT_EQ(ascending_explanation(ray), descending_explanation(ray));
  const auto p = split_paragraphs(descending_explanation(ray));
  ASSERT_EQ(p.size(), 2 * 2 + 5u);
  // Indices: 0 state, 1–2 anchors, 3 availability, 4 break, 5 volume summary, 6–7 rejections, 8
  // rules.
  EXPECT_EQ(p[0], "Five-minute descending resistance: broken.");
  EXPECT_EQ(p[1],
            "Anchor 1: actual wick high $10.25 on the 03/14 09:35 ET five-minute candle; its "
            "rejection became confirmed at 03/14 09:50 ET.");
  EXPECT_EQ(p[3],
            "The line became available at 03/14 10:40 ET, after the second rejection’s confirming "
            "candle closed. Its two anchors stay fixed. 3 independent confirmed rejections respect "
            "this ray. Its five-minute projection at Draw was $10.80; this is a moving diagonal "
            "reference, not a horizontal level.");
  EXPECT_EQ(p[4],
            "Broken descending resistance: two consecutive completed five-minute candles closed "
            "above the ray’s tolerance. The second closed at $10.10 at 03/14 14:00 ET. The ray is "
            "retained as a reference to the broken structure; this does not establish that a "
            "support retest has occurred or that support will hold. Later declines do not erase the "
            "recorded break.");
  EXPECT_EQ(p[5], "Volume evidence: 1 of 2 rejections had at least 1.5× local expected volume.");
  // rfind(…, 0) == 0 is a starts-with test; the paragraph goes on with the baseline bar count.
  EXPECT_EQ(p[7].rfind("Rejection 2: unavailable comparable baseline; 800 shares/min and $8,300/min "
                       "in the reaction, with 650 shares/min and $6,800/min in its reversal.",
                       0),
            0u);
  EXPECT_EQ(p[8].rfind("Uses completed five-minute candles from the latest actual US 04:00–20:00", 0), 0u);

  // Each function keeps its own wording whatever the record's kind says.
  Value rising = ray.shallow_copy();
  rising.set("kind", "ascending_support");
  EXPECT_EQ(split_paragraphs(ascending_explanation(rising))[0], "Five-minute ascending support: broken.");
  EXPECT_EQ(split_paragraphs(descending_explanation(rising))[0],
            "Five-minute descending resistance: broken.");
  // A number state must fail at the TypeError check.
  ray.set("state", 3);
  EXPECT_THROW(descending_explanation(ray), TypeError);
}

}  // namespace
}  // namespace qv
