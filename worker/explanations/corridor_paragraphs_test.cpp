/*
 * Checks has_original_gap_edges: a zero edge time still counts as present, while a missing or null
 * edge time makes the result false.
 */
#include "worker/explanations/corridor_paragraphs.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Fragments, OriginalGapEdges) {
  EXPECT_TRUE(has_original_gap_edges(Value::object({{"original_low_time", 0}, {"original_high_time", 5}})));
  EXPECT_FALSE(has_original_gap_edges(Value::object({{"original_low_time", 0}})));
  EXPECT_FALSE(has_original_gap_edges(Value::object({{"original_low_time", 1}, {"original_high_time", Value()}})));
}

}  // namespace
}  // namespace qv
