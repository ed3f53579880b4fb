#include "worker/core/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/json_reader_differential.h"
#include "worker/core/errors.h"
#include "worker/core/json.h"

namespace qv {
namespace {

// A small xorshift generator: the same texts on every run.
struct Seeded {
  std::uint64_t state;
  std::uint64_t operator()() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

// Seeded random texts read by both readers: the same verdict, message and tree (lone surrogates
// and rewritten literals aside, see json_reader_differential.h). Joined pieces fail early and in
// every way; mutated documents fail deep inside lists, objects and strings.
TEST(JsonReader, AgreesWithThePreviousReaderOnRandomTexts) {
  Seeded next{0x2545F4914F6CDD1DULL};
  const char* const pieces[] = {
      "[", "]", "{", "}", ",", ":", " ", "\n", "\t", "\r", "\"", "\"a\"", "\"k\": ", "\\", "\\u", "\\ud800",
      "\\udc00", "\\uD83D\\uDCC8", "\\n", "\\\"", "\\x", "0", "1", "-", "12", "-0", "0.5", ".", "e", "E", "+",
      "1e400", "-1e-400", "4e-324", "18446744073709551616", "9223372036854775808", "-9223372036854775809",
      "1.7976931348623157e308", "true", "false", "null", "tru", "nul", "NaN", "Infinity", "-Infinity", "Na",
      "Inf", "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x93\x88", "\xED\xA0\x80", "\xC0", "\xFF", "\x01", "\x1f",
      "\x7f", "\xEF\xBB\xBF", "\xEF", "x", "'", "/", "0x1", "01", "1.", "1e", "1e+", "-0E-1",
      "123456789012345678901234567890", "0.1000000000000000055511151231257827"};
  for (int round = 0; round < 40000; ++round) {
    std::string text;
    const std::size_t n = 1 + next() % 14;
    for (std::size_t k = 0; k < n; ++k) text += pieces[next() % std::size(pieces)];
    ASSERT_EQ(fuzz::reader_disagreement(text), "") << "text: " << text;
  }

  const std::string document =
      "{\"bars\": [{\"time\": 1700000000, \"open\": 187.23, \"close\": -0.5e-3, \"v\": 18446744073709551615},\n"
      "  {\"t\": \"x\\ud800y \\ud83d\\udcc8 \\u00e9 \\\" \\n\\/\", \"n\": [null, true, false, -0, 1E+2]}],\r\n"
      "\"s\": \"plain text \xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x93\x88\", \"s\": [[], {}, [1e5, 0.1, 12E-2]], \"deep\": [[[[\"\\udc00\"]]]]}";
  ASSERT_EQ(fuzz::reader_disagreement(document), "");
  const char replacements[] = "[]{},:\"\\ \n0123456789-+.eEtfnuNI\x01\x80\xC3\xED\xFF";
  for (int round = 0; round < 40000; ++round) {
    std::string text = document;
    for (std::uint64_t edits = 1 + next() % 3; edits > 0; --edits) {
      const std::size_t at = next() % (text.size() + 1);
      const char c = replacements[next() % (sizeof replacements - 1)];
      switch (next() % 3) {
        case 0: text.insert(at, 1, c); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = c;
      }
    }
    if (next() % 4 == 0) text.resize(next() % (text.size() + 1));
    ASSERT_EQ(fuzz::reader_disagreement(text), "") << "text: " << text;
  }
}

}  // namespace
}  // namespace qv
