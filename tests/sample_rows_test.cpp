// The row conversion on runs of lines as line_reader hands them out: the
// fields read whole between separators found ahead, where the processor
// runs them, against the fields read in place, bit for bit.
#include "sample_rows.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "measurement.h"

namespace {

// What a row converter makes of a run of lines in a buffer as line_reader
// hands it out: after it the next run's text, or zeros after the stream's
// last line. The rows, where the rest starts and the values' bits, or the
// error's message, line and field.
template <typename Field, auto convert>
std::pair<std::vector<std::uint64_t>, std::string> rows_of(const std::string& run,
                                                           std::size_t room) {
  const std::string buffer =
      run + (run.ends_with('\n') ? "9,8,7\n-1,.5," + std::string(64, ',') : std::string(64, '\0'));
  constexpr std::size_t columns = 7;
  std::vector<double> table(columns * room, -1.0);
  const double origin[] = {12.5, -3.25, 0.75};
  try {
    const converted_rows converted =
        convert(std::string_view(buffer.data(), run.size()), 10, room, columns, 0.01,
                std::span<const double, 3>(origin), table.data(), room);
    std::vector<std::uint64_t> bits{converted.rows,
                                    static_cast<std::uint64_t>(converted.rest - buffer.data())};
    for (const double value : table) bits.push_back(std::bit_cast<std::uint64_t>(value));
    return {bits, ""};
  } catch (const parse_error& error) {
    return {{},
            std::string(error.what()) + " at " + std::to_string(error.line()) + ", " +
                std::to_string(error.field())};
  }
}

template <typename Field>
void expect_the_same_rows(const std::string& run, std::size_t room) {
  EXPECT_EQ((rows_of<Field, convert_rows<Field>>(run, room)),
            (rows_of<Field, convert_rows_in_place<Field>>(run, room)))
      << (sizeof(Field) == 4 ? "single" : "double") << " precision, room " << room << ": " << run;
}

TEST(RowsTest, FieldsReadWholeAreTheFieldsReadInPlace) {
  const std::string runs[] = {
      "0,1,2,3,4,5,6\n1,-1.5,2.25,-.5,5.,0,-0\n",
      "0,277731.5,-36717,211300.25,-24442.58,-3651.2,-40417\n",
      // Fields no whole-field reader takes: long, exponents, signs, spaces.
      "0,12345678901234567,1e5,0x10,+3, 7,8\r\n1,-1234567890123456,.000000000000001,2,3,4,5\n",
      "0,1,2\n3,4,5,6,7,8,9\n",                   // too few fields
      "0,,2,3,4,5,6\n",                           // an empty field
      "0,1,2,3,4,5,6,7,extra\n1,2,3,4,5,6,7,\n",  // more fields than needed
      "0,1,2,3,4,5,6",                            // no last line end
      "0,1,2,3,4,5,x\n",                          // text in the last field
      "0,16777217,2,3,4,5,6\n",                   // a float halfway point
      "0,1.2.3,2,3,4,5,6\n1,1,2,3,4,5," + std::string(70, '6') + "\n",
      "0," + std::string(100, ' ') + "1,2,3,4,5,6\n1,2,3,4,5,6,7," + std::string(130, 'x') + "\n",
  };
  for (const std::string& run : runs) {
    for (const std::size_t room : {std::size_t{1}, std::size_t{4}}) {
      expect_the_same_rows<float>(run, room);
      expect_the_same_rows<double>(run, room);
    }
  }
  // Rows of fields of every shape, long lines among them.
  std::mt19937 random(20261215);
  const auto pick = [&random](std::size_t count) { return random() % count; };
  const char* const shapes[] = {
      "7", "-12", "277731.5",          "-24442.58",           ".5", "-0", "5.", "", "1e3",
      "x", "-",   "123456789012345.6", "1234567890123456789", " 4", "3\r"};
  for (int trial = 0; trial < 3000; ++trial) {
    std::string run;
    const std::size_t lines = 1 + pick(4);
    for (std::size_t line = 0; line < lines; ++line) {
      const std::size_t fields = 5 + pick(6);
      for (std::size_t field = 0; field < fields; ++field) {
        if (field > 0) run += ',';
        run += pick(4) == 0 ? shapes[pick(std::size(shapes))] : shapes[pick(4)];
      }
      if (line + 1 < lines || pick(2) == 0) run += '\n';
    }
    expect_the_same_rows<float>(run, 8);
    expect_the_same_rows<double>(run, 8);
  }
}

}  // namespace
