/*
 * Turns a level's corridor records into explanation paragraphs. corridor_paragraphs takes either
 * the list under corridors or the single corridor and writes a summary for each. After the summary
 * come method paragraphs chosen by the method kind (daily gap or large-candle window), then a note
 * when the quote already lies inside the recorded interval. Last comes one paragraph for each
 * obstruction whose corridor_id matches. Everything is appended to out in that order.
 */
#include "worker/explanations/corridor_paragraphs.h"

#include "worker/core/text.h"
#include "worker/explanations/explanation_helpers.h"

namespace qv {

using namespace explanation_helpers;

// True only when both original edge times are non-null. This gates the paragraph that prints the
// dated original edges.
bool has_original_gap_edges(const Value& corridor) {
  return !corridor.get("original_low_time").is_null() &&
         !corridor.get("original_high_time").is_null();
}

namespace {

// Maps the state kind to a fixed sentence. An unlisted kind gives the empty string, so the summary
// then ends in a bare space.
const char* corridor_state_sentence(const Value& state) {
  if (is_kind(state, "gapped_across"))
    return "A later daily candle lay wholly beyond the far edge. A trade at the far edge was not "
           "observed.";
  if (is_kind(state, "unfilled")) return "Completed daily candles have not entered the original interval.";
  if (is_kind(state, "partial")) return "Later completed daily candles have reduced the original interval.";
  if (is_kind(state, "partial_today"))
    return "Today’s daily wick entered the remaining interval. The established completed-candle "
           "edges are retained.";
  if (is_kind(state, "traversed_today"))
    return "Today’s daily wick reached the far gap boundary. These lines are reference prices; they "
           "do not describe an open gap today.";
  if (is_kind(state, "crossed_quote"))
    return "The Draw quote is beyond the gap boundary, without a matching daily-wick fill "
           "observation. These are reference prices.";
  if (is_kind(state, "filled_recent"))
    return "A completed daily candle filled this gap. These are recent historical references.";
  return "";
}

// Paragraphs come in this order: the fixed method note, the dated original edges, and the width
// filter with an optional fill-target-only note. For filled_recent and traversed_today states
// only, these are followed by the boundary notes, the first fill date and the historical
// reactions.
void gap_method_paragraphs(const Value& corridor, Paragraphs& out) {
  out.push_back(
      "Using Vantory’s daily-chart method, this gap is the empty space between adjacent candle wick "
      "extremes. Later candles reduce the remaining interval; a partial return does not move the "
      "original full-fill target.");
  if (has_original_gap_edges(corridor))
    out.push_back("Original gap edges: " + money(corridor.at("low")) + " from " +
                  source_date(corridor.at("original_low_time")) + "; " + money(corridor.at("high")) +
                  " from " + source_date(corridor.at("original_high_time")) + ".");
  if (truthy_at(corridor, "width_filter")) {
    const Value& filter = corridor.at("width_filter");
    out.push_back("The original gap was " + money(filter.at("original_width")) +
                  " wide and meets our price/tick minimum of " +
                  money(filter.at("original_minimum_width")) +
                  ". This is our display filter; it does not require a percentage of the original "
                  "gap to remain.");
    // This note sits inside the width_filter branch because it quotes that filter's remaining and
    // minimum widths.
    if (corridor.get("display_mode") == Value("fill_target_only"))
      out.push_back("Only the full-fill boundary is drawn because the remaining gap is " +
                    money(filter.at("remaining_width")) + " wide, below the " +
                    money(filter.at("minimum_width")) +
                    " pair-display minimum. The closely spaced entry line is omitted; the actual "
                    "target price and original source date are retained.");
  }
  const Value& state = corridor.at("state");
  // Any state other than these two ends here, because the remaining notes describe a gap whose far
  // edge was reached.
  if (!is_kind(state, "filled_recent") && !is_kind(state, "traversed_today")) return;
  out.push_back(
      "The lower and upper edges mark the two original daily wick boundaries. The observed candle "
      "range included the far edge. These are historical references. Both boundaries remain "
      "eligible when the original gap passes the same width filter as an open gap. Identical prices "
      "can share one line.");
  if (has(corridor, "filled_at"))
    out.push_back("First measured fill: " + source_date(corridor.at("filled_at")) +
                  ". Completed daily fills remain eligible for up to 20 subsequent sessions, subject "
                  "to proximity and ranking.");
  if (truthy_at(corridor, "historical_evidence")) {
    const Value& evidence = corridor.at("historical_evidence");
    // n is printed as the count and also passed to plural for the suffix of reaction.
    const Value& n = evidence.at("independent_tests");
    out.push_back(
        "Historical selection found " + plain_text(n) + " independent daily boundary reaction" +
        plural(n) +
        " after the fill. A later completed daily close must move at least 1% of the touched "
        "boundary and two ticks away. Adjacent encounters count once; another completed candle must "
        "leave the whole gap area before a further reaction counts. Proximity anchors ranking, with "
        "bounded bonuses for up to three reactions and a more recent fill. These are our display "
        "heuristics; a historical boundary does not guarantee a future reaction.");
    // One paragraph for each recorded reaction, in list order, after the summary of the evidence.
    for (const Value& reaction : evidence.at("reactions").as_list())
      out.push_back("Boundary reaction at " + money(reaction.at("price")) + " on " +
                    source_date(reaction.at("time")) + "; the " +
                    source_date(reaction.at("confirmed_at")) + " close at " +
                    money(reaction.at("close")) + " confirmed the move away.");
  }
}

// The size-filter and width-filter paragraphs are independent, so neither, either or both may
// follow the fixed method note.
void window_method_paragraphs(const Value& corridor, Paragraphs& out) {
  out.push_back(
      "The upper edge is the large red candle’s high. A later daily high can raise the exposed lower "
      "edge and narrow the range. The range is fully covered once price reaches the source high.");
  if (truthy_at(corridor, "size_filter")) {
    const Value& filter = corridor.at("size_filter");
    out.push_back("Automatic candidate selection requires a red body at least " +
                  format_g(number(filter.at("body_multiple"))) + " times the median of " +
                  plain_text(filter.at("prior_samples")) +
                  " preceding nonzero daily bodies. This size filter is our automation choice; "
                  "Vantory’s lesson does not specify this multiplier. It does not use ATR.");
  }
  if (truthy_at(corridor, "width_filter")) {
    const Value& filter = corridor.at("width_filter");
    out.push_back("The remaining red candle range is " + money(filter.at("remaining_width")) +
                  " wide, or " + percent(filter.at("remaining_fraction")) +
                  " of its original range. It meets our minimum remaining-range filter of " +
                  percent(filter.at("min_remaining_fraction")) + " and the price/tick minimum of " +
                  money(filter.at("minimum_width")) + ".");
  }
}

}  // namespace

void corridor_paragraphs(const Value& level, const Value& quote, const Value& context,
                         Paragraphs& out) {
  // Collecting into one vector lets the list and single shapes share one loop. When both keys are
  // present, corridors wins.
  std::vector<Value> corridors;
  if (level.contains("corridors")) {
    for (const Value& c : level.at("corridors").as_list()) corridors.push_back(c);
  } else if (level.contains("corridor")) {
    corridors.push_back(level.at("corridor"));
  }
  for (const Value& corridor : corridors) {
    const Value& id = corridor.at("id");
    // Only a string id starting with window: selects the large-candle wording. Any other id,
    // string or not, is described as a daily gap.
    const bool window = id.is_string() && id.as_string().starts_with("window:");
    const Value& high = corridor.at("high");
    // Without remaining_high, the upper edge of the recorded interval is the source high.
    const Value& upper = corridor.contains("remaining_high") ? corridor.at("remaining_high") : high;
    const Value& state = corridor.at("state");
    std::string summary = std::string(window ? "Large red candle range" : "Daily range gap") +
                          " source range: " + money(corridor.at("low")) + " to " + money(high) + ".";
    summary += " Recorded interval: " + money(corridor.at("remaining_low")) + " to " + money(upper) + ".";
    summary += std::string(" ") + corridor_state_sentence(state);
    if (truthy_at(corridor, "developing"))
      summary += " Today’s forming regular-session candle can still narrow or remove this gap.";
    out.push_back(std::move(summary));

    // Read with get, so a corridor without a method gets no method paragraphs but still gets the
    // quote and obstruction notes.
    const Value method = corridor.get("method");
    if (is_kind(method, "vantory_daily_gap"))
      gap_method_paragraphs(corridor, out);
    else if (is_kind(method, "vantory_large_candle_window"))
      window_method_paragraphs(corridor, out);

    // The bounds are strict: with an interval from 100 to 110 in an unfilled state, a quote of 105
    // prints the note, while 100 or 110 does not. States whose far edge was reached or crossed
    // never print it.
    const double q = number(quote);
    if (number(corridor.at("remaining_low")) < q && q < number(upper) &&
        !is_kind(state, "filled_recent") && !is_kind(state, "traversed_today") &&
        !is_kind(state, "crossed_quote") && !is_kind(state, "gapped_across"))
      out.push_back("At Draw, the " + money(quote) +
                    " quote was already inside this completed-candle interval. Entry is a "
                    "historical boundary already crossed at that quote, rather than a breakout "
                    "still ahead. The live quote does not replace the completed daily source edge.");

    // Re-read for each corridor. A non-object context, or one without obstructions, skips only
    // this corridor's obstruction notes.
    const Value obstructions = context.is_object() ? context.get("obstructions") : Value();
    if (obstructions.is_null()) continue;
    for (const Value& obstruction : obstructions.as_list()) {
      // Obstructions are matched by comparing corridor_id with this corridor's id as Values, so
      // several obstructions can each add a paragraph.
      if (obstruction.at("corridor_id") != id) continue;
      std::vector<std::string> names;
      for (const Value& reference : obstruction.at("references").as_list()) {
        // A reference kind that is not in the catalog is named computed daily 200 SMA.
        const Value* item = catalog_item(reference.at("kind"));
        std::string name = (item ? std::string(item->at("title").as_string()) : std::string("computed daily 200 SMA")) +
                           " at " + money(reference.at("price"));
        // Duplicates are judged on the full title-and-price text, so one title at two prices is
        // listed twice, and first-seen order is kept.
        bool repeated = false;
        for (const std::string& n : names) repeated = repeated || n == name;
        if (!repeated) names.push_back(std::move(name));
      }
      out.push_back("References inside this interval: " + join(names, ", ") +
                    ". The interval is not automatically clear of other levels.");
    }
  }
}

}  // namespace qv
