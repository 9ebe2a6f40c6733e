#include "sample_window.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "memory_file.h"

namespace {

constexpr double open_bound = std::numeric_limits<double>::infinity();

const std::string head = "1\n2\n3\n4\nx,AB\n6\n7\n8\n9\n";

// Rows numbered `numbers`, each about `width` bytes.
std::string rows_numbered(const std::vector<long>& numbers, std::size_t width = 30) {
  std::string text = head;
  for (const long number : numbers) {
    std::string row = std::to_string(number) + ",1,2,3";
    row.resize(std::max(row.size(), width), '0');
    text += row + "\n";
  }
  return text;
}

// Where row `index` of `text` starts.
std::uint64_t row_start(const std::string& text, std::size_t index) {
  std::uint64_t at = 0;
  for (std::size_t line = 0; line < 9 + index; ++line) at = text.find('\n', at) + 1;
  return at;
}

TEST(SampleWindowTest, FindsTheLinesOfTheRangeOrNoneOutsideIt) {
  std::vector<long> numbers;
  for (long number = 0; number < 100000; ++number) numbers.push_back(number);
  const std::string text = rows_numbered(numbers);
  const memory_file file(text);
  struct window_case {
    double low, high;
    std::size_t first_row, last_row;
  } cases[] = {{500, 600, 500, 601},     {0, 0, 0, 1},
               {-open_bound, 10, 0, 11}, {99990, open_bound, 99990, 100000},
               {-10, -1, 0, 0},          {200000, 300000, 100000, 100000},
               {777.5, 777.7, 778, 778}, {-open_bound, open_bound, 0, 100000}};
  for (const window_case& asked : cases) {
    const sample_window window = find_sample_window(
        file.fd(), file.size(), field_precision::double_digits, 1, asked.low, asked.high);
    EXPECT_EQ(window.out_of_order_line, 0u);
    EXPECT_EQ(window.first, row_start(text, asked.first_row)) << asked.low;
    EXPECT_EQ(window.last, row_start(text, asked.last_row)) << asked.high;
    // Bisection: a few dozen reads of 3 MB for a short window, and the
    // window's own lines, which are checked.
    // Rows of equal width and steps: each bound a probe aimed at it and a
    // guard beside it, then a chunk or two read through, and the window's
    // own lines, which are checked (bisection took 19 to 23 reads).
    if (asked.last_row - asked.first_row < 200) {
      EXPECT_LE(window.reads, 12u) << asked.low;
    }
  }
}

TEST(SampleWindowTest, FindsTheRangeWhereRowWidthsAndStepsVary) {
  // A counter that jumps by a billion half way, in rows of 12 to 400 bytes:
  // probes aimed by the keys land far from the bound, and bisection finds it.
  std::vector<long> numbers;
  for (long number = 0; number < 20000; ++number) numbers.push_back(number);
  for (long number = 0; number < 20000; ++number) numbers.push_back(1000000000 + number * 7);
  std::string text = head;
  for (std::size_t index = 0; index < numbers.size(); ++index) {
    text += std::to_string(numbers[index]) + ",1,2" + std::string(index * 7919 % 389, '0') + "\n";
  }
  const memory_file file(text);
  for (const std::size_t first_row : {0u, 1u, 9999u, 19999u, 20000u, 20001u, 30000u, 39990u}) {
    for (const std::size_t rows : {1u, 5u}) {
      const auto low = static_cast<double>(numbers[first_row]);
      const auto high =
          static_cast<double>(numbers[std::min(first_row + rows, numbers.size()) - 1]);
      const sample_window window =
          find_sample_window(file.fd(), file.size(), field_precision::double_digits, 1, low, high);
      EXPECT_EQ(window.first, row_start(text, first_row)) << first_row;
      EXPECT_EQ(window.last, row_start(text, std::min(first_row + rows, numbers.size())))
          << first_row;
      EXPECT_LE(window.reads, 64u) << first_row;
    }
  }
}

TEST(SampleWindowTest, ATimeIsTheFirstFieldTimesTheScaleInThePrecisionAsked) {
  // 16777217 is 2^24 + 1: as a float, 2^24.
  const std::string text = rows_numbered({16777215, 16777216, 16777217, 16777218});
  const memory_file file(text);
  const sample_window single =
      find_sample_window(file.fd(), file.size(), field_precision::single, 0.5, 8388608, 8388608);
  EXPECT_EQ(single.first, row_start(text, 1));
  EXPECT_EQ(single.last, row_start(text, 3));
  const sample_window exact = find_sample_window(
      file.fd(), file.size(), field_precision::double_digits, 0.5, 8388608, 8388608);
  EXPECT_EQ(exact.last, row_start(text, 2));
}

TEST(SampleWindowTest, LinesOutOfOrderAreNamedNotSearched) {
  std::vector<long> numbers;
  for (long number = 0; number < 20000; ++number) numbers.push_back(number);
  for (const std::size_t swapped : {10u, 12000u, 19998u}) {
    std::vector<long> shuffled = numbers;
    std::swap(shuffled[swapped], shuffled[swapped + 1]);
    const memory_file file(rows_numbered(shuffled));
    // A window that holds the swap, and, through the probes, one before it.
    const sample_window window =
        find_sample_window(file.fd(), file.size(), field_precision::double_digits, 1,
                           static_cast<double>(swapped) - 5, static_cast<double>(swapped) + 5);
    EXPECT_EQ(window.out_of_order_line, 10 + swapped + 1) << swapped;
  }
  // A first field that is no number orders nothing.
  const memory_file text(head + "1,2\nx,2\n3,4\n");
  EXPECT_EQ(find_sample_window(text.fd(), text.size(), field_precision::single, 1, 0, 9)
                .out_of_order_line,
            11u);
}

TEST(SampleWindowTest, KeysAreEveryLinesFirstField) {
  const memory_file file(head + "3,1\n4.5\n\n");
  EXPECT_THROW(sample_keys(file.fd(), file.size(), field_precision::double_digits), parse_error);
  const memory_file good(head + "3,1\n4.5\r\n1e3");
  const sample_lines_keys lines =
      sample_keys(good.fd(), good.size(), field_precision::double_digits);
  EXPECT_EQ(lines.keys, (std::vector<double>{3, 4.5, 1000}));
  EXPECT_EQ(lines.starts,
            (std::vector<std::uint64_t>{head.size(), head.size() + 4, head.size() + 9}));
}

}  // namespace
