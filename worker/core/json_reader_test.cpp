/*
 * Checks parse_json in four ways: expected trees written back through to_json, exact error
 * messages compared with parse_json_reference, numbers at the edge of the double range under a
 * comma-decimal LC_NUMERIC, and seeded random texts handed to fuzz::reader_disagreement.
 * CommaDecimalLocale changes process-wide state (LOCPATH and LC_NUMERIC) and puts it back in its
 * destructor, so it lives only inside the one test that needs it. The Seeded generator's state
 * carries from the first random loop into the second, so both loops draw from one fixed sequence.
 */
#include "worker/core/json_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/json_reader_differential.h"
#include "fuzz/json_reader_reference.h"
#include "worker/core/errors.h"
#include "worker/core/files.h"
#include "worker/core/json.h"
#include "worker/core/process.h"
#include "worker/core/utf8.h"

namespace qv {
namespace {

// What the reader accepts, as the tree written on one line (NaN allowed): Python's grammar, with
// integers beyond int64 as correctly rounded floats and numbers rounded as strtod rounds them.
TEST(JsonReader, ReadsPythonsGrammar) {
  // The text is a std::string so it can hold a byte order mark and other raw bytes, and the tree
  // is the expected to_json output. As a worked halfway case, 9007199254740993 is 2^53+1, exactly
  // midway between the doubles 2^53 and 2^53+2, so it rounds to the even one, 9007199254740992.
  const struct {
    const char* name;
    std::string text;
    const char* tree;
  } cases[] = {
      {"non-finite literals", "[NaN, Infinity, -Infinity]", "[NaN, Infinity, -Infinity]"},
      {"literals", " \t\r\n[true, false, null]\n", "[true, false, null]"},
      {"byte order mark", "\xEF\xBB\xBF{\"a\": 1}", R"({"a": 1})"},
      {"repeated key: first place, last value", R"({"a": 1, "b": 2, "a": [3]})", R"({"a": [3], "b": 2})"},
      {"int64 limits", "[9223372036854775807, -9223372036854775808, -0, 0]",
       "[9223372036854775807, -9223372036854775808, 0, 0]"},
      {"beyond int64", "[9223372036854775808, -9223372036854775809, 18446744073709551615]",
       "[9.223372036854776e+18, -9.223372036854776e+18, 1.8446744073709552e+19]"},
      {"beyond 64 bits", "[18446744073709551616, 123456789012345678901234567890]",
       "[1.8446744073709552e+19, 1.2345678901234568e+29]"},
      {"17 digits", "[0.30000000000000004, 3.5000000000000004, 1.7976931348623157e308]",
       "[0.30000000000000004, 3.5000000000000004, 1.7976931348623157e+308]"},
      {"halfway cases round to even", "[9007199254740993.0, 9007199254740995e0, 1.7976931348623158e308]",
       "[9007199254740992.0, 9007199254740996.0, 1.7976931348623157e+308]"},
      {"many digits", "0.1000000000000000055511151231257827021181583404541015625000001", "0.1"},
      {"subnormals", "[4e-324, 2.4703282292062328e-324, 2.2250738585072011e-308, 2.2250738585072014e-308]",
       "[5e-324, 5e-324, 2.225073858507201e-308, 2.2250738585072014e-308]"},
      {"below the range reads as zero", "[2e-324, -1e-400, 1e-99999999999]", "[0.0, -0.0, 0.0]"},
      {"exponent forms", "[1E2, 1e+2, 12.5e-1, 0e0, -0.0, 1e23, 0.000001]",
       "[100.0, 100.0, 1.25, 0.0, -0.0, 1e+23, 1e-06]"},
      {"escapes", R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC", "\u0000"])",
       R"(["\"\\/\b\f\n\r\t", "\u00e9\u20ac", "\u0000"])"},
      {"raw UTF-8", "\"\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x93\x88 \xF4\x8F\xBF\xBF\"",
       R"("\u00e9 \u2028 \ud83d\udcc8 \udbff\udfff")"},
      {"surrogate pair", R"("\ud83d\udcc8\uDBFF\uDFFF")", R"("\ud83d\udcc8\udbff\udfff")"},
      {"lone high surrogate", R"("x\ud800y")", R"("x\ud800y")"},
      {"lone low surrogate", R"("\udc00")", R"("\udc00")"},
      {"a low before a high pairs with nothing", R"("\udc00\ud800")", R"("\udc00\ud800")"},
      {"a lone high before a pair", R"("\ud800\ud800\udc00")", R"("\ud800\ud800\udc00")"},
      {"a lone high before another escape", R"("\ud800\u0041\ud800\n")", R"("\ud800A\ud800\n")"},
      {"a lone surrogate at the end", R"({"\udbff": "\ud800"})", R"({"\udbff": "\ud800"})"},
  };
  // Each case gets its own trace, so a failure names the case and the remaining cases still run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_json(parse_json(c.text), {JsonLayout::OneLine, true, true}), c.tree);
  }
}

// A lone surrogate is kept in its 3-byte form, so its text is told apart from every UTF-8 text.
TEST(JsonReader, KeepsLoneSurrogatesInTheirThreeByteForm) {
  // U+D800 is 1101 1000 0000 0000; split 4/6/6 into the three-byte pattern, that gives 1110 1101,
  // 10 100000, 10 000000, which is ED A0 80.
  EXPECT_EQ(parse_json(R"("x\ud800y")").as_string(), "x\xED\xA0\x80y");
  // Upper-case hex digits are accepted, and U+DFFF, the top of the low range, encodes the same way
  // as ED BF BF.
  EXPECT_EQ(parse_json(R"("\uDFFF")").as_string(), "\xED\xBF\xBF");
  // A pair combines: 0x10000 + ((0xD83D-0xD800)<<10) + (0xDCC8-0xDC00) = 0x1F4C8, whose four-byte
  // form is F0 9F 93 88.
  EXPECT_EQ(parse_json(R"("\ud83d\udcc8")").as_string(), "\xF0\x9F\x93\x88");
  // Keys take the same form as values: U+DC00 becomes ED B0 80 at the end of the key.
  const Value keyed = parse_json(R"({"k\udc00": 1})");
  EXPECT_EQ(keyed.as_object().keys(), std::vector<std::string>{"k\xED\xB0\x80"});
  // Raw bytes of that form are not UTF-8 and stay refused.
  EXPECT_THROW(parse_json("\"x\xED\xA0\x80y\""), JSONDecodeError);
}

// Read, written in any layout and ASCII rule, read again: the lone surrogate comes back as the same
// escape and the same text, whichever the layout.
TEST(JsonReader, LoneSurrogatesRoundTripInEveryLayout) {
  // The text holds a lone high, a lone low, a pair followed by a lone high at the end of a string,
  // and a lone surrogate used as a key.
  const std::string text = R"({"text": "x\ud800y", "list": ["\udc00", "a\ud83d\udcc8\udbff"], "\ud801": 1})";
  const Value value = parse_json(text);
  // The written line must equal the input text itself, because every non-ASCII character in the
  // input is already an escape.
  const std::string line = to_json(value, {JsonLayout::OneLine, true, false});
  EXPECT_EQ(line, R"({"text": "x\ud800y", "list": ["\udc00", "a\ud83d\udcc8\udbff"], "\ud801": 1})");
  // Three layouts times two ASCII settings make six writings, and each one is checked on its own.
  for (const JsonLayout layout : {JsonLayout::OneLine, JsonLayout::Indent2, JsonLayout::Compact}) {
    for (const bool ascii : {true, false}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(layout)) + (ascii ? " ascii" : " raw"));
      const std::string written = to_json(value, {layout, ascii, false});
      // Even with ascii false the lone surrogate must appear as an escape, because its three-byte
      // form is not UTF-8 and so cannot be written raw.
      EXPECT_NE(written.find(R"("x\ud800y")"), std::string::npos) << written;
      EXPECT_NE(written.find(R"("\udc00")"), std::string::npos) << written;
      // Reading each writing again and writing it on one line must give the first line back, which
      // shows that no layout loses or changes a surrogate.
      EXPECT_EQ(to_json(parse_json(written), {JsonLayout::OneLine, true, false}), line);
    }
  }
}

// The messages are those the worker has always given, positions included; each case is checked
// against the previous reader as well.
TEST(JsonReader, ErrorMessagesAreThoseOfThePreviousReader) {
  using namespace std::string_literals;
  // A null message means the expected text is built from the input itself as an overflow message
  // (see the else branch below).
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
           "expected '[', '{', or a literal"},
      {"  \n ", "parse error at line 2, column 2: syntax error while parsing value - unexpected end of input; "
                "expected '[', '{', or a literal"},
      {"[1,]", "parse error at line 1, column 4: syntax error while parsing value - unexpected ']'; expected "
               "'[', '{', or a literal"},
      {"{\"a\" 1}", "parse error at line 1, column 6: syntax error while parsing object separator - "
                    "unexpected number literal; expected ':'"},
      {"[tru]", "parse error at line 1, column 5: syntax error while parsing value - invalid literal; last "
                "read: '[tru]'"},
      {"[\"abc\", tru]", "parse error at line 1, column 12: syntax error while parsing value - invalid "
                         "literal; last read: '\"abc\", tru]'"},
      // A number followed by a line feed: the count steps back to the number's line, column 0.
      {"[1 2\n]", "parse error at line 1, column 0: syntax error while parsing array - unexpected number "
                  "literal; expected ']'"},
      {"{\n  \"a\": 1,\n  \"b\": x\n}", "parse error at line 3, column 8: syntax error while parsing value "
                                        "- invalid literal; last read: '\"b\": x'"},
      {"\"a\x01\"", "parse error at line 1, column 3: syntax error while parsing value - invalid string: "
                    "control character U+0001 (SOH) must be escaped to \\u0001; last read: '\"a<U+0001>'"},
      {"\"tab\there\"", "parse error at line 1, column 5: syntax error while parsing value - invalid string: "
                        "control character U+0009 (HT) must be escaped to \\u0009 or \\t; last read: "
                        "'\"tab<U+0009>'"},
      {"\"\\x\"", "parse error at line 1, column 3: syntax error while parsing value - invalid string: "
                  "forbidden character after backslash; last read: '\"\\x'"},
      {"\"\\u12g4\"", "parse error at line 1, column 6: syntax error while parsing value - invalid string: "
                      "'\\u' must be followed by 4 hex digits; last read: '\"\\u12g'"},
      {"\"\\ud800\\u12\"", "parse error at line 1, column 12: syntax error while parsing value - invalid "
                           "string: '\\u' must be followed by 4 hex digits; last read: '\"\\ud800\\u12\"'"},
      {"\"abc", "parse error at line 1, column 5: syntax error while parsing value - invalid string: missing "
                "closing quote; last read: '\"abc'"},
      {"-x", "parse error at line 1, column 2: syntax error while parsing value - invalid number; expected "
             "digit after '-'; last read: '-x'"},
      {"1.", "parse error at line 1, column 3: syntax error while parsing value - invalid number; expected "
             "digit after '.'; last read: '1.'"},
      {"1e", "parse error at line 1, column 3: syntax error while parsing value - invalid number; expected "
             "'+', '-', or digit after exponent; last read: '1e'"},
      {"1e+", "parse error at line 1, column 4: syntax error while parsing value - invalid number; expected "
              "digit after exponent sign; last read: '1e+'"},
      {"01", "parse error at line 1, column 2: syntax error while parsing value - unexpected number literal; "
             "expected end of input"},
      {"[1e400]", "number overflow parsing '1e400'"},
      {"-1e400", "number overflow parsing '-1e400'"},
      {"1" + std::string(400, '0'), nullptr},  // overflow too: the message quotes the whole number
      // The quote is UTF-8: a character whose first byte showed the fault is quoted whole, and
      // bytes that form no character stand as U+FFFD, one for each maximal ill-formed part.
      {"\"\xff\"", "parse error at line 1, column 2: syntax error while parsing value - invalid string: "
                   "ill-formed UTF-8 byte; last read: '\"\uFFFD'"},
      {"\"\xED\xA0\x80\"", "parse error at line 1, column 3: syntax error while parsing value - invalid "
                           "string: ill-formed UTF-8 byte; last read: '\"\uFFFD\uFFFD'"},
      {"\"\xC3(\"", "parse error at line 1, column 3: syntax error while parsing value - invalid string: "
                  "ill-formed UTF-8 byte; last read: '\"\uFFFD('"},
      {"[\"\xC3\xC3\xA9\"]", "parse error at line 1, column 4: syntax error while parsing value - invalid "
                            "string: ill-formed UTF-8 byte; last read: '\"\uFFFD\u00e9'"},
      {"\"\xE2\x82", "parse error at line 1, column 4: syntax error while parsing value - invalid string: "
                    "ill-formed UTF-8 byte; last read: '\"\uFFFD'"},
      {"[\xC3\xA9]", "parse error at line 1, column 2: syntax error while parsing value - invalid literal; "
                    "last read: '[\u00e9'"},
      {"\xF0\x9F\x93\x88", "parse error at line 1, column 1: syntax error while parsing value - invalid "
                           "literal; last read: '\U0001F4C8'"},
      {"\xE2\x9A\xA0 Chart tab is gone", "parse error at line 1, column 1: syntax error while parsing value - "
                                       "invalid literal; last read: '\u26a0'"},
      {"[1 \"a\xE2\x82\xAC\xE2\x82\"]", "parse error at line 1, column 11: syntax error while parsing array - "
                                      "invalid string: ill-formed UTF-8 byte; last read: '\"a\u20ac\uFFFD\"'; "
                                      "expected ']'"},
      {"\xEF\xBB", "parse error at line 1, column 3: syntax error while parsing value - invalid BOM; must be "
                   "0xEF 0xBB 0xBF if given; last read: '\uFFFD'"},
      {"\xEF\xAC\x80", "parse error at line 1, column 2: syntax error while parsing value - invalid BOM; "
                       "must be 0xEF 0xBB 0xBF if given; last read: '\uFB00'"},
      {"\xEF\xBB\xBF[1] x", "parse error at line 1, column 8: syntax error while parsing value - invalid "
                            "literal; last read: '1] x'; expected end of input"},
      {"{\"a\": 1 \"b\": 2}", "parse error at line 1, column 11: syntax error while parsing object - "
                              "unexpected string literal; expected '}'"},
      {"[1, 2", "parse error at line 1, column 6: syntax error while parsing array - unexpected end of input; "
                "expected ']'"},
      {"{\"a\": 1,}", "parse error at line 1, column 9: syntax error while parsing object key - unexpected "
                      "'}'; expected string literal"},
      {"Na", "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: "
             "'N'"},
      // A NUL byte anywhere is what the text is refused for, also where something else is wrong first.
      {"\"a\"\0"s, "NUL byte at offset 3"},
      {"[\"\\u0000\", \0]"s, "NUL byte at offset 11"},
      {"x\0"s, "NUL byte at offset 1"},
      {std::string(1001, '[') + "\0"s, "NUL byte at offset 1001"},
      {std::string(1001, '['), "nesting deeper than 1000 levels"},
  };
  // Each case is run through both readers, and the current reader's message must match the
  // expected text, the previous reader's message, and be valid UTF-8.
  for (const auto& c : cases) {
    // The first 40 bytes are enough to tell the cases apart while keeping traces short for the
    // 1001-bracket and 400-zero texts.
    SCOPED_TRACE(c.text.substr(0, 40));
    std::string now, before;
    try {
      // If the text were accepted, `now` would stay empty and the equality check below would fail,
      // so every case here must throw.
      parse_json(c.text);
    } catch (const JSONDecodeError& e) {
      now = e.what();
    }
    try {
      parse_json_reference(c.text);
    } catch (const JSONDecodeError& e) {
      before = e.what();
    }
    // For the 401-digit number the expected message quotes every digit, which shows the overflow
    // message does not shorten the number.
    if (c.message) EXPECT_EQ(now, c.message);
    else EXPECT_EQ(now, "number overflow parsing '" + c.text + "'");
    EXPECT_EQ(now, before);
    // This matters most for the ill-formed byte cases, where the quote substitutes U+FFFD for
    // bytes that are not UTF-8.
    EXPECT_TRUE(is_valid_utf8(now));
  }
}

// A decimal comma for LC_NUMERIC while it lives: the German locale's numbers (its character
// classes and collation those of POSIX, which compile fast) compiled into a folder of its own, so
// the host's compiled locales are not relied on, and chosen through LOCPATH. The worker never sets
// a locale, but its core library may run in a program that does.
class CommaDecimalLocale {
 public:
  // Only LC_CTYPE and LC_COLLATE copy POSIX; the other ten categories copy de_DE, so the compiled
  // locale's decimal point is a comma.
  CommaDecimalLocale() {
    std::string source = "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\nLC_COLLATE\ncopy \"POSIX\"\nEND LC_COLLATE\n";
    for (const char* category : {"LC_NUMERIC", "LC_TIME", "LC_MONETARY", "LC_MESSAGES", "LC_PAPER", "LC_NAME",
                                 "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"})
      source += std::string(category) + "\ncopy \"de_DE\"\nEND " + category + "\n";
    replace_file(dir_.path() / "comma.src", source);
    // localedef compiles the source into comma.UTF-8 inside the temporary folder, with a
    // two-minute limit on the run.
    run_checked({{"localedef", "-i", (dir_.path() / "comma.src").string(), "-f", "UTF-8",
                  (dir_.path() / "comma.UTF-8").string()},
                 std::nullopt, std::nullopt, Stream::discard, Stream::pipe, Stream::pipe},
                std::chrono::minutes(2));
    // The earlier LOCPATH is saved before it is replaced, so the destructor can restore it or
    // remove it if it was unset.
    if (const char* old = std::getenv("LOCPATH")) old_locpath_ = old;
    ::setenv("LOCPATH", dir_.path().c_str(), 1);
    // setlocale returns null when the locale cannot be found or loaded; the result is recorded
    // rather than thrown, so the test can report it.
    active_ = std::setlocale(LC_NUMERIC, "comma.UTF-8") != nullptr;
  }
  // The destructor body runs before members are destroyed, so LC_NUMERIC is already back on "C"
  // when dir_ removes the compiled locale.
  ~CommaDecimalLocale() {
    std::setlocale(LC_NUMERIC, "C");
    if (old_locpath_) ::setenv("LOCPATH", old_locpath_->c_str(), 1);
    else ::unsetenv("LOCPATH");
  }
  // A successful setlocale is not enough on its own; the decimal point must also really be a
  // comma, or the second pass would test nothing new.
  bool active() const { return active_ && std::string(std::localeconv()->decimal_point) == ","; }

 private:
  // This folder holds comma.src and the compiled comma.UTF-8. It is declared first, so it is
  // destroyed last.
  TemporaryDirectory dir_;
  std::optional<std::string> old_locpath_;
  bool active_ = false;
};

// Numbers beyond the double range read as Python reads them (too small: zero with its sign; too
// large: refused), in the C locale and under a decimal comma alike.
TEST(JsonReader, NumbersBeyondTheRangeDoNotDependOnTheLocale) {
  // As a worked range case, "0." followed by 400 zeros, then "1e700", is 1e-401 times 1e700, which
  // is 1e299. With e730 instead it is 1e329, which is beyond the double range and refused.
  const struct {
    const char* name;
    std::string text;
    const char* tree;  // nullptr: refused as an overflow
  } cases[] = {
      {"too small", "1.5e-400", "0.0"},
      {"too small and negative", "-1.5e-400", "-0.0"},
      {"too small by its fraction's zeros", "0.01e-322", "0.0"},
      {"too small with more integer digits than exponent", "1" + std::string(400, '0') + "e-800", "0.0"},
      {"an exponent of many digits", "-1e-99999999999999999999999", "-0.0"},
      {"a subnormal stays", "2.5e-324", "5e-324"},
      {"in range by a long fraction", "0." + std::string(400, '0') + "1e700", "1e+299"},
      {"too large", "1.5e400", nullptr},
      {"too large and negative", "-1.5e400", nullptr},
      {"too large despite its fraction's zeros", "0." + std::string(400, '0') + "1e730", nullptr},
      {"too large by rounding", "1.7976931348623159e308", nullptr},
      {"too large by an exponent of many digits", "1e99999999999999999999999", nullptr},
  };
  // The lambda captures cases by reference and is run twice, once per locale, so both passes use
  // the same inputs.
  const auto check_all = [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.tree) {
        EXPECT_EQ(to_json(parse_json(c.text), {JsonLayout::OneLine, true, true}), c.tree);
        continue;
      }
      // An accepted text fails with the value as written, which shows what the reader made of the
      // overflowing number.
      try {
        const Value v = parse_json(c.text);
        ADD_FAILURE() << "accepted as " << to_json(v, {JsonLayout::OneLine, true, true});
      } catch (const JSONDecodeError& e) {
        EXPECT_EQ(std::string(e.what()), "number overflow parsing '" + c.text + "'");
      }
    }
  };
  {
    SCOPED_TRACE("C locale");
    check_all();
  }
  // strtod takes its decimal point from LC_NUMERIC, so under this locale a reader relying on it
  // would stop at the '.'; these cases must still give the C-locale results.
  const CommaDecimalLocale comma;
  // ASSERT ends the test here if the locale is missing, instead of running the second pass under
  // the wrong decimal point.
  ASSERT_TRUE(comma.active()) << "the comma locale could not be set";
  SCOPED_TRACE("decimal comma");
  check_all();
}

// The previous reader read the non-finite literals from a rewritten text, and its positions after
// one counted the stand-in's bytes; the positions now count the given text.
TEST(JsonReader, PositionsAfterANonFiniteLiteralCountTheGivenText) {
  // Each text contains NaN, Infinity or -Infinity before the fault, so the reported column counts
  // the literal's own bytes.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"{NaN: 1}", "parse error at line 1, column 4: syntax error while parsing object key - unexpected number "
                   "literal; expected string literal"},
      {"[Infinity, 1 2]", "parse error at line 1, column 14: syntax error while parsing array - unexpected "
                          "number literal; expected ']'"},
      {"[-Infinity, tru]", "parse error at line 1, column 16: syntax error while parsing value - invalid "
                           "literal; last read: '-Infinity, tru]'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_json(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const JSONDecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    std::string before;
    try {
      parse_json_reference(c.text);
    } catch (const JSONDecodeError& e) {
      before = e.what();
    }
    // The previous reader must also refuse the text, or comparing messages would mean nothing.
    EXPECT_NE(before, "") << "the previous reader accepted it";
    // The messages must differ, which shows the previous reader's positions were not those of the
    // given text.
    EXPECT_NE(before, c.message) << "the previous reader counted the same";
  }
}

// 999 wrappers plus the inner {} make exactly 1000 nested objects, which is accepted. One more
// level of {"a": {}} makes 1001, which is refused.
TEST(JsonReader, NestingLimitHoldsForObjectsAndMixedContainers) {
  std::string objects;
  for (int i = 0; i < 999; ++i) objects += "{\"a\":";
  // The outermost object has the single key "a", so its size is 1.
  EXPECT_EQ(parse_json(objects + "{}" + std::string(999, '}')).size(), 1u);
  EXPECT_THROW(parse_json(objects + "{\"a\": {}}" + std::string(999, '}')), JSONDecodeError);
  std::string mixed;
  // 500 repeats of "[{" make 1000 containers, so the "[]" that follows opens the 1001st while the
  // text is still unclosed.
  for (int i = 0; i < 500; ++i) mixed += "[{\"k\": ";
  EXPECT_THROW(parse_json(mixed + "[]"), JSONDecodeError);  // the 1001st container, before the end
}

// A small xorshift generator: the same texts on every run.
struct Seeded {
  // The three shifts (13, 7, 17) on 64 bits keep a nonzero state nonzero, so the fixed nonzero
  // seed never collapses to a stream of zeros.
  std::uint64_t state;
  std::uint64_t operator()() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

// Seeded random texts read by both readers: the same verdict, message and tree (lone surrogates
// and rewritten literals aside, see json_reader_differential.h). Joined pieces fail early and in
// every way; mutated documents fail deep inside lists, objects and strings.
TEST(JsonReader, AgreesWithThePreviousReaderOnRandomTexts) {
  // The same seed on every run makes each failing text reproducible from the message alone.
  Seeded next{0x2545F4914F6CDD1DULL};
  // The pieces mix valid tokens, their cut-off forms, escape fragments, numbers at the int64 and
  // double limits, and bytes that are not UTF-8.
  const char* const pieces[] = {
      "[", "]", "{", "}", ",", ":", " ", "\n", "\t", "\r", "\"", "\"a\"", "\"k\": ", "\\", "\\u", "\\ud800",
      "\\udc00", "\\uD83D\\uDCC8", "\\n", "\\\"", "\\x", "0", "1", "-", "12", "-0", "0.5", ".", "e", "E", "+",
      "1e400", "-1e-400", "4e-324", "18446744073709551616", "9223372036854775808", "-9223372036854775809",
      "1.7976931348623157e308", "true", "false", "null", "tru", "nul", "NaN", "Infinity", "-Infinity", "Na",
      "Inf", "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x93\x88", "\xED\xA0\x80", "\xC0", "\xFF", "\x01", "\x1f",
      "\x7f", "\xEF\xBB\xBF", "\xEF", "x", "'", "/", "0x1", "01", "1.", "1e", "1e+", "-0E-1",
      "123456789012345678901234567890", "0.1000000000000000055511151231257827"};
  for (int round = 0; round < 40000; ++round) {
    std::string text;
    // Each text joins 1 to 14 pieces.
    const std::size_t n = 1 + next() % 14;
    for (std::size_t k = 0; k < n; ++k) text += pieces[next() % std::size(pieces)];
    // An empty string means the two readers agreed; ASSERT stops at the first disagreement and
    // prints the text that caused it.
    ASSERT_EQ(fuzz::reader_disagreement(text), "") << "text: " << text;
  }

  // The base document covers a byte order mark-free text with CRLF, repeated keys, uint64 max,
  // exponent forms, escapes, raw UTF-8, lone surrogates and deep nesting.
  const std::string document =
      "{\"bars\": [{\"time\": 1700000000, \"open\": 187.23, \"close\": -0.5e-3, \"v\": 18446744073709551615},\n"
      "  {\"t\": \"x\\ud800y \\ud83d\\udcc8 \\u00e9 \\\" \\n\\/\", \"n\": [null, true, false, -0, 1E+2]}],\r\n"
      "\"s\": \"plain text \xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x93\x88\", \"s\": [[], {}, [1e5, 0.1, 12E-2]], \"deep\": [[[[\"\\udc00\"]]]]}";
  // The unedited document must agree first, so any later disagreement comes from the edits.
  ASSERT_EQ(fuzz::reader_disagreement(document), "");
  // sizeof minus 1 leaves out the terminating NUL, so edits never insert a NUL. The high bytes
  // \x80, \xC3, \xED and \xFF produce ill-formed UTF-8 inside strings.
  const char replacements[] = "[]{},:\"\\ \n0123456789-+.eEtfnuNI\x01\x80\xC3\xED\xFF";
  for (int round = 0; round < 40000; ++round) {
    std::string text = document;
    // Each round makes 1 to 3 edits on a fresh copy of the document.
    for (std::uint64_t edits = 1 + next() % 3; edits > 0; --edits) {
      // `at` can equal the size, so an insert may append at the end; erase and replace skip that
      // position.
      const std::size_t at = next() % (text.size() + 1);
      const char c = replacements[next() % (sizeof replacements - 1)];
      switch (next() % 3) {
        case 0: text.insert(at, 1, c); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = c;
      }
    }
    // One round in four also cuts the text to a random length, anything from 0 up to its whole
    // length.
    if (next() % 4 == 0) text.resize(next() % (text.size() + 1));
    ASSERT_EQ(fuzz::reader_disagreement(text), "") << "text: " << text;
  }
}

}  // namespace
}  // namespace qv
