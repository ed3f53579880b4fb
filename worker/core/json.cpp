#include "worker/core/json.h"

#include <cmath>
#include <cstdint>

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

void append_number(std::string& out, double d, bool allow_nan) {
  if (std::isfinite(d)) {
    out += py_repr(d);
    return;
  }
  if (!allow_nan) throw ValueError("Out of range float values are not JSON compliant");
  if (std::isnan(d)) out += "NaN";
  else out += d > 0 ? "Infinity" : "-Infinity";
}

class Writer {
 public:
  explicit Writer(const JsonWriteOptions& o) : opt_(o) {}

  void write(const Value& v, int depth) {
    switch (v.type()) {
      case Value::Type::Null: out += "null"; break;
      case Value::Type::Bool: out += v.as_bool() ? "true" : "false"; break;
      case Value::Type::Int: out += std::to_string(v.as_int()); break;
      case Value::Type::Float: append_number(out, v.as_float(), opt_.allow_nan); break;
      case Value::Type::String: append_json_string(out, v.as_string(), opt_.ensure_ascii); break;
      case Value::Type::List: {
        const List& l = v.as_list();
        if (l.empty()) {
          out += "[]";
          break;
        }
        out += '[';
        for (std::size_t i = 0; i < l.size(); ++i) {
          if (i) separator();
          newline(depth + 1);
          write(l[i], depth + 1);
        }
        newline(depth);
        out += ']';
        break;
      }
      case Value::Type::Object: {
        const Object& o = v.as_object();
        if (o.empty()) {
          out += "{}";
          break;
        }
        out += '{';
        bool first = true;
        for (const auto& [k, item] : o) {
          if (!first) separator();
          first = false;
          newline(depth + 1);
          append_json_string(out, k, opt_.ensure_ascii);
          out += opt_.layout == JsonLayout::Compact ? ":" : ": ";
          write(item, depth + 1);
        }
        newline(depth);
        out += '}';
        break;
      }
    }
  }

  std::string out;

 private:
  void separator() { out += opt_.layout == JsonLayout::OneLine ? ", " : ","; }
  void newline(int depth) {
    if (opt_.layout != JsonLayout::Indent2) return;
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  const JsonWriteOptions& opt_;
};

}  // namespace

void append_json_string(std::string& out, std::string_view text, bool ensure_ascii) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (c == 0x7F && ensure_ascii)) append_u_escape(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t start = i;
    char32_t cp;
    if (surrogate_at(text, i)) {
      next_code_point_or_surrogate(text, i, cp);
      append_u_escape(out, static_cast<unsigned>(cp));
      continue;
    }
    if (!next_code_point(text, i, cp)) throw ValueError("text is not valid UTF-8");
    if (!ensure_ascii) {
      out.append(text.substr(start, i - start));
    } else if (cp >= 0x10000) {
      const unsigned v = static_cast<unsigned>(cp - 0x10000);
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u_escape(out, static_cast<unsigned>(cp));
    }
  }
  out += '"';
}

std::string to_json(const Value& value, const JsonWriteOptions& options) {
  Writer w(options);
  w.write(value, 0);
  return std::move(w.out);
}

}  // namespace qv
