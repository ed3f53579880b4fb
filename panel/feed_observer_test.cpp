/*
 * Checks that LineBuffer splits lines only at "\n", keeps an unfinished tail pending, and that
 * feed_document accepts only JSON objects.
 */
#include "panel/feed_observer.h"

#include <gtest/gtest.h>

namespace qv::panel {
namespace {

TEST(LineBufferTest, LinesOnlyAtNewlinesHoweverTheBytesArrive) {
  LineBuffer buffer;
  EXPECT_EQ(buffer.push("{\"a\": 1}\n{\"b\""), (std::vector<std::string>{"{\"a\": 1}"}));
  EXPECT_EQ(buffer.push(": 2}"), (std::vector<std::string>{}));
  // A "\r" stays in its line, and "\n\n" yields an empty line.
  EXPECT_EQ(buffer.push("\r\n\n{}\n"), (std::vector<std::string>{"{\"b\": 2}\r", "", "{}"}));
  EXPECT_EQ(buffer.pending(), "");
  buffer.push("tail");
  EXPECT_EQ(buffer.pending(), "tail");
}

TEST(LineBufferTest, OnlyObjectsAreDocuments) {
  EXPECT_TRUE(feed_document(R"({"connected": true})"));
  EXPECT_TRUE(feed_document("{}"));
  // NaN is not JSON, so that line fails as malformed.
  for (const char* line : {"", "[1, 2]", "3", "\"x\"", "not json", "{\"a\": NaN}"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(feed_document(line));
  }
}

}  // namespace
}  // namespace qv::panel
