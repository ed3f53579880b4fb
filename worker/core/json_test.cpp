#include "worker/core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "worker/core/errors.h"
#include "worker/core/hashing.h"
#include "worker/core/numbers.h"
#include "worker/core/utf8.h"
#include "worker/core/testdata/daily_walk.h"

namespace qv {
namespace {

TEST(JsonWriter, FloatsPrintAsPythonRepr) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {100.0, "100.0"},
      {-0.0, "-0.0"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1741968000.0, "1741968000.0"},
      {3.5000000000000004, "3.5000000000000004"},
      {1.5e+16, "1.5e+16"},
      {123456789012345.6, "123456789012345.6"},
      {-2.5e-07, "-2.5e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(Value(c.value)), c.text) << c.text;
  EXPECT_EQ(to_json(Value(12)), "12");
  EXPECT_EQ(to_json(Value(-9223372036854775807LL - 1)), "-9223372036854775808");
}

TEST(JsonWriter, NonFiniteFloatsAreRefusedUnlessAllowed) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_THROW(to_json(Value(inf)), ValueError);
  EXPECT_THROW(to_json(Value::list({std::nan("")})), ValueError);
  JsonWriteOptions allow{JsonLayout::OneLine, true, true};
  EXPECT_EQ(to_json(Value::list({inf, -inf, std::nan("")}), allow), "[Infinity, -Infinity, NaN]");
}

TEST(JsonWriter, StringEscapes) {
  const struct {
    const char* text;
    const char* ascii;
    const char* raw;
  } cases[] = {
      {"a\"b", R"("a\"b")", R"("a\"b")"},
      {"a\\b", R"("a\\b")", R"("a\\b")"},
      {"a/b", R"("a/b")", R"("a/b")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {"\x01\x1f", R"("\u0001\u001f")", R"("\u0001\u001f")"},
      {"\x7f", R"("\u007f")", "\"\x7f\""},
      {"a\xC2\xB7" "b", R"("a\u00b7b")", "\"a\xC2\xB7" "b\""},          // U+00B7
      {"\xE2\x80\xA8", R"("\u2028")", "\"\xE2\x80\xA8\""},            // U+2028
      {"\xF0\x9F\x93\x88", R"("\ud83d\udcc8")", "\"\xF0\x9F\x93\x88\""},  // U+1F4C8
      // A lone surrogate kept by the reader has no UTF-8 form: its escape in both rules.
      {"x\xED\xA0\x80y", R"("x\ud800y")", R"("x\ud800y")"},
      {"\xED\xBF\xBF\xED\xB0\x80", R"("\udfff\udc00")", R"("\udfff\udc00")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(Value(c.text), {JsonLayout::OneLine, true, false}), c.ascii) << c.ascii;
    EXPECT_EQ(to_json(Value(c.text), {JsonLayout::OneLine, false, false}), c.raw) << c.ascii;
  }
  EXPECT_THROW(to_json(Value("\xC0\xAF")), ValueError);        // overlong "/"
  EXPECT_THROW(to_json(Value("\xED\xA0")), ValueError);        // a surrogate's form cut short
  EXPECT_THROW(to_json(Value("\xED\xC0\x80")), ValueError);    // not a surrogate's form
  EXPECT_THROW(to_json(Value("abc\xE2\x82")), ValueError);     // truncated
}

// The escaping as first written, one character at a time: the reference for the run-copying one.
void escape_per_character(std::string& out, std::string_view text, bool ensure_ascii) {
  const auto u_escape = [&out](unsigned unit) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit);
    out += buf;
  };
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
          if (c < 0x20 || (c == 0x7F && ensure_ascii)) u_escape(c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t start = i;
    char32_t cp;
    if (surrogate_at(text, i)) {
      next_code_point_or_surrogate(text, i, cp);
      u_escape(static_cast<unsigned>(cp));
      continue;
    }
    if (!next_code_point(text, i, cp)) throw ValueError("text is not valid UTF-8");
    if (!ensure_ascii) {
      out.append(text.substr(start, i - start));
    } else if (cp >= 0x10000) {
      const unsigned v = static_cast<unsigned>(cp - 0x10000);
      u_escape(0xD800 + (v >> 10));
      u_escape(0xDC00 + (v & 0x3FF));
    } else {
      u_escape(static_cast<unsigned>(cp));
    }
  }
  out += '"';
}

// Seeded random texts built from pieces that take every path of the escaping: plain runs of many
// lengths (at the start, the end, between escapes), every control byte, 0x7F, quotes, backslashes,
// "/", UTF-8 of two to four bytes, kept lone surrogates, and now and then a broken sequence.
TEST(JsonWriter, EscapingEqualsThePerCharacterOne) {
  const char* const pieces[] = {"a", "plain text ", "/", "\"", "\\", "\x7f", "\xC3\xA9", "\xE2\x80\xA8",
                                "\xE2\x80\x99", "\xEF\xBF\xBF", "\xF0\x9F\x93\x88", "\xF4\x8F\xBF\xBF",
                                "\xED\xA0\x80", "\xED\xAF\xBF", "\xED\xB0\x80", "\xED\xBF\xBF",
                                "\xED\x9F\xBF"};  // U+D7FF, the last code point before the surrogates
  const char* const broken[] = {"\x80", "\xC3", "\xE2\x80", "\xC0\xAF", "\xF5\x80\x80\x80", "\xED\xA0",
                                "\xF0\x9F\x93", "\xFF"};
  std::uint64_t state = 20261216;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int refused = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const std::size_t n = next() % (round % 16 == 0 ? 300 : 12);
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t pick = next() % 40;
      if (pick < std::size(pieces)) text += pieces[pick];
      else if (pick < 30) text += static_cast<char>(next() % 0x20);  // a control byte, NUL included
      else text += std::string(next() % 40, static_cast<char>('b' + next() % 20));
    }
    if (round % 25 == 0) text.insert(next() % (text.size() + 1), broken[next() % std::size(broken)]);
    for (bool ascii : {true, false}) {
      SCOPED_TRACE("round " + std::to_string(round) + (ascii ? " ascii" : " raw"));
      std::string want = "prefix";
      bool want_refused = false;
      try {
        escape_per_character(want, text, ascii);
      } catch (const ValueError&) {
        want_refused = true;
      }
      std::string got = "prefix";
      if (want_refused) {
        ++refused;
        EXPECT_THROW(append_json_string(got, text, ascii), ValueError);
      } else {
        append_json_string(got, text, ascii);
        EXPECT_EQ(got, want);
      }
    }
  }
  EXPECT_GT(refused, 0);  // the broken sequences were reached
}

TEST(JsonWriter, Layouts) {
  Value doc = Value::object({{"a", 1}, {"b", Value::list({1.5, "x", Value::object()})}, {"c", Value::list()}});
  EXPECT_EQ(to_json(doc), R"({"a": 1, "b": [1.5, "x", {}], "c": []})");
  EXPECT_EQ(to_json(doc, {JsonLayout::Compact, true, false}), R"({"a":1,"b":[1.5,"x",{}],"c":[]})");
  EXPECT_EQ(to_json(doc, {JsonLayout::Indent2, true, false}),
            "{\n  \"a\": 1,\n  \"b\": [\n    1.5,\n    \"x\",\n    {}\n  ],\n  \"c\": []\n}");
}

// The writer as first built, token by token into a string: the reference for the buffered one.
void write_plain(std::string& out, const Value& v, const JsonWriteOptions& opt, int depth) {
  const auto separator = [&] { out += opt.layout == JsonLayout::OneLine ? ", " : ","; };
  const auto newline = [&](int d) {
    if (opt.layout != JsonLayout::Indent2) return;
    out += '\n';
    out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  switch (v.type()) {
    case Value::Type::Null: out += "null"; break;
    case Value::Type::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Type::Int: out += std::to_string(v.as_int()); break;
    case Value::Type::Float: {
      const double d = v.as_float();
      if (std::isfinite(d)) out += py_repr(d);
      else if (!opt.allow_nan) throw ValueError("Out of range float values are not JSON compliant");
      else out += std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity";
      break;
    }
    case Value::Type::String: append_json_string(out, v.as_string(), opt.ensure_ascii); break;
    case Value::Type::List: {
      if (v.as_list().empty()) {
        out += "[]";
        break;
      }
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) separator();
        newline(depth + 1);
        write_plain(out, v.at(i), opt, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case Value::Type::Object: {
      if (v.as_object().empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.as_object()) {
        if (!first) separator();
        first = false;
        newline(depth + 1);
        append_json_string(out, k, opt.ensure_ascii);
        out += opt.layout == JsonLayout::Compact ? ":" : ": ";
        write_plain(out, item, opt, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
  }
}

// Where the buffered writer has its own paths: indentation longer than its buffer (deep nesting),
// plain texts and keys of every length up to several buffers, texts that need escapes between
// plain ones, numbers at every buffer position, non-finite floats where allowed.
TEST(JsonWriter, BufferedWriterEqualsThePlainOne) {
  const double inf = std::numeric_limits<double>::infinity();
  Value deep = Value::list({"leaf", -1.5e-07});
  for (int i = 0; i < 700; ++i)
    deep = i % 2 ? Value::list({i, deep, 0.1 * i}) : Value::object({{"level", i}, {"inner", deep}});
  Value texts = Value::list();
  Value long_keys = Value::object();
  for (std::size_t n : {0, 1, 15, 16, 255, 511, 512, 513, 1023, 1024, 1025, 3000}) {
    const std::string plain(n, 'a' + static_cast<char>(n % 26));
    texts.push_back(plain);
    texts.push_back(plain + "\"\xC3\xA9\x7f" + plain);
    texts.push_back(n * 1e-3);
    texts.push_back(static_cast<long long>(n) - 9223372036854775807LL);
    long_keys.set(plain, plain.size() % 2 ? Value(plain) : Value(std::nan("")));
  }
  const Value doc = Value::object({{"deep", deep}, {"texts", texts}, {"keys", long_keys},
                                   {"edges", Value::list({inf, -inf, 5e-324, -0.0, true, false, Value()})},
                                   {"empty", Value::list({Value::list(), Value::object()})}});
  for (auto layout : {JsonLayout::OneLine, JsonLayout::Indent2, JsonLayout::Compact}) {
    for (bool ascii : {true, false}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(layout)) + (ascii ? " ascii" : " raw"));
      const JsonWriteOptions opt{layout, ascii, true};
      std::string want;
      write_plain(want, doc, opt, 0);
      EXPECT_EQ(to_json(doc, opt), want);
      EXPECT_THROW(to_json(doc, {layout, ascii, false}), ValueError);
    }
  }
}

TEST(JsonReader, BuildsOrderedTypedValues) {
  Value v = parse_json(R"( {"z": 1, "a": 1.0, "m": [true, null, "t\u00e9"], "z": 2, "big": 18446744073709551615} )");
  EXPECT_EQ(v.as_object().keys(), (std::vector<std::string>{"z", "a", "m", "big"}));
  EXPECT_EQ(v.at("z").as_int(), 2);
  EXPECT_TRUE(v.at("a").is_float());
  EXPECT_EQ(v.at("m").at(2).as_string(), "t\xC3\xA9");
  EXPECT_TRUE(v.at("big").is_float());
}

TEST(JsonReader, AcceptsPythonNonFiniteLiteralsOutsideStrings) {
  Value v = parse_json(R"({"a": NaN, "b": [Infinity, -Infinity], "c": "NaN Infinity"})");
  EXPECT_TRUE(std::isnan(v.at("a").as_float()));
  EXPECT_EQ(v.at("b").at(0).as_float(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(v.at("b").at(1).as_float(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(v.at("c").as_string(), "NaN Infinity");
}

TEST(JsonReader, RefusesMalformedText) {
  for (const char* text : {"", "{", "[1,]", "{\"a\" 1}", "nan", "NaNa", "1 2", "\"\xff\"",
                           "{\"a\": 1}\n{\"b\": 2}", "'x'", "-NaN", "+Infinity", "[1NaN]",
                           "[- Infinity]", "[NaN-1]", "[NaN5]", "[NaNe5]", "[Infinity0]", "[5NaN]"}) {
    EXPECT_THROW(parse_json(text), JSONDecodeError) << text;
  }
}

// A NUL byte is not white space and cannot stand raw in a string: the whole text is refused, also
// where a NUL would end it early and hide what follows.
TEST(JsonReader, RefusesNulBytes) {
  using namespace std::string_literals;
  for (const std::string& text : {"3\0"s, "\0"s, " \0 3"s, "[1]\0garbage"s, "{\"a\": 1}\0\xff\xfe"s,
                                  "\"a\0b\""s, "[NaN]\0"s}) {
    EXPECT_THROW(parse_json(text), JSONDecodeError) << text.size();
  }
  EXPECT_EQ(parse_json(R"("a\u0000b")").as_string(), "a\0b"s);  // an escaped NUL is ordinary text
}

// Non-finite numbers come only from the literals: no string, however it is escaped, turns into
// one, and no number text next to the literals changes its value.
TEST(JsonReader, NonFiniteLiteralsCannotBeForged) {
  // U+FDD0 is the noncharacter the reader once used for its own placeholders.
  const struct {
    const char* text;
    const char* strings;  // the strings of the list, in order, joined by '|'
    int non_finite;       // how many items are non-finite floats
  } cases[] = {
      {R"(["\uFdD0qv:nan", NaN])", "\xEF\xB7\x90qv:nan", 1},
      {R"(["\ufdd0qv:inf", Infinity, "\uFDD0qv:-inf"])", "\xEF\xB7\x90qv:inf|\xEF\xB7\x90qv:-inf", 1},
      {"[\"\xEF\xB7\x90qv:nan\", -Infinity]", "\xEF\xB7\x90qv:nan", 1},
      {R"(["NaN", "Infinity", NaN])", "NaN|Infinity", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Value v = parse_json(c.text);
    std::string strings;
    int non_finite = 0;
    for (const Value& item : v.as_list()) {
      if (item.is_string()) (strings += strings.empty() ? "" : "|") += item.as_string();
      else if (item.is_float() && !std::isfinite(item.as_float())) ++non_finite;
    }
    EXPECT_EQ(strings, c.strings);
    EXPECT_EQ(non_finite, c.non_finite);
  }
  // Numbers of every shape beside the literals keep their values.
  const Value nums = parse_json("[-0E-1, -0E-2, NaN, -0E-3, -0E-10, -0.0, 1e-300, Infinity, -0.0001]");
  const double want[] = {-0.0, -0.0, NAN, -0.0, -0.0, -0.0, 1e-300, INFINITY, -0.0001};
  ASSERT_EQ(nums.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(nums.at(i).as_float())) << i;
    } else {
      EXPECT_EQ(nums.at(i).as_float(), want[i]) << i;
      EXPECT_EQ(std::signbit(nums.at(i).as_float()), std::signbit(want[i])) << i;
    }
  }
}

// Keys are strings: the non-finite literals are numbers and cannot stand as one.
TEST(JsonReader, RefusesNonFiniteLiteralsAsKeys) {
  for (const char* text : {"{NaN: 1}", "{Infinity: 1}", "{-Infinity: 1}", R"({"a": 1, NaN: 2})",
                           R"({"a": {NaN: NaN}})"}) {
    EXPECT_THROW(parse_json(text), JSONDecodeError) << text;
  }
}

// Deep nesting must end in an error, not in a stack overflow while the value is built or released.
TEST(JsonReader, RefusesNestingWithoutEnd) {
  const auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_EQ(parse_json(nested(1000, '[', ']')).size(), 1u);
  EXPECT_THROW(parse_json(nested(1001, '[', ']')), JSONDecodeError);
  EXPECT_THROW(parse_json(nested(500000, '[', ']')), JSONDecodeError);
  std::string objects;
  for (int i = 0; i < 500000; ++i) objects += "{\"a\": ";
  EXPECT_THROW(parse_json(objects + "1" + std::string(500000, '}')), JSONDecodeError);
}

TEST(JsonReader, RoundTripsTheWritersOutput) {
  Value doc = Value::object({{"price", 0.1}, {"t", 1741968000.0}, {"n", -3}, {"s", "\xE2\x80\xA8\"\\"},
                             {"l", Value::list({3.5000000000000004, 1e16})}});
  for (auto layout : {JsonLayout::OneLine, JsonLayout::Indent2, JsonLayout::Compact}) {
    for (bool ascii : {true, false}) {
      const std::string text = to_json(doc, {layout, ascii, false});
      EXPECT_EQ(to_json(parse_json(text), {layout, ascii, false}), text);
    }
  }
}

// A large document with every kind of value: a chart read of daily bars, texts of every length
// (escapes, non-ASCII, long shared ones), floats over the whole range, integers at the limits, small
// and large (indexed) objects, nesting, repeated containers.
Value generated_document() {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const char* const pieces[] = {"a", "\xC3\xA9", "\"", "\\", "\n", "\x01", "/", "\xE2\x80\xA8",
                                "\xF0\x9F\x93\x88", "level ", "\x7f", "\t"};
  Value texts = Value::list();
  for (int i = 0; i < 300; ++i) {
    std::string t;
    const std::size_t n = next() % (i % 10 == 0 ? 200 : 24);
    for (std::size_t k = 0; k < n; ++k) t += pieces[next() % std::size(pieces)];
    texts.push_back(t);
  }
  Value floats = Value::list();
  for (int i = 0; i < 2000; ++i) {
    double d;
    const std::uint64_t bits = next();
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) d = static_cast<double>(bits % 100000) / 1000.0;
    floats.push_back(i % 2 ? d : static_cast<double>(static_cast<std::int64_t>(next() % 2000000)) / 100.0);
  }
  Value ints = Value::list({0, -1, std::numeric_limits<std::int64_t>::max(),
                            std::numeric_limits<std::int64_t>::min(), 4294967296LL});
  for (int i = 0; i < 200; ++i) ints.push_back(static_cast<std::int64_t>(next()));
  Value wide = Value::object();
  for (int i = 0; i < 120; ++i) {
    std::string key = "key_";
    key += std::to_string(i);
    if (i % 3 == 0) key += "_with_a_longer_name_\xC3\xA9";
    wide.set(key, i % 4 == 0 ? Value(texts.at(static_cast<std::size_t>(i))) : Value(i * 0.25));
  }
  wide.as_object().erase("key_7");
  wide.set("key_3", "replaced");
  Value shared = Value::object({{"id", "gap:1"}, {"low", 10.5}, {"high", 11.25}});
  Value nested = Value::list();
  for (int i = 0; i < 50; ++i)
    nested.push_back(Value::object({{"corridor", shared}, {"depth", Value::list({Value::list({i}), Value()})},
                                    {"flag", i % 2 == 0}, {"empty", Value::object()}, {"none", Value::list()}}));
  return Value::object({{"success", true},
                        {"bars", testing_support::daily_walk_bars(500, 7)},
                        {"texts", texts},
                        {"floats", floats},
                        {"ints", ints},
                        {"wide", wide},
                        {"nested", nested},
                        {"", Value()}});
}

// The writer's output is part of stored files and peers' input: a change of the record type or the
// writer must leave every byte as it was. The digests were taken from the writer as first built.
TEST(JsonWriter, BigGeneratedDocumentIsByteStable) {
  const Value doc = generated_document();
  const struct {
    JsonLayout layout;
    bool ascii;
    const char* sha256;
  } cases[] = {
      {JsonLayout::OneLine, true, "434f1a2aa78f5f9b527ce7020bd4cccea792129227a5f137f9dfa23212519b99"},
      {JsonLayout::OneLine, false, "9d0d0f02e3477482056e7bd6124736fefecae908665f2bf23a73a7f188e43725"},
      {JsonLayout::Indent2, true, "35c3c4452f0a5aa6a2f06180095d3cebd83a04b65c6d0b227cd5462782765f80"},
      {JsonLayout::Indent2, false, "5e43b0bf08d0913c002bf26a1cf507a013e178c9c3c869209b00703de4e3db53"},
      {JsonLayout::Compact, true, "d1e702620926c9f565362a4fe4bfe0a4d3cc8534835ab1bf02ce3d96bfd81837"},
      {JsonLayout::Compact, false, "274eece4e01bd8d91c5d275eaaae9033e824253f0d32e579f4e5076e1c207e86"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.layout)) + (c.ascii ? " ascii" : " raw"));
    const std::string text = to_json(doc, {c.layout, c.ascii, false});
    EXPECT_EQ(sha256_hex(text), c.sha256) << text.size();
    EXPECT_EQ(to_json(parse_json(text), {c.layout, c.ascii, false}), text);
  }
}

}  // namespace
}  // namespace qv
