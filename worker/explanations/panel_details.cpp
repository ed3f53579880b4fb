/*
 * Builds the texts of a Draw's detail panel from its record. omission_reasons merges the Draw's
 * own `availability` reasons with fixed sentences for chosen catalog kinds that produced no level.
 * area_summary turns one reaction-area record into title, Source, Break and Retest lines, using
 * the kOutcomes table for retest wording. panel_level collects those summaries and one line per
 * dated label source, drops repeated lines, and puts them above the level's explanation on a
 * shallow copy. Required keys are read with `at`, so a missing one raises KeyError rather than
 * being skipped.
 */
#include "worker/explanations/panel_details.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

#include "worker/catalog/level_catalog.h"
#include "worker/core/text.h"
#include "worker/explanations/explanation_helpers.h"
#include "worker/explanations/text_formats.h"

namespace qv {

// Missing, null and empty all count as "nothing" for the optional list and record keys read here
// (`truthy_at`).
using namespace explanation_helpers;

namespace {

// The sentence for a chosen category that has no level and no reason of the Draw's own.
std::string fixed_reason(std::string_view kind) {
  // Only these five kinds get a specific sentence. Any other kind, such as "window" or "day_open",
  // gets the generic sentence at the end.
  if (kind == "former_support")
    return "No area with a confirmed daily close below support was selected among the ranked levels.";
  if (kind == "former_resistance")
    return "No area with a confirmed daily close above resistance was selected among the ranked levels.";
  // Support and resistance share one template with the kind spliced in, so "support" gives "No
  // daily support area or exposed daily extreme was selected among the ranked levels."
  if (kind == "support" || kind == "resistance")
    return "No daily " + std::string(kind) +
           " area or exposed daily extreme was selected among the ranked levels.";
  if (kind == "historical_gap")
    return "No filled or gapped-across daily gap qualified for the historical slot within the "
           "lookback and distance limits.";
  return "This Draw recorded no level or more specific reason for this category.";
}

// Links a retest outcome name to the wording of the Retest line and to the note that is printed
// only when the area's role changed.
struct Outcome {
  std::string_view outcome;
  const char* description;
  const char* note;
};

// Four known outcomes, searched in order. An outcome not listed here makes area_summary print no
// Retest line at all.
constexpr Outcome kOutcomes[] = {
    {"held", "Tested the band without trading below it", "Support held on the retest of prior resistance."},
    {"rejected", "Tested the band and stayed at or below its upper edge",
     "Resistance held on the retest of prior support."},
    {"recovered", "Traded below the entire band and recovered above it",
     "Price traded below prior resistance on the retest and recovered by the close."},
    {"back_below", "Traded above the entire band and closed back below it",
     "Price traded above prior support on the retest and closed back below it."},
};

// Returns a pointer into the static table, so the caller owns nothing. Returns nullptr for an
// unlisted outcome such as "bounced".
const Outcome* find_outcome(const Value& outcome) {
  for (const Outcome& o : kOutcomes)
    if (is_kind(outcome, o.outcome)) return &o;
  return nullptr;
}

// The kinds whose label sources are already covered by an area summary; panel_level skips their
// source lines when the level has areas.
bool is_area_kind(const Value& kind) {
  return is_kind(kind, "support") || is_kind(kind, "resistance") || is_kind(kind, "former_support") ||
         is_kind(kind, "former_resistance");
}

}  // namespace

Value omission_reasons(const Value& details) {
  Object reasons;
  // The Draw's reasons are inserted first, so they lead the result in their own order, and a fixed
  // sentence is never written over them.
  const Value availability = details.get("availability");
  if (!availability.is_null())
    for (const auto& [kind, reason] : availability.as_object()) reasons.set(kind, reason);

  // `drawn` holds every kind that appears on a level, either as the level's own kind or as one of
  // its label sources' kinds.
  std::set<std::string> drawn;
  const Value levels = details.get("levels");
  if (!levels.is_null()) {
    for (const Value& level : levels.as_list()) {
      // A level without "kind" still adds its sources' kinds. A source without "kind" throws on
      // the `at` below.
      if (const Value* kind = level.find("kind")) drawn.insert(plain_text(*kind));
      const Value sources = level.get("label_sources");
      if (sources.is_null()) continue;
      for (const Value& source : sources.as_list()) drawn.insert(plain_text(source.at("kind")));
    }
  }

  // With `enabled_types` missing or null, nothing counts as chosen, so only the Draw's own reasons
  // can appear.
  std::set<std::string> chosen;
  const Value enabled = details.get("enabled_types");
  if (!enabled.is_null())
    for (const Value& kind : enabled.as_list()) chosen.insert(plain_text(kind));

  // Every catalog kind is in LEVEL_TYPES, so walking it visits exactly the chosen catalog kinds, in
  // the same order on every run.
  for (std::string_view kind : LEVEL_TYPES) {
    const std::string k(kind);
    // Kinds that were not chosen, were drawn, or are "broken_trendlines" get no fixed sentence. A
    // reason the Draw recorded for broken_trendlines still survives from `availability`.
    if (!chosen.contains(k) || drawn.contains(k) || kind == "broken_trendlines") continue;
    // Insertion order makes fixed sentences follow LEVEL_TYPES order, not the order of
    // `enabled_types`.
    if (!reasons.contains(k)) reasons.set(k, fixed_reason(kind));
  }

  // This last filter also drops drawn kinds from the Draw's own reasons. For example, availability
  // {gap, window} with a drawn window leaves only gap.
  Object result;
  for (const auto& [kind, reason] : reasons)
    if (!drawn.contains(std::string(kind))) result.set(kind, reason);
  return Value(std::move(result));
}

std::string area_summary(const Value& area) {
  const Value& origin = area.at("origin");
  const Value& zone = area.at("zone");
  const Value& low = zone.at("low");
  const Value& high = zone.at("high");
  // A missing confirmed_role is compared with origin itself, so it never counts as a change. A
  // null confirmed_role differs from a string origin, so it does count as a change.
  const Value* confirmed = area.find("confirmed_role");
  const bool changed = (confirmed ? *confirmed : origin) != origin;

  std::vector<std::string> lines;
  std::string title = std::string(changed ? "Prior daily" : "Daily") + " " + plain_text(origin) +
                      " at " + money(low);
  // The upper price is added with an en dash only when it differs. For example, low 12.3 and high
  // 12.5 give "Daily support at $12.30–$12.50.", while equal prices give one price.
  if (high != low) title += "–" + money(high);
  lines.push_back(title + ".");

  if (truthy_at(area, "source_prices")) {
    // A resistance origin lists source highs; any other origin lists lows. Repeated sources are
    // all printed.
    const std::string edge = is_kind(origin, "resistance") ? "high" : "low";
    std::vector<std::string> items;
    for (const Value& source : area.at("source_prices").as_list()) {
      const Value& price = source.at("price");
      items.push_back(source_date(source.at("time")) + " " + edge + " " + money(price));
    }
    lines.push_back("Source · " + join(items, ", "));
  }

  if (truthy_at(area, "history")) {
    // Only the last history entry is used; its role gives the side of the latest break.
    const Value& last = area.at("history").as_list().back();
    const Value& role = last.at("role");
    const Value& time = last.at("time");
    const Value& close = last.at("close");
    lines.push_back("Break · " + source_date(time) + " closed " +
                    (is_kind(role, "support") ? "above" : "below") + " the band at " + money(close) +
                    ".");
    // The retest is only considered inside a non-empty history, so an area with a retest but no
    // history prints neither retest line.
    if (truthy_at(area, "retest")) {
      const Value& retest = area.at("retest");
      if (const Outcome* outcome = find_outcome(retest.at("outcome"))) {
        // The session edge follows the last history role, not confirmed_role: support reads the
        // low, anything else the high. The chosen edge must be present in the retest.
        const char* edge = is_kind(role, "support") ? "low" : "high";
        if (changed) lines.push_back(outcome->note);
        lines.push_back("Retest · " + source_date(retest.at("time")) + " · " + outcome->description +
                        ". Session " + edge + " " + money(retest.at(edge)) + ", close " +
                        money(retest.at("close")) + ".");
      }
    } else if (role != origin) {
      lines.push_back("Retest · No dated, confirmed retest in this Draw.");
    }
  }
  return join(lines, "\n");
}

Value panel_level(const Value& level) {
  std::vector<Value> areas;
  // A level with reaction areas uses them. Otherwise the level itself is the area if it has a
  // truthy origin and a zone key, even a null one.
  if (truthy_at(level, "reaction_areas")) {
    for (const Value& area : level.at("reaction_areas").as_list()) areas.push_back(area);
  } else if (truthy_at(level, "origin") && level.contains("zone")) {
    areas.push_back(level);
  }

  std::vector<std::string> entries;
  // An area with a null zone adds no entry but stays in `areas`, so its area-kind sources are
  // still hidden below.
  for (const Value& area : areas)
    if (truthy_at(area, "origin") && truthy_at(area, "zone")) entries.push_back(area_summary(area));

  if (truthy_at(level, "label_sources")) {
    for (const Value& source : level.at("label_sources").as_list()) {
      const Value& kind = source.at("kind");
      if (!areas.empty() && is_area_kind(kind)) continue;  // the area summary speaks for it
      const Value* item = catalog_item(kind);
      // Sources whose kind is not in the catalog, and sources with a missing or null time, add no
      // line.
      if (!item || source.get("time").is_null()) continue;
      // The catalog title is read lazily, only on the branches that print it.
      const auto title = [&] { return std::string(item->at("title").as_string()); };

      // Rays print at most two anchor prices. A ray with empty or missing anchors falls through to
      // the generic title line.
      if ((is_kind(kind, "ascending_support") || is_kind(kind, "descending_resistance")) &&
          truthy_at(level, "anchors")) {
        const List& anchors = level.at("anchors").as_list();
        std::vector<std::string> prices;
        for (std::size_t i = 0; i < anchors.size() && i < 2; ++i) prices.push_back(money(anchors[i].at("price")));
        const Value* state = level.find("state");
        // A missing state leaves the text empty, giving "… trendline · . Anchor prices $11.00."
        entries.push_back(title() + " · " + (state ? plain_text(*state) : std::string()) +
                          ". Anchor prices " + join(prices, ", ") + ".");
      } else if (is_kind(kind, "support_zone") && level.contains("independent_tests")) {
        entries.push_back(plain_text(level.at("independent_tests")) +
                          " independent intraday rebounds established support near " +
                          money(level.at("price")) + ".");
      } else if (is_kind(kind, "opening_gap") && truthy_at(level, "gap_comparison")) {
        const Value& comparison = level.at("gap_comparison");
        entries.push_back(plain_text(source.at("text")) + " · " + money(comparison.at("price")) +
                          " versus the prior close of " + money(comparison.at("prior_close")) + ".");
      } else {
        // Gap-like kinds label the line with the source's own text; every other kind uses the
        // catalog title.
        const std::string label = is_kind(kind, "gap") || is_kind(kind, "window") ||
                                          is_kind(kind, "historical_gap")
                                      ? plain_text(source.at("text"))
                                      : title();
        // The level's price is read even when the source has its own, so a level without a price
        // throws here.
        const Value& level_price = level.at("price");
        const Value* own = source.find("price");
        entries.push_back(label + " · " + money(own ? *own : level_price) + " on " +
                          source_date(source.at("time")) + ".");
      }
    }
  }

  // With no lines, the input record itself is returned, not a copy.
  if (entries.empty()) return level;

  std::vector<std::string> kept;
  // Drops repeated lines and keeps the first occurrence of each in its original order.
  for (std::string& entry : entries)
    if (std::find(kept.begin(), kept.end(), entry) == kept.end()) kept.push_back(std::move(entry));

  const Value* explanation = level.find("explanation");
  // A missing explanation leaves the text ending at the heading plus newline; an explanation that
  // is not a string throws TypeError.
  const std::string text = join(kept, "\n") + "\n\nCalculation and evidence\n" +
                           (explanation ? std::string(explanation->as_string()) : std::string());
  // The shallow copy keeps the key order. `set` replaces an existing explanation in place, and the
  // tests show a new one being added as the last key.
  Value panel = level.shallow_copy();
  panel.set("explanation", text);
  return panel;
}

}  // namespace qv
