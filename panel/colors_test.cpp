/*
 * Pins down how catalog_color reads colour texts. Each case gives a text and a theme and expects
 * the low 24 bits of the result, using a light map with one lower-case and one upper-case key.
 */
#include "panel/colors.h"

#include <gtest/gtest.h>

namespace qv::panel {
namespace {

TEST(ColorsTest, TextsToColours) {
  const std::map<std::string, std::string> light = {{"#66bb6a", "#2e7d32"}, {"#ABCDEF", "#000000"}};
  struct Case {
    const char* name;
    std::string text;
    bool light_theme;
    QRgb rgb;
  };
  const std::vector<Case> cases = {
      {"dark theme keeps the colour", "#66bb6a", false, 0x66bb6a},
      {"light theme maps it", "#66bb6a", true, 0x2e7d32},
      {"lookup is lower-cased", "#66BB6A", true, 0x2e7d32},
      {"upper-case key is never found", "#abcdef", true, 0xabcdef},
      {"empty text", "", false, 0x888888},
      {"lone #", "#", false, 0x888888},
      {"letter beyond f", "#66bb6g", false, 0x888888},
      {"hashes at both ends", "##123456#", false, 0x123456},
      {"three digits are a number", "#abc", false, 0x000abc},
      {"eight digits keep the last six", "#ff123456", false, 0x123456},
      {"beyond 64 bits", "#1ffffffffffffffff", false, 0x888888},
      {"largest signed value", "#7fffffffffffffff", false, 0xffffff},
      {"negative value, two's complement", "#-1", false, 0xffffff},
      {"plus sign", "#+10", false, 0x000010},
      {"sign alone", "#-", false, 0x888888},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mask drops the alpha byte that rgb() includes.
    EXPECT_EQ(catalog_color(c.text, c.light_theme, light).rgb() & 0xffffff, c.rgb);
  }
}

}  // namespace
}  // namespace qv::panel
