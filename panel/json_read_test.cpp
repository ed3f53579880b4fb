#include "panel/json_read.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::panel {
namespace {

// A chart text cut through a surrogate pair reaches the panel as a lone surrogate escape in a feed
// line or a Draw result; the document must still be read, that character shown as U+FFFD.
TEST(ParseDocumentTest, LoneSurrogateEscapesBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::string literal;  // the JSON string literal of the label, as the worker writes it
    std::string text;     // what the panel reads
  } cases[] = {
      {"lone high", R"("Prev high \ud83d")", "Prev high " + fffd},
      {"lone low", R"("\udcc8 up")", fffd + " up"},
      {"upper-case hex", R"("\uD800")", fffd},
      {"valid pair kept", R"("\ud83d\udcc8")", "\xF0\x9F\x93\x88"},
      {"high before a non-surrogate escape", R"("\ud800\u0041")", fffd + "A"},
      {"two highs, then a low", R"("\ud800\ud83d\udcc8")", fffd + "\xF0\x9F\x93\x88"},
      {"low before high", R"("\udc00\ud800")", fffd + fffd},
      {"high at the end of the string", R"("x\udbff")", "x" + fffd},
      {"after other escapes", R"("\"\n\/\ud800\t")", "\"\n/" + fffd + "\t"},
      {"escaped backslash is no escape", R"("\\ud800")", "\\ud800"},
      {"escaped backslash, then a lone escape", R"("\\\ud800")", "\\" + fffd},
      {"no surrogate", R"("caf\u00e9 \u2013 ok")", "caf\xC3\xA9 \xE2\x80\x93 ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Json> doc = parse_document(R"({"id": "d1", "label": )" + c.literal + R"(, "n": 2})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(text_member(*doc, "label"), c.text);
    EXPECT_EQ(text_member(*doc, "id"), "d1");
    EXPECT_EQ((*doc)["n"], 2);
  }
  // Keys are strings too; array documents alike.
  const std::optional<Json> keyed = parse_document(R"([{"\ud800": "v"}])");
  ASSERT_TRUE(keyed);
  EXPECT_EQ(text_member(keyed->at(0), fffd), "v");
}

TEST(ParseDocumentTest, MalformedTextStaysRefused) {
  for (const char* text : {R"({"a": \ud800})", R"({"a": "\ud80"})", R"({"a": "\ud800)", R"(\ud800)",
                           R"("\ud800")", "{\"a\": \"x\\"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_document(text));
  }
}

}  // namespace
}  // namespace qv::panel
