#include "worker/core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "worker/core/errors.h"
#include "worker/core/numbers.h"
#include "worker/core/utf8.h"

namespace qv {

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

const char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// For each byte: 0 when it is copied as it is, otherwise what starts its escape. Bytes from 0x80
// on are marked too: they are decoded (and checked) as UTF-8 before they are copied or escaped.
// 0x7F is copied unless the ASCII rule applies, which append_json_string checks.
struct EscapeTable {
  char code[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) code[c] = 'u';
    code[static_cast<unsigned char>('"')] = '"';
    code[static_cast<unsigned char>('\\')] = '\\';
    code[static_cast<unsigned char>('\n')] = 'n';
    code[static_cast<unsigned char>('\r')] = 'r';
    code[static_cast<unsigned char>('\t')] = 't';
    code[static_cast<unsigned char>('\b')] = 'b';
    code[static_cast<unsigned char>('\f')] = 'f';
    code[0x7F] = 'd';
    for (int c = 0x80; c < 0x100; ++c) code[c] = '8';
  }
};
constexpr EscapeTable kEscape;

// Text without a byte that any escape rule touches: printable ASCII other than '"' and '\\'. Most
// texts of the documents (keys, ids, colours, labels, symbols) are such and are copied whole.
bool plain_text(std::string_view text) {
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

// Writes a Value in one layout. Punctuation, numbers and plain texts are gathered in a small
// stage that is added to the output a block at a time, so most tokens cost a few stores instead of
// a string append each; the stage is flushed before append_json_string writes a text that needs
// escapes.
template <JsonLayout kLayout>
class Writer {
 public:
  Writer(bool ensure_ascii, bool allow_nan) : ascii_(ensure_ascii), allow_nan_(allow_nan) {}

  void write(const Value& v, int depth) {
    switch (v.type()) {
      case Value::Type::Null: put("null", 4); break;
      case Value::Type::Bool:
        if (v.as_bool()) put("true", 4);
        else put("false", 5);
        break;
      case Value::Type::Int: {
        char* p = room(24);
        used_ += static_cast<std::size_t>(std::to_chars(p, p + 24, v.as_int()).ptr - p);
        break;
      }
      case Value::Type::Float: write_float(v.as_float()); break;
      case Value::Type::String: write_text(v.as_string()); break;
      case Value::Type::List: {
        const List& l = v.as_list();
        if (l.empty()) {
          put("[]", 2);
          break;
        }
        put('[');
        bool first = true;
        for (const Value& item : l) {
          if (!first) separator();
          first = false;
          newline(depth + 1);
          write(item, depth + 1);
        }
        newline(depth);
        put(']');
        break;
      }
      case Value::Type::Object: {
        const Object& o = v.as_object();
        if (o.empty()) {
          put("{}", 2);
          break;
        }
        put('{');
        bool first = true;
        for (const auto& [k, item] : o) {
          if (!first) separator();
          first = false;
          newline(depth + 1);
          write_text(k);
          if constexpr (kLayout == JsonLayout::Compact) put(':');
          else put(": ", 2);
          write(item, depth + 1);
        }
        newline(depth);
        put('}');
        break;
      }
    }
  }

  std::string finish() {
    flush();
    return std::move(out_);
  }

 private:
  static constexpr std::size_t kStage = 1024;

  void flush() {
    out_.append(stage_, used_);
    used_ = 0;
  }
  // The stage's free space, at least `n` bytes (n <= kStage).
  char* room(std::size_t n) {
    if (kStage - used_ < n) flush();
    return stage_ + used_;
  }
  void put(char c) {
    *room(1) = c;
    ++used_;
  }
  void put(const char* text, std::size_t n) {
    if (n > kStage / 2) {
      flush();
      out_.append(text, n);
      return;
    }
    std::memcpy(room(n), text, n);
    used_ += n;
  }

  void separator() {
    if constexpr (kLayout == JsonLayout::OneLine) put(", ", 2);
    else put(',');
  }
  void newline(int depth) {
    if constexpr (kLayout == JsonLayout::Indent2) {
      put('\n');
      for (std::size_t left = static_cast<std::size_t>(depth) * 2; left > 0;) {
        const std::size_t n = std::min(left, kStage / 2);
        std::memset(room(n), ' ', n);
        used_ += n;
        left -= n;
      }
    }
  }

  void write_float(double d) {
    if (std::isfinite(d)) {
      char* p = room(kPyReprMaxChars);
      used_ += static_cast<std::size_t>(write_py_repr(p, d) - p);
      return;
    }
    if (!allow_nan_) throw ValueError("Out of range float values are not JSON compliant");
    if (std::isnan(d)) put("NaN", 3);
    else if (d > 0) put("Infinity", 8);
    else put("-Infinity", 9);
  }

  void write_text(std::string_view text) {
    if (plain_text(text)) {
      put('"');
      put(text.data(), text.size());
      put('"');
      return;
    }
    flush();
    append_json_string(out_, text, ascii_);
  }

  const bool ascii_;
  const bool allow_nan_;
  std::size_t used_ = 0;
  char stage_[kStage];
  std::string out_;
};

}  // namespace

// Copies each run of bytes that need no escape with one append: most texts are long runs of plain
// ASCII (or of raw UTF-8 without the ASCII rule) broken by a few escapes.
void append_json_string(std::string& out, std::string_view text, bool ensure_ascii) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t run = 0;  // start of the bytes not yet appended
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    const char code = kEscape.code[c];
    if (code == 0) {
      ++i;
      continue;
    }
    if (code == '8') {
      const std::size_t start = i;
      char32_t cp;
      if (surrogate_at(text, i)) {
        next_code_point_or_surrogate(text, i, cp);
      } else {
        if (!next_code_point(text, i, cp)) throw ValueError("text is not valid UTF-8");
        if (!ensure_ascii) continue;  // raw UTF-8 stays in the run
      }
      out.append(data + run, start - run);
      run = i;
      if (cp >= 0x10000) {
        const unsigned v = static_cast<unsigned>(cp - 0x10000);
        append_u_escape(out, 0xD800 + (v >> 10));
        append_u_escape(out, 0xDC00 + (v & 0x3FF));
      } else {
        append_u_escape(out, static_cast<unsigned>(cp));
      }
      continue;
    }
    if (code == 'd' && !ensure_ascii) {
      ++i;
      continue;
    }
    out.append(data + run, i - run);
    ++i;
    run = i;
    if (code == 'u' || code == 'd') {
      append_u_escape(out, c);
    } else {
      const char escape[2] = {'\\', code};
      out.append(escape, 2);
    }
  }
  out.append(data + run, size - run);
  out += '"';
}

namespace {

template <JsonLayout kLayout>
std::string write_json(const Value& value, const JsonWriteOptions& options) {
  Writer<kLayout> w(options.ensure_ascii, options.allow_nan);
  w.write(value, 0);
  return w.finish();
}

}  // namespace

std::string to_json(const Value& value, const JsonWriteOptions& options) {
  switch (options.layout) {
    case JsonLayout::Indent2: return write_json<JsonLayout::Indent2>(value, options);
    case JsonLayout::Compact: return write_json<JsonLayout::Compact>(value, options);
    case JsonLayout::OneLine: break;
  }
  return write_json<JsonLayout::OneLine>(value, options);
}

}  // namespace qv
