/*
 * Builds the opening text of an explanation from a level's label sources. catalog_paragraphs gives
 * one catalog explanation per distinct source kind. source_lines gives one dated price line per
 * source. Both read each source's `kind`. source_lines also reads `time`, an optional own `price`
 * that falls back to the level's, and `text` for kinds other than former support or resistance.
 */
#include "worker/explanations/source_paragraphs.h"

#include "worker/core/text.h"
#include "worker/explanations/explanation_helpers.h"

namespace qv {

using namespace explanation_helpers;

// Keeps the sources' order and their duplicates; a source without `kind` fails in at().
std::vector<Value> source_kinds(const Value& sources) {
  std::vector<Value> kinds;
  for (const Value& source : sources.as_list()) kinds.push_back(source.at("kind"));
  return kinds;
}

// The catalog paragraphs: the explanation of each distinct source kind that is a catalog kind, in
// the order the kinds first appear among the sources.
Paragraphs catalog_paragraphs(const Value& sources) {
  Paragraphs out;
  std::vector<Value> seen;
  for (const Value& kind : source_kinds(sources)) {
    bool repeated = false;
    // Kinds are compared by Value equality, so a second "support" is skipped before the catalog is
    // consulted.
    for (const Value& s : seen) repeated = repeated || s == kind;
    if (repeated) continue;
    seen.push_back(kind);
    // A kind outside the catalog adds no paragraph but still counts as seen.
    if (const Value* item = catalog_item(kind)) out.emplace_back(item->at("explanation").as_string());
  }
  return out;
}

std::string source_lines(const Value& level, const Value& sources) {
  std::vector<std::string> lines;
  for (const Value& source : sources.as_list()) {
    const Value& kind = source.at("kind");
    const Value* own = source.find("price");
    // A source's own `price` wins, and the level's is used only when the key is absent. A present
    // null price therefore reaches money and fails there.
    const Value& price = own ? *own : level.at("price");
    std::string line;
    if (is_kind(kind, "former_resistance") || is_kind(kind, "former_support")) {
      line = std::string("Original ") + (is_kind(kind, "former_resistance") ? "resistance" : "support") +
             " level: " + money(price) + " on " + source_date(source.at("time")) + ".";
    } else {
      line = plain_text(source.at("text")) + ": " + money(price) + ", from " +
             source_date(source.at("time")) + ".";
    }
    // Repeats are removed on the finished text: two sources with the same kind, price and date
    // give one line, while a different date keeps both.
    bool repeated = false;
    for (const std::string& l : lines) repeated = repeated || l == line;
    if (!repeated) lines.push_back(std::move(line));
  }
  return join(lines, "\n");
}

}  // namespace qv
