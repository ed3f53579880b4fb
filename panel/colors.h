// Colour texts of the worker and the catalog ("#66bb6a") as screen colours, through the catalog's
// light-theme map in the light theme. Unreadable texts give grey (0x888888).
#pragma once

#include <QColor>
#include <map>
#include <string>

namespace qv::panel {

QColor catalog_color(const std::string& hex, bool light_theme,
                     const std::map<std::string, std::string>& light_colors);

}  // namespace qv::panel
