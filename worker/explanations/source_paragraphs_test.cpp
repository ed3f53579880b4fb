/*
 * Checks that source_kinds keeps every source's kind in order with duplicates: three sources give
 * three kinds, the last again "support".
 */
#include "worker/explanations/source_paragraphs.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Fragments, SourceKinds) {
  const auto kinds = source_kinds(Value::list({Value::object({{"kind", "support"}}),
                                               Value::object({{"kind", "gap"}}),
                                               Value::object({{"kind", "support"}})}));
  ASSERT_EQ(kinds.size(), 3u);
  EXPECT_EQ(kinds[2], Value("support"));
}

}  // namespace
}  // namespace qv
