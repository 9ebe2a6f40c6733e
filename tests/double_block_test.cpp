// The table's block: values kept through every growth, moves that hand the
// block over, and a growth that cannot be made.
#include "double_block.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <new>
#include <utility>

namespace {

TEST(DoubleBlockTest, KeepsEveryValueThroughGrowth) {
  // Rows of 7 across many doublings, past the sizes where a block is a
  // mapping of its own and moves.
  constexpr std::size_t rows = 1000000, columns = 7;
  double_block block;
  for (std::size_t row = 0; row < rows; ++row) {
    double* values = block.append(columns);
    for (std::size_t column = 0; column < columns; ++column) values[column] = row * 10.0 + column;
  }
  const auto values = block.values();
  ASSERT_EQ(values.size(), rows * columns);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    wrong += values[i] != (i / columns) * 10.0 + i % columns;
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(DoubleBlockTest, MovesHandTheBlockOver) {
  double_block block;
  EXPECT_TRUE(block.values().empty());
  block.append(3)[2] = 1.5;
  const double* const first = block.values().data();

  double_block moved(std::move(block));
  EXPECT_TRUE(block.values().empty());  // NOLINT(bugprone-use-after-move)
  ASSERT_EQ(moved.values().size(), 3u);
  EXPECT_EQ(moved.values().data(), first);
  EXPECT_EQ(moved.values()[2], 1.5);

  double_block assigned;
  assigned.append(1);
  assigned = std::move(moved);
  EXPECT_EQ(assigned.values().data(), first);
  EXPECT_TRUE(moved.values().empty());  // NOLINT(bugprone-use-after-move)
}

TEST(DoubleBlockTest, GrowthThatCannotBeMadeLeavesTheBlockAsItWas) {
  double_block block;
  block.append(2)[1] = 4.0;
  EXPECT_THROW(block.append(std::numeric_limits<std::size_t>::max() / 4), std::bad_alloc);
  EXPECT_THROW(block.append(std::numeric_limits<std::size_t>::max()), std::bad_alloc);
  ASSERT_EQ(block.values().size(), 2u);
  EXPECT_EQ(block.values()[1], 4.0);
}

}  // namespace
