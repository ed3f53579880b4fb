// One row of the level list, read from a level object of a worker document (a feed document or a
// Draw result), and the panel's price text.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "panel/json_read.h"

namespace qv::panel {

// Explanation shown for a level whose document carries none.
inline constexpr const char* kMissingExplanation = "Click Draw to load this level’s explanation.";

struct LevelItem {
  // Closed price ranges (low, high) of the level's own zone, its reaction areas and its label
  // sources, without repeats, low strictly below high.
  std::vector<std::pair<double, double>> bands;
  std::string id;
  std::string label;
  std::string explanation;
  std::string color;
  double price = 0;
  std::int64_t linestyle = 2;

  bool operator==(const LevelItem&) const = default;

  // The row of one level object; absent when `price` is not a number or `label` not a text.
  static std::optional<LevelItem> from_json(const Json& level);
};

// The rows of a document's `levels`: none unless it is a list made only of objects; objects
// without a row are skipped; sorted by price, highest first, equal prices in document order.
std::vector<LevelItem> level_items(const Json& document);

// The price text: "$", thousands separators, 2 to 8 decimals ($1,234.50, $12.3456, -$3.00).
std::string money(double value);

}  // namespace qv::panel
