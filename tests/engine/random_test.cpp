/*
 * Draws 10000 numbers below ten from a seeded generator to check their range and spread, then
 * seeds it again and expects the first twenty to repeat, and zero for bounds of one or less.
 */
#include "engine/Random.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Random, RangeAndRepeatableSequence) {
  engine::RandomizeForTesting(42);
  std::vector<int> first, counts(10);
  for (int i = 0; i < 10000; ++i) {
    const int r = engine::Random(10);
    ASSERT_GE(r, 0);
    ASSERT_LT(r, 10);
    ++counts[static_cast<std::size_t>(r)];
    if (i < 20) first.push_back(r);
  }
  for (int c : counts) EXPECT_GT(c, 800);  // every value turns up about as often
  engine::RandomizeForTesting(42);
  for (int expected : first) EXPECT_EQ(engine::Random(10), expected);
  EXPECT_EQ(engine::Random(0), 0);
  EXPECT_EQ(engine::Random(-3), 0);
  EXPECT_EQ(engine::Random(1), 0);
}

}  // namespace
