// The chart-page scripts of the pane client. Each lives in page_scripts/<name>.js as plain
// JavaScript (a function declaration, so it can be linted and run against a page by itself) and is
// embedded into the worker at build time.
#pragma once

#include <span>
#include <string_view>

namespace qv {

struct EmbeddedText {
  std::string_view name;  // file name without ".js"
  std::string_view text;  // the file's contents
};

// Every embedded script, sorted by name.
std::span<const EmbeddedText> embedded_page_scripts();

// The text of page_scripts/<name>.js; KeyError for a name that has no script.
std::string_view page_script(std::string_view name);

}  // namespace qv
