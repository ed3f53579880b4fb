// The previous JSON reader, kept only as the reference for the one-pass reader (see the .cpp).
#pragma once

#include <string_view>

#include "worker/core/value.h"

namespace qv {

// The previous reader's verdict on `text`: the same Value the one-pass reader builds, or
// JSONDecodeError with its message (lone surrogate escapes refused). `text_rewritten`, when given,
// tells whether the literal rewrite changed the text the library read (left as it is when the text
// holds a NUL byte, which is refused before any rewrite).
Value parse_json_reference(std::string_view text, bool* text_rewritten = nullptr);

}  // namespace qv
