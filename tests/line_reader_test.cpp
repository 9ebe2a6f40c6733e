// Lines and fields on in-memory streams. Every line case is read with block
// sizes from 1 byte up, so that line ends fall at every offset of a block.
#include "line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// What `hand_out` (line_reader::next, or next_lines) gives of the text.
template <bool (line_reader::*hand_out)(std::string_view&)>
std::vector<std::string> pieces_of(const std::string& text, std::size_t block_size) {
  std::stringbuf buffer(text);
  line_reader lines(buffer, block_size);
  std::vector<std::string> result;
  std::string_view piece;
  while ((lines.*hand_out)(piece)) result.emplace_back(piece);
  return result;
}

std::vector<std::string> lines_of(const std::string& text, std::size_t block_size) {
  return pieces_of<&line_reader::next>(text, block_size);
}

std::vector<std::string> fields_of(std::string_view line) {
  field_cursor fields(line);
  std::vector<std::string> result;
  std::string_view field;
  while (fields.next(field)) result.emplace_back(field);
  return result;
}

struct lines_case {
  const char* why;
  std::string text;
  std::vector<std::string> lines;
};

const lines_case lines_cases[] = {
    {"empty stream", "", {}},
    {"last line without line end", "a", {"a"}},
    {"last line with line end", "a\n", {"a"}},
    {"carriage returns stay", "ab\r\ncd\r\n", {"ab\r", "cd\r"}},
    {"empty lines", "\n\nx\n\n", {"", "", "x", ""}},
    {"NUL is text", std::string("a\0b\nc", 5), {std::string("a\0b", 3), "c"}},
    {"lines longer than a block",
     "0123456789abcdefghij\nklmnopqrstuvwxyz0123456789\nz",
     {"0123456789abcdefghij", "klmnopqrstuvwxyz0123456789", "z"}},
};

TEST(LineReaderTest, SplitsAtLineEndsWhateverTheBlockSize) {
  for (const lines_case& c : lines_cases) {
    for (std::size_t block_size = 1; block_size <= 17; ++block_size) {
      SCOPED_TRACE(::testing::Message() << c.why << ", block size " << block_size);
      EXPECT_EQ(lines_of(c.text, block_size), c.lines);
    }
    EXPECT_EQ(lines_of(c.text, line_reader::default_block_size), c.lines) << c.why;
  }
}

// The runs of whole lines: each ends with a line end, but the stream's last
// one may not, and together they are the text.
std::vector<std::string> runs_of(const std::string& text, std::size_t block_size) {
  return pieces_of<&line_reader::next_lines>(text, block_size);
}

TEST(LineReaderTest, HandsOutRunsOfWholeLinesWhateverTheBlockSize) {
  for (const lines_case& c : lines_cases) {
    for (const std::size_t block_size : {1, 2, 3, 5, 8, 13, 17, 64}) {
      SCOPED_TRACE(::testing::Message() << c.why << ", block size " << block_size);
      const std::vector<std::string> runs = runs_of(c.text, block_size);
      std::string joined;
      for (std::size_t run = 0; run < runs.size(); ++run) {
        EXPECT_FALSE(runs[run].empty());
        if (run + 1 < runs.size()) {
          EXPECT_EQ(runs[run].back(), '\n') << runs[run];
        }
        joined += runs[run];
      }
      EXPECT_EQ(joined, c.text);
    }
  }
  const std::string long_line(300000, 'x');
  EXPECT_EQ(runs_of("a\n" + long_line + "\nb", 7),
            (std::vector<std::string>{"a\n", long_line + "\n", "b"}));
}

TEST(LineReaderTest, GrowsForALineMuchLongerThanItsBuffer) {
  const std::string long_line(300000, 'x');
  const std::vector<std::string> want = {"a", long_line, "b", long_line};
  EXPECT_EQ(lines_of("a\n" + long_line + "\nb\n" + long_line, 7), want);
  EXPECT_EQ(lines_of("a\n" + long_line + "\nb\n" + long_line + "\n", 4096), want);
}

struct fields_case {
  const char* line;
  std::vector<std::string> fields;
};

const fields_case fields_cases[] = {
    {"", {}},
    {"a", {"a"}},
    {"a,b", {"a", "b"}},
    {"a,", {"a"}},  // nothing after the last comma: no field there
    {",a", {"", "a"}},
    {"a,,b", {"a", "", "b"}},
    {",,", {"", ""}},
    {" 1 , 2\r", {" 1 ", " 2\r"}},
};

TEST(FieldCursorTest, SplitsAtCommas) {
  for (const fields_case& c : fields_cases) {
    EXPECT_EQ(fields_of(c.line), c.fields) << "line: \"" << c.line << "\"";
  }
}

TEST(LineReaderTest, PadsEveryLineWithBytesThatCanBeRead) {
  // A last line without a line end, at the very end of a full buffer.
  const std::string text = "12,34\n" + std::string(9, '7');
  std::stringbuf buffer(text);
  line_reader lines(buffer, 15);
  std::string_view line;
  while (lines.next(line)) {
    const std::string after(line.data() + line.size(), line_reader::padding);
    EXPECT_TRUE(after[0] == '\n' || after == std::string(line_reader::padding, '\0')) << line;
  }
}

TEST(CountLineEndsTest, CountsAsStdCountAtEveryLengthAndAlignment) {
  // Line ends alone for more than 63 rounds of 64 bytes, where the lanes
  // are full, summed and begun again; then lines of every length.
  std::string text(5000, '\n');
  for (int k = 0; text.size() < 14000; ++k) text += std::string(k % 37, 'x') + "\n";
  for (std::size_t first = 0; first < 20; ++first) {
    for (const std::size_t size :
         {0, 1, 15, 16, 17, 63, 64, 65, 63 * 64, 63 * 64 + 1, 4096, 14000}) {
      const std::size_t length = std::min(size, text.size() - first);
      EXPECT_EQ(count_line_ends(text.data() + first, length),
                static_cast<std::size_t>(
                    std::count(text.data() + first, text.data() + first + length, '\n')))
          << "from " << first << ", " << length << " bytes";
    }
  }
}

}  // namespace
