/*
 * Reads the panel's saved drawing theme from theme.json, answering "dark" when nothing is saved
 * and rejecting any value other than the two known names.
 */
#include "worker/startup/theme_settings.h"

#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/json.h"

namespace qv {

std::string read_theme(const fs::path& root, const Environ* environ) {
  const fs::path base = root.empty() ? runtime_root() : root;
  const fs::path path = panel_state(base, environ) / "theme.json";
  if (!path_exists(path)) return "dark";
  const Value saved = parse_json(read_text(path));
  if (!saved.is_object()) throw TypeError("theme.json must contain a JSON object");
  // A missing key gives the default "dark", so "{}" reads as dark, while a key present as null or
  // a number still reaches the check below and fails.
  const Value theme = saved.get("theme", "dark");
  if (!theme.is_string() || (theme.as_string() != "dark" && theme.as_string() != "light"))
    throw ValueError("Unknown saved drawing theme");
  return std::string(theme.as_string());
}

}  // namespace qv
