// The one-pass reply decoder against the plain two-step decode it replaces: named lines for the
// roads through the scanner and its give-ups, then seeded random replies.
#include "worker/startup/mcp_reply.h"

#include <gtest/gtest.h>

#include <random>

#include "worker/core/errors.h"
#include "worker/core/json.h"

namespace qv {
namespace {

// What a decode gives, as one comparable text: the payload as JSON, "skip", or the error.
std::string outcome(const std::function<std::optional<Value>()>& decode) {
  // Every Error becomes its kind and message, so two decodes agree only when they fail with the
  // same kind and the same text, offsets included; other std::exception types are caught too, so a
  // stray exception still yields a comparable string instead of aborting the test.
  try {
    const std::optional<Value> payload = decode();
    if (!payload) return "skip";
    return "payload " + to_json(*payload, {JsonLayout::OneLine, true, true});
  } catch (const Error& error) {
    return error.kind() + ": " + error.message();
  } catch (const std::exception& error) {
    return std::string("other: ") + error.what();
  }
}

// The reference outcome, with the tool name fixed to ui_evaluate so error messages that name the
// tool line up with one_pass.
std::string two_step(std::string_view line, std::int64_t id) {
  return outcome([&]() -> std::optional<Value> {
    std::optional<Value> result = decode_reply_line(line, id);
    if (!result) return std::nullopt;
    return decode_tool_payload("ui_evaluate", *result);
  });
}

std::string one_pass(std::string_view line, std::int64_t id) {
  return outcome([&] { return decode_tool_reply(line, id, "ui_evaluate"); });
}

// Builds a reply with id 2 whose only content item has type "text" and the given raw token as its
// text; `extra` is spliced into the result after the content list, so ", \"isError\": true" gives
// {"content": [...], "isError": true}.
std::string reply_with_text(const std::string& text_token, const std::string& extra = "") {
  return "{\"jsonrpc\": \"2.0\", \"id\": 2, \"result\": {\"content\": [{\"type\": \"text\", "
         "\"text\": " +
         text_token + "}]" + extra + "}}";
}

// Each case requires one_pass to equal two_step exactly and two_step's outcome to start with the
// case's prefix; an empty prefix checks agreement only, which is how the lone surrogate, escaped
// NUL and malformed UTF-8 cases leave their outcome to the reader.
TEST(McpReply, OnePassDecodeGivesTheTwoStepOutcome) {
  // The payload holds quotes and backslashes in a string as well as non-ASCII UTF-8 text, so its
  // string form needs escapes of several kinds.
  const std::string payload = json_line(Value::object(
      {{"success", true}, {"result", Value::object({{"url", "https://x/a?b=\"c\"\\d"},
                                                    {"text", "caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80"},
                                                    {"bars", Value::list({1, 2.5, nullptr})}})}}));
  std::string literal;
  append_json_string(literal, payload, /*ensure_ascii=*/true);
  std::string raw_utf8;
  append_json_string(raw_utf8, payload, /*ensure_ascii=*/false);
  struct Case {
    const char* name;
    std::string line;
    std::string expected;  // a prefix of the outcome
  };
  // The cases walk the scanner's roads (type before or after text, stale and repeated ids, error
  // replies) and each give-up that must fall back to the two-step decode with identical results:
  // escaped key or type, repeated key, lone surrogate, NUL, malformed UTF-8, trailing data.
  const Case cases[] = {
      {"escaped payload", reply_with_text(literal), "payload {\"success\": true"},
      {"raw UTF-8 payload", reply_with_text(raw_utf8), "payload {\"success\": true"},
      {"white space escapes between the payload's tokens", reply_with_text("\"[1,\\t2,\\n3,\\r4]\""),
       "payload [1, 2, 3, 4]"},
      {"escaped solidus", reply_with_text("\"[\\\"a\\/b\\\"]\""), "payload [\"a/b\"]"},
      {"text before type, image item first",
       "{\"id\": 2, \"result\": {\"content\": [{\"type\": \"image\", \"text\": 5}, {\"text\": " +
           literal + ", \"type\": \"text\"}]}, \"jsonrpc\": \"2.0\"}",
       "payload {\"success\": true"},
      {"stale id", "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {\"content\": [{\"type\": "
                   "\"text\", \"text\": \"{}\"}]}}",
       "skip"},
      {"id after the result, repeated (the last counts)",
       "{\"id\": 9, \"result\": {\"content\": [{\"type\": \"text\", \"text\": \"[1]\"}]}, \"id\": 2}",
       "payload [1]"},
      {"isError", reply_with_text("\"{\\\"note\\\": 1}\"", ", \"isError\": true"),
       "RuntimeError: {\"note\": 1}"},
      {"success false", reply_with_text("\"{\\\"success\\\": false, \\\"error\\\": \\\"boom\\\"}\""),
       "RuntimeError: {\"success\": false, \"error\": \"boom\"}"},
      {"error reply", "{\"id\": 2, \"error\": {\"code\": 1}, \"result\": {}}",
       "RuntimeError: {\"code\": 1}"},
      {"payload not JSON", reply_with_text("\"boom\""), "JSONDecodeError"},
      // An error text that is not JSON and starts outside ASCII: the reader's error quotes the
      // whole character, escaped or raw in the reply.
      {"error text not JSON, escaped",
       reply_with_text("\"\\u26a0 Chart tab is gone\"", ", \"isError\": true"),
       "JSONDecodeError: parse error at line 1, column 1: syntax error while parsing value - invalid "
       "literal; last read: '\u26a0'"},
      {"error text not JSON, raw",
       reply_with_text("\"\u26a0 Chart tab is gone\"", ", \"isError\": true"),
       "JSONDecodeError: parse error at line 1, column 1: syntax error while parsing value - invalid "
       "literal; last read: '\u26a0'"},
      {"empty payload", reply_with_text("\"\""), "JSONDecodeError"},
      {"text not a string", reply_with_text("5"), "TypeError"},
      {"no text item", "{\"id\": 2, \"result\": {\"content\": [{\"type\": \"image\"}]}}",
       "RuntimeError: MCP tool ui_evaluate answered without text"},
      {"item without type", "{\"id\": 2, \"result\": {\"content\": [{\"text\": \"1\"}]}}",
       "RuntimeError: MCP tool ui_evaluate answered an item without type"},
      {"escaped type", "{\"id\": 2, \"result\": {\"content\": [{\"type\": \"te\\u0078t\", \"text\": "
                       "\"[2]\"}]}}",
       "payload [2]"},
      {"escaped key", "{\"id\": 2, \"re\\u0073ult\": {\"content\": [{\"type\": \"text\", \"text\": "
                      "\"[3]\"}]}}",
       "payload [3]"},
      {"repeated result (the last counts)",
       "{\"id\": 2, \"result\": {\"content\": [{\"type\": \"text\", \"text\": \"[1]\"}]}, "
       "\"result\": {\"content\": [{\"type\": \"text\", \"text\": \"\"}]}}",
       "JSONDecodeError"},
      {"repeated text key", "{\"id\": 2, \"result\": {\"content\": [{\"type\": \"text\", \"text\": "
                            "\"[1]\", \"text\": \"[4]\"}]}}",
       "payload [4]"},
      {"surrogate pair", reply_with_text("\"[\\\"\\ud83d\\ude00\\\"]\""), "payload [\"\\ud83d\\ude00\"]"},
      {"lone surrogate", reply_with_text("\"[\\\"\\ud83d\\\"]\""), ""},
      {"escaped NUL", reply_with_text("\"[\\\"\\u0000\\\"]\""), ""},
      {"raw control character", reply_with_text("\"[\\\"\x01\\\"]\""), "JSONDecodeError"},
      {"malformed UTF-8", reply_with_text("\"[\\\"\xc3\\\"]\""), ""},
      {"unterminated payload", "{\"id\": 2, \"result\": {\"content\": [{\"type\": \"text\", "
                               "\"text\": \"[1]",
       "JSONDecodeError"},
      {"extra data after the reply", reply_with_text(literal) + " x", "JSONDecodeError"},
      {"malformed reply around a good payload",
       "{\"id\": 2 \"result\": {\"content\": [{\"type\": \"text\", \"text\": \"[1]\"}]}}",
       "JSONDecodeError"},
      {"not an object", "[1, 2]", "skip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two-step outcome is the oracle; id 2 matches the id reply_with_text writes.
    const std::string expected = two_step(c.line, 2);
    EXPECT_EQ(one_pass(c.line, 2), expected) << c.line;
    // rfind(prefix, 0) returns 0 exactly when the outcome starts with the prefix; an empty prefix
    // always passes.
    EXPECT_EQ(expected.rfind(c.expected, 0), 0u) << expected;
  }
}

// Random replies built from pieces that reach every road of the scanner: key orders, repeated and
// escaped keys, items before the text item, payload texts with every kind of escape, and bytes
// that break the grammar.
TEST(McpReply, RandomRepliesDecodeAlikeBothWays) {
  // A fixed seed makes the 4000 rounds repeat identically, so a failing line shown by SCOPED_TRACE
  // can be reproduced.
  std::mt19937 random(20261216);
  // Draws one option uniformly; listing an option several times weights it, as "2" appears three
  // times among the six ids below.
  const auto pick = [&](std::initializer_list<const char*> options) {
    std::uniform_int_distribution<std::size_t> d(0, options.size() - 1);
    return std::string(*(options.begin() + d(random)));
  };
  // True with the given percent probability: a uniform draw from 0 to 99 is compared below it.
  const auto chance = [&](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(random) < percent;
  };
  // Builds the token written as a text value: a list of 0 to 6 elements already escaped for
  // embedding, mixing valid escapes, a surrogate pair, a lone surrogate, an escaped NUL, raw bytes
  // above ASCII and an invalid \x escape.
  const auto payload_token = [&] {
    std::string inner = "[";
    const int n = std::uniform_int_distribution<int>(0, 6)(random);
    for (int i = 0; i < n; ++i) {
      if (i) inner += ", ";
      inner += pick({"1", "-2.5e3", "null", "true", "\\\"a\\\\\\\"b\\\"", "\\\"\\u00e9\\u2028\\\"",
                     "\\\"\xc3\xa9\xe2\x80\xa6\\\"", "\\\"\\ud83d\\ude00\\\"", "\\\"\\ud83d\\\"",
                     "{\\\"success\\\": false}", "{\\\"k\\\": [\\\"\\\\/\\\\n\\\\t\\\"]}",
                     "\\/", "\\b\\f\\n\\r\\t", "\\n\\t\\r", "NaN", "\\u0000", "\x7f", "\xff", "\\x"});
    }
    // Three draws in five close the list; the others drop the bracket or add " 1" after it, so the
    // payload itself fails to parse.
    inner += pick({"]", "]", "]", "", "] 1"});
    // One draw in four drops the closing quote, leaving the string unterminated.
    return "\"" + inner + pick({"\"", "\"", "\"", ""});
  };
  for (int round = 0; round < 4000; ++round) {
    std::vector<std::string> items;
    // Zero to two items precede the text item: a non-object, a non-string type, an escaped "text"
    // type, an item without type and one with a repeated type key, each of which the scanner
    // either skips or gives up on.
    const int before = std::uniform_int_distribution<int>(0, 2)(random);
    for (int i = 0; i < before; ++i)
      items.push_back(pick({"{\"type\": \"image\", \"data\": \"AA==\"}", "{\"type\": 3}",
                            "{\"data\": 1}", "5", "{\"type\": \"te\\u0078t\", \"text\": \"[0]\"}",
                            "{\"text\": \"[9]\", \"type\": \"image\", \"type\": \"text\"}"}));
    // Half the rounds put text before type, which makes the scanner pass over the text and return
    // to unescape it once the type is known.
    std::string item = chance(50) ? "{\"type\": \"text\", \"text\": " + payload_token() + "}"
                                  : "{\"text\": " + payload_token() + ", \"type\": \"text\"}";
    // One round in ten inserts a second "text" key before the item's closing brace; the reader
    // keeps the last value, so the scanner must give up.
    if (chance(10)) item.insert(item.size() - 1, ", \"text\": " + payload_token());
    items.push_back(item);
    // A later text item must be ignored by both decoders; once found_ is set the scanner only
    // skips values.
    if (chance(30)) items.push_back("{\"type\": \"text\", \"text\": \"[7]\"}");
    std::string content = "[";
    for (std::size_t i = 0; i < items.size(); ++i) content += (i ? ", " : "") + items[i];
    content += "]";
    std::vector<std::string> result_members = {"\"content\": " + content};
    // Adds an isError flag, a repeated content key, or a meta value whose string holds "]}", which
    // skip_value must pass over as string bytes rather than brackets.
    if (chance(30)) result_members.push_back(pick({"\"isError\": true", "\"isError\": false",
                                                   "\"content\": [{\"type\": \"text\", \"text\": \"[8]\"}]",
                                                   "\"meta\": {\"a\": [1, {\"b\": \"]}\"}]}"}));
    // Moves content to the end half the time; with a single member the swap changes nothing.
    if (chance(50)) std::swap(result_members.front(), result_members.back());
    std::string result = "{";
    for (std::size_t i = 0; i < result_members.size(); ++i)
      result += (i ? ", " : "") + result_members[i];
    result += "}";
    // Ids other than 2 reach the skip path, and "2" and 2.0 test Value's comparison, whatever it
    // decides, the same way on both sides.
    std::vector<std::string> members = {"\"jsonrpc\": \"2.0\"",
                                        "\"id\": " + pick({"2", "2", "2", "1", "\"2\"", "2.0"}),
                                        "\"result\": " + result};
    // A stray error, a second or escaped result key, or a second id; after the shuffle any of them
    // may come before or after the original member.
    if (chance(15)) members.push_back(pick({"\"error\": \"Tool failed\"", "\"result\": {}",
                                            "\"re\\u0073ult\": {}", "\"id\": 3"}));
    std::shuffle(members.begin(), members.end(), random);
    std::string line = "{";
    for (std::size_t i = 0; i < members.size(); ++i) line += (i ? ", " : "") + members[i];
    // The line may end cleanly, with trailing space, with an extra or a missing brace, or with a
    // control byte after the object.
    line += pick({"}", "}", "}", "} ", "}}", "", "}\x01"});
    // One round in twenty overwrites one random byte with a quote, breaking the grammar at an
    // arbitrary place.
    if (chance(5)) line[std::uniform_int_distribution<std::size_t>(0, line.size() - 1)(random)] = '"';
    SCOPED_TRACE(line);
    // ASSERT stops at the first mismatch, so the trace shows exactly one offending line.
    ASSERT_EQ(one_pass(line, 2), two_step(line, 2));
  }
}

}  // namespace
}  // namespace qv
