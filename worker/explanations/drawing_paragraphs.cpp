/*
 * Builds the closing paragraphs of a level's explanation from its drawing style: a colour sentence
 * chosen by the style family, a precedence note for shared lines, a refresh note and an optional
 * palette line. drawing_style is given the level, the Draw quote as a number and the sources, and
 * supplies style_family and line_style. The two lookup helpers map a family to fixed text and
 * return nullptr when they have none, which lets the caller skip that paragraph.
 */
#include "worker/explanations/drawing_paragraphs.h"

#include <string_view>

#include "worker/catalog/level_styles.h"
#include "worker/explanations/explanation_helpers.h"

namespace qv {

using namespace explanation_helpers;

namespace {

// Covers families whose colour marks their source rather than their side of the quote. Any other
// family gets nullptr, so the last branch of drawing_paragraphs appends nothing for it.
const char* fixed_colour_phrase(std::string_view family) {
  if (family == "psychological") return "gray and dotted to identify a psychological price";
  if (family == "premarket") return "fuchsia and solid to identify the premarket range";
  if (family == "day_range") return "cyan and solid to identify today’s regular-session range";
  if (family == "previous_range") return "cyan and dashed to identify the previous regular-session range";
  if (family == "previous_close") return "gray and dotted to identify the previous regular-session close";
  if (family == "previous_open") return "gray and dashed to identify the previous regular-session open";
  return nullptr;
}

// Gives the title used in the precedence note. Families absent here, such as rally or
// support_zone, yield nullptr and get no note even on a shared line.
const char* precedence_title(std::string_view family) {
  if (family == "psychological") return "Psychological level";
  if (family == "premarket") return "Premarket";
  if (family == "prior") return "Prior daily";
  if (family == "daily") return "Daily support/resistance";
  if (family == "corridor") return "Gap or red candle boundary";
  if (family == "day_range") return "Today’s regular-session range";
  if (family == "previous_range") return "Previous-session range";
  if (family == "previous_close") return "Previous close";
  if (family == "previous_open") return "Previous open";
  if (family == "event") return "Historical event";
  return nullptr;
}

}  // namespace

// Appends one to four paragraphs in fixed order, and only the refresh note is always present.
void drawing_paragraphs(const Value& level, const Value& quote, const Value& sources,
                        Paragraphs& out) {
  const Value style = drawing_style(level, number(quote), sources);
  const std::string family(style.at("style_family").as_string());

  if (family == "daily" || family == "prior" || family == "corridor" || family == "event") {
    // The comparison is strict, so a line exactly at the quote counts as at or above: price 12
    // with quote 12 is orange, while price 11.5 is green.
    const bool below = number(level.at("price")) < number(quote);
    // Only the prior family gets a tone word: "deeper " under the light theme and "brighter "
    // under any other. The trailing space keeps it apart from the colour word.
    const std::string tone =
        family != "prior" ? "" : level.get("drawing_theme") == Value("light") ? "deeper " : "brighter ";
    // For daily and prior levels with truthy reaction_areas, the closing-role sentence replaces
    // the quote-side colour sentence. Corridor and event levels always get the quote-side
    // sentence.
    if (truthy_at(level, "reaction_areas") && (family == "daily" || family == "prior"))
      out.push_back("The daily closing-role history determines the reaction area’s styling.");
    else
      out.push_back(std::string("At Draw, this line was ") + (below ? "below" : "at or above") +
                    " the " + money(quote) + " quote, so it is " + tone +
                    (below ? "green" : "orange") + " and " + std::string(style.at("line_style").as_string()) +
                    ". A reaction needs price evidence.");
  } else if (family == "rally") {
    out.push_back(
        "Each ceiling has a distinct high-contrast group color, shared by all its peak ovals and its "
        "label. Reclaimed ceilings use a softer shade of the same color. The group color ties the "
        "peaks together; its softer shade identifies a reclaimed ceiling, independently of the live "
        "quote’s position.");
  } else if (family == "ascending_support" || family == "descending_resistance") {
    const Value state = level.get("state");
    const bool broken = is_kind(state, "broken");
    // A broken state outranks both the family colour and the confirmed qualifier. Any state that
    // is neither broken nor confirmed reads as provisional.
    const char* colour = broken ? "gray" : family == "ascending_support" ? "green" : "orange";
    const char* qualifier = broken                         ? "after a confirmed break"
                            : is_kind(state, "confirmed") ? "after a third confirmed reaction"
                                                           : "while provisional";
    out.push_back(std::string("The ray is thin and ") + colour + " and " +
                  std::string(style.at("line_style").as_string()) + " " + qualifier +
                  ". Color describes this structure’s recorded state, not the live quote’s side.");
  } else if (family == "support_zone") {
    out.push_back(
        "Support holds stay green to identify successful historical rebounds, independently of the "
        "current quote. The ovals, label and UI row share the same green.");
  } else if (const char* phrase = fixed_colour_phrase(family)) {
    out.push_back(std::string("This line is ") + phrase +
                  ". Its color identifies its source rather than its position above or below the "
                  "Draw quote.");
  }
  // No drawn level reaches a family without a phrase (historical_trend): it gets no colour sentence.

  if (sources.as_list().size() >= 2)
    if (const char* title = precedence_title(family))
      out.push_back(std::string(title) +
                    " styling takes precedence on this shared line. All contributing references "
                    "remain listed above.");

  // This note is appended for every family, even when no colour sentence was written.
  out.push_back(
      "Price, session extremes and classifications refresh when you click Draw. Drawing colors also "
      "follow the panel’s theme setting.");
  // Only a truthy drawing_theme adds the palette line; the same key also chose the prior tone
  // above.
  if (truthy_at(level, "drawing_theme"))
    out.push_back("Drawing palette: " + plain_text(level.at("drawing_theme")) +
                  ". Theme changes preserve the original Draw prices and evidence.");
}

}  // namespace qv
