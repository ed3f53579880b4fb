/*
 * Appends explanation paragraphs for each daily reaction area of a level. For each area it writes
 * a band line, then a state sentence, a break or latest-role line, a first-retest line and a
 * volume line when the area has them. Areas come from `reaction_areas`, or from the level itself
 * when it has an `origin` key. Zone, state and, for a retest, confirmed_role are read with `at`,
 * so they must be present. An unlisted retest outcome is passed to `unknown`.
 */
#include "worker/explanations/reaction_area_paragraphs.h"

#include "worker/explanations/explanation_helpers.h"

namespace qv {

using namespace explanation_helpers;

namespace {

// Returns nullptr for any unlisted state, and then no state sentence is written.
const char* area_state_sentence(const Value& state) {
  if (is_kind(state, "crossed"))
    return "The quote is across the area from its last completed daily role. This crossing has no "
           "confirmed daily response.";
  if (is_kind(state, "retest"))
    return "The Draw quote returned across this Prior area. Its last confirmed daily role remains in "
           "place until a completed close establishes a reclaim.";
  if (is_kind(state, "reclaimed"))
    return "Completed daily closes broke this area and later returned it to its original role. Its "
           "history is retained.";
  if (is_kind(state, "flipped"))
    return "A completed daily close crossed the area and changed its confirmed role.";
  if (is_kind(state, "retested"))
    return "After a confirmed daily role change, a later daily candle touched the area and closed "
           "back on the new side.";
  return nullptr;
}

const char* retest_outcome_text(const Value& outcome) {
  if (is_kind(outcome, "held")) return "Retest held";
  if (is_kind(outcome, "rejected")) return "Retest rejected";
  if (is_kind(outcome, "recovered")) return "Recovered by close after trading below the band";
  if (is_kind(outcome, "back_below")) return "Closed back below after trading above the band";
  unknown(outcome);
}

}  // namespace

void reaction_area_paragraphs(const Value& level, Paragraphs& out) {
  std::vector<Value> areas;
  // Unlike panel_level, areas are chosen by key presence, not by a truthy value.
  if (level.contains("reaction_areas")) {
    for (const Value& a : level.at("reaction_areas").as_list()) areas.push_back(a);
  } else if (level.contains("origin")) {
    areas.push_back(level);
  }
  for (const Value& area : areas) {
    const Value& zone = area.at("zone");
    std::string band = "Daily reaction area: " + money(zone.at("low")) + " to " +
                       money(zone.at("high")) + ".";
    if (has(area, "independent_tests")) {
      const Value& n = area.at("independent_tests");
      // The count's own text plus `plural(n)` forms the phrase, such as "3 independent daily test"
      // followed by the plural ending.
      band += " " + plain_text(n) + " independent daily test" + plural(n) + " contributed.";
    }
    out.push_back(std::move(band));

    const Value& state = area.at("state");
    if (const char* sentence = area_state_sentence(state))
      if (!(is_kind(state, "retested") && truthy_at(area, "retest"))) out.push_back(sentence);

    if (truthy_at(area, "history")) {
      const List& history = area.at("history").as_list();
      const Value& last = history.back();
      const Value& role = last.at("role");
      // A last role different from the origin is a break, reported as above the band for support
      // and below for anything else. Otherwise the area simply holds its latest role.
      if (role != area.at("origin")) {
        out.push_back(std::string("Break ") + (is_kind(role, "support") ? "above" : "below") +
                      " the band: " + source_date(last.at("time")) + " close at " +
                      money(last.at("close")) + ". Latest confirmed role: " + plain_text(role) + ".");
      } else {
        out.push_back("Latest confirmed role: " + plain_text(role) + ", following the " +
                      source_date(last.at("time")) + " close at " + money(last.at("close")) + ".");
      }
    }

    if (truthy_at(area, "retest")) {
      const Value& retest = area.at("retest");
      // Here the session edge follows confirmed_role, not the last history role as in
      // area_summary: support reads the low, anything else the high.
      const char* edge = is_kind(area.at("confirmed_role"), "support") ? "low" : "high";
      out.push_back("First confirmed retest on " + source_date(retest.at("time")) + ": " +
                    retest_outcome_text(retest.at("outcome")) + ". Session " + edge + " " +
                    money(retest.at(edge)) + ", close " + money(retest.at("close")) + ".");
    }

    // Volume is mentioned only when the ratio exceeds 1.01, and it is printed with two decimals.
    if (truthy_at(area, "volume_ratio") && number(area.at("volume_ratio")) > 1.01)
      out.push_back("The strongest source-volume reading was " +
                    format_fixed(number(area.at("volume_ratio")), 2) +
                    " times its preceding available daily median. Volume helps rank this "
                    "reference; it does not change its source price.");
  }
}

}  // namespace qv
