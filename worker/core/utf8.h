// Strict UTF-8: the worker's texts, files and page answers are UTF-8, and every reader that must
// refuse anything else decodes through here.
//
// One exception, for texts read from JSON: a lone UTF-16 surrogate escape ("\ud800" without its
// partner, as a page may hold after a cut through a pair) is kept as Python keeps it, in the
// generalised 3-byte form ED A0..BF 80..BF (as WTF-8 does). No valid UTF-8 text contains such a
// sequence, so next_code_point and is_valid_utf8 still refuse it; code that shows or writes page
// texts decodes with next_code_point_or_surrogate instead.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// Decodes the code point at text[i] and advances i past it. False (i unchanged) on a malformed,
// truncated or overlong sequence, a surrogate, or a value above U+10FFFF.
bool next_code_point(std::string_view text, std::size_t& i, char32_t& cp);

// As next_code_point, but a surrogate's 3-byte form (ED A0..BF 80..BF) decodes to U+D800..U+DFFF.
bool next_code_point_or_surrogate(std::string_view text, std::size_t& i, char32_t& cp);

// True when text[i] starts a surrogate's 3-byte form (ED A0..BF 80..BF).
inline bool surrogate_at(std::string_view text, std::size_t i) {
  return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xED &&
         (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0xA0 &&
         (static_cast<unsigned char>(text[i + 2]) & 0xC0) == 0x80;
}

// Appends `cp` (at most U+10FFFF) as UTF-8; a surrogate gets its 3-byte form.
void append_code_point(std::string& out, char32_t cp);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// What to_valid_utf8 does with a lone surrogate's 3-byte form.
enum class LoneSurrogates {
  Replace,  // for plain text (an error line): it has no UTF-8 form
  Keep,     // for a text bound for the JSON writer, which writes it as the escape it was read from
};

// `text` with every ill-formed part replaced by U+FFFD, one for each maximal ill-formed subpart (a
// lead byte and the continuation bytes that could still have completed it, or a byte that can
// start nothing), as Python's "replace" decoding counts them. For texts that may carry arbitrary
// bytes (an error message quoting its input, a file name) on their way into an error line or a
// document: the result is always well-formed. A well-formed text comes back unchanged.
std::string to_valid_utf8(std::string_view text, LoneSurrogates surrogates = LoneSurrogates::Replace);

// Where a quote of text[from, to) must end so that it does not cut a character in two: past the
// rest of a well-formed character that starts before `to` and ends after it, else `to` itself.
// Characters are found walking from `from` (a boundary); bytes that form no character are passed
// one at a time. Requires from <= to <= text.size().
std::size_t character_boundary(std::string_view text, std::size_t from, std::size_t to);

}  // namespace qv
