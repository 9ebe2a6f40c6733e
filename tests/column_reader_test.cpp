// The column reader on sample files in memory (memfd), against the record
// read from the same text: the same table bit for bit, in columns, or the
// same error, whole or in blocks, on any number of threads.
#include "column_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "measurement.h"

#include "memory_file.h"
#include "recording_text.h"

namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// What a reading gives: the table in columns, or the parse error's message,
// line and field.
struct reading {
  std::vector<double> columns;
  std::string error;
  std::size_t line = 0, field = 0;
  bool operator==(const reading&) const = default;
};

std::ostream& operator<<(std::ostream& out, const reading& r) {
  return out << r.columns.size() << " values, error \"" << r.error << "\" at " << r.line << ", "
             << r.field;
}

reading read_by_measurement(const std::string& hdx, const std::string& smx,
                            field_precision precision) {
  std::istringstream settings(hdx), samples(smx);
  try {
    measurement record(settings, samples, precision);
    const column_table table = columns_of(record);
    const auto values = table.values.values();
    EXPECT_TRUE(record.table().empty());
    return {{values.begin(), values.end()}, "", 0, 0};
  } catch (const parse_error& error) {
    return {{}, error.what(), error.line(), error.field()};
  }
}

reading read_by_columns(const std::string& hdx, const std::string& smx, field_precision precision,
                        unsigned threads, std::uint64_t least_range_bytes = 1 << 20) {
  std::istringstream settings(hdx);
  const memory_file samples(smx);
  std::atomic<std::uint64_t> parsed = 0;
  try {
    const column_request request{.precision = precision,
                                 .threads = threads,
                                 .size = smx.size(),
                                 .least_range_bytes = least_range_bytes};
    const column_table table = read_columns(settings, samples.fd(), request, parsed, [] {});
    EXPECT_EQ(parsed, smx.size());
    const auto values = table.values.values();
    return {{values.begin(), values.end()}, "", 0, 0};
  } catch (const parse_error& error) {
    return {{}, error.what(), error.line(), error.field()};
  }
}

// Rows enough for several ranges of a megabyte: row k is "k,k+1,-k.5,7".
std::string many_rows(std::size_t count) {
  std::string rows;
  for (std::size_t k = 0; k < count; ++k) {
    rows += std::to_string(k) + "," + std::to_string(k + 1) + ",-" + std::to_string(k) + ".5,7\n";
  }
  return rows;
}

TEST(ColumnTest, GivesTheMeasurementsTableInColumnsWithAnyNumberOfThreads) {
  const std::string rows = many_rows(200000);  // 4.4 MB
  const std::string bad = "1,2,x,4\n";
  const std::size_t middle = rows.find('\n', rows.size() / 2) + 1;
  const std::size_t late = rows.find('\n', rows.size() * 9 / 10) + 1;
  const std::string cases[] = {
      sample_file("x, A", rows),
      sample_file("x, A", rows.substr(0, rows.size() - 1)),  // no last line end
      sample_file("x, A", rows + "\n"),                      // a blank last line
      sample_file("x, A", ""),
      sample_file("x, A", "1,2,3,4"),
      sample_file("x,AB", rows),  // too few fields on every row
      sample_file("x, A", rows.substr(0, late) + bad + rows.substr(late)),
      sample_file("x, A", rows.substr(0, middle) + bad + rows.substr(middle, late - middle) +
                              "1,2,3\n" + rows.substr(late)),
      "1\n2\n3\n",
  };
  for (const std::string& smx : cases) {
    for (const field_precision precision :
         {field_precision::single, field_precision::double_digits}) {
      const reading want = read_by_measurement(kHdx, smx, precision);
      for (unsigned threads : {1u, 2u, 3u, 4u, 7u}) {
        EXPECT_EQ(read_by_columns(kHdx, smx, precision, threads), want)
            << threads << " threads, " << smx.size() << " bytes";
      }
    }
  }
}

TEST(ColumnTest, SplitsEvenShortFilesAtLineEnds) {
  // Ranges of a few bytes: most start or end inside a line, or hold none.
  const std::string cases[] = {
      sample_file("x, A", "1,2,3,4"),
      sample_file("x, A", "1,2,x,4"),
      sample_file("x, A", "1,2,3,4\n5,6,7,8\n\n"),
      sample_file("x, A", "1,2,3,4\r\n5,6,7,8\r\n9,1,2,3"),
      sample_file("x, A", "1,2,3,4\n5,6,7\n9,1,2,x\n"),
      sample_file("x,AB", "1,2,3,4,5,6,7\n" + std::string(40, '9') + ",1,2,3,4,5,6\n"),
      // Nine lines, the last without a line end: no data line at all.
      "1\n2\n3\n4\nx, A\n6\n7\n8\n9",
  };
  for (const std::string& smx : cases) {
    const reading want = read_by_measurement(kHdx, smx, field_precision::single);
    for (unsigned threads : {1u, 2u, 4u}) {
      for (std::uint64_t least_range_bytes : {1u, 3u, 8u}) {
        EXPECT_EQ(read_by_columns(kHdx, smx, field_precision::single, threads, least_range_bytes),
                  want)
            << threads << " threads, ranges from " << least_range_bytes << " bytes: " << smx;
      }
    }
  }
}

TEST(ColumnTest, LaysOutEachColumnWhole) {
  std::istringstream settings(kHdx);
  const memory_file samples(sample_file("x, A", "1,10000,20000,30000\n2,0,0,0\n"));
  std::atomic<std::uint64_t> parsed = 0;
  const column_table table =
      read_columns(settings, samples.fd(), {.threads = 2, .size = samples.size()}, parsed, [] {});
  EXPECT_EQ(table.rows, 2u);
  EXPECT_EQ(table.header.buttons, "A");
  const auto values = table.values.values();
  EXPECT_EQ(std::vector<double>(values.begin(), values.end()),
            (std::vector<double>{0.5, 1, -1, -3, 0, -3, 1, 0}));
}

// The table of the columns `chosen`, read on `threads` threads, as
// read_columns gives it; or the error.
reading read_chosen(const std::string& smx, const std::vector<std::size_t>& chosen,
                    unsigned threads) {
  std::istringstream settings(kHdx);
  const memory_file samples(smx);
  std::atomic<std::uint64_t> parsed = 0;
  try {
    const column_table table = read_columns(
        settings, samples.fd(),
        {.threads = threads, .size = smx.size(), .least_range_bytes = 64, .chosen = chosen}, parsed,
        [] {});
    EXPECT_EQ(table.columns() * table.rows, table.values.values().size());
    const auto values = table.values.values();
    return {{values.begin(), values.end()}, "", 0, 0};
  } catch (const parse_error& error) {
    return {{}, error.what(), error.line(), error.field()};
  }
}

// Those columns of the record's table.
reading chosen_of(const reading& whole, std::size_t columns,
                  const std::vector<std::size_t>& chosen) {
  if (!whole.error.empty()) return whole;
  const std::size_t rows = whole.columns.size() / columns;
  reading some;
  for (const std::size_t column : chosen) {
    const auto first = whole.columns.begin() + static_cast<std::ptrdiff_t>(column * rows);
    some.columns.insert(some.columns.end(), first, first + static_cast<std::ptrdiff_t>(rows));
  }
  return some;
}

TEST(ColumnTest, ConvertsOnlyTheColumnsChosen) {
  const std::string rows = many_rows(20000);
  const std::vector<std::size_t> choices[] = {{0}, {2}, {0, 3}, {1, 2, 3}, {0, 1, 2, 3}};
  for (const std::string& smx :
       {sample_file("x, A", rows), sample_file("x, A", rows + "1,2,3\n")}) {
    const reading whole = read_by_measurement(kHdx, smx, field_precision::single);
    for (const std::vector<std::size_t>& chosen : choices) {
      for (const unsigned threads : {1u, 3u}) {
        EXPECT_EQ(read_chosen(smx, chosen, threads), chosen_of(whole, 4, chosen))
            << chosen.size() << " columns from " << chosen.front() << ", " << threads << " threads";
      }
    }
  }
  // A malformed number in a field not converted is not seen.
  EXPECT_EQ(read_chosen(sample_file("x, A", "1,10000,x,30000\n"), {0, 3}, 2),
            (reading{{0.5, 1}, "", 0, 0}));
}

TEST(ColumnTest, ChosenColumnsOfLongRangesAndTheirErrorsInALaterRange) {
  // A table of a few columns is converted in one pass, each range on its
  // own: here ranges of 25,000 rows on 2 threads (more than a range's first
  // chunk holds), and the first error in the fifth of eight ranges, with the
  // file's own line and field.
  const std::string rows = many_rows(200000);
  const std::size_t middle = rows.find('\n', rows.size() / 2) + 1;
  const std::string files[] = {rows, rows.substr(0, middle) + "1,x,3,4\n" + rows.substr(middle),
                               rows.substr(0, middle) + "1,2\n" + rows.substr(middle),
                               rows + "1,x,3,4\n" + rows.substr(0, middle) + "1,x,3,4\n"};
  for (const std::string& file : files) {
    const std::string smx = sample_file("x, A", file);
    const reading whole = read_by_measurement(kHdx, smx, field_precision::single);
    for (const std::vector<std::size_t>& chosen : {std::vector<std::size_t>{3}, {0, 3}}) {
      for (const unsigned threads : {1u, 2u}) {
        EXPECT_EQ(read_chosen(smx, chosen, threads), chosen_of(whole, 4, chosen))
            << chosen.size() << " columns, " << threads << " threads";
      }
    }
  }
}

TEST(ColumnTest, ColumnsNamedTwiceOutOfOrderOrPastTheRecordsAreRefused) {
  const std::string smx = sample_file("x, A", many_rows(10));
  for (const std::vector<std::size_t>& chosen :
       std::vector<std::vector<std::size_t>>{{1, 1}, {2, 1}, {0, 4}, {4}}) {
    EXPECT_THROW(read_chosen(smx, chosen, 1), std::invalid_argument) << chosen.back();
  }
}

TEST(ColumnTest, AnExceptionFromThePollStopsTheThreads) {
  // Sixty megabytes, and a poll that refuses once the rows are being
  // converted: the threads stop within a run of lines each, far from the
  // end, however long the passes before took.
  const std::string smx = sample_file("x, A", many_rows(3000000));
  const std::uint64_t data_start = smx.find("line nine\n") + 10;
  std::istringstream settings(kHdx);
  const memory_file samples(smx);
  std::atomic<std::uint64_t> parsed = 0;
  const auto refuse = [&] {
    if (parsed > data_start) throw std::runtime_error("stop");
  };
  EXPECT_THAT(
      [&] {
        read_columns(settings, samples.fd(), {.threads = 2, .size = smx.size()}, parsed, refuse);
      },
      ThrowsMessage<std::runtime_error>(StrEq("stop")));
  EXPECT_LT(parsed, smx.size());
}

TEST(ColumnTest, AnExceptionFromThePollStopsTheSearchForCutsAndTheCount) {
  // Lines 1 to 9 and then 64 TiB of a hole: zeros without a line end, which
  // cost no memory but take hours to read through. On one thread the cuts
  // are at hand and the line count reads the hole; on two, the cut in the
  // middle is searched for there.
  const memory_file samples(sample_file("x, A", ""));
  const std::uint64_t size = std::uint64_t{1} << 46;
  ASSERT_EQ(ftruncate(samples.fd(), static_cast<off_t>(size)), 0);
  for (const unsigned threads : {1u, 2u}) {
    std::istringstream settings(kHdx);
    std::atomic<std::uint64_t> parsed = 0;
    const auto refuse = [] { throw std::runtime_error("stop"); };
    EXPECT_THAT(
        [&] {
          read_columns(settings, samples.fd(), {.threads = threads, .size = size}, parsed, refuse);
        },
        ThrowsMessage<std::runtime_error>(StrEq("stop")))
        << threads << " threads";
  }
}

TEST(ColumnTest, AStopSetFromAnotherThreadEndsTheRead) {
  // The hole above, and a stop set while it is read, or before the read:
  // the read ends with read_stopped, not hours later, though no poll throws.
  const memory_file samples(sample_file("x, A", ""));
  const std::uint64_t size = std::uint64_t{1} << 46;
  ASSERT_EQ(ftruncate(samples.fd(), static_cast<off_t>(size)), 0);
  for (const unsigned threads : {1u, 2u}) {
    for (const bool before : {false, true}) {
      std::istringstream settings(kHdx);
      std::atomic<std::uint64_t> parsed = 0;
      std::atomic<bool> stop = before;
      const std::jthread stopper([&] {
        while (parsed.load() == 0) std::this_thread::yield();
        stop = true;
      });
      EXPECT_THROW(read_columns(settings, samples.fd(),
                                {.threads = threads, .size = size, .stop = &stop}, parsed, [] {}),
                   read_stopped)
          << threads << " threads";
    }
  }
}

// A long file whose last two lines are rewritten while its rows are being
// parsed, after they were counted: a line end put in or taken out.
struct change_case {
  const char* why;
  const char* was;
  const char* becomes;
  std::size_t line;  // of the error, past the 3,000,000 rows of lines 10 on
};

const change_case change_cases[] = {
    {"a line more than counted", "1,2,3,4,5,6,7,8\n9", "1,2,3,4\n5,6,7,8\n9", 3000012},
    {"a line fewer than counted", "1,2,3,4,5,6,7,8\n9", "1,2,3,4,5,6,7,8,9", 3000011},
};

TEST(ColumnTest, RefusesAFileThatChangesBetweenCountingAndParsing) {
  const std::string smx =
      sample_file("x, A", many_rows(3000000) + "1,2,3,4,5,6,7,8\n9,1,2,3,4,5,6,7\n");
  const std::uint64_t data_start = smx.find("line nine\n") + 10;
  for (const change_case& c : change_cases) {
    SCOPED_TRACE(c.why);
    const memory_file samples(smx);
    std::istringstream settings(kHdx);
    std::atomic<std::uint64_t> parsed = 0;
    bool changed = false;
    // Once the rows are being parsed, far from the end of the file.
    const auto change = [&] {
      if (changed || parsed <= data_start) return;
      const std::string_view text = c.becomes;
      ASSERT_EQ(
          pwrite(samples.fd(), text.data(), text.size(), static_cast<off_t>(smx.rfind(c.was))),
          static_cast<ssize_t>(text.size()));
      changed = true;
    };
    try {
      read_columns(settings, samples.fd(), {.threads = 2, .size = smx.size()}, parsed, change);
      ADD_FAILURE() << "no error";
    } catch (const parse_error& error) {
      EXPECT_TRUE(changed);
      EXPECT_EQ(error.line(), c.line);
      EXPECT_EQ(error.field(), 0u);
    }
  }
}

// ---- Blocks ----

// A block of `samples` (`first` and `last` as column_request has them), read
// on `threads` threads.
column_table read_block(const memory_file& samples, std::uint64_t size, field_precision precision,
                        std::uint64_t first, std::uint64_t last, unsigned threads = 1) {
  std::istringstream settings(kHdx);
  std::atomic<std::uint64_t> parsed = 0;
  return read_columns(settings, samples.fd(),
                      {.precision = precision,
                       .threads = threads,
                       .size = size,
                       .first = first,
                       .last = last,
                       .least_range_bytes = 2},
                      parsed, [] {});
}

// The blocks [0, b), [b, 2b), ..., each read on `threads` threads.
std::vector<column_table> read_blocks(const std::string& smx, field_precision precision,
                                      std::uint64_t block, unsigned threads) {
  const memory_file samples(smx);
  std::vector<column_table> tables;
  for (std::uint64_t first = 0; first == 0 || first < smx.size(); first += block) {
    tables.push_back(read_block(samples, smx.size(), precision, first, first + block, threads));
  }
  return tables;
}

// The table read block after block, its columns put together; or the first
// block's error.
reading read_by_blocks(const std::string& smx, field_precision precision, std::uint64_t block,
                       unsigned threads) {
  std::vector<column_table> tables;
  try {
    tables = read_blocks(smx, precision, block, threads);
  } catch (const parse_error& error) {
    return {{}, error.what(), error.line(), error.field()};
  }
  reading whole;
  for (std::size_t column = 0; column < tables.front().columns(); ++column) {
    for (const column_table& table : tables) {
      const auto values = table.values.values();
      whole.columns.insert(whole.columns.end(), values.begin() + column * table.rows,
                           values.begin() + (column + 1) * table.rows);
    }
  }
  return whole;
}

TEST(BlockTest, BlocksOfAnySizeTogetherAreTheTable) {
  const std::string cases[] = {
      sample_file("x, A", "1,2,3,4\n5,6,7,8\n9,10,11,12\n"),
      sample_file("x, A", "1,2,3,4\r\n5,6,7,8\r\n9,10,11,12"),  // CRLF, no last line end
      sample_file("x, A", "1,2,3,4\n" + std::string(60, '5') + ",6,7,8\n9,1,2,3\n"),
      sample_file("x, A", ""),
      "1\n2\n3\n4\nx, A\n6\n7\n8\n9",                             // head only, no last line end
      sample_file("x, A", "1,2,3,4\n5,6,7,8\n9,1,2,x\n3,4,5\n"),  // errors at lines 12 and 13
      sample_file("x, A", "1,2,3,4\n\n5,6,7,8\n"),                // a blank line
      // Fields after the needed ones, text after the last, a comma after it.
      sample_file("x, A", "1,2,3,4,extra,5\n5,6,7,8 V\n9,1,2,3,\n4,5,6,7"),
  };
  for (const std::string& smx : cases) {
    const reading want = read_by_measurement(kHdx, smx, field_precision::double_digits);
    // Every block size up to the file's: blocks that end on a line end,
    // inside a line or inside the head, and lines longer than a block.
    for (std::uint64_t block = 1; block <= smx.size() + 1; ++block) {
      const unsigned threads = block % 2 == 0 ? 3 : 1;
      EXPECT_EQ(read_by_blocks(smx, field_precision::double_digits, block, threads), want)
          << "blocks of " << block << " bytes, " << threads << " threads: " << smx;
    }
  }
}

// The rows of each block [0, b), [b, 2b), ...: a data line is in the block
// that holds the line end before it.
std::vector<std::size_t> rows_by_line_ends(const std::string& smx, std::uint64_t block) {
  std::vector<std::size_t> rows(std::max<std::size_t>(1, (smx.size() + block - 1) / block));
  for (std::size_t end = smx.find("line nine\n") + 9;
       end != std::string::npos && end + 1 < smx.size(); end = smx.find('\n', end + 1)) {
    ++rows[end / block];
  }
  return rows;
}

TEST(BlockTest, EachLineIsInTheBlockThatHoldsTheLineEndBeforeIt) {
  const std::string cases[] = {
      // Line ends at offsets 4k: a cut at or after a block's start, not
      // after it, keeps each line in its own block of 4.
      sample_file("x, A", "1,2,3,4\n5,6,7,8\n9,1,2,3\n"),
      sample_file("x, A", "1,2,3,4\r\n5,6,7,8\r\n9,10,11,12"),
      // A line longer than many blocks.
      sample_file("x, A", "1,2,3,4\n" + std::string(60, '0') + "5,6,7,8\n9,1,2,3\n"),
  };
  ASSERT_EQ((cases[0].find("line nine\n") + 9) % 4, 0u);
  for (const std::string& smx : cases) {
    for (std::uint64_t block = 1; block <= smx.size() + 1; ++block) {
      std::vector<std::size_t> rows;
      for (const column_table& table : read_blocks(smx, field_precision::single, block, 2)) {
        rows.push_back(table.rows);
      }
      EXPECT_EQ(rows, rows_by_line_ends(smx, block)) << "blocks of " << block << " bytes: " << smx;
    }
  }
}

TEST(BlockTest, ABlockPastTheEndHoldsNoRows) {
  const std::string smx = sample_file("x, A", many_rows(1000));
  const memory_file samples(smx);
  const std::uint64_t size = smx.size();
  const std::pair<std::uint64_t, std::uint64_t> blocks[] = {
      {size, size + 1}, {size + 1, size + 100}, {size + 100, size + 1}, {2 * size, 3 * size}};
  for (const auto& [first, last] : blocks) {
    EXPECT_EQ(read_block(samples, size, field_precision::single, first, last, 2).rows, 0u)
        << "[" << first << ", " << last << ") of " << size << " bytes";
  }
}

TEST(BlockTest, AFileShorterThanPlannedIsRefused) {
  // Planned at its size then, the file has since lost its last row: whole,
  // in a block that reaches its end, and in blocks that together were the
  // table.
  const std::string smx = sample_file("x, A", "1,2,3,4\n5,6,7,8\n");
  const std::string shrunk = smx.substr(0, smx.rfind('5'));
  const memory_file samples(shrunk);
  const std::uint64_t planned = smx.size();
  const std::pair<std::uint64_t, std::uint64_t> blocks[] = {
      {0, planned}, {shrunk.size() - 4, planned}, {planned - 1, planned}};
  for (const auto& [first, last] : blocks) {
    EXPECT_THROW(read_block(samples, planned, field_precision::single, first, last), parse_error)
        << "[" << first << ", " << last << ") planned at " << planned << " bytes";
  }
  for (const std::uint64_t block : {8u, 16u, 40u}) {
    bool refused = false;
    for (std::uint64_t first = 0; first < planned; first += block) {
      try {
        read_block(samples, planned, field_precision::single, first, first + block);
      } catch (const parse_error&) {
        refused = true;
      }
    }
    EXPECT_TRUE(refused) << "blocks of " << block << " bytes";
  }
}

TEST(BlockTest, AnErrorInALaterBlockNamesTheFilesOwnLine) {
  std::string rows = many_rows(100000);
  const std::size_t late = rows.find('\n', rows.size() * 3 / 4) + 1;
  rows.insert(late, "1,2,x,4\n");
  const std::string smx = sample_file("x, A", rows);
  const std::uint64_t block = smx.size() / 3;
  const memory_file samples(smx);
  std::istringstream settings(kHdx);
  std::atomic<std::uint64_t> parsed = 0;
  try {
    read_columns(settings, samples.fd(),
                 {.threads = 2, .size = smx.size(), .first = 2 * block, .last = 3 * block}, parsed,
                 [] {});
    ADD_FAILURE() << "no error";
  } catch (const parse_error& error) {
    EXPECT_EQ(
        error.line(),
        9 + 1 + static_cast<std::size_t>(std::count(rows.begin(), rows.begin() + late, '\n')));
    EXPECT_EQ(error.field(), 3u);
  }
}

}  // namespace
