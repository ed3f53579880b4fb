/*
 * Writes the explanations of intraday support zones and failed-rally ceilings.
 * support_zone_paragraphs and failed_rally_paragraphs each append a summary built from the level's
 * zone, bounds and counts. They then add one paragraph that joins a sentence per hold or failure,
 * taken from hold_lines or failure_lines, followed by fixed paragraphs on the detection rules.
 * reaction_volume_explanation is separate: it returns one newline-joined text describing the
 * volume measured on each test of whichever list the level holds. Required fields are read with
 * at, so a missing one fails the explanation.
 */
#include "worker/explanations/intraday_zone_paragraphs.h"

#include <string_view>

#include "worker/core/text.h"
#include "worker/explanations/explanation_helpers.h"

namespace qv {

using namespace explanation_helpers;

// Produces one sentence per hold, in list order. A floor_retest is measured in dollars from its
// low; any other evidence_type is a full hold, measured as the share of the decline recovered.
std::vector<std::string> hold_lines(const Value& holds) {
  std::vector<std::string> lines;
  for (const Value& hold : holds.as_list()) {
    const bool retest = hold.get("evidence_type") == Value("floor_retest");
    std::string line = retest ? "Floor retest held" : "Support held";
    line += " at " + money(hold.at("trough")) + " at " + clock(hold.at("trough_time")) +
            "; a later candle confirmed the rebound at " + clock(hold.at("confirmed_at")) +
            ", closing at " + money(hold.at("confirmation_close")) + " ";
    // Example: trough 10.00 and confirmation_close 10.40 give a rise of 0.40, and two integer
    // prices keep an integer result through difference. Otherwise recovery is a fraction printed
    // as a whole percentage, so 0.6 reads 60%.
    if (retest)
      line += "after rising " + money(difference(hold.at("confirmation_close"), hold.at("trough"))) +
              " from the retest low.";
    else
      line += "after recovering " + percent(hold.at("recovery")) + " of the decline from " +
              money(hold.at("base")) + ".";
    lines.push_back(std::move(line));
  }
  return lines;
}

// Mirrors hold_lines for ceilings: a ceiling_retest gives the dollar fall from its retest peak,
// and any other entry gives the retracement share of the rise.
std::vector<std::string> failure_lines(const Value& failures) {
  std::vector<std::string> lines;
  for (const Value& failure : failures.as_list()) {
    const bool retest = failure.get("evidence_type") == Value("ceiling_retest");
    std::string line = retest ? "Ceiling retest" : "Peak";
    line += " " + money(failure.at("peak")) + " at " + clock(failure.at("peak_time")) + "; " +
            (retest ? "rejection" : "failure") + " confirmed at " + clock(failure.at("failed_at")) +
            ", closing at " + money(failure.at("failure_close")) + " ";
    // The fall is peak minus failure_close, so peak 5.20 and close 5.00 give a fall of 0.20. A
    // retracement of 0.65 prints as 65%.
    if (retest)
      line += "after falling " + money(difference(failure.at("peak"), failure.at("failure_close"))) +
              " from the retest peak.";
    else
      line += "after giving back " + percent(failure.at("retracement")) + " of the rise from " +
              money(failure.at("base")) + ".";
    lines.push_back(std::move(line));
  }
  return lines;
}

// Returns a single newline-joined text instead of appending paragraphs: a count line, one line per
// test, and the fixed rules paragraph.
std::string reaction_volume_explanation(const Value& level) {
  // This empty list is used when the level has neither holds nor failures, so the count line then
  // reads "of 0".
  static const List kNoTests;
  const Value* holds = level.find("holds");
  const Value* failures = level.find("failures");
  // Key presence decides the list. A level with a holds key uses it even when failures also exist,
  // and an empty holds list is not replaced by failures.
  const List& tests = holds ? holds->as_list() : failures ? failures->as_list() : kNoTests;

  std::vector<std::string> lines;
  // volume.elevated_tests is required even when there are no tests. The denominator is the size of
  // the test list, giving for example "2 of 3".
  lines.push_back("Volume evidence: " + plain_text(level.at("volume").at("elevated_tests")) + " of " +
                  std::to_string(tests.size()) +
                  " confirmed reactions had at least 1.5× expected local volume.");
  // Tests are numbered from 1, in list order.
  std::size_t n = 0;
  for (const Value& test : tests) {
    const Value& measure = test.at("volume");
    const Value& relative = measure.at("relative_volume");
    const Value& reversal_relative = measure.at("reversal_relative_volume");
    const Value& median = measure.at("baseline_median");
    const Value& reaction = measure.at("reaction");
    const Value& reversal = measure.at("reversal");
    // Each line is built from the test's volume measure; from_time, reaction, reversal and both
    // ratio keys must be present even when null.
    std::string line = "Test " + std::to_string(++n) + " at " + clock(measure.at("from_time")) + ": ";
    // A null relative volume prints the reason it is unavailable instead of a ratio; otherwise the
    // ratio prints with two decimal places.
    line += relative.is_null()
                ? "relative volume unavailable (insufficient comparable baseline or a session-phase crossing)"
                : format_fixed(number(relative), 2) + "× preceding same-phase median volume";
    line += "; reaction averaged " + whole(reaction.at("shares_per_minute")) + " shares and $" +
            whole(reaction.at("dollars_per_minute")) +
            " traded per minute. The subsequent reversal averaged " +
            whole(reversal.at("shares_per_minute")) + " shares and $" +
            whole(reversal.at("dollars_per_minute")) + " per minute; its relative volume was " +
            (reversal_relative.is_null() ? std::string("unavailable")
                                         : format_fixed(number(reversal_relative), 2) + "×") +
            ". ";
    // A null baseline_median switches to the shortfall sentence, which still prints baseline_bars
    // as the number of minutes found.
    if (median.is_null())
      line += "Only " + plain_text(measure.at("baseline_bars")) +
              " comparable preceding minutes were available; at least five are required.";
    else
      line += "Baseline: " + whole(median) + " shares per minute across " +
              plain_text(measure.at("baseline_bars")) + " preceding " +
              plain_text(measure.at("phase")) + " minutes.";
    lines.push_back(std::move(line));
  }
  lines.push_back(
      "Each counted test must average at least 100 shares and $500 traded per minute both across "
      "the reaction and across its reversal bars. The reaction includes the extreme candle and up "
      "to three following completed minutes, ending no later than price confirmation. Dollar "
      "activity is estimated from each candle’s volume and typical price; it is not measured "
      "volume at the exact level. Expected local volume uses the median of up to 20 preceding "
      "consecutive completed minutes in the same premarket, regular or after-hours phase, with at "
      "least five required. This is a local baseline, not historical same-clock-time relative "
      "volume. A missing or zero baseline gives no volume bonus; sufficient activity can still "
      "qualify. Elevated volume improves selection within 1% proximity bands; it is not required "
      "on every test. Missing volume cannot qualify a test. These initial thresholds are "
      "calibration choices, not Vantory rules. Volume measures participation, not who traded or "
      "whether they intended to defend the level.");
  // The lines are joined with newlines, so the caller receives them as one text.
  return join(lines, "\n");
}

namespace {

// Returns the text of a count, or "0" when the key is missing or null, so a level without
// retest_tests reads "These include 0 later floor retests".
std::string count_or_zero(const Value& level, std::string_view key) {
  return has(level, key) ? plain_text(level.at(key)) : "0";
}

}  // namespace

// Appends six paragraphs in fixed order: the summary, the joined hold lines, then four rule and
// context texts.
void support_zone_paragraphs(const Value& level, Paragraphs& out) {
  const Value& zone = level.at("zone");
  // When trough_bounds is missing or falsy, the padded zone stands in, so the actual and padded
  // ranges print the same numbers.
  const Value& bounds = truthy_at(level, "trough_bounds") ? level.at("trough_bounds") : zone;
  // plural gives "" only when the count equals 1, so 1 prints "1 confirmed test" and 3 prints "3
  // confirmed tests".
  const Value& n = level.at("independent_tests");
  out.push_back("Actual hold lows: " + money(bounds.at("low")) + " to " + money(bounds.at("high")) +
                ". Padded drawing range: " + money(zone.at("low")) + " to " + money(zone.at("high")) +
                ". Support held on " + plain_text(n) + " confirmed test" + plural(n) +
                ". These include " + count_or_zero(level, "retest_tests") +
                " later floor retests. The area qualified after its second confirmed rebound at " +
                clock(level.at("qualified_at")) + ".");
  const Value& holds = level.at("holds");
  // All hold sentences form a single paragraph, with one hold per line.
  out.push_back(join(hold_lines(holds), "\n"));
  out.push_back(
      "Each green oval marks the actual low where a meaningful drop stopped and price rebounded. It "
      "spans two minutes on either side of that low, with one green label for nearby holds. The "
      "mark becomes known only after the later completed rebound candle. At least two independent "
      "drops with confirmed rebounds near the same price qualify an area. Adjacent touches during "
      "one drop count as one test; additional independent holds strengthen the evidence. These are "
      "historical observations of where support held at that time. A later breakdown does not "
      "rename or recolor an earlier successful hold, and this category does not draw "
      "failed-support or reclaim markers. It does not assert that the area is still holding now. No "
      "horizontal line is drawn.");
  out.push_back(
      "A selloff needs a falling close at least 1% and two ticks below an earlier observed high. A "
      "later completed candle must recover at least 60% of that decline and two ticks to confirm the "
      "hold. A candidate with no new low for ten minutes expires and restarts from recent "
      "consolidation highs. Nearby lows must fit within the greater of 0.5% of the first low and two "
      "ticks, without chaining; the area adds the greater of 0.1% of the first low and one tick on "
      "each side. The chart label shows the lowest actual hold low rounded to cents at $1 or above, "
      "with more precision below $1. The ~ marks an approximate floor; exact lows, padded bounds and "
      "oval positions are retained.");
  out.push_back(
      "After two full selloff/rebound holds establish a floor, later independent local retests can "
      "add evidence. A separate completed candle must stay above the touch area and close at least "
      "1% and two ticks above the then-known floor before each new approach from above. A touch is "
      "within the greater of one tick and 0.1% of that floor. A later completed close must rebound at "
      "least 1% and two ticks above the actual retest low. Adjacent touches count once, lower wicks "
      "outside the tolerance cancel the local candidate, and missing minutes separate groups. "
      "Retests use the same volume requirements as full holds. An overlapping full hold and retest "
      "count only once. The original second full-hold qualification time is retained.");
  // The session date comes from the first hold's trough_time, so holds must have at least one
  // entry.
  out.push_back(
      "Only the " + source_date(holds.at(std::size_t{0}).at("trough_time")) +
      " session’s completed one-minute candles from 04:00 to 20:00 New York time qualify. Missing "
      "minutes interrupt selloffs and prevent separate segments from counting as repeated tests of "
      "one group. The three nearby areas plus up to two additional floors below the Draw quote with "
      "at least three holds are shown within 25% of that quote. Additional repeated areas rank by "
      "hold count, elevated participation, latest rebound, then proximity. This is intraday context, "
      "separate from daily Prior support. These thresholds are our detector choices, not rules "
      "attributed to Vantory. The source is TradingView; Halvane candles can differ. Refresh on "
      "Draw.");
}

// Appends eight or nine paragraphs: the summary, the peak-oval text, the joined failure lines,
// clustering and selection, the optional repeated-tests note, the detector rules, the retest
// rules, the state sentence and the source note.
void failed_rally_paragraphs(const Value& level, Paragraphs& out) {
  const Value& zone = level.at("zone");
  // As in the support zone, a missing or falsy peak_bounds falls back to the zone, so both ranges
  // print alike.
  const Value& bounds = truthy_at(level, "peak_bounds") ? level.at("peak_bounds") : zone;
  out.push_back("Actual rejection peaks: " + money(bounds.at("low")) + " to " +
                money(bounds.at("high")) + ". Padded drawing range: " + money(zone.at("low")) +
                " to " + money(zone.at("high")) + ". " + plain_text(level.at("independent_tests")) +
                " independent rejections contributed, including " +
                count_or_zero(level, "retest_tests") +
                " later ceiling retests. The zone first qualified at " +
                clock(level.at("qualified_at")) + ".");
  out.push_back(
      "Each lightly shaded oval is centered on an actual confirmed rally peak, spanning two minutes "
      "on either side and a small price radius around its candle top. One label beside the latest "
      "peak identifies this ceiling; no horizontal line is drawn. The peaks predate their later "
      "failure confirmations, so these are historical annotations, not signals known at the peak. "
      "The qualification time above is unchanged. The chart label shows the highest actual "
      "rejection peak rounded to cents at $1 or above, with more precision below $1. The ~ marks an "
      "approximate ceiling. Exact source prices, padded bounds and oval positions are retained "
      "here.");
  // failures is read with at and handed to failure_lines, which walks it as a list.
  const Value& failures = level.at("failures");
  out.push_back(join(failure_lines(failures), "\n"));
  // The session date is read from the first failure's peak_time, so failures must be non-empty.
  out.push_back(
      "Nearby peaks are clustered within the greater of 0.5% of the first peak and two ticks, "
      "without chaining into a wider area. The band adds the greater of one tick and 0.1% of the "
      "first peak on each side. Only the " +
      source_date(failures.at(std::size_t{0}).at("peak_time")) +
      " session’s completed one-minute candles from 04:00 to 20:00 New York time qualify; gaps "
      "interrupt a rally and prevent tests on opposite sides of a gap from being combined. The three "
      "nearby zones plus up to two additional unreclaimed overhead ceilings with at least three "
      "failures are shown independently of quorvane, within 25% of the Draw quote.");
  // Only a selection_reason equal to "repeated_tests" adds this note; any other value or type
  // skips it.
  if (level.get("selection_reason") == Value("repeated_tests"))
    out.push_back(
        "This ceiling is retained for its repeated failures even though three other zones are "
        "nearer. Additional strong ceilings rank by test count, then latest failure, then "
        "proximity.");
  out.push_back(
      "A rally needs a rising close at least 1% and two ticks above an earlier observed low. A "
      "subsequent completed candle must close at least 60% of that rise and two ticks below the peak "
      "to confirm failure. A candidate with no new high for ten minutes expires; a later surge uses "
      "recent consolidation lows after that peak. These thresholds are our initial detector "
      "choices, not rules attributed to Vantory.");
  out.push_back(
      "After two full rally failures establish a ceiling, later local rejections can add tests. A "
      "separate completed candle must remain below the touch area and close at least 1% and two "
      "ticks below the ceiling before each new approach from below. A touch is within the greater of "
      "one tick and 0.1% of the then-known ceiling. A later completed candle must close at least 1% "
      "and two ticks below the actual retest peak. Adjacent touches count once, higher wicks outside "
      "that tolerance cancel the local candidate, and missing minutes separate groups. Retests use "
      "the same volume requirements as full failures. An overlapping full failure and retest count "
      "only once. New retests do not backdate the original qualification.");
  // state must be present. reclaimed and returned_below have their own sentences, and every other
  // value, including non-text ones, gets the default ceiling sentence rather than failing.
  const Value& state = level.at("state");
  if (is_kind(state, "reclaimed"))
    out.push_back(
        "Two consecutive completed one-minute closes sustained above the band plus one tick. The "
        "zone is marked Reclaimed and retained as historical context.");
  else if (is_kind(state, "returned_below"))
    out.push_back(
        "Price previously reclaimed this band, then a completed one-minute close returned below it. "
        "That return does not count as an additional failed rally.");
  else
    out.push_back(
        "Repeated rally failures established this ceiling. A live wick or quote above it does not "
        "confirm a reclaim.");
  // This note is appended whatever the state, as the last paragraph.
  out.push_back(
      "This is an observational chart reference, not an entry instruction. No Level 2, tape, MACD or "
      "VWAP condition is required. The source is TradingView; Halvane candles can differ.");
}

}  // namespace qv
