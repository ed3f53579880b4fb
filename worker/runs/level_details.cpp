/*
 * Keeps an object of scope to result; each save rereads it under the folder's lock, changes one
 * entry and replaces the whole file.
 */
#include "worker/runs/level_details.h"

#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/private_files.h"
#include "worker/core/state_files.h"

namespace qv {

Value read_details(const fs::path& path) { return read_state_object(path); }

void save_details(const fs::path& path, std::string_view scope,
                  const std::optional<Value>& result) {
  // Creates the folder too, which the write needs anyway.
  StateLock lock(folder_of(path));
  // Read only after locking, so entries another process stored meanwhile survive.
  Value details = read_details(path);
  if (result)
    details.set(scope, *result);
  else
    details.as_object().erase(scope);
  replace_state_file(path, json_document(details));
}

}  // namespace qv
