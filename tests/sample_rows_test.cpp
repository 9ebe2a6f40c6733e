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
std::pair<std::vector<std::uint64_t>, std::string> rows_of(const std::string& run, std::size_t room,
                                                           std::size_t columns = 7) {
  const std::string buffer =
      run + (run.ends_with('\n') ? "9,8,7\n-1,.5," + std::string(64, ',') : std::string(64, '\0'));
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

// convert_chosen_rows with every column of a table of `columns` chosen.
template <typename Field>
converted_rows convert_every_chosen_row(std::string_view lines, std::size_t first_line,
                                        std::size_t room, std::size_t columns, double dt,
                                        std::span<const double, 3> origin, double* first,
                                        std::size_t stride) {
  std::vector<std::size_t> every(columns);
  for (std::size_t column = 0; column < columns; ++column) every[column] = column;
  return convert_chosen_rows<Field>(lines, first_line, room, (columns - 1) / 3, every, dt, origin,
                                    first, stride);
}

template <typename Field>
void expect_the_same_rows(const std::string& run, std::size_t room, std::size_t columns = 7) {
  const auto in_place = rows_of<Field, convert_rows_in_place<Field>>(run, room, columns);
  EXPECT_EQ((rows_of<Field, convert_rows<Field>>(run, room, columns)), in_place)
      << (sizeof(Field) == 4 ? "single" : "double") << " precision, " << columns
      << " columns, room " << room << ": " << run;
  EXPECT_EQ((rows_of<Field, convert_every_chosen_row<Field>>(run, room, columns)), in_place)
      << "every column chosen, " << (sizeof(Field) == 4 ? "single" : "double") << " precision, "
      << columns << " columns, room " << room << ": " << run;
}

// A run of 1 to 4 lines of 5 to 10 fields, the last line with or without
// its line end: a quarter of the fields any of `shapes`, the others one of
// its first `usual`.
std::string random_run(std::mt19937& random, std::span<const std::string> shapes,
                       std::size_t usual) {
  const auto pick = [&random](std::size_t count) { return random() % count; };
  std::string run;
  const std::size_t lines = 1 + pick(4);
  for (std::size_t line = 0; line < lines; ++line) {
    const std::size_t fields = 5 + pick(6);
    for (std::size_t field = 0; field < fields; ++field) {
      if (field > 0) run += ',';
      run += pick(4) == 0 ? shapes[pick(shapes.size())] : shapes[pick(usual)];
    }
    if (line + 1 < lines || pick(2) == 0) run += '\n';
  }
  return run;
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
  // A table's last field that runs past the 64 bytes its four are found
  // in, where its bytes in them read as a number.
  const std::string past_the_window =
      "-12345678901.1234,-12345678901.1234,-12345678901.1234,12345678901234567890\n";
  expect_the_same_rows<float>(past_the_window, 1, 4);
  expect_the_same_rows<double>(past_the_window, 1, 4);
  // Rows of fields of every shape, long lines among them.
  std::mt19937 random(20261215);
  const std::string shapes[] = {
      "7", "-12", "277731.5",          "-24442.58",           ".5", "-0", "5.", "", "1e3",
      "x", "-",   "123456789012345.6", "1234567890123456789", " 4", "3\r"};
  for (int trial = 0; trial < 3000; ++trial) {
    const std::string run = random_run(random, shapes, 4);
    expect_the_same_rows<float>(run, 8);
    expect_the_same_rows<double>(run, 8);
  }
}

TEST(RowsTest, RowsOfEveryWidthAreTheRowsReadInPlace) {
  // Tables of 1 to 8 buttons. Runs of up to 12 rows, most of them of the
  // table's fields, each field most often one of the usual shapes, a line
  // end now and then "\r\n": some rows read four fields at a time, and
  // among them others, read field by field, with too few fields, more, or a
  // field of another shape.
  std::mt19937 random(20261220);
  const auto pick = [&random](std::size_t count) { return random() % count; };
  const std::string shapes[] = {"7",
                                "-12",
                                "277731.5",
                                "-24442.58",
                                ".5",
                                "-0",
                                "5.",
                                "123456789012345",
                                "-1.5",
                                "16777217",
                                "",
                                "1e3",
                                "x",
                                "-",
                                "1234567890123456",
                                "3\r",
                                "123456789012345.6"};
  for (const std::size_t columns : {4, 7, 10, 13, 16, 19, 22, 25}) {
    for (int trial = 0; trial < 1500; ++trial) {
      std::string run;
      const std::size_t lines = 1 + pick(12);
      for (std::size_t line = 0; line < lines; ++line) {
        const std::size_t fields = pick(6) == 0 ? columns - 2 + pick(6) : columns;
        for (std::size_t field = 0; field < fields; ++field) {
          if (field > 0) run += ',';
          run += shapes[pick(40) == 0 ? pick(std::size(shapes)) : pick(10)];
        }
        if (line + 1 < lines || pick(2) == 0) run += pick(4) == 0 ? "\r\n" : "\n";
      }
      for (const std::size_t room : {std::size_t{5}, std::size_t{7}, std::size_t{12}}) {
        expect_the_same_rows<float>(run, room, columns);
        expect_the_same_rows<double>(run, room, columns);
      }
    }
  }
}

// Some columns of a run converted, against the same columns of every column
// converted from `clean`, the run with its malformed fields in the columns
// not chosen made numbers: the rows and the values' bits, or the same error.
void expect_the_chosen_columns(const std::string& run, const std::string& clean,
                               const std::vector<std::size_t>& chosen) {
  constexpr std::size_t room = 4, columns = 7;
  const std::string buffer = run + std::string(64, '\0');
  std::vector<double> table(chosen.size() * room, -1.0);
  const double origin[] = {12.5, -3.25, 0.75};
  std::pair<std::vector<std::uint64_t>, std::string> got;
  try {
    const converted_rows converted = convert_chosen_rows<double>(
        std::string_view(buffer.data(), run.size()), 10, room, 2, chosen, 0.01,
        std::span<const double, 3>(origin), table.data(), room);
    EXPECT_EQ(converted.rest, buffer.data() + run.size());
    got.first = {converted.rows};
    for (const double value : table) got.first.push_back(std::bit_cast<std::uint64_t>(value));
  } catch (const parse_error& error) {
    got.second = std::string(error.what()) + " at " + std::to_string(error.line()) + ", " +
                 std::to_string(error.field());
  }
  auto want = rows_of<double, convert_rows_in_place<double>>(clean, room);
  if (!want.first.empty()) {
    std::vector<std::uint64_t> columns_chosen = {want.first[0]};
    for (const std::size_t column : chosen) {
      const auto values = want.first.begin() + 2 + static_cast<std::ptrdiff_t>(column * room);
      columns_chosen.insert(columns_chosen.end(), values, values + room);
    }
    want.first = columns_chosen;
  }
  std::string columns_text;
  for (const std::size_t column : chosen) columns_text += std::to_string(column) + " ";
  EXPECT_EQ(got, want) << "columns " << columns_text << "of\n" << run << "\nread as\n" << clean;
  EXPECT_EQ(columns, 7u);
}

TEST(ChosenRowsTest, ConvertsTheColumnsChosenAndPassesOverTheOtherFields) {
  const std::vector<std::size_t> button_b = {4, 5, 6}, time_and_a_z = {0, 3}, b_y = {5};
  // Button B's fields are 4 to 6: x, y and z from fields 5, 6 and 4.
  expect_the_chosen_columns("0,1,2,3,4,5,6\n1,-1.5,2.25,-.5,5.,0,-0\n",
                            "0,1,2,3,4,5,6\n1,-1.5,2.25,-.5,5.,0,-0\n", button_b);
  // Malformed fields that are not converted are not seen.
  expect_the_chosen_columns("x,1,y,3,4,5,6\n1,,2,3,4,5,6", "0,1,0,3,4,5,6\n1,0,2,3,4,5,6",
                            button_b);
  expect_the_chosen_columns("0,1,2,z,4,5,6,extra\n", "0,1,2,0,4,5,6,extra\n", b_y);
  // The fields converted as the record converts them, long and odd ones too.
  expect_the_chosen_columns("0,12345678901234567,1e5,0x10,+3, 7,8\r\n",
                            "0,12345678901234567,1e5,0x10,+3, 7,8\r\n", time_and_a_z);
  // Too few fields, or a malformed field converted: the error of every column.
  expect_the_chosen_columns("0,1,2,3,4,5\n", "0,1,2,3,4,5\n", time_and_a_z);
  expect_the_chosen_columns("0,1,2,3,4,5,\n", "0,1,2,3,4,5,\n", b_y);
  expect_the_chosen_columns("0,1,2,3,4,x,6\n", "0,1,2,3,4,x,6\n", button_b);
  expect_the_chosen_columns("\n", "\n", time_and_a_z);
  // A line longer than the scan's window, and fields after the needed ones.
  const std::string long_line = "1," + std::string(90, '0') + "7,2,3,4,5,6," + std::string(80, ',');
  expect_the_chosen_columns(long_line + "\n0,1,2,3,4,5,6", long_line + "\n0,1,2,3,4,5,6", b_y);
}

TEST(ChosenRowsTest, StopsAfterItsRoomWhereverItFallsAmongFourRows) {
  // A table of few columns takes the rows four at a time, after the first
  // 64 of a run.
  std::string run;
  for (int row = 0; row < 76; ++row) run += std::to_string(row) + ",-1.5,27.25,-3\n";
  for (std::size_t room = 1; room <= 76; ++room) {
    expect_the_same_rows<float>(run, room, 4);
    expect_the_same_rows<double>(run, room, 4);
  }
}

// The run with every field that `chosen` does not convert, among a row's
// first seven, made "0" where it is there: the run the columns chosen are
// read from as every column is.
std::string with_other_fields_numbers(const std::string& run,
                                      const std::vector<std::size_t>& chosen) {
  std::vector<bool> converted(7);
  for (const std::size_t column : chosen) {
    const std::size_t axis = (column - 1) % 3;
    converted[column == 0 ? 0 : column - axis + (axis + 1) % 3] = true;
  }
  std::string result;
  std::size_t start = 0;
  while (start <= run.size()) {
    const std::size_t end = std::min(run.find('\n', start), run.size());
    std::vector<std::string> fields;
    for (std::size_t from = start;;) {
      const std::size_t comma = std::min(run.find(',', from), end);
      fields.push_back(run.substr(from, comma - from));
      if (comma == end) break;
      from = comma + 1;
    }
    for (std::size_t field = 0; field < fields.size() && field < 7; ++field) {
      // A last field of nothing after a comma is no field at all.
      const bool there = field + 1 < fields.size() || !fields[field].empty();
      if (!converted[field] && there) fields[field].assign(1, '0');
    }
    for (std::size_t field = 0; field < fields.size(); ++field) {
      if (field > 0) result += ',';
      result += fields[field];
    }
    if (end == run.size()) break;
    result += '\n';
    start = end + 1;
  }
  return result;
}

TEST(ChosenRowsTest, ConvertsTheColumnsChosenOfRowsOfEveryShape) {
  std::mt19937 random(20261216);
  const auto pick = [&random](std::size_t count) { return random() % count; };
  const std::string shapes[] = {"5", "7",  "-12", "277731.5",          "", "1e3", "x",
                                "-", " 4", "3\r", std::string(70, '1')};
  for (int trial = 0; trial < 3000; ++trial) {
    const std::string run = random_run(random, shapes, 1);
    std::vector<std::size_t> chosen;
    for (std::size_t column = 0; column < 7; ++column) {
      if (pick(3) == 0) chosen.push_back(column);
    }
    if (chosen.empty()) chosen.push_back(pick(7));
    expect_the_chosen_columns(run, with_other_fields_numbers(run, chosen), chosen);
  }
}

}  // namespace
