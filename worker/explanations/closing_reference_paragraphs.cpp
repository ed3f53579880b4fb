/*
 * Builds the closing notes for a level: a shared-line note when any listed source's own price
 * differs from the level's price, the as-of time of an extreme, and the opening-gap comparison.
 */
#include "worker/explanations/closing_reference_paragraphs.h"

#include <cmath>

#include "worker/explanations/explanation_helpers.h"

namespace qv {

using namespace explanation_helpers;

bool source_prices_differ(const Value& sources, const Value& price) {
  for (const Value& source : sources.as_list()) {
    const Value* own = source.find("price");
    // A source without its own price falls back to the level's price, so it compares equal to it.
    const Value& p = own ? *own : price;
    // The comparison is a strict greater-than, so a difference of exactly 1e-09 still counts as
    // equal.
    if (std::fabs(number(p) - number(price)) > 1e-09) return true;
  }
  return false;
}

void closing_reference_paragraphs(const Value& level, const Value& sources, Paragraphs& out) {
  if (!sources.as_list().empty() && source_prices_differ(sources, level.at("price")))
    out.push_back("Nearby references share one line at " + money(level.at("price")) +
                  " to keep the chart readable. Their individual source prices are listed above; "
                  "the prices were not averaged.");
  if (truthy_at(level, "as_of"))
    out.push_back("Regular-session extreme as of " + clock_seconds(level.at("as_of")) + " ET.");
  if (truthy_at(level, "gap_comparison")) {
    const Value& g = level.at("gap_comparison");
    out.push_back(plain_text(g.at("description")) + " at " + clock_seconds(g.at("comparison_time")) +
                  " ET: " + money(g.at("price")) + " vs prior close " + money(g.at("prior_close")) +
                  ", " + format_signed(number(g.at("change")), 4) + " (" +
                  format_signed(number(g.at("percent")), 2) + "%).");
  }
}

}  // namespace qv
