// The worker's previous JSON reader (nlohmann's SAX lexer after a NUL scan and a rewrite of the
// non-finite literals), kept as the reference that the differential fuzz program and the reader's
// tests hold the one-pass reader against; only its "last read" quote is mended as the one-pass
// reader's is (see mend_last_read). It refuses lone surrogate escapes, which the
// one-pass reader keeps; where a text spells NaN, Infinity or -Infinity outside strings, its error
// positions and "last read" texts refer to the rewritten text, not to the text it was given.
#include "fuzz/json_reader_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/utf8.h"

namespace qv {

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
  // `text`: the text the library reads (after any rewrite).
  Builder(const NonFiniteMarkers& markers, std::string_view text) : markers_(markers), text_(text) {}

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
  bool parse_error(std::size_t position, const std::string& last_read,
                   const nlohmann::detail::exception& ex) override {
    std::string msg = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag: the kind already says it.
    if (const auto close = msg.find("] "); msg.starts_with("[json.exception") && close != std::string::npos)
      msg.erase(0, close + 2);
    mend_last_read(msg, position, last_read);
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

  // The library quotes what it read up to the byte that showed the fault, which can cut a
  // character in two, and quotes bytes that form no character as they are. The quote is mended as
  // the one-pass reader quotes: it takes the rest of a character cut at its end (the bytes that
  // follow the `position` bytes read) and shows what forms no character as U+FFFD. Only the end of
  // the quote can be cut, and only where it is not ASCII, so its trailing non-ASCII bytes suffice.
  void mend_last_read(std::string& msg, std::size_t position, const std::string& last_read) const {
    const std::string quoted = "; last read: '" + last_read + "'";
    const std::size_t at = msg.find(quoted);
    if (at == std::string::npos) return;
    std::size_t tail = last_read.size();
    while (tail > 0 && static_cast<unsigned char>(last_read[tail - 1]) >= 0x80) --tail;
    const std::size_t read = std::min(position, text_.size());
    const std::string probe = last_read.substr(tail) + std::string(text_.substr(read, 3));
    const std::size_t cut = last_read.size() - tail;
    const std::string rest = probe.substr(cut, character_boundary(probe, 0, cut) - cut);
    msg.replace(at, quoted.size(), "; last read: '" + to_valid_utf8(last_read + rest) + "'");
  }

  const NonFiniteMarkers& markers_;
  std::string_view text_;
  std::vector<Value> stack_;
  std::string key_;
};

}  // namespace

Value parse_json_reference(std::string_view text, bool* text_rewritten) {
  // The library reads a NUL byte as the end of the input; Python's reader refuses it anywhere
  // (it is neither white space nor allowed raw in a string).
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
    throw JSONDecodeError("NUL byte at offset " + std::to_string(nul));
  NonFiniteMarkers markers;
  std::string rewritten;
  const bool rewrote = markers.rewrite(text, rewritten);
  if (text_rewritten) *text_rewritten = rewrote && rewritten != text;
  Builder builder(markers, rewrote ? std::string_view(rewritten) : text);
  const bool ok = rewrote ? nlohmann::json::sax_parse(rewritten, &builder)
                          : nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  if (!ok) throw JSONDecodeError(builder.error_.empty() ? "malformed JSON text" : builder.error_);
  return builder.result;
}

}  // namespace qv
