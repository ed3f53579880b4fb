#include "worker/startup/mcp_reply.h"

#include <array>

#include "worker/core/errors.h"
#include "worker/core/json.h"
#include "worker/core/utf8.h"

namespace qv {

std::string value_text(const Value& value) {
  if (value.is_string()) return std::string(value.as_string());
  return to_json(value, {JsonLayout::OneLine, /*ensure_ascii=*/false, /*allow_nan=*/true});
}

namespace {

// decode_reply_line on an already read message.
std::optional<Value> reply_result(const Value& message, std::int64_t expected_id) {
  const Value* id = message.is_object() ? message.find("id") : nullptr;
  if (!id || *id != Value(expected_id)) return std::nullopt;  // notifications, stale replies, ...
  if (const Value* error = message.find("error")) throw RuntimeError(value_text(*error));
  if (const Value* result = message.find("result")) return *result;
  throw RuntimeError("MCP reply " + std::to_string(expected_id) + " has neither result nor error");
}

// The `text` of the first content item whose type is "text".
const Value& payload_text(std::string_view name, const Value& result) {
  const Value* content = result.is_object() ? result.find("content") : nullptr;
  if (!content || !content->is_list())
    throw RuntimeError("MCP tool " + std::string(name) + " answered without content");
  for (const Value& item : content->as_list()) {
    const Value* type = item.is_object() ? item.find("type") : nullptr;
    if (!type) throw RuntimeError("MCP tool " + std::string(name) + " answered an item without type");
    if (*type == Value("text")) return item.at("text");
  }
  throw RuntimeError("MCP tool " + std::string(name) + " answered without text");
}

// The decoded payload, unless the result or the payload marks the tool as failed.
Value checked_payload(const Value& result, Value payload) {
  const bool flagged = result.get("isError").truthy();
  const Value* success = payload.is_object() ? payload.find("success") : nullptr;
  if (flagged || (success && *success == Value(false))) throw RuntimeError(value_text(payload));
  return payload;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that stand for themselves inside a JSON string: printable ASCII but the quote and the
// backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// Finds the payload string of a reply line without reading the rest of the reply into values:
// the span of the string token (quotes included) and its unescaped text. It gives up (false) on
// whatever it does not read exactly as the JSON reader would: a key written with escapes, a key on
// the way to the payload that appears twice (the reader keeps its last value), an item before the
// text item without a plain "type", a string holding a NUL, a lone surrogate or malformed UTF-8,
// and any text that is not one JSON object. The rest of the line's grammar is left to the reader.
class PayloadScanner {
 public:
  explicit PayloadScanner(std::string_view line) : s_(line) {}

  bool locate(std::size_t& begin, std::size_t& end, std::string& payload) {
    payload_ = &payload;
    space();
    if (!take('{')) return false;
    bool seen_result = false;
    if (!members([&](std::string_view key) {
          if (key != "result") return skip_value();
          if (seen_result) return false;
          seen_result = true;
          return result_value();
        }))
      return false;
    space();
    if (i_ != s_.size() || !found_) return false;
    begin = begin_;
    end = end_;
    return true;
  }

 private:
  // The members of the object whose "{" was just taken, each value read by `value(key)`.
  template <typename Member>
  bool members(Member&& value) {
    space();
    if (take('}')) return true;
    for (;;) {
      space();
      std::string_view key;
      if (!plain_key(key)) return false;
      space();
      if (!take(':')) return false;
      space();
      if (!value(key)) return false;
      space();
      if (take(',')) continue;
      return take('}');
    }
  }

  bool result_value() {
    if (!take('{')) return false;
    bool seen_content = false;
    return members([&](std::string_view key) {
      if (key != "content") return skip_value();
      if (seen_content) return false;
      seen_content = true;
      return content_value();
    });
  }

  bool content_value() {
    if (!take('[')) return false;
    space();
    if (take(']')) return false;  // no text item
    for (;;) {
      space();
      if (found_) {
        if (!skip_value()) return false;
      } else if (!item_value()) {
        return false;
      }
      space();
      if (take(',')) continue;
      return take(']') && found_;
    }
  }

  // One content item; the first whose type is "text" gives the payload.
  bool item_value() {
    if (!take('{')) return false;
    bool seen_type = false, seen_text = false, text_type = false, decoded = false;
    std::size_t text_at = 0;
    if (!members([&](std::string_view key) {
          if (key == "type") {
            if (seen_type) return false;
            seen_type = true;
            if (peek() != '"') return skip_value();
            std::string_view type;
            if (!plain_key(type)) return false;
            text_type = type == "text";
            return true;
          }
          if (key != "text") return skip_value();
          if (seen_text || peek() != '"') return false;
          seen_text = true;
          text_at = i_;
          // The usual order, type first: the payload is unescaped as the line is read.
          if (!text_type) return skip_value();
          decoded = true;
          return unescape_string();
        }))
      return false;
    if (!seen_type) return false;
    if (!text_type) return true;
    if (!seen_text) return false;
    if (!decoded) {
      const std::size_t after = i_;
      i_ = text_at;
      if (!unescape_string()) return false;
      i_ = after;
    }
    found_ = true;
    return true;
  }

  // A key (or type) without escapes, as it stands between its quotes.
  bool plain_key(std::string_view& key) {
    if (!take('"')) return false;
    const std::size_t close = s_.find_first_of("\"\\", i_);
    if (close == std::string_view::npos || s_[close] != '"') return false;
    key = s_.substr(i_, close - i_);
    i_ = close + 1;
    return true;
  }

  // The string token at i_ unescaped into the payload buffer, as the JSON reader decodes it.
  bool unescape_string() {
    begin_ = i_;
    std::string& out = *payload_;
    out.clear();
    out.reserve(s_.size() - i_);  // unescaping never lengthens a text
    ++i_;
    const std::size_t n = s_.size();
    const char* const text = s_.data();
    for (;;) {
      // Plain bytes are copied in runs.
      const std::size_t run = i_;
      while (i_ < n && kPlain[static_cast<unsigned char>(text[i_])]) ++i_;
      out.append(text + run, i_ - run);
      if (i_ >= n) return false;
      const unsigned char c = static_cast<unsigned char>(text[i_]);
      if (c == '"') {
        ++i_;
        end_ = i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t start = i_;
        char32_t cp;
        if (!next_code_point(s_, i_, cp)) return false;
        out.append(text + start, i_ - start);
        continue;
      }
      if (i_ + 1 >= n) return false;
      const char e = text[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t cp;
          if (!hex4(cp) || cp == 0 || (cp >= 0xDC00 && cp < 0xE000)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            char32_t low;
            if (i_ + 2 > n || text[i_] != '\\' || text[i_ + 1] != 'u') return false;
            i_ += 2;
            if (!hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_code_point(out, cp);
          break;
        }
        default: return false;
      }
    }
  }

  bool hex4(char32_t& cp) {
    if (i_ + 4 > s_.size()) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex_digit(s_[i_ + k]);
      if (d < 0) return false;
      cp = cp * 16 + static_cast<char32_t>(d);
    }
    i_ += 4;
    return true;
  }

  bool skip_string() {
    ++i_;
    for (;;) {
      const std::size_t at = s_.find_first_of("\"\\", i_);
      if (at == std::string_view::npos) return false;
      if (s_[at] == '"') {
        i_ = at + 1;
        return true;
      }
      i_ = at + 2;
    }
  }

  // Passes over one value; only its extent is found here (the reader checks its grammar).
  bool skip_value() {
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '"') return skip_string();
    if (c == '{' || c == '[') {
      int depth = 0;
      while (i_ < s_.size()) {
        const char d = s_[i_];
        if (d == '"') {
          if (!skip_string()) return false;
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') --depth;
        ++i_;
        if (depth == 0) return true;
      }
      return false;
    }
    const std::size_t start = i_;
    while (i_ < s_.size() && !is_space(s_[i_]) && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']')
      ++i_;
    return i_ > start;
  }

  void space() {
    while (i_ < s_.size() && is_space(s_[i_])) ++i_;
  }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool take(char c) {
    if (peek() != c || i_ >= s_.size()) return false;
    ++i_;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string* payload_ = nullptr;
  bool found_ = false;
  std::size_t begin_ = std::string_view::npos;
  std::size_t end_ = 0;
};

}  // namespace

std::optional<Value> decode_reply_line(std::string_view line, std::int64_t expected_id) {
  // A line that is not JSON fails the request: nothing is skipped for being malformed.
  return reply_result(parse_json(line), expected_id);
}

Value decode_tool_payload(std::string_view name, const Value& result) {
  const Value& text = payload_text(name, result);
  // Decoded before the error test: an error result whose text is not JSON fails as malformed JSON.
  return checked_payload(result, parse_json(text.as_string()));
}

std::optional<Value> decode_tool_reply(std::string_view line, std::int64_t expected_id,
                                       std::string_view name) {
  const auto two_step = [&]() -> std::optional<Value> {
    std::optional<Value> result = decode_reply_line(line, expected_id);
    if (!result) return std::nullopt;
    return decode_tool_payload(name, *result);
  };
  std::size_t begin = 0, end = 0;
  std::string payload;
  if (!PayloadScanner(line).locate(begin, end, payload)) return two_step();
  // The reply without its payload is a few dozen bytes: read as a whole, it is checked exactly as
  // the whole line would be. Its messages would name other offsets, so a failure reads the line.
  std::string rest;
  rest.reserve(line.size() - (end - begin) + 2);
  rest.append(line.substr(0, begin));
  rest += "\"\"";
  rest.append(line.substr(end));
  Value message;
  try {
    message = parse_json(rest);
  } catch (const Error&) {
    return two_step();
  }
  std::optional<Value> result = reply_result(message, expected_id);
  if (!result) return std::nullopt;
  const Value& text = payload_text(name, *result);
  if (!text.is_string() || !text.as_string().empty()) return two_step();
  return checked_payload(*result, parse_json(payload));
}

}  // namespace qv
