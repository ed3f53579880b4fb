// The drawing theme that the panel saved in its state folder (theme.json).
#pragma once

#include <filesystem>
#include <string>

#include "worker/startup/runtime_config.h"

namespace qv {

// "dark" or "light": the `theme` of theme.json in the panel state folder of `root` (the runtime
// root when `root` is empty). A missing file or key means "dark"; any other value is ValueError
// "Unknown saved drawing theme". An unreadable file or one that is not a JSON object fails with
// the reader's own error.
std::string read_theme(const fs::path& root = {}, const Environ* environ = nullptr);

}  // namespace qv
