/*
 * Builds the text explanations of five-minute trendline rays. ray_explanation assembles the
 * paragraphs from a level record and a table of fixed wording. Two tables, one for rising support
 * and one for falling resistance, supply the pieces in which the two texts differ. The public
 * functions only choose the table, and ascending_explanation forwards a record of kind
 * "descending_resistance" to the falling wording. Paragraphs are joined with a blank line between
 * them.
 */
#include "worker/explanations/trendline_explanations.h"

#include "worker/core/text.h"
#include "worker/explanations/explanation_helpers.h"

namespace qv {

using namespace explanation_helpers;

namespace {

// The fixed pieces in which the two ray explanations differ.
struct RayWords {
  // Each field is a fixed fragment spliced around record values in ray_explanation: a head comes
  // before its value, a tail after it.
  const char* state_head;
  const char* anchor_wick;
  const char* anchor_confirm;
  const char* available_tail;
  const char* respect_tail;
  const char* projection_tail;
  const char* touch_confirm;
  const char* broken_head;
  const char* broken_tail;
  // A whole paragraph, used instead of the break paragraph when `broken_at` is not truthy.
  const char* provisional;
  const char* volume_tail;
  const char* reaction_head;
  const char* reaction_tail;
  // The closing paragraph of every explanation.
  const char* rules;
};

// Aggregate initialization is positional, so these strings must stay in the field order of
// RayWords.
const RayWords kAscending{
    "Five-minute ascending support: ",
    ": actual wick low ",
    " five-minute candle; its rebound became confirmed at ",
    ", after the second rebound’s confirming candle closed. The original two anchors stay fixed. ",
    " independent confirmed reactions respect this ray. Its five-minute projection at Draw was ",
    "; this is a moving diagonal reference, not a horizontal price level.",
    " candle; rebound confirmed at ",
    "Broken ascending support: two consecutive completed five-minute candles closed below the "
    "ray’s tolerance. The second closed at ",
    ". The ray is retained as a reference to the broken structure; this does not establish that a "
    "resistance retest has occurred or that resistance will hold. Later rallies do not erase the "
    "recorded break.",
    "Two anchors make this provisional. A third independent touch and confirmed rebound strengthen "
    "it. A single wick or isolated close below the ray does not confirm a break.",
    " reactions had at least 1.5× local expected volume.",
    "Reaction ",
    "/min in its rebound. The baseline used ",
    "Uses only completed five-minute candles from the latest available US 04:00–20:00 New York "
    "session. A pullback must decline at least 1% and two ticks from its observed base; a later "
    "completed candle must rebound at least 1% and two ticks from the wick low. The anchors use "
    "successive independent pullbacks, at least two five-minute bars apart, and a rise of at least "
    "0.5% and two ticks to avoid nearly horizontal noise. A candidate with no new low for 30 "
    "minutes expires. Touch and break tolerance is the greater of 0.25% of the projected price and "
    "two ticks. Candidates crossing two consecutive closes below that tolerance during formation "
    "are rejected. Missing five-minute bars separate anchor sequences and reset consecutive-close "
    "counting. The slope uses native five-minute chart bar spacing; its displayed projection can "
    "differ on another interval or price scale. Each reaction and its rebound must average at "
    "least 100 shares and $500 estimated traded value per minute. Elevated volume helps ranking "
    "but quiet retests can qualify. Activity covers the wick candle and up to three subsequent "
    "completed candles, never beyond rebound confirmation; the baseline is up to 20 preceding "
    "same-phase five-minute candles, with at least five required. Missing volume cannot qualify a "
    "reaction. This is local relative volume, not historical same-clock-time RVOL, and does not "
    "prove trader identity or intent. Only one nearby ray is selected within 25% of the Draw "
    "quote, ranked by intact state first, then reaction count (capped at five), proximity band, "
    "volume and distance. Broken rays are historical and optional. A later Draw may select a "
    "stronger line; it does not refit an existing candidate’s anchors. These thresholds are our "
    "explicit approximation, not Tessik’s verified rules. Refresh on Draw.",
};

// Same field order as kAscending. Several sentences differ beyond the swapped words, so the two
// tables are not mirror images of each other.
const RayWords kDescending{
    "Five-minute descending resistance: ",
    ": actual wick high ",
    " five-minute candle; its rejection became confirmed at ",
    ", after the second rejection’s confirming candle closed. Its two anchors stay fixed. ",
    " independent confirmed rejections respect this ray. Its five-minute projection at Draw was ",
    "; this is a moving diagonal reference, not a horizontal level.",
    " candle; rejection confirmed at ",
    "Broken descending resistance: two consecutive completed five-minute candles closed above the "
    "ray’s tolerance. The second closed at ",
    ". The ray is retained as a reference to the broken structure; this does not establish that a "
    "support retest has occurred or that support will hold. Later declines do not erase the "
    "recorded break.",
    "Two anchors make this provisional. A third independent touch and confirmed rejection "
    "strengthen it. A single wick or isolated close above the ray does not confirm a break.",
    " rejections had at least 1.5× local expected volume.",
    "Rejection ",
    "/min in its reversal. The baseline used ",
    "Uses completed five-minute candles from the latest actual US 04:00–20:00 New York session. A "
    "rally needs a rising close at least 1% and two ticks above its observed base low; a later "
    "candle must close at least 1% and two ticks below its actual wick high. Two successive "
    "independent rallies can anchor a ray when at least two bars apart and the second high falls "
    "by at least 0.5% and two ticks. A candidate with no new high for 30 minutes expires. Touch and "
    "break tolerance is max(0.25% of the projection, two ticks). A formation cutting through two "
    "consecutive closes above that tolerance is rejected. Missing bars separate anchor sequences "
    "and reset consecutive-close counting. The ray uses native five-minute bar spacing; projection "
    "can differ on another interval or price scale while source anchor prices and times stay "
    "fixed. Each reaction and reversal must average at least 100 shares and $500 estimated traded "
    "value per minute. The reaction includes the wick candle and up to three following completed "
    "candles, never beyond rejection confirmation. Relative volume compares with up to 20 "
    "preceding same-phase five-minute candles, with at least five and a positive median required. "
    "It is local relative volume, not historical same-clock-time RVOL. Missing volume cannot "
    "qualify a reaction, but insufficient baseline only removes its ranking bonus. Higher volume "
    "improves ranking and quieter rejections can still count. Volume does not identify traders or "
    "prove intent. At most one nearby ray is selected for each trendline category within 25% of "
    "the Draw quote, ranked by intact state first, then reaction count, proximity band, volume, "
    "proximity and recency. Broken rays are historical and optional. These thresholds mirror our "
    "ascending-support policy and are our automation choices, not Tessik’s verified rules. Refresh "
    "on Draw.",
};

// Paragraph order: state, one per anchor, availability, one per touch from the third on, break or
// provisional, volume summary, one per touch, rules. With two anchors and t ≥ 2 touches that is
// 1+2+1+(t−2)+1+1+t+1 = 2t+5; three touches give 11.
std::string ray_explanation(const Value& level, const RayWords& w) {
  std::vector<std::string> paragraphs;
  const Value& state = level.at("state");
  // Checked before any paragraph is built, so a non-text state fails with this TypeError naming
  // its type.
  if (!state.is_string()) throw TypeError(std::string("ray state must be text, got ") + state.type_name());
  paragraphs.push_back(w.state_head + std::string(state.as_string()) + ".");

  // Numbers the anchors from 1; it is reset and reused below for the reactions.
  std::size_t n = 0;
  for (const Value& anchor : level.at("anchors").as_list())
    paragraphs.push_back("Anchor " + std::to_string(++n) + w.anchor_wick + money(anchor.at("price")) +
                         " on the " + candle_time(anchor.at("time")) + w.anchor_confirm +
                         candle_time(anchor.at("confirmed_at")) + ".");

  paragraphs.push_back("The line became available at " + candle_time(level.at("qualified_at")) +
                       w.available_tail + plain_text(level.at("independent_tests")) +
                       w.respect_tail + money(level.at("price")) + w.projection_tail);

  const List& touches = level.at("touches").as_list();
  // Only the third and later touches get a paragraph here; with two touches or fewer this loop
  // adds nothing.
  for (std::size_t i = 2; i < touches.size(); ++i)
    paragraphs.push_back("Additional touch: " + money(touches[i].at("price")) + " on the " +
                         candle_time(touches[i].at("time")) + w.touch_confirm +
                         candle_time(touches[i].at("confirmed_at")) + ".");

  // Tested for truthiness: a null or 0 `broken_at` gives the provisional note, and `broken_close`
  // is then never read.
  if (level.at("broken_at").truthy())
    paragraphs.push_back(w.broken_head + money(level.at("broken_close")) + " at " +
                         candle_time(level.at("broken_at")) + w.broken_tail);
  else
    paragraphs.push_back(w.provisional);

  // The denominator is the number of touches, not anchors. One elevated test out of two touches
  // reads "1 of 2".
  paragraphs.push_back("Volume evidence: " + plain_text(level.at("volume").at("elevated_tests")) +
                       " of " + std::to_string(touches.size()) + w.volume_tail);

  // Every touch, the first two included, gets one volume paragraph, numbered again from 1.
  n = 0;
  for (const Value& touch : touches) {
    const Value& measure = touch.at("volume");
    const Value& relative = measure.at("relative_volume");
    const Value& reaction = measure.at("reaction");
    const Value& reversal = measure.at("reversal");
    // A null relative_volume gives the "unavailable comparable baseline" phrase. Otherwise the
    // ratio is written with two decimals, so 1.5 reads "1.50×".
    paragraphs.push_back(
        w.reaction_head + std::to_string(++n) + ": " +
        (relative.is_null() ? std::string("unavailable comparable baseline")
                            : format_fixed(number(relative), 2) + "× preceding same-phase median") +
        "; " + whole(reaction.at("shares_per_minute")) + " shares/min and $" +
        whole(reaction.at("dollars_per_minute")) + "/min in the reaction, with " +
        whole(reversal.at("shares_per_minute")) + " shares/min and $" +
        whole(reversal.at("dollars_per_minute")) + w.reaction_tail +
        plain_text(measure.at("baseline_bars")) +
        " preceding five-minute candles in the same session phase.");
  }
  paragraphs.push_back(w.rules);
  return join(paragraphs, "\n\n");
}

}  // namespace

// Routes on `kind` alone; descending_explanation itself never looks at kind.
std::string ascending_explanation(const Value& level) {
  if (level.at("kind") == Value("descending_resistance")) return descending_explanation(level);
  return ray_explanation(level, kAscending);
}

std::string descending_explanation(const Value& level) { return ray_explanation(level, kDescending); }

}  // namespace qv
