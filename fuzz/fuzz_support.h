// What the fuzz programs share: a check that ends the run with a message (libFuzzer then keeps the
// input that broke it) and the walk over a value's tree.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qv::fuzz {

inline void require(bool holds, const char* what, std::string_view input = {}) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  if (!input.empty())
    std::fprintf(stderr, "input: %.*s\n", static_cast<int>(input.size()), input.data());
  std::abort();
}

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace qv::fuzz
