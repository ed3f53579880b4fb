#include "worker/core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "worker/core/errors.h"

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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(Value(c.text), {JsonLayout::OneLine, true, false}), c.ascii) << c.ascii;
    EXPECT_EQ(to_json(Value(c.text), {JsonLayout::OneLine, false, false}), c.raw) << c.ascii;
  }
  EXPECT_THROW(to_json(Value("\xC0\xAF")), ValueError);        // overlong "/"
  EXPECT_THROW(to_json(Value("\xED\xA0\x80")), ValueError);    // lone surrogate
  EXPECT_THROW(to_json(Value("abc\xE2\x82")), ValueError);     // truncated
}

TEST(JsonWriter, Layouts) {
  Value doc = Value::object({{"a", 1}, {"b", Value::list({1.5, "x", Value::object()})}, {"c", Value::list()}});
  EXPECT_EQ(to_json(doc), R"({"a": 1, "b": [1.5, "x", {}], "c": []})");
  EXPECT_EQ(to_json(doc, {JsonLayout::Compact, true, false}), R"({"a":1,"b":[1.5,"x",{}],"c":[]})");
  EXPECT_EQ(to_json(doc, {JsonLayout::Indent2, true, false}),
            "{\n  \"a\": 1,\n  \"b\": [\n    1.5,\n    \"x\",\n    {}\n  ],\n  \"c\": []\n}");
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
                           "{\"a\": 1}\n{\"b\": 2}", "'x'"}) {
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

}  // namespace
}  // namespace qv
