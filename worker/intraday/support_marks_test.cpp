/*
 * Checks support_marks against fully spelled-out expected specs built from a small level fixture.
 * The cases cover which of the two pad rules wins, where the text lands, and that the input level
 * is left unchanged. They also cover the KeyError raised for an empty holds list and for a missing
 * label.
 */
#include "worker/intraday/support_marks.h"

#include <gtest/gtest.h>

#include <string>

#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/intraday/intraday_test_support.h"

namespace qv {
namespace {

using intraday_testing::expect_same;

// A fixed epoch second shared by all cases; every other time is an offset from it.
const long long T = 1718200800;  // a trough time

// The fixture's trough_bounds.low is 10.0, so the gap the code computes is 10.0 minus `zone_low`.
Value level(double zone_low, Value holds) {
  return Value::object({{"trough_bounds", Value::object({{"low", 10.0}, {"high", 10.04}})},
                        {"zone", Value::object({{"low", zone_low}, {"high", 10.05}})},
                        {"holds", std::move(holds)},
                        {"border_color", "#aa0000"},
                        {"color", "#00bb00"},
                        {"label", "Support holds · 2 tests · ~$10.00"}});
}

Value test_at(double trough, long long time) {
  return Value::object({{"trough", trough}, {"trough_time", time}});
}

// The expected ellipse overrides in their exact key order; they pin the fill transparency to 84
// and the outline width to 2.
const char* kEllipseOverrides =
    R"({"color": "#aa0000", "backgroundColor": "#00bb00", "fillBackground": true, "transparency": 84, "linewidth": 2})";
const char* kTextOverrides =
    R"({"color": "#00bb00", "fontsize": 13, "bold": true, "fillBackground": false, "drawBorder": false, "wordWrap": false})";

TEST(SupportMarks, EllipsesThenText) {
  // In the first case the gap is 0.01 against 0.025, so the pad is 0.025 and the text sits at
  // 9.95. In the second the gap is 0.10, so the text sits at 9.80.
  struct Case {
    const char* name;
    double zone_low;
    double last_trough;
    double pad;         // expected pad of both ellipses
    double text_price;  // expected price of the text point
  } cases[] = {
      {"a quarter percent beats a gap of 0.01", 9.99, 10.0, 10.0 * 0.0025, 10.0 - 2 * (10.0 * 0.0025)},
      {"a gap of 0.10 beats a quarter percent", 9.90, 10.0, 10.0 - 9.90, 10.0 - 2 * (10.0 - 9.90)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first hold, at 10.04 and ten minutes earlier, keeps the same trough in both cases, so
    // only its pad changes.
    const Value lvl = level(c.zone_low, Value::list({test_at(10.04, T - 600), test_at(c.last_trough, T)}));
    // A deep copy taken before the call lets the last check prove that the level was not modified.
    const Value before = lvl.deep_copy();
    const Value specs = support_marks(lvl);
    ASSERT_EQ(specs.size(), 3u);
    // The first ellipse's pad is max(0.0251, gap): 0.0251 in the first case and 0.10 in the
    // second.
    const double first_pad = std::max(10.04 * 0.0025, 10.0 - c.zone_low);
    // The ellipse times are T-600 ± 120 and T ± 120, and the text time is T + 120, so the order of
    // specs follows the list.
    const Value expected = Value::list(
        {Value::object({{"shape", "ellipse"},
                        {"points", Value::list({Value::object({{"time", T - 720}, {"price", 10.04}}),
                                                Value::object({{"time", T - 480}, {"price", 10.04}}),
                                                Value::object({{"time", T - 600}, {"price", 10.04 + first_pad}})})},
                        {"text", ""},
                        {"overrides", kEllipseOverrides}}),
         Value::object({{"shape", "ellipse"},
                        {"points", Value::list({Value::object({{"time", T - 120}, {"price", 10.0}}),
                                                Value::object({{"time", T + 120}, {"price", 10.0}}),
                                                Value::object({{"time", T}, {"price", 10.0 + c.pad}})})},
                        {"text", ""},
                        {"overrides", kEllipseOverrides}}),
         Value::object({{"shape", "text"},
                        {"point", Value::object({{"time", T + 120}, {"price", c.text_price}})},
                        {"text", "Support holds · 2 tests · ~$10.00"},
                        {"overrides", kTextOverrides}})});
    expect_same(specs, expected);
    expect_same(lvl, before);
  }
}

TEST(SupportMarks, TextPlacementAndLookupErrors) {
  // The text follows the last entry of the list, whatever its time, and never falls below 1 % of
  // its trough (a gap wider than half the trough).
  const Value wide = level(0.5, Value::list({test_at(10.0, T + 900), test_at(0.6, T)}));
  // Here the gap is 10.0 - 0.5 = 9.5, so 0.6 - 2 × 9.5 is negative and the floor 0.6 × 0.01 wins.
  // The first entry lies later, at T + 900, yet the text follows the entry at T.
  const Value specs = support_marks(wide);
  const Value& text = specs.at(2u);
  EXPECT_EQ(text.at("point").at("time").as_int(), T + 120);
  EXPECT_EQ(text.at("point").at("price").as_number(), 0.6 * 0.01);
  // A text spec carries a single `point` and no `points`.
  EXPECT_FALSE(text.contains("points"));

  // An empty holds list throws at the last-entry lookup, so no partial list is returned.
  EXPECT_THROW(support_marks(level(9.99, Value::list())), KeyError);
  Value no_label = level(9.99, Value::list({test_at(10.0, T)}));
  // With only `label` removed the call still throws, because the label is read when the text spec
  // is built, after the ellipses.
  no_label.as_object().erase("label");
  EXPECT_THROW(support_marks(no_label), KeyError);
}

}  // namespace
}  // namespace qv
