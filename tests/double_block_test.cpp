// The table's block: values kept through every growth, moves that hand the
// block over, a growth that cannot be made, and, where Linux offers
// transparent huge pages, the mapping a large block lies in.
#include "double_block.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace {

// Writes first + i at each value and returns how many read back otherwise.
std::size_t fill_and_count_wrong(double* values, std::size_t count, double first) {
  for (std::size_t i = 0; i < count; ++i) values[i] = first + static_cast<double>(i);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < count; ++i) wrong += values[i] != first + static_cast<double>(i);
  return wrong;
}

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

TEST(DoubleBlockTest, HoldsOneRequestManyTimesItsCapacity) {
  // Far beyond the first capacity and its double, in one append.
  constexpr std::size_t count = 1000000;
  double_block block;
  EXPECT_EQ(fill_and_count_wrong(block.append(count), count, 0.5), 0u);
  EXPECT_EQ(block.values().size(), count);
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

TEST(DoubleBlockTest, ReleaseHandsTheValuesOver) {
  double_block block;
  EXPECT_EQ(block.release(), nullptr);
  block.append(2)[1] = 4.0;
  double* const released = block.release();
  EXPECT_TRUE(block.values().empty());
  EXPECT_EQ(released[1], 4.0);
  std::free(released);
  block.append(1)[0] = 2.0;  // usable again, with a block of its own
  EXPECT_EQ(block.values()[0], 2.0);
}

TEST(DoubleBlockTest, GrowthThatCannotBeMadeLeavesTheBlockAsItWas) {
  double_block block;
  block.append(2)[1] = 4.0;
  EXPECT_THROW(block.append(std::numeric_limits<std::size_t>::max() / 4), std::bad_alloc);
  EXPECT_THROW(block.append(std::numeric_limits<std::size_t>::max()), std::bad_alloc);
  // Within the bound on a count, so only the allocation itself refuses it.
  EXPECT_THROW(block.append(std::numeric_limits<std::size_t>::max() / 16 - 2), std::bad_alloc);
  ASSERT_EQ(block.values().size(), 2u);
  EXPECT_EQ(block.values()[1], 4.0);
  // The block still grows as it must after the refusals.
  std::size_t wrong = 0;
  for (int value = 0; value < 1000000; ++value)
    wrong += fill_and_count_wrong(block.append(1), 1, value);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(block.values()[999999 + 2], 999999.0);
}

TEST(DoubleBlockTest, ABlockMadeAtItsSizeHoldsThatManyValues) {
  constexpr std::size_t count = 1000000;
  double_block block(count);
  ASSERT_EQ(block.values().size(), count);
  EXPECT_EQ(fill_and_count_wrong(block.data(), count, 2.5), 0u);
  block.append(1)[0] = -1.0;  // and grows as any other
  EXPECT_EQ(block.values()[count - 1], 2.5 + (count - 1));
  EXPECT_EQ(block.values()[count], -1.0);

  EXPECT_EQ(double_block(0).release(), nullptr);
  EXPECT_THROW(double_block(std::numeric_limits<std::size_t>::max() / 4), std::bad_alloc);
  EXPECT_THROW(double_block(std::numeric_limits<std::size_t>::max() / 16), std::bad_alloc);
}

// ---- The block's mapping ----

struct mapping {
  std::size_t size_kib;
  std::string flags;  // VmFlags, two letters each
};

// The mapping of /proc/self/smaps that holds `address`.
std::optional<mapping> mapping_of(const void* address) {
  const auto target = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  mapping found{};
  while (std::getline(smaps, line)) {
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream fields(line);
    if (fields >> std::hex >> start >> dash >> end && dash == '-') {
      inside = start <= target && target < end;
    } else if (inside && line.starts_with("Size:")) {
      found.size_kib = std::stoul(line.substr(5));
    } else if (inside && line.starts_with("VmFlags:")) {
      found.flags = line.substr(8) + " ";
      return found;
    }
  }
  return std::nullopt;
}

bool transparent_huge_pages_offered() {
  std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  return std::getline(enabled, modes) && modes.find("[never]") == std::string::npos;
}

TEST(DoubleBlockTest, LargeBlockIsWholeHugePagesAdvisedAsSuch) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator maps blocks its own way";
#endif
  if (!transparent_huge_pages_offered()) {
    GTEST_SKIP() << "this kernel offers no transparent huge pages";
  }
  // 1,000,000 rows of 7 columns, grown a row at a time as the reader does.
  double_block block;
  for (int row = 0; row < 1000000; ++row) block.append(7);
  const auto found = mapping_of(block.values().data());
  ASSERT_TRUE(found);
  EXPECT_NE(found->flags.find(" hg "), std::string::npos) << "VmFlags:" << found->flags;
  EXPECT_EQ(found->size_kib % 2048, 0u) << found->size_kib << " kB";
}

TEST(DoubleBlockTest, ABlockMadeAtItsSizeIsAdvisedForHugePagesOnlyWhenItIsAMappingOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator maps blocks its own way";
#endif
  if (!transparent_huge_pages_offered()) {
    GTEST_SKIP() << "this kernel offers no transparent huge pages";
  }
  // The column table of 1,000,000 rows of 7 columns.
  const double_block table(7000000);
  const auto table_mapping = mapping_of(table.values().data());
  ASSERT_TRUE(table_mapping);
  EXPECT_NE(table_mapping->flags.find(" hg "), std::string::npos)
      << "VmFlags:" << table_mapping->flags;
  // A few rows: a chunk of the heap, whose mapping is not the block's to advise.
  const double_block rows(700);
  const auto heap = mapping_of(rows.values().data());
  ASSERT_TRUE(heap);
  EXPECT_EQ(heap->flags.find(" hg "), std::string::npos) << "VmFlags:" << heap->flags;
}

}  // namespace
