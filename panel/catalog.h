// The category catalog as the panel knows it: the bundle resource categories.json, the same document
// that `corvalt quorvane --catalog` prints. Decoding yields a complete catalog or an error; there is
// no partial catalog and no fallback.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::panel {

struct Category {
  std::string kind;
  std::string title;
  std::string label;
  std::string explanation;
  std::string appearance;
  bool defaultOn = false;
};

struct CategoryGroup {
  std::string id;
  std::string title;
  std::vector<Category> levels;
};

struct StyleLegend {
  std::string title;
  std::string explanation;
  std::vector<std::string> colors;
  std::int64_t linestyle = 0;
};

struct Catalog {
  std::vector<CategoryGroup> groups;
  std::vector<StyleLegend> legend;
  std::map<std::string, std::string> lightColors;
};

// A catalog document that does not fit: the text names the place and what is wrong.
class CatalogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decodes the bytes of a catalog document. Every field is required with its JSON type (text,
// boolean `defaultOn`, whole-number `linestyle`, lists, an object of texts for `lightColors`);
// unknown keys are ignored; lists keep document order. Throws CatalogError otherwise.
Catalog decode_catalog(std::string_view bytes);

// Reads and decodes the file at `path`; a missing or unreadable file is a CatalogError too.
Catalog load_catalog(const std::string& path);

}  // namespace qv::panel
