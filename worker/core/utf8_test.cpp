/*
 * Table-driven checks of to_valid_utf8 in both surrogate modes and of character_boundary. Each row
 * is named through SCOPED_TRACE, so a failure reports which case it came from.
 */
#include "worker/core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// Ill-formed parts become one U+FFFD each, as Python's "replace" decoding counts them.
TEST(ToValidUtf8, ReplacesEachMaximalIllFormedPart) {
  // The replacement character's three UTF-8 bytes, concatenated to build each expected result.
  const std::string fffd = "\uFFFD";
  const struct {
    const char* name;
    std::string text;
    std::string replaced;  // LoneSurrogates::Replace
    std::string kept;      // LoneSurrogates::Keep
  } cases[] = {
      {"well-formed text is unchanged", "a \u00e9 \u20ac \U0001F4C8 \u2019", "a \u00e9 \u20ac \U0001F4C8 \u2019",
       "a \u00e9 \u20ac \U0001F4C8 \u2019"},
      {"a byte that starts nothing", "\xff", fffd, fffd},
      {"a character cut at the end", "a\xC3", "a" + fffd, "a" + fffd},
      {"a cut character before ASCII is one part", "\xF0\x9F\x93" "A", fffd + "A", fffd + "A"},
      {"a cut character before a whole one", "\xE2\x82\xAC\xE2\x82", "\u20ac" + fffd, "\u20ac" + fffd},
      {"a lead byte before another lead byte", "\xC3\xC3\xA9", fffd + "\u00e9", fffd + "\u00e9"},
      {"an overlong form", "\xC0\x80", fffd + fffd, fffd + fffd},
      {"a second byte out of its lead's range", "\xE0\x80\x80", fffd + fffd + fffd, fffd + fffd + fffd},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, fffd + fffd + fffd + fffd},
      {"a lone surrogate's form", "x\xED\xA0\x80y", "x" + fffd + fffd + fffd + "y", "x\xED\xA0\x80y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replace is the default argument.
    EXPECT_EQ(to_valid_utf8(c.text), c.replaced);
    EXPECT_EQ(to_valid_utf8(c.text, LoneSurrogates::Keep), c.kept);
    // Whatever the input, the Replace result must pass the strict check. This is not asserted for
    // Keep, because is_valid_utf8 refuses the surrogate form that Keep retains.
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.text)));
  }
}

// A quote's end moves past the rest of a character it cuts, and only of a well-formed one.
TEST(CharacterBoundary, TakesTheRestOfACutCharacter) {
  const struct {
    const char* name;
    std::string text;
    // end is the value expected from character_boundary for the quote text[from, to).
    std::size_t from, to, end;
  } cases[] = {
      {"ASCII", "[tru]", 0, 3, 3},
      {"a cut two-byte character", "[\xC3\xA9]", 0, 2, 3},
      {"a cut four-byte character", "\xF0\x9F\x93\x88!", 0, 2, 4},
      {"a character that ends at the cut", "\xE2\x82\xAC!", 0, 3, 3},
      {"a cut that no character continues", "\xE2\x82!", 0, 2, 2},
      {"a cut at the end of the text", "\xE2\x82", 0, 1, 1},
      {"a cut lone surrogate's form is no character", "\xED\xA0\x80", 0, 1, 1},
      {"a bad byte before the cut one", "\xC3\xC3\xA9", 0, 2, 3},
      {"an empty quote", "\xC3\xA9", 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A cut is extended only when the character starting before `to` decodes. In C3 C3 A9 the
    // first C3 is passed alone, then C3 A9 is taken whole, so the end is 3.
    EXPECT_EQ(character_boundary(c.text, c.from, c.to), c.end);
  }
}

}  // namespace
}  // namespace qv
