#include "worker/core/json_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "worker/core/errors.h"
#include "worker/core/utf8.h"

namespace qv {
namespace {

constexpr std::size_t kMaxDepth = 1000;

// Where reading an exponent's digits stops counting: beyond the length of any text.
constexpr long long kExponentBound = 1'000'000'000'000'000LL;

enum class Tok : std::uint8_t {
  True,
  False,
  Null,
  String,
  Number,
  BeginArray,
  EndArray,
  BeginObject,
  EndObject,
  Colon,
  Comma,
  End,
  Error,       // a malformed token; the reader holds what is wrong and where
  None,        // no particular token expected (a malformed value)
  AnyValue,    // a value expected
};

// The token names of the messages the worker has always given.
const char* token_name(Tok t) {
  switch (t) {
    case Tok::True: return "true literal";
    case Tok::False: return "false literal";
    case Tok::Null: return "null literal";
    case Tok::String: return "string literal";
    case Tok::Number: return "number literal";
    case Tok::BeginArray: return "'['";
    case Tok::EndArray: return "']'";
    case Tok::BeginObject: return "'{'";
    case Tok::EndObject: return "'}'";
    case Tok::Colon: return "':'";
    case Tok::Comma: return "','";
    case Tok::End: return "end of input";
    case Tok::AnyValue: return "'[', '{', or a literal";
    default: return "<parse error>";
  }
}

// What a control character in a string is told to be written as.
const char* const kControlNames[32] = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT", "LF", "VT", "FF", "CR", "SO", "SI",
    "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US"};

std::string control_message(unsigned c) {
  char text[96];
  const char* short_form = c == 0x08 ? " or \\b" : c == 0x09 ? " or \\t" : c == 0x0A ? " or \\n"
                         : c == 0x0C ? " or \\f" : c == 0x0D ? " or \\r" : "";
  std::snprintf(text, sizeof text, "invalid string: control character U+%04X (%s) must be escaped to \\u%04X%s",
                c, kControlNames[c], c, short_form);
  return text;
}

// Byte classes inside a string: what the scan must stop for.
enum : std::uint8_t { kPlain, kQuote, kBackslash, kControl, kNonAscii };

constexpr auto kStringClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = kControl;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = kNonAscii;
  return t;
}();

// The bytes of `w` (eight bytes of text, the first in the lowest byte) that need the string scan's
// attention: a quote, a backslash, a control character or a non-ASCII byte, each marked by its
// high bit. The lowest mark is exact; marks above it may be false (a borrow runs on), which does
// not matter since the scan stops at the first.
inline std::uint64_t special_bytes(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (ones * '"');
  const std::uint64_t backslash = w ^ (ones * '\\');
  const std::uint64_t control = (w - ones * 0x20) & ~w;
  const std::uint64_t quote_zero = (quote - ones) & ~quote;
  const std::uint64_t backslash_zero = (backslash - ones) & ~backslash;
  return (control | quote_zero | backslash_zero | w) & high;
}

// The first byte from p on that needs the string scan's attention, or end.
inline const char* next_special(const char* p, const char* end) {
  static_assert(std::endian::native == std::endian::little);
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if (const std::uint64_t marks = special_bytes(w)) return p + __builtin_ctzll(marks) / 8;
    p += 8;
  }
  while (p != end && kStringClass[static_cast<unsigned char>(*p)] == kPlain) ++p;
  return p;
}

inline int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The powers of ten that doubles hold exactly.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline bool is_blank(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Value run() {
    if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) skip_byte_order_mark();
    Value v = value(next(), 0);
    const Tok after = next();
    if (after != Tok::End) fail(after, "value", Tok::End);
    return v;
  }

 private:
  // ---- tokens ----

  Tok next() {
    skip_blank();
    if (p_ == end_) return Tok::End;
    switch (*p_) {
      case '[': ++p_; return Tok::BeginArray;
      case ']': ++p_; return Tok::EndArray;
      case '{': ++p_; return Tok::BeginObject;
      case '}': ++p_; return Tok::EndObject;
      case ':': ++p_; return Tok::Colon;
      case ',': ++p_; return Tok::Comma;
      case '"': return scan_string();
      case '-':
        if (follows("-Infinity")) return non_finite(9, -std::numeric_limits<double>::infinity());
        return scan_number();
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return scan_number();
      case 't': return scan_literal("true", 4, Tok::True);
      case 'f': return scan_literal("false", 5, Tok::False);
      case 'n': return scan_literal("null", 4, Tok::Null);
      case 'N':
        if (follows("NaN")) return non_finite(3, std::numeric_limits<double>::quiet_NaN());
        return lexer_error(p_, "invalid literal");
      case 'I':
        if (follows("Infinity")) return non_finite(8, std::numeric_limits<double>::infinity());
        return lexer_error(p_, "invalid literal");
      default: return lexer_error(p_, "invalid literal");
    }
  }

  // Skips white space; the indentation after a line feed is taken eight spaces at a time.
  void skip_blanks() {
    while (p_ != end_ && is_blank(static_cast<unsigned char>(*p_))) {
      if (*p_++ != '\n') continue;
      while (end_ - p_ >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p_, sizeof w);
        const std::uint64_t other = w ^ 0x2020202020202020ULL;  // zero bytes are spaces
        if (other) {
          p_ += __builtin_ctzll(other) / 8;
          break;
        }
        p_ += 8;
      }
    }
  }

  bool follows(std::string_view word) const {
    return static_cast<std::size_t>(end_ - p_) >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0;
  }

  Tok non_finite(std::size_t length, double value) {
    token_start_ = p_;
    p_ += length;
    set_float(value);
    return Tok::Number;
  }

  void set_float(double d) {
    number_is_int_ = false;
    float_ = d;
    overflow_ = false;
  }

  Tok scan_literal(const char* word, std::size_t length, Tok type) {
    for (std::size_t i = 1; i < length; ++i) {
      if (p_ + i == end_ || p_[i] != word[i]) return lexer_error(p_ + i, "invalid literal");
    }
    p_ += length;
    return type;
  }

  // Marks the token malformed at `at` (the byte that showed it, or the end of the text).
  Tok lexer_error(const char* at, const char* message) {
    error_at_ = at;
    error_message_ = message;
    return Tok::Error;
  }

  Tok scan_number() {
    token_start_ = p_;
    const char* p = p_;
    const bool negative = *p == '-';
    if (negative) {
      ++p;
      if (p == end_ || !is_digit(*p)) return lexer_error(p, "invalid number; expected digit after '-'");
    }
    // The significant digits as an integer while 19 of them fit (then `digits` counts on).
    std::uint64_t mantissa = 0;
    int digits = 0;
    if (*p == '0') {
      ++p;
    } else {
      for (; p != end_ && is_digit(*p); ++p, ++digits)
        if (digits < 19) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    }
    const int integer_digits = digits;
    int fraction_digits = 0;
    bool is_float = false;
    if (p != end_ && *p == '.') {
      is_float = true;
      ++p;
      if (p == end_ || !is_digit(*p)) return lexer_error(p, "invalid number; expected digit after '.'");
      for (; p != end_ && is_digit(*p); ++p, ++fraction_digits)
        if (digits + fraction_digits < 19) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    }
    long exponent = 0;
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      is_float = true;
      ++p;
      bool exponent_negative = false;
      if (p != end_ && (*p == '+' || *p == '-')) {
        exponent_negative = *p == '-';
        ++p;
        if (p == end_ || !is_digit(*p))
          return lexer_error(p, "invalid number; expected digit after exponent sign");
      } else if (p == end_ || !is_digit(*p)) {
        return lexer_error(p, "invalid number; expected '+', '-', or digit after exponent");
      }
      for (; p != end_ && is_digit(*p); ++p)
        if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
      if (exponent_negative) exponent = -exponent;
    }
    p_ = p;
    overflow_ = false;

    if (!is_float) {
      if (integer_digits <= 19 || (integer_digits == 20 && fits_uint64(token_start_ + negative))) {
        std::uint64_t magnitude = mantissa;
        if (integer_digits == 20) magnitude = parse_uint64(token_start_ + negative);
        constexpr std::uint64_t int64_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (!negative) {
          // An integer beyond int64 but within 64 bits becomes the float nearest to it.
          if (magnitude <= int64_max) set_int(static_cast<std::int64_t>(magnitude));
          else set_float(static_cast<double>(magnitude));
          return Tok::Number;
        }
        if (magnitude <= int64_max + 1) {
          set_int(static_cast<std::int64_t>(0 - magnitude));
          return Tok::Number;
        }
      }
    } else if (digits + fraction_digits <= 15) {
      // Few digits and a small power of ten: one exact integer and one correctly rounded
      // multiplication or division give the correctly rounded value.
      const long scale = exponent - fraction_digits;
      if (scale >= -22 && scale <= 22) {
        const double m = static_cast<double>(mantissa);
        const double d = scale < 0 ? m / kPowersOfTen[-scale] : m * kPowersOfTen[scale];
        set_float(negative ? -d : d);
        return Tok::Number;
      }
    }
    double d;
    const auto [end, ec] = std::from_chars(token_start_, p, d);
    if (ec == std::errc::result_out_of_range) {
      // from_chars rounds subnormals itself and reports only a value that rounds to zero or
      // beyond the largest double, without telling which. The magnitude of the text decides (not
      // strtod, which reads the locale's decimal point): one too small reads as zero with its sign,
      // as Python reads it; one too large is refused where a value is read.
      const double infinity = std::numeric_limits<double>::infinity();
      if (below_one(token_start_ + negative, p)) {
        set_float(negative ? -0.0 : 0.0);
      } else {
        set_float(negative ? -infinity : infinity);
        overflow_ = true;
      }
      return Tok::Number;
    }
    set_float(d);
    return Tok::Number;
  }

  // Whether the number text [p, end) (a valid JSON number without its sign, with a non-zero digit)
  // is below 1 in magnitude: its leading non-zero digit stands at a negative power of ten. The
  // exponent is read to a bound far beyond any digit count, so no text can tip the sign.
  static bool below_one(const char* p, const char* end) {
    long long leading = 0;  // the power of ten of the leading non-zero digit, before the exponent
    if (*p != '0') {
      for (const char* q = p; q != end && is_digit(*q); ++q) ++leading;
      --leading;
    } else {
      const char* q = p + 1;
      if (q != end && *q == '.') ++q;
      leading = -1;
      for (; q != end && *q == '0'; ++q) --leading;
    }
    const char* e = std::find_if(p, end, [](char c) { return c == 'e' || c == 'E'; });
    long long exponent = 0;
    if (e != end) {
      const bool exponent_negative = *++e == '-';
      if (*e == '+' || *e == '-') ++e;
      for (; e != end; ++e)
        if (exponent < kExponentBound) exponent = exponent * 10 + (*e - '0');
      if (exponent_negative) exponent = -exponent;
    }
    return leading + exponent < 0;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Whether the 20 digits at p are at most 2^64 - 1.
  static bool fits_uint64(const char* p) { return std::memcmp(p, "18446744073709551615", 20) <= 0; }

  static std::uint64_t parse_uint64(const char* p) {
    std::uint64_t v = 0;
    for (int k = 0; k < 20; ++k) v = v * 10 + static_cast<unsigned>(p[k] - '0');
    return v;
  }

  void set_int(std::int64_t i) {
    number_is_int_ = true;
    int_ = i;
  }

  // Validates the UTF-8 sequence that starts at p (a non-ASCII byte) as the reader always has:
  // the pointer past it, or null with error_at_ on the byte that broke it.
  const char* utf8_sequence(const char* p) {
    const auto byte = [this](const char* q) { return q == end_ ? -1 : static_cast<int>(static_cast<unsigned char>(*q)); };
    const unsigned lead = static_cast<unsigned char>(*p);
    int lo1 = 0x80, hi1 = 0xBF, more;
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      if (lead == 0xE0) lo1 = 0xA0;
      if (lead == 0xED) hi1 = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      if (lead == 0xF0) lo1 = 0x90;
      if (lead == 0xF4) hi1 = 0x8F;
    } else {
      error_at_ = p;
      return nullptr;
    }
    for (int k = 1; k <= more; ++k) {
      const int b = byte(p + k);
      const int lo = k == 1 ? lo1 : 0x80, hi = k == 1 ? hi1 : 0xBF;
      if (b < lo || b > hi) {
        error_at_ = p + k;
        return nullptr;
      }
    }
    return p + 1 + more;
  }

  // A string token: string_ views its text, in the input when it holds no escape, else in scratch_.
  Tok scan_string() {
    token_start_ = p_;
    const char* const first = ++p_;
    const char* p = first;
    for (;;) {
      p = next_special(p, end_);
      if (p == end_) return lexer_error(end_, "invalid string: missing closing quote");
      const auto c = static_cast<unsigned char>(*p);
      switch (kStringClass[c]) {
        case kQuote:
          string_ = std::string_view(first, static_cast<std::size_t>(p - first));
          p_ = p + 1;
          return Tok::String;
        case kBackslash:
          scratch_.assign(first, p);
          return scan_escaped_string(p);
        case kControl: return control_error(p);
        default:
          p = utf8_sequence(p);
          if (!p) {
            error_message_ = "invalid string: ill-formed UTF-8 byte";
            return Tok::Error;
          }
      }
    }
  }

  Tok control_error(const char* at) {
    message_text_ = control_message(static_cast<unsigned char>(*at));
    return lexer_error(at, message_text_.c_str());
  }

  // The rest of a string from its first backslash at p, decoded into scratch_.
  Tok scan_escaped_string(const char* p) {
    for (;;) {
      const char* const run = p;
      p = next_special(p, end_);
      scratch_.append(run, p);
      if (p == end_) return lexer_error(end_, "invalid string: missing closing quote");
      const auto c = static_cast<unsigned char>(*p);
      switch (kStringClass[c]) {
        case kQuote:
          string_ = scratch_;
          p_ = p + 1;
          return Tok::String;
        case kBackslash: {
          ++p;
          if (p == end_) return lexer_error(end_, "invalid string: forbidden character after backslash");
          switch (*p) {
            case '"': scratch_ += '"'; break;
            case '\\': scratch_ += '\\'; break;
            case '/': scratch_ += '/'; break;
            case 'b': scratch_ += '\b'; break;
            case 'f': scratch_ += '\f'; break;
            case 'n': scratch_ += '\n'; break;
            case 'r': scratch_ += '\r'; break;
            case 't': scratch_ += '\t'; break;
            case 'u': {
              int unit = hex4(p + 1);
              if (unit < 0) return Tok::Error;
              p += 4;
              if (unit >= 0xD800 && unit <= 0xDBFF && end_ - p >= 3 && p[1] == '\\' && p[2] == 'u') {
                // A high surrogate pairs with a low one that follows at once; with anything else it
                // stays alone and the next escape is read on its own.
                const int low = hex4(p + 3);
                if (low < 0) return Tok::Error;
                if (low >= 0xDC00 && low <= 0xDFFF) {
                  unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                  p += 6;
                }
              }
              append_code_point(scratch_, static_cast<char32_t>(unit));
              break;
            }
            default: return lexer_error(p, "invalid string: forbidden character after backslash");
          }
          ++p;
          break;
        }
        case kControl: return control_error(p);
        default: {
          const char* after = utf8_sequence(p);
          if (!after) {
            error_message_ = "invalid string: ill-formed UTF-8 byte";
            return Tok::Error;
          }
          scratch_.append(p, after);
          p = after;
        }
      }
    }
  }

  // The 16-bit unit of the four hex digits at p, or -1 (with the error set) when one is missing.
  int hex4(const char* p) {
    int unit = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = p + k == end_ ? -1 : hex_digit(static_cast<unsigned char>(p[k]));
      if (d < 0) {
        lexer_error(p + k, "invalid string: '\\u' must be followed by 4 hex digits");
        return -1;
      }
      unit = unit * 16 + d;
    }
    return unit;
  }

  void skip_byte_order_mark() {
    const auto byte = [this](std::size_t k) {
      return begin_ + k < end_ ? static_cast<unsigned char>(begin_[k]) : 0;
    };
    if (byte(1) == 0xBB && byte(2) == 0xBF) {
      p_ += 3;
      return;
    }
    // Only the bytes up to the first that differs were read.
    lexer_error(begin_ + (byte(1) == 0xBB ? 2 : 1), "invalid BOM; must be 0xEF 0xBB 0xBF if given");
    fail(Tok::Error, "value", Tok::None);
  }

  // ---- values ----

  Value value(Tok t, std::size_t depth) {
    switch (t) {
      case Tok::String: return Value(string_);
      case Tok::Number:
        if (number_is_int_) return Value(static_cast<long long>(int_));
        if (overflow_) fail_overflow();
        return Value(float_);
      case Tok::True: return Value(true);
      case Tok::False: return Value(false);
      case Tok::Null: return Value();
      case Tok::BeginArray: return array(depth);
      case Tok::BeginObject: return object(depth);
      case Tok::Error: fail(t, "value", Tok::None);
      default: fail(t, "value", Tok::AnyValue);
    }
  }

  // Makes the value that starts with token `t` through `place`, which constructs a Value from its
  // argument where the value is kept. Scalars are built there directly: a Value built elsewhere
  // and copied in costs a stalled 16-byte load right after the stores that wrote it.
  template <class Place>
  void read_into(Tok t, std::size_t depth, Place&& place) {
    switch (t) {
      case Tok::Number:
        if (number_is_int_) return place(static_cast<long long>(int_));
        if (overflow_) fail_overflow();
        return place(float_);
      case Tok::String: return place(string_);
      default: return place(value(t, depth));
    }
  }

  // Lists and objects look for the punctuation they expect at once; anything else is read as a
  // token again, at the same place, for the message.
  Value array(std::size_t depth) {
    if (depth >= kMaxDepth) fail_depth();
    skip_blank();
    if (at(']')) {
      ++p_;
      return Value(List());
    }
    const std::size_t mark = items_.size();
    for (;;) {
      read_into(next(), depth + 1, [this](auto&& made) { items_.emplace_back(std::forward<decltype(made)>(made)); });
      skip_blank();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (at(']')) {
        ++p_;
        break;
      }
      const Tok t = next();
      fail(t, "array", Tok::EndArray);
    }
    List list(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(mark)),
              std::make_move_iterator(items_.end()));
    items_.resize(mark);
    return Value(std::move(list));
  }

  Value object(std::size_t depth) {
    if (depth >= kMaxDepth) fail_depth();
    skip_blank();
    if (at('}')) {
      ++p_;
      return Value::object();
    }
    const std::size_t mark = entries_.size();
    for (;;) {
      skip_blank();
      const Tok t = at('"') ? scan_string() : next();
      if (t != Tok::String) fail(t, "object key", Tok::String);
      // A key read through escapes sits in scratch_, which the value's strings reuse.
      std::string_view key = string_;
      std::string key_copy;
      if (key.data() == scratch_.data()) key = key_copy = scratch_;
      skip_blank();
      if (!at(':')) {
        const Tok other = next();
        fail(other, "object separator", Tok::Colon);
      }
      ++p_;
      read_into(next(), depth + 1, [this, key](auto&& made) {
        entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                              std::forward_as_tuple(std::forward<decltype(made)>(made)));
      });
      skip_blank();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (at('}')) {
        ++p_;
        break;
      }
      const Tok other = next();
      fail(other, "object", Tok::EndObject);
    }
    Value result = Value::object_from(entries_.data() + mark, entries_.size() - mark);
    while (entries_.size() > mark) entries_.pop_back();
    return result;
  }

  bool at(char c) const { return p_ != end_ && *p_ == c; }

  void skip_blank() {
    if (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ') skip_blanks();
  }

  // ---- errors (cold) ----

  // A NUL byte anywhere is what the text is refused for, whatever else is wrong with it.
  [[noreturn]] __attribute__((noinline, cold)) void raise(const std::string& message) const {
    const std::string_view text(begin_, static_cast<std::size_t>(end_ - begin_));
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
      throw JSONDecodeError("NUL byte at offset " + std::to_string(nul));
    throw JSONDecodeError(message);
  }

  // The position after `consumed` characters (the end of the text counts as one) as line and column.
  std::string position(std::size_t consumed, bool number_before_newline) const {
    const std::size_t seen = std::min(consumed, static_cast<std::size_t>(end_ - begin_));
    std::size_t lines = 0, line_start = 0;
    for (std::size_t i = 0; i < seen; ++i) {
      if (begin_[i] == '\n') {
        ++lines;
        line_start = i + 1;
      }
    }
    // A number is only known to end once the byte after it is read; where that byte is a line
    // feed, the count steps back to the number's line but not its column.
    const std::size_t column = number_before_newline ? 0 : consumed - line_start;
    return "parse error at line " + std::to_string(lines + 1) + ", column " + std::to_string(column);
  }

  // What was read of the current token and before it since the last string or number began. The
  // quote ends after the byte that showed the fault, or after the whole character that byte
  // begins, and bytes that form no character stand as U+FFFD: the message is always UTF-8.
  std::string last_read() const {
    const char* from = token_start_ ? token_start_ : begin_;
    const std::string_view text(begin_, static_cast<std::size_t>(end_ - begin_));
    const std::size_t cut = static_cast<std::size_t>(std::min(error_at_ + 1, end_) - begin_);
    const char* to = begin_ + character_boundary(text, static_cast<std::size_t>(from - begin_), cut);
    std::string out;
    for (const char* q = from; q < to; ++q) {
      const auto c = static_cast<unsigned char>(*q);
      if (c <= 0x1F) {
        char code[16];
        std::snprintf(code, sizeof code, "<U+%.4X>", c);
        out += code;
      } else {
        out += static_cast<char>(c);
      }
    }
    return to_valid_utf8(out);
  }

  // The token `t` was not what `context` allows; `expected` names what it does.
  [[noreturn]] __attribute__((noinline, cold)) void fail(Tok t, const char* context, Tok expected) const {
    std::string what;
    std::size_t consumed;
    bool number_before_newline = false;
    if (t == Tok::Error) {
      consumed = static_cast<std::size_t>(error_at_ - begin_) + 1;
      what = std::string(error_message_) + "; last read: '" + last_read() + "'";
    } else {
      consumed = static_cast<std::size_t>(p_ - begin_) + (t == Tok::End ? 1 : 0);
      number_before_newline = t == Tok::Number && p_[-1] >= '0' && p_[-1] <= '9' && p_ != end_ && *p_ == '\n';
      what = std::string("unexpected ") + token_name(t);
    }
    std::string message = position(consumed, number_before_newline) + ": syntax error while parsing " +
                          context + " - " + what;
    if (expected != Tok::None) message += std::string("; expected ") + token_name(expected);
    raise(message);
  }

  [[noreturn]] __attribute__((noinline, cold)) void fail_overflow() const {
    error_at_ = p_ - 1;
    raise("number overflow parsing '" + last_read() + "'");
  }

  [[noreturn]] __attribute__((noinline, cold)) void fail_depth() const {
    // Reading, copying, comparing and releasing a value all recurse through its nesting, so a text
    // nested without end would exhaust the stack. Python's decoder gives up near the same depth.
    raise("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;

  const char* token_start_ = nullptr;  // where the last string or number began
  mutable const char* error_at_ = nullptr;
  const char* error_message_ = "";
  std::string message_text_;  // room for a message built on the fly

  std::string_view string_;  // the text of the last string token
  std::string scratch_;      // a string's text once it held an escape
  // The value of the last number token.
  bool number_is_int_ = false;
  std::int64_t int_ = 0;
  double float_ = 0;
  bool overflow_ = false;  // beyond the float range
  std::vector<Value> items_;  // the items of the lists being read, innermost last
  std::vector<std::pair<Key, Value>> entries_;  // the entries of the objects being read, likewise
};

}  // namespace

Value parse_json(std::string_view text) { return Reader(text).run(); }

}  // namespace qv
