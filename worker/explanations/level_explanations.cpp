#include "worker/explanations/level_explanations.h"

#include "worker/core/text.h"
#include "worker/explanations/closing_reference_paragraphs.h"
#include "worker/explanations/corridor_paragraphs.h"
#include "worker/explanations/drawing_paragraphs.h"
#include "worker/explanations/event_paragraphs.h"
#include "worker/explanations/explanation_helpers.h"
#include "worker/explanations/intraday_zone_paragraphs.h"
#include "worker/explanations/reaction_area_paragraphs.h"
#include "worker/explanations/source_paragraphs.h"
#include "worker/explanations/trendline_explanations.h"

namespace qv {

using namespace explanation_helpers;

// Every section runs on every level, in this order; a section with nothing to say about the level
// appends nothing. Only the kind-specific families are chosen by `kind`.
std::vector<std::string> explanation_paragraphs(const Value& level, const Value& quote,
                                                const Value& sources, const Value& context) {
  const Value& kind = level.at("kind");
  level.at("price");
  const Paragraphs catalog = catalog_paragraphs(sources);
  const bool plain = !truthy_at(level, "events") && !truthy_at(level, "event");

  Paragraphs out;
  // A plain level opens with its catalog paragraphs (a plain support zone gets none); an event
  // level has them after its event paragraphs.
  if (plain && !is_kind(kind, "support_zone")) out.insert(out.end(), catalog.begin(), catalog.end());
  out.push_back(source_lines(level, sources));
  event_paragraphs(level, out);

  if (!plain) out.insert(out.end(), catalog.begin(), catalog.end());

  // The kind-specific families: an intraday zone's volume paragraph, a trendline ray's explanation,
  // then the zone's own paragraphs.
  if ((is_kind(kind, "support_zone") || is_kind(kind, "failed_rally")) && truthy_at(level, "volume"))
    out.push_back(reaction_volume_explanation(level));
  if (is_kind(kind, "ascending_support") || is_kind(kind, "descending_resistance"))
    out.push_back(ascending_explanation(level));
  if (is_kind(kind, "support_zone")) support_zone_paragraphs(level, out);
  if (is_kind(kind, "failed_rally")) failed_rally_paragraphs(level, out);

  // The daily structures and the closing notes, by the evidence the level carries.
  reaction_area_paragraphs(level, out);
  corridor_paragraphs(level, quote, context, out);
  closing_reference_paragraphs(level, sources, out);
  drawing_paragraphs(level, quote, sources, out);
  return out;
}

std::string explain_level(const Value& level, const Value& quote, const Value& sources,
                          const Value& context) {
  return join(explanation_paragraphs(level, quote, sources, context), "\n\n");
}

}  // namespace qv
