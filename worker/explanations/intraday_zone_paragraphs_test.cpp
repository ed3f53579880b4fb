/*
 * Checks the intraday-zone text builders against literal hold records and a support-zone fixture
 * read from testdata. The checks cover exact sentence text, which test list the volume paragraph
 * counts, and that a wrongly typed or missing field throws instead of returning text.
 */
#include "worker/explanations/intraday_zone_paragraphs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "worker/core/errors.h"
#include "worker/core/testdata/test_support.h"

namespace qv {
namespace {

// The path is the build-supplied QUORVANE_TEST_DIR joined with "/testdata/" and the file name, so
// tests depend on that macro being defined.
Value load_fixture(const std::string& name) {
  return testing_support::read_json_file(std::string(QUORVANE_TEST_DIR) + "/testdata/" + name);
}

TEST(Fragments, HoldAndFailureLineTails) {
  EXPECT_TRUE(hold_lines(Value::list()).empty());
  // Both holds share the same times: 1741959300 is 240 seconds after 1741959060, which the
  // expected text shows as 09:31 and 09:35 ET.
  const auto holds = hold_lines(Value::list({Value::object({{"evidence_type", "floor_retest"},
                                                            {"trough", 10.5},
                                                            {"trough_time", 1741959060},
                                                            {"confirmed_at", 1741959300},
                                                            {"confirmation_close", 10.62}}),
                                             Value::object({{"evidence_type", "other"},
                                                            {"trough", 10.25},
                                                            {"trough_time", 1741959060},
                                                            {"confirmed_at", 1741959300},
                                                            {"confirmation_close", 10.5},
                                                            {"recovery", 0.6},
                                                            {"base", 11}})}));
  // The floor_retest branch reports the rise from the retest low: 10.62 − 10.50 gives the "$0.12"
  // shown.
  EXPECT_EQ(holds[0],
            "Floor retest held at $10.50 at 09:31 ET; a later candle confirmed the rebound at 09:35 "
            "ET, closing at $10.62 after rising $0.12 from the retest low.");
  // Any other evidence_type reports `recovery` as a percentage and `base` as money: 0.6 becomes
  // "60%" and 11 becomes "$11.00".
  EXPECT_EQ(holds[1],
            "Support held at $10.25 at 09:31 ET; a later candle confirmed the rebound at 09:35 ET, "
            "closing at $10.50 after recovering 60% of the decline from $11.00.");
  // A string where a number is read throws TypeError for the whole list, so no lines come back for
  // the valid fields.
  EXPECT_THROW(hold_lines(Value::list({Value::object({{"trough", 10.25},
                                                      {"trough_time", 1741959060},
                                                      {"confirmed_at", 1741959300},
                                                      {"confirmation_close", 10.5},
                                                      {"recovery", "60%"},
                                                      {"base", 11}})})),
               TypeError);
}

TEST(ReactionVolume, TestListChoice) {
  const Value zone = load_fixture("support_zone.json").get("level");
  // A record with only `volume` and neither `holds` nor `failures` still gives a paragraph,
  // counted as 0 of 0.
  const Value no_tests = Value::object({{"volume", Value::object({{"elevated_tests", 0}})}});
  const std::string text = reaction_volume_explanation(no_tests);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "Volume evidence: 0 of 0 confirmed reactions had at least 1.5× expected local volume.");
  // One newline means exactly two lines, so an empty test list adds no per-test lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

  // `holds` wins, even empty, over filled `failures`.
  Value both = zone.shallow_copy();
  // Putting the fixture's holds under `failures` and emptying `holds` shows that an empty `holds`
  // is still the list that gets chosen.
  both.set("failures", zone.at("holds")).set("holds", Value::list());
  const std::string from_holds = reaction_volume_explanation(both);
  EXPECT_EQ(from_holds.substr(0, from_holds.find('\n')),
            "Volume evidence: 1 of 0 confirmed reactions had at least 1.5× expected local volume.");
  EXPECT_EQ(std::count(from_holds.begin(), from_holds.end(), '\n'), 1);
  // A zero baseline median is a value, not a missing one.
  Value measured = zone.deep_copy();
  // The index is written std::size_t{0} so it selects the list element, not an object key.
  measured.at("holds").at(std::size_t{0}).at("volume").set("baseline_median", 0);
  // A zero baseline_median is printed as "0 shares", not treated as absent. The "20 preceding
  // regular minutes" comes from the fixture's hold volume record.
  EXPECT_NE(reaction_volume_explanation(measured).find(
                "Baseline: 0 shares per minute across 20 preceding regular minutes."),
            std::string::npos);
  // Without a `volume` key the call throws KeyError, even though an empty `holds` list alone would
  // need no per-test lines.
  EXPECT_THROW(reaction_volume_explanation(Value::object({{"holds", Value::list()}})), KeyError);
}

}  // namespace
}  // namespace qv
