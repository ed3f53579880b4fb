// The JSON reader on any bytes. It either refuses the text with JSONDecodeError or gives a value
// that writes back to text which reads back to the same value (in every layout and ASCII rule),
// and what it accepts is exactly strict JSON once the NaN, Infinity and -Infinity values that
// Python's writer produces are read as plain numbers and lone surrogate escapes (which the reader
// keeps, as Python's does) as any other character: a NUL byte, a text that turns into a non-finite
// number, or NaN as an object key is refused.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "fuzz/json_reader_differential.h"
#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/core/value.h"

namespace {

using qv::fuzz::require;

std::size_t non_finite_numbers(const qv::Value& value) {
  std::size_t n = 0;
  if (value.is_float()) return std::isfinite(value.as_float()) ? 0 : 1;
  if (value.is_list()) {
    for (const qv::Value& item : value.as_list()) n += non_finite_numbers(item);
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.as_object()) n += non_finite_numbers(item);
  }
  return n;
}

// The text with every NaN, Infinity and -Infinity outside strings replaced by " 0 " (blank on both
// sides, so that the replacement cannot join a neighbouring token into a number: "-Infinitye00"
// must stay invalid), the count of replacements, and the
// deepest nesting of lists and objects.
struct Strict {
  std::string text;
  std::size_t literals = 0;
  std::size_t depth = 0;
};

Strict strict_form(std::string_view text) {
  Strict out;
  bool in_string = false;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out.text += c;
      if (c == '\\' && i + 1 < text.size()) {
        out.text += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    bool replaced = false;
    for (std::string_view word : {"-Infinity", "Infinity", "NaN"}) {
      if (text.substr(i).starts_with(word)) {
        out.text += " 0 ";
        ++out.literals;
        i += word.size() - 1;
        replaced = true;
        break;
      }
    }
    if (replaced) continue;
    out.text += c;
    if (c == '"') in_string = true;
    if (c == '[' || c == '{') out.depth = std::max(out.depth, ++depth);
    if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qv::fuzz::as_text(data, size);
  const Strict strict = strict_form(qv::fuzz::lone_surrogates_replaced(text));
  // nlohmann's lexer takes a NUL byte for the end of the text; Python's reader refuses it.
  const bool strict_ok =
      text.find('\0') == std::string_view::npos && nlohmann::json::accept(strict.text);

  qv::Value value;
  try {
    value = qv::parse_json(text);
  } catch (const qv::JSONDecodeError&) {
    // Python's reader refuses lists and objects nested deeper than its recursion allows; the
    // worker's reader refuses beyond 1000.
    require(!strict_ok || strict.depth > 1000, "valid JSON refused", text);
    return 0;
  }
  require(text.find('\0') == std::string_view::npos, "a text with a NUL byte was accepted", text);
  require(strict_ok, "text that is not JSON was accepted (a NaN key, a stray byte, ...)", text);
  require(non_finite_numbers(value) <= strict.literals,
          "a non-finite number that the text does not spell", text);

  // Parse, write, parse: the second writing is the first, in every form.
  const std::string line = qv::to_json(value, {qv::JsonLayout::OneLine, true, true});
  const qv::Value again = qv::parse_json(line);
  require(qv::to_json(again, {qv::JsonLayout::OneLine, true, true}) == line,
          "one-line text does not read back to itself", text);
  require(non_finite_numbers(again) == non_finite_numbers(value), "non-finite numbers changed", text);
  for (const qv::JsonLayout layout : {qv::JsonLayout::Indent2, qv::JsonLayout::Compact}) {
    for (const bool ascii : {true, false}) {
      const std::string other = qv::to_json(value, {layout, ascii, true});
      require(qv::to_json(qv::parse_json(other), {qv::JsonLayout::OneLine, true, true}) == line,
              "a layout does not read back to the same value", text);
    }
  }
  if (non_finite_numbers(value) == 0) {
    require(qv::json_line(value) == line, "json_line differs from the one-line form", text);
  }
  return 0;
}
