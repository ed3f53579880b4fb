/*
 * Decodes, checks, encodes and repairs UTF-8. next_code_point is the one strict decoder:
 * is_valid_utf8, to_valid_utf8 and character_boundary all walk the text through it, and
 * next_code_point_or_surrogate adds the 3-byte surrogate form on top of it. to_valid_utf8 copies
 * each character it can decode as its original bytes. For anything else it writes one U+FFFD and
 * skips the length that ill_formed_length reports, so the repair never re-encodes a character.
 */
#include "worker/core/utf8.h"

namespace qv {

// Requires i < text.size(), because text[i] is read before any bound check. On failure cp may hold
// a partial value, but i only moves at the very end.
bool next_code_point(std::string_view text, std::size_t& i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  }
  int len;
  char32_t min;
  // The lead byte's top bits give the length and its payload bits. min is the smallest value that
  // length may carry, so C0 80 assembles to 0, which is below 0x80, and is refused as overlong.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  // A sequence cut by the end of the text fails here, before any continuation byte is read.
  if (i + static_cast<std::size_t>(len) > text.size()) return false;
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The range is checked after assembly. F4 90 80 80 assembles to 0x110000 and fails; ED A0 80
  // gives 0xD800, a surrogate, and fails too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += static_cast<std::size_t>(len);
  return true;
}

bool next_code_point_or_surrogate(std::string_view text, std::size_t& i, char32_t& cp) {
  if (surrogate_at(text, i)) {
    // ED's payload bits make the top four bits D, so only the low twelve bits come from the two
    // continuation bytes. For example, ED A0 80 gives 0xD000 | (0x20 << 6) | 0 = 0xD800.
    cp = 0xD000 | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
         (static_cast<unsigned char>(text[i + 2]) & 0x3F);
    i += 3;
    return true;
  }
  return next_code_point(text, i, cp);
}

// cp is not checked, so U+D800..U+DFFF takes the 3-byte branch and yields the surrogate form. Each
// branch puts the lead byte's length marker above the top bits and writes 10xxxxxx for every 6-bit
// group below.
void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    const char bytes[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 2);
  } else if (cp < 0x10000) {
    const char bytes[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                           static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 4);
  }
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  char32_t cp;
  while (i < text.size()) {
    // Runs of ASCII are the common case; skip them without decoding.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    // Any non-ASCII sequence that fails, including a surrogate's form, makes the whole text
    // invalid.
    if (!next_code_point(text, i, cp)) return false;
  }
  return true;
}

namespace {

// The length of the maximal ill-formed subpart at text[i], which starts no well-formed character:
// the lead byte and each following byte that the character it announces could still take there.
std::size_t ill_formed_length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  unsigned lo = 0x80, hi = 0xBF;
  std::size_t more;
  // C0, C1, F5..FF and stray continuation bytes count as one part of one byte. E0, ED, F0 and F4
  // narrow the second byte's range, so an overlong, surrogate or above-U+10FFFF form stops right
  // after its lead: E0 80 80 gives three parts.
  if (lead >= 0xC2 && lead <= 0xDF) {
    more = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    more = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    more = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  // The loop also stops at the end of the text, so a character cut there is one part. A final C3
  // gives 1, and F0 9F 93 followed by 'A' gives 3.
  for (; k <= more && i + k < text.size(); ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (b < lo || b > hi) break;
    lo = 0x80;  // only the second byte has a narrower range
    hi = 0xBF;
  }
  // k is at least 1 and at most the announced length, so the caller always advances.
  return k;
}

}  // namespace

std::string to_valid_utf8(std::string_view text, LoneSurrogates surrogates) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    std::size_t next = i;
    char32_t cp;
    // Strict decoding comes first. The surrogate form is tried only with Keep, and it is then
    // copied as its own three bytes.
    if (next_code_point(text, next, cp) ||
        (surrogates == LoneSurrogates::Keep && next_code_point_or_surrogate(text, next, cp))) {
      out.append(text.substr(i, next - i));
      i = next;
      continue;
    }
    out += "\xEF\xBF\xBD";  // U+FFFD
    // In Replace mode, ED A0 80 gets length 1 here, so each of its three bytes becomes a U+FFFD.
    i += ill_formed_length(text, i);
  }
  return out;
}

std::size_t character_boundary(std::string_view text, std::size_t from, std::size_t to) {
  std::size_t i = from;
  while (i < to) {
    std::size_t next = i;
    char32_t cp;
    // A byte that decodes to nothing advances by one. A character that starts before `to` is taken
    // whole: for "[" C3 A9 with to = 2, '[' reaches 1 and C3 A9 then reaches 3.
    i = next_code_point(text, next, cp) ? next : i + 1;
  }
  return i;
}

}  // namespace qv
