/*
 * Copies the process environment block into an Environ map of names to values.
 */
#include "worker/core/command.h"

#include <unistd.h>

namespace qv {

Environ process_environment() {
  Environ env;
  for (char** entry = ::environ; entry && *entry; ++entry) {
    const std::string text(*entry);
    const auto eq = text.find('=');
    // Entries without '=' are skipped.
    if (eq == std::string::npos) continue;
    // Because emplace does not overwrite, the first value wins when a name repeats.
    env.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  return env;
}

}  // namespace qv
