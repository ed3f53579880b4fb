// Small text helpers shared by the modules that build sentences and documents.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The parts with `separator` between them (Python's separator.join(parts)).
inline std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace qv
