/*
 * Turns the category catalog's JSON into a Catalog and refuses any document that lacks a field or
 * has one of the wrong type. Each small helper checks one thing and throws through fail, with a
 * path such as groups[1].levels[3].title naming the place. decode_catalog walks groups and their
 * levels, then the legend rows, then lightColors, so the first fault in that order is the one
 * reported. load_catalog reads a file and passes its bytes to decode_catalog.
 */
#include "panel/catalog.h"

#include <fstream>
#include <sstream>

#include "panel/json_read.h"

namespace qv::panel {
namespace {

// For example, fail("groups[0]", "has no \"id\"") gives: The category catalog is invalid:
// groups[0] has no "id".
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw CatalogError("The category catalog is invalid: " + where + " " + what + ".");
}

// Checks presence only; each caller checks the type and adds the key to the path it reports.
const Json& required(const Json& obj, const char* key, const std::string& where) {
  const Json* v = member(obj, key);
  if (!v) fail(where, std::string("has no \"") + key + "\"");
  return *v;
}

std::string text(const Json& obj, const char* key, const std::string& where) {
  const Json& v = required(obj, key, where);
  if (!v.is_string()) fail(where + "." + key, "is not a text");
  return v.get<std::string>();
}

const Json& list(const Json& obj, const char* key, const std::string& where) {
  const Json& v = required(obj, key, where);
  if (!v.is_array()) fail(where + "." + key, "is not a list");
  return v;
}

void require_object(const Json& v, const std::string& where) {
  if (!v.is_object()) fail(where, "is not an object");
}

// defaultOn must be a JSON boolean; the numbers 1 and 0 are refused, not converted.
Category decode_category(const Json& obj, const std::string& where) {
  require_object(obj, where);
  Category c;
  c.kind = text(obj, "kind", where);
  c.title = text(obj, "title", where);
  c.label = text(obj, "label", where);
  c.explanation = text(obj, "explanation", where);
  c.appearance = text(obj, "appearance", where);
  const Json& on = required(obj, "defaultOn", where);
  if (!on.is_boolean()) fail(where + ".defaultOn", "is not true or false");
  c.defaultOn = on.get<bool>();
  return c;
}

// Each colour must be a text, and a fault names its index, as in legend[0].colors[2].
StyleLegend decode_legend(const Json& obj, const std::string& where) {
  require_object(obj, where);
  StyleLegend row;
  row.title = text(obj, "title", where);
  row.explanation = text(obj, "explanation", where);
  const Json& colors = list(obj, "colors", where);
  for (size_t i = 0; i < colors.size(); ++i) {
    if (!colors[i].is_string()) fail(where + ".colors[" + std::to_string(i) + "]", "is not a text");
    row.colors.push_back(colors[i].get<std::string>());
  }
  const Json& style = required(obj, "linestyle", where);
  // A whole number: 1.5, "1" and true are refused; a float with a whole value (2.0) is the
  // same number in JSON and decodes.
  if (style.is_boolean()) fail(where + ".linestyle", "is not a whole number");
  // A value that integral_value cannot give as a signed 64-bit whole number is refused here.
  const std::optional<std::int64_t> n = integral_value(style);
  if (!n) fail(where + ".linestyle", "is not a whole number");
  row.linestyle = *n;
  return row;
}

}  // namespace

Catalog decode_catalog(std::string_view bytes) {
  // With exceptions turned off, malformed or empty input comes back as a discarded value instead
  // of throwing.
  Json doc = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) throw CatalogError("The category catalog is not valid JSON.");
  require_object(doc, "the document");
  Catalog catalog;
  // groups, legend and lightColors are all required, though an empty list or object is enough.
  const Json& groups = list(doc, "groups", "the document");
  for (size_t g = 0; g < groups.size(); ++g) {
    const std::string where = "groups[" + std::to_string(g) + "]";
    require_object(groups[g], where);
    CategoryGroup group;
    group.id = text(groups[g], "id", where);
    group.title = text(groups[g], "title", where);
    const Json& levels = list(groups[g], "levels", where);
    for (size_t i = 0; i < levels.size(); ++i) {
      group.levels.push_back(decode_category(levels[i], where + ".levels[" + std::to_string(i) + "]"));
    }
    catalog.groups.push_back(std::move(group));
  }
  const Json& legend = list(doc, "legend", "the document");
  for (size_t i = 0; i < legend.size(); ++i) {
    catalog.legend.push_back(decode_legend(legend[i], "legend[" + std::to_string(i) + "]"));
  }
  const Json& light = required(doc, "lightColors", "the document");
  require_object(light, "lightColors");
  // Keys are stored exactly as written; catalog_color lower-cases its lookup text, so only
  // lower-case keys can ever be matched.
  for (auto it = light.begin(); it != light.end(); ++it) {
    if (!it.value().is_string()) fail("lightColors." + it.key(), "is not a text");
    catalog.lightColors[it.key()] = it.value().get<std::string>();
  }
  return catalog;
}

Catalog load_catalog(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CatalogError("The category catalog " + path + " could not be read.");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // bad() catches a read that failed partway, after the open succeeded.
  if (in.bad()) throw CatalogError("The category catalog " + path + " could not be read.");
  return decode_catalog(bytes.str());
}

}  // namespace qv::panel
