// Strict UTF-8: the worker's texts, files and page answers are UTF-8, and every reader that must
// refuse anything else decodes through here.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv {

// Decodes the code point at text[i] and advances i past it. False (i unchanged) on a malformed,
// truncated or overlong sequence, a surrogate, or a value above U+10FFFF.
bool next_code_point(std::string_view text, std::size_t& i, char32_t& cp);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace qv
