/*
 * Reads, checks and edits the owned-drawings document, an object mapping pane keys to lists of
 * drawing ids. Callers read it once and change it in memory with record_drawn, settle_drawn or
 * forget_removed, then write it back. Each edit replaces a key's whole list with a freshly built
 * one.
 */
#include "worker/runs/owned_drawings.h"

#include <algorithm>
#include <unordered_set>

#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/private_files.h"
#include "worker/core/state_files.h"

namespace qv {

namespace {

Value id_list(const std::vector<std::string>& ids) {
  List out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.emplace_back(id);
  return Value(std::move(out));
}

// `list` without every occurrence of `id`, as a new list (order kept).
Value without(const Value& list, std::string_view id) {
  List out;
  for (const Value& item : list.as_list())
    if (!(item.is_string() && std::string_view(item.as_string()) == id)) out.push_back(item);
  return Value(std::move(out));
}

}  // namespace

std::optional<fs::path> state_folder(const PaneContext& context) {
  if (context.details_path) return folder_of(*context.details_path);
  if (context.ownership_path) return folder_of(*context.ownership_path);
  return std::nullopt;
}

Value read_owned(const std::optional<fs::path>& path) {
  if (!path) return Value::object();
  Value owned = read_state_object(*path);
  // Every key is checked, so one bad entry anywhere rejects the whole file; the message names the
  // path and the key.
  for (auto& [key, ids] : owned.as_object()) {
    const std::string name{std::string_view(key)};
    if (!ids.is_list())
      throw ValueError(path->string() + " must hold a list of drawing ids under \"" + name +
                       "\", not " + json_type_phrase(ids));
    for (const Value& id : ids.as_list())
      if (!id.is_string())
        throw ValueError(path->string() + " must hold only text drawing ids under \"" + name +
                         "\", not " + json_type_phrase(id));
  }
  return owned;
}

void write_owned(const fs::path& path, const Value& owned) {
  replace_state_file(path, json_document(owned));
}

std::vector<std::string> owned_ids(const Value& owned, std::string_view key) {
  std::vector<std::string> out;
  const Value* list = owned.find(key);
  if (!list || !list->is_list()) return out;
  for (const Value& id : list->as_list())
    if (id.is_string()) out.emplace_back(std::string_view(id.as_string()));
  return out;
}

void record_drawn(Value& owned, std::string_view scope, const std::vector<std::string>& old_ids,
                  const std::vector<std::string>& new_ids) {
  // seen keeps only the first occurrence: old a, a, b with new n1 gives a, b, n1.
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const auto* group : {&old_ids, &new_ids})
    for (const std::string& id : *group)
      if (seen.insert(id).second) ids.push_back(id);
  owned.set(scope, id_list(ids));
}

void settle_drawn(Value& owned, std::string_view scope, std::string_view chart_key,
                  const std::vector<std::string>& old_ids,
                  const std::vector<std::string>& new_ids) {
  // The scope's list is replaced outright. The chart-key list is pruned only when it exists and
  // differs from the scope: chart key a, b, far with old a, b keeps far.
  owned.set(scope, id_list(new_ids));
  if (scope == chart_key) return;
  const Value* list = owned.find(chart_key);
  if (!list) return;
  const std::unordered_set<std::string> old(old_ids.begin(), old_ids.end());
  List kept;
  for (const Value& id : list->as_list())
    if (!(id.is_string() && old.count(std::string(std::string_view(id.as_string())))))
      kept.push_back(id);
  owned.set(chart_key, Value(std::move(kept)));
}

void forget_removed(Value& owned, std::string_view scope, std::string_view chart_key,
                    std::string_view id) {
  // Only keys that already exist are rewritten, so an absent scope or chart key is never created;
  // when both names are the same key it is filtered twice with the same result.
  for (std::string_view key : {scope, chart_key}) {
    const Value* list = owned.find(key);
    if (list) owned.set(key, without(*list, id));
  }
}

}  // namespace qv
