#include "worker/core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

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

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// nlohmann/json does not read the non-finite literals that Python's writer emits. Where the text
// holds them outside strings, each is replaced by a stand-in number token ("-0E-1" for NaN, "-0E-2"
// for Infinity, "-0E-3" for -Infinity), and the handler turns exactly those tokens back into the
// non-finite floats. A number of the text spelled like a stand-in is written "-0E-10" (the same
// -0.0) so it cannot be taken for one. Strings never reach the number handler, so no text, however
// escaped, can turn into a non-finite number; and since a stand-in is a number, a literal where a
// key belongs is refused as any number there is.
class NonFiniteMarkers {
 public:
  // Rewrites `text` into `out` when it holds a literal outside strings; false when it holds none.
  bool rewrite(std::string_view text, std::string& out) {
    if (!has_literal(text)) return false;
    active_ = true;
    out.reserve(text.size() + 64);
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        out += c;
        if (c == '\\' && i + 1 < text.size()) out += text[++i];
        else if (c == '"') in_string = false;
        continue;
      }
      if (c == '"') {
        in_string = true;
        out += c;
        continue;
      }
      const std::string_view rest = text.substr(i);
      // Blanks around each stand-in keep it one token: "NaN5" or "5NaN" stay malformed.
      if (rest.starts_with("NaN")) {
        out += " -0E-1 ";
        i += 2;
      } else if (rest.starts_with("Infinity")) {
        out += " -0E-2 ";
        i += 7;
      } else if (rest.starts_with("-Infinity")) {
        out += " -0E-3 ";
        i += 8;
      } else if (number_char(c)) {
        std::size_t end = i;
        while (end < text.size() && number_char(text[end])) ++end;
        const std::string_view run = text.substr(i, end - i);
        out += run;
        if (is_stand_in(run)) out += '0';
        i = end - 1;
      } else {
        out += c;
      }
    }
    return true;
  }

  // The non-finite value a number token stands for, or false when it is an ordinary number.
  bool stands_for(std::string_view token, double& value) const {
    if (!active_ || !is_stand_in(token)) return false;
    switch (token.back()) {
      case '1': value = std::numeric_limits<double>::quiet_NaN(); break;
      case '2': value = std::numeric_limits<double>::infinity(); break;
      default: value = -std::numeric_limits<double>::infinity(); break;
    }
    return true;
  }

 private:
  static bool number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  }

  static bool is_stand_in(std::string_view token) {
    return token.size() == 5 && token.starts_with("-0E-") && token[4] >= '1' && token[4] <= '3';
  }

  static bool has_literal(std::string_view text) {
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        if (c == '\\') ++i;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == 'N' || c == 'I') {
        return true;
      }
    }
    return false;
  }

  bool active_ = false;  // the text held a literal and was rewritten
};

constexpr std::size_t kMaxDepth = 1000;

class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(const NonFiniteMarkers& markers) : markers_(markers) {}

  bool null() override { return put(Value()); }
  bool boolean(bool v) override { return put(Value(v)); }
  bool number_integer(number_integer_t v) override { return put(Value(static_cast<long long>(v))); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
      return put(Value(static_cast<double>(v)));
    return put(Value(static_cast<long long>(v)));
  }
  bool number_float(number_float_t v, const string_t& token) override {
    double non_finite;
    return put(Value(markers_.stands_for(token, non_finite) ? non_finite : v));
  }
  bool string(string_t& v) override { return put(Value(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (too_deep()) return false;
    Value obj = Value::object();
    put(obj);
    stack_.push_back(obj);
    return true;
  }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (too_deep()) return false;
    Value list = Value::list();
    put(list);
    stack_.push_back(list);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string msg = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag: the kind already says it.
    if (const auto close = msg.find("] "); msg.starts_with("[json.exception") && close != std::string::npos)
      msg.erase(0, close + 2);
    error_ = msg;
    return false;
  }

  Value result;
  std::string error_;

 private:
  // Reading, copying, comparing and releasing a value all recurse through its nesting, so a text
  // nested without end would exhaust the stack. Python's decoder gives up near the same depth.
  bool too_deep() {
    if (stack_.size() < kMaxDepth) return false;
    error_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
    return true;
  }

  bool put(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
    } else if (stack_.back().is_list()) {
      stack_.back().push_back(std::move(v));
    } else {
      stack_.back().set(key_, std::move(v));
    }
    return true;
  }

  const NonFiniteMarkers& markers_;
  std::vector<Value> stack_;
  std::string key_;
};

}  // namespace

Value parse_json(std::string_view text) {
  // The library reads a NUL byte as the end of the input; Python's reader refuses it anywhere
  // (it is neither white space nor allowed raw in a string).
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
    throw JSONDecodeError("NUL byte at offset " + std::to_string(nul));
  NonFiniteMarkers markers;
  std::string rewritten;
  const bool rewrote = markers.rewrite(text, rewritten);
  Builder builder(markers);
  const bool ok = rewrote ? nlohmann::json::sax_parse(rewritten, &builder)
                          : nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  if (!ok) throw JSONDecodeError(builder.error_.empty() ? "malformed JSON text" : builder.error_);
  return builder.result;
}

}  // namespace qv
