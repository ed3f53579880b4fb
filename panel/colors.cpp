/*
 * Turns a colour text into an opaque QColor. In the light theme the text is first swapped for its
 * entry in the catalog's light map. Leading and trailing '#' are then dropped and the rest is read
 * by hex_value as a signed hexadecimal number, whose lowest 24 bits give red, green and blue. Text
 * that hex_value cannot read gives grey.
 */
#include "panel/colors.h"

#include <cstdint>
#include <string_view>

namespace qv::panel {
namespace {

// Reads an optional sign and then hexadecimal digits. An empty remainder, a non-hex character or a
// value outside the signed 64-bit range gives grey.
std::uint64_t hex_value(std::string_view text) {
  constexpr std::uint64_t kGrey = 0x888888;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return kGrey;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return kGrey;
    // Checked before multiplying, so magnitude * 16 cannot wrap.
    if (magnitude > (UINT64_MAX >> 4)) return kGrey;
    magnitude = magnitude * 16 + static_cast<std::uint64_t>(digit);
    // Beyond the signed 64-bit range (INT64_MIN is allowed for a negative value).
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return kGrey;
  }
  // The two's-complement bits of the signed value.
  return negative ? (~magnitude + 1) : magnitude;
}

}  // namespace

QColor catalog_color(const std::string& hex, bool light_theme,
                     const std::map<std::string, std::string>& light_colors) {
  std::string text = hex;
  // Only ASCII letters are lower-cased, so "#66BB6A" finds the key "#66bb6a".
  if (light_theme) {
    std::string lower = text;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    auto it = light_colors.find(lower);
    if (it != light_colors.end()) text = it->second;
  }
  std::string_view rest(text);
  while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '#') rest.remove_suffix(1);
  const std::uint64_t value = hex_value(rest);
  // Only the low 24 bits count: "#ff123456" reads as 0xff123456 and gives red 0x12, green 0x34,
  // blue 0x56, and "-1" becomes all ones and gives white.
  return QColor::fromRgbF(static_cast<float>((value >> 16) & 0xff) / 255.0f,
                          static_cast<float>((value >> 8) & 0xff) / 255.0f,
                          static_cast<float>(value & 0xff) / 255.0f, 1.0f);
}

}  // namespace qv::panel
