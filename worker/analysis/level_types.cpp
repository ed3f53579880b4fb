/*
 * Builds the kind sets used to validate and expand level selections: a fixed structure set, a
 * daily set merged from other modules' sets on first use, catalog titles for the two prior daily
 * kinds, and the selected_types overloads. Every selected_types overload ends in
 * checked_selection, which tests the requested kinds against LEVEL_TYPES.
 */
#include "worker/analysis/level_types.h"

#include "worker/catalog/level_catalog.h"
#include "worker/core/errors.h"
#include "worker/trends/event_levels.h"

namespace qv {

const KindSet STRUCTURE_TYPES = {"resistance", "support",        "gap",
                                 "historical_gap", "window", "former_support",
                                 "former_resistance"};

namespace {

constexpr const char* kSelectionMessage = "Select at least one valid level type";

// Gathers the kinds into a KindSet before testing, so a kind named twice is kept once. The empty
// test runs on that gathered set, and then every member must pass is_level_type.
template <typename Range>
KindSet checked_selection(const Range& kinds) {
  KindSet out;
  for (const auto& kind : kinds) out.emplace(std::string_view(kind));
  // The empty test comes first; then any unknown text rejects the whole request.
  if (out.empty()) throw ValueError(kSelectionMessage);
  for (const std::string& kind : out)
    if (!is_level_type(kind)) throw ValueError(kSelectionMessage);
  return out;
}

}  // namespace

const KindSet& DAILY_TYPES() {
  // A function-local static is built on the first call, after the other modules' namespace-scope
  // sets exist, and is then shared by every later call.
  static const KindSet kinds = [] {
    KindSet out = STRUCTURE_TYPES;
    out.insert(REFERENCE_TYPES.begin(), REFERENCE_TYPES.end());
    out.insert(AFTER_HOURS.begin(), AFTER_HOURS.end());
    out.insert(EVENT_TYPES.begin(), EVENT_TYPES.end());
    out.insert("opening_gap");
    return out;
  }();
  return kinds;
}

const Value& PRIOR_DAILY_NAMES() {
  static const Value names = [] {
    Value out = Value::object();
    for (std::string_view kind : {"former_support", "former_resistance"}) {
      // Both kinds must be catalog entries. The title Value is copied from the catalog item rather
      // than written out here.
      const Value& item = CATALOG().at(kind);
      out.set(kind, item.at("title"));
    }
    return out;
  }();
  return names;
}

bool is_level_type(std::string_view kind) {
  // A linear scan for an exact match, so "support " with a trailing blank is not a kind.
  for (std::string_view known : LEVEL_TYPES)
    if (known == kind) return true;
  return false;
}

KindSet selected_types() { return checked_selection(LEVEL_TYPES); }

KindSet selected_types(const std::vector<std::string>& enabled_types) {
  return checked_selection(enabled_types);
}

KindSet selected_types(const KindSet& enabled_types) { return checked_selection(enabled_types); }

KindSet selected_types(const Value& enabled_types) {
  // A null Value stands for no selection and yields every kind. Any non-text element is refused
  // with the same message before the kinds are checked.
  if (enabled_types.is_null()) return selected_types();
  std::vector<std::string> kinds;
  for (const Value& item : enabled_types.as_list()) {
    if (!item.is_string()) throw ValueError(kSelectionMessage);
    kinds.emplace_back(std::string_view(item.as_string()));
  }
  return checked_selection(kinds);
}

}  // namespace qv
