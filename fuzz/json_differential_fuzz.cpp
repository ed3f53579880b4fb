// The one-pass JSON reader against the previous reader on any bytes: the same verdict, the same
// error message and the same tree, except exactly where the previous reader differs by design
// (lone surrogate escapes, and its positions in texts it rewrote; see json_reader_differential.h).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/json_reader_differential.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qv::fuzz::as_text(data, size);
  const std::string disagreement = qv::fuzz::reader_disagreement(text);
  if (!disagreement.empty()) std::fprintf(stderr, "%s\n", disagreement.c_str());
  qv::fuzz::require(disagreement.empty(), "the readers disagree", text);
  return 0;
}
