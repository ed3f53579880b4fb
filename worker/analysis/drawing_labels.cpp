/*
 * Builds the text and colour drawn beside a level record. undated_label picks the level's base
 * text. label_sources turns that text into per-origin source records, splitting joined labels on "
 * / " and mapping each part back to a catalog kind through label_part_kind. drawing_label sorts
 * those sources, dates each against today's New York date and joins the distinct parts.
 * drawing_color passes the same sources to drawing_style, so label and colour are always derived
 * from one list.
 */
#include "worker/analysis/drawing_labels.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

#include "worker/analysis/level_types.h"
#include "worker/catalog/level_catalog.h"
#include "worker/catalog/level_styles.h"
#include "worker/core/ny_time.h"
#include "worker/core/stopping.h"
#include "worker/explanations/level_explanations.h"

namespace qv {
namespace {

// Shared by split_parts and drawing_label, so labels built here can be split back into the same
// parts.
constexpr std::string_view kPartSeparator = " / ";

bool is_prior_daily(std::string_view kind) {
  return PRIOR_DAILY_NAMES().contains(kind);
}

bool has_text(const Value& level, std::string_view key) {
  const Value* v = level.find(key);
  return v != nullptr && v->truthy();
}

// Splits at every occurrence. For example, "PMH / PDH" gives {"PMH", "PDH"}, and text without the
// separator, including an empty one, gives a single element, never an empty vector. The views
// point into `text`, which must outlive them.
std::vector<std::string_view> split_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(kPartSeparator, start);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(start, at - start));
    start = at + kPartSeparator.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Position of `kind` in LEVEL_NAMES; kinds outside the catalog rank after all of them.
std::size_t label_rank(std::string_view kind) {
  // Linear scan over LABEL_ORDER; the returned index is the primary key of drawing_label's sort.
  for (std::size_t i = 0; i < LABEL_ORDER.size(); ++i)
    if (LABEL_ORDER[i] == kind) return i;
  return LABEL_ORDER.size();
}

// Kind, price and time come from the level, but the text comes from the caller, so the source
// carries the undated label rather than any stored field.
Value source_of(const Value& level, std::string_view text) {
  return Value::object({{"kind", level.at("kind")},
                        {"text", std::string(text)},
                        {"price", level.at("price")},
                        {"time", level.at("time")}});
}

// A missing zone or a missing bound falls back to the source's price, so a zoneless source shows
// one price. The range widens to "low–high" only when the numbers differ: 12.3 and 12.8 give
// "$12.30–$12.80". The title lookup relies on the caller having checked is_prior_daily.
std::string prior_part(const Value& source) {
  const Value* zone_value = source.find("zone");
  const Value zone = zone_value != nullptr ? *zone_value : Value::object();
  const Value low = zone.get("low", source.at("price"));
  const Value high = zone.get("high", source.at("price"));
  std::string range = money(low);
  if (low.as_number() != high.as_number()) range += "–" + money(high);
  const Value& title = PRIOR_DAILY_NAMES().at(std::string_view(source.at("kind").as_string()));
  return std::string(std::string_view(title.as_string())) + " · " + range;
}

}  // namespace

std::string undated_label(const Value& level) {
  if (has_text(level, "display_text")) return std::string(std::string_view(level.at("display_text").as_string()));
  if (has_text(level, "label")) return std::string(std::string_view(level.at("label").as_string()));
  const std::string_view kind = level.at("kind").as_string();
  if (kind != "gap" && kind != "window")
    return std::string(std::string_view(LEVEL_NAMES().at(kind).as_string()));
  const std::string description(std::string_view(level.at("description").as_string()));
  // A window edge and the combined corridor text keep their description verbatim; only other gap
  // descriptions collapse to one of two fixed labels.
  if (kind == "window" || description == "Gap fill / Window entry") return description;
  std::string lower = description;
  // The lowercasing is ASCII-only, so "ENTRY edge" still matches; bytes outside A–Z pass through
  // unchanged.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return lower.find("entry") != std::string::npos ? "Gap entry" : "Gap fill";
}

std::optional<std::string_view> label_part_kind(std::string_view part) {
  const Object& names = LEVEL_NAMES().as_object();
  // The exact pass runs first, so a part equal to a short name is never claimed by a longer prefix
  // rule.
  for (const auto& [kind, name] : names)
    if (std::string_view(name.as_string()) == part) return std::string_view(kind);
  std::optional<std::string_view> best;
  std::size_t best_length = 0;
  for (const auto& [kind, name] : names) {
    const std::string_view text = name.as_string();
    // The blank after the name keeps "Supporting" from matching "Support". The strict size check
    // keeps part[text.size()] in range. Among names of equal length, the first one met in
    // iteration wins.
    if (part.size() > text.size() && part.substr(0, text.size()) == text &&
        part[text.size()] == ' ' && (!best || text.size() > best_length)) {
      best = std::string_view(kind);
      best_length = text.size();
    }
  }
  return best;
}

Value label_sources(const Value& level) {
  // This is returned before the kind is read, so a level with stored sources needs no kind field.
  if (const Value* stored = level.find("label_sources")) return *stored;
  const std::string_view kind = level.at("kind").as_string();
  if (is_prior_daily(kind)) {
    Value source = source_of(level, undated_label(level));
    if (const Value* zone = level.find("zone")) source.set("zone", *zone);
    // A falsy retest, such as an empty object, adds nothing; a truthy one must hold a time.
    if (const Value* retest = level.find("retest"); retest != nullptr && retest->truthy())
      source.set("retest_time", retest->at("time"));
    return Value::list({source});
  }
  // These kinds keep their whole label as one source even when it contains " / ".
  if (kind == "failed_rally" || kind == "support_zone" || kind == "ascending_support" ||
      kind == "descending_resistance")
    return Value::list({source_of(level, undated_label(level))});

  const std::string label = undated_label(level);
  const Value* prior_times = level.find("prior_times");
  Value sources = Value::list();
  for (std::string_view part : split_parts(label)) {
    const std::optional<std::string_view> matched = label_part_kind(part);
    // An unmatched part takes the level's own kind, so "Gap fill" on a gap level stays a gap.
    const std::string part_kind(matched ? *matched : kind);
    Value time = level.at("time");
    if (prior_times != nullptr) {
      // prior_times is keyed by the part's kind, not the level's; without an entry the level's
      // time stays.
      if (const Value* entry = prior_times->find(part_kind)) time = *entry;
    }
    sources.push_back(Value::object({{"kind", part_kind},
                                     {"text", std::string(part)},
                                     {"price", level.at("price")},
                                     {"time", time}}));
  }
  return sources;
}

std::string drawing_label(const Value& level, std::optional<double> now) {
  // Today's New York date is computed once, and every non-prior part is compared with it.
  const CivilDate today = ny_date(now ? *now : system_clock().wall());
  const Value sources = label_sources(level);

  // Sort a copy: the level's stored list keeps its own order.
  struct Keyed {
    std::size_t rank;
    std::string_view text;
    // The time is negated so that an ascending sort puts newer sources first within equal rank and
    // text.
    double minus_time;
    // Points into `sources`, which lives until the function returns.
    const Value* source;
  };
  std::vector<Keyed> keyed;
  for (const Value& source : sources.as_list()) {
    keyed.push_back({label_rank(source.at("kind").as_string()),
                     std::string_view(source.at("text").as_string()),
                     -source.at("time").as_number(), &source});
  }
  // The stable sort keeps input order among sources that tie on all three keys.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.rank, a.text, a.minus_time) < std::tie(b.rank, b.text, b.minus_time);
  });

  std::vector<std::string> parts;
  for (const Keyed& k : keyed) {
    const Value& source = *k.source;
    std::string part;
    // Prior support and resistance parts ignore text and time and are never dated.
    if (is_prior_daily(source.at("kind").as_string())) {
      part = prior_part(source);
    } else {
      const double time = source.at("time").as_number();
      const CivilDate day = ny_date(time);
      part = std::string(k.text);
      // A source at 10:00 on the previous New York day gets that day's month/day suffix; any time
      // on today's New York date gets none.
      if (day != today) part += " " + format_date(day, "%m/%d");
    }
    // Deduplication happens after dating. Two same-text sources on one day collapse into the
    // first, which is the newer one, while the same text on different days stays as two parts.
    if (std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(std::move(part));
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += kPartSeparator;
    out += parts[i];
  }
  return out;
}

std::string drawing_color(const Value& level, double quote) {
  // Passing the sources rather than just the kind lets a joined label such as "PMH / PDC" be
  // styled by its parts.
  const Value style = drawing_style(level, quote, label_sources(level));
  const Value& color = style.at("color");
  return std::string(std::string_view(color.as_string()));
}

}  // namespace qv
