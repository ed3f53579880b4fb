/*
 * Finds an embedded page script by exact name with a linear scan, or throws KeyError naming the
 * missing script.
 */
#include "worker/startup/page_scripts.h"

#include <string>

#include "worker/core/errors.h"

namespace qv {

std::string_view page_script(std::string_view name) {
  for (const EmbeddedText& entry : embedded_page_scripts())
    if (entry.name == name) return entry.text;
  throw KeyError("No page script named '" + std::string(name) + "'");
}

}  // namespace qv
