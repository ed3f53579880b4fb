// The last paragraphs of every explanation: why the line has its colour and style, which family's
// styling wins on a shared line, and the refresh and palette notes.
#pragma once

#include <string>
#include <vector>

#include "worker/core/value.h"

namespace qv {

// Appends the colour sentence of the level's drawing family (from its drawing style at `quote`),
// the precedence note when two or more sources share the line, the refresh note and, when the
// level has a `drawing_theme`, the palette line.
void drawing_paragraphs(const Value& level, const Value& quote, const Value& sources,
                        std::vector<std::string>& out);

}  // namespace qv
