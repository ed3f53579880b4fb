// The one-pass JSON reader held against the previous reader (fuzz/json_reader_reference.h), for the
// differential fuzz program and the reader's seeded comparison test. Both must give the same
// verdict, the same error message and the same tree, with two differences by design:
//  - A lone surrogate escape is kept by the one-pass reader and refused by the previous one. The
//    reference therefore reads the text with each lone surrogate escape replaced by "\uFFFD" (the
//    same length, so positions hold), and the one-pass reader's tree and message are compared with
//    their kept surrogates replaced the same way.
//  - Where the text spells NaN, Infinity or -Infinity outside strings, the previous reader read a
//    rewritten text, so its error positions and "last read" texts are not those of the given text;
//    there only the verdict and the tree are compared.
#pragma once

#include <string>
#include <string_view>

#include "fuzz/json_reader_reference.h"
#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/core/utf8.h"
#include "worker/core/value.h"

namespace qv::fuzz {

inline int differential_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 16-bit unit of "\uXXXX" at text[i], or -1 when no such escape starts there.
inline int escape_unit_at(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int d = differential_hex(text[i + k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// `text` with every lone surrogate escape inside strings replaced by "\uFFFD". A high surrogate
// escape is lone unless a low one follows at once, a low one unless it completes such a pair (as
// Python pairs them).
inline std::string lone_surrogates_replaced(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      ++i;
      continue;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    const int unit = escape_unit_at(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {  // not a surrogate escape (or no \u escape at all)
      out.append(text.substr(i, std::min<std::size_t>(2, text.size() - i)));
      i += 2;
      continue;
    }
    const int low = escape_unit_at(text, i + 6);
    if (unit <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
      out.append(text.substr(i, 12));
      i += 12;
      continue;
    }
    out += "\\uFFFD";
    i += 6;
  }
  return out;
}

// `value` with every kept surrogate (its 3-byte form) in keys and texts replaced by U+FFFD.
inline std::string surrogates_replaced(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (surrogate_at(text, i)) {
      out += "\xEF\xBF\xBD";
      i += 3;
    } else {
      out += text[i++];
    }
  }
  return out;
}

inline Value surrogates_replaced(const Value& value) {
  if (value.is_string()) return Value(surrogates_replaced(value.as_string()));
  if (value.is_list()) {
    Value out = Value::list();
    for (const Value& item : value.as_list()) out.push_back(surrogates_replaced(item));
    return out;
  }
  if (value.is_object()) {
    Value out = Value::object();
    for (const auto& [key, item] : value.as_object()) out.set(surrogates_replaced(key.view()), surrogates_replaced(item));
    return out;
  }
  return value;
}

struct Verdict {
  bool ok = false;
  std::string text;  // the tree as one line of JSON (NaN allowed), or the error message
};

// Empty when the one-pass reader agrees with the reference on `text`; otherwise what differs.
inline std::string reader_disagreement(std::string_view text) {
  const std::string reference_text = lone_surrogates_replaced(text);
  const bool surrogates = reference_text != text;
  const JsonWriteOptions line{JsonLayout::OneLine, true, true};

  Verdict reference;
  bool rewritten = false;
  try {
    reference.text = to_json(parse_json_reference(reference_text, &rewritten), line);
    reference.ok = true;
  } catch (const JSONDecodeError& e) {
    reference.text = e.what();
  }
  Verdict now;
  try {
    const Value value = parse_json(text);
    now.text = to_json(surrogates ? surrogates_replaced(value) : value, line);
    now.ok = true;
  } catch (const JSONDecodeError& e) {
    now.text = surrogates ? lone_surrogates_replaced(e.what()) : e.what();
  } catch (const std::exception& e) {
    return std::string("the one-pass reader raised something else: ") + e.what();
  }
  // Messages go into error lines and feed documents as they stand.
  if (!now.ok && !is_valid_utf8(now.text))
    return "the one-pass reader's message is not UTF-8: " + now.text;
  if (reference.ok != now.ok) {
    return std::string("verdicts differ: reference ") + (reference.ok ? "accepts" : "refuses") + " (" +
           reference.text + "), one-pass reader " + (now.ok ? "accepts" : "refuses") + " (" + now.text + ")";
  }
  if (reference.ok && reference.text != now.text)
    return "trees differ: reference " + reference.text + ", one-pass reader " + now.text;
  if (!reference.ok && !rewritten && reference.text != now.text)
    return "messages differ: reference '" + reference.text + "', one-pass reader '" + now.text + "'";
  return {};
}

}  // namespace qv::fuzz
