// The steps of the record's readers that the column reader also runs, on
// ranges of a sample file: the settings, lines 1 to 9 of the sample file,
// and the conversion of data rows into the table.
#ifndef TAVRINREADER_SAMPLE_ROWS_H
#define TAVRINREADER_SAMPLE_ROWS_H

#include <cstddef>
#include <cstdint>
#include <istream>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "line_reader.h"
#include "measurement.h"

/// Throws the sample file's parse_error; `line` and `field` are 1-based, 0
/// for the end of the file or no field.
[[noreturn]] void fail_samples(std::size_t line, std::size_t field = 0);

/// Reads the interval and the origin from the settings stream; throws
/// parse_error("HDX parse error") as the record does.
void read_settings_values(std::istream& settings, double& dt, std::span<double, 3> origin);

/// The sample file's lines, numbered from 1 as they are read.
struct sample_lines {
  line_reader lines;
  std::size_t number = 0;  // of the last line read
  std::string_view line;
  std::uint64_t passed = 0;  // bytes up to the end of the last line's '\n'

  explicit sample_lines(std::istream& samples) : lines(*samples.rdbuf()) {}
  bool next() {
    if (!lines.next(line)) return false;
    passed += line.size() + 1;
    return ++number;
  }
};

/// Runs `read` on the sample file's lines; a read error there is a parse
/// error on the line after the last one read.
template <typename Read>
void read_sample_lines(std::istream& samples, Read read) {
  sample_lines lines(samples);
  try {
    read(lines);
  } catch (const parse_error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    fail_samples(lines.number + 1);
  }
}

/// Reads lines 1 to 9 and returns the button letters of line 5.
std::string read_button_letters(sample_lines& in);

/// Rows converted from a run of lines, and where the rest of the run starts.
struct converted_rows {
  std::size_t rows;
  const char* rest;
};

/// Converts the lines of `lines`, a run that line_reader::next_lines handed
/// out, the first of them line `first_line` of the sample file, into the
/// table's `columns` columns as the record converts its rows: column c of
/// row r goes to first[r + c × stride]. `Field` (float or double) is what a
/// field is read as before the arithmetic. Stops after `room` rows, leaving
/// the rest of the run unread. Where the processor runs plain_field.h's
/// readers, the usual fields are read whole between separators found ahead;
/// elsewhere as convert_rows_in_place reads them.
template <typename Field>
converted_rows convert_rows(std::string_view lines, std::size_t first_line, std::size_t room,
                            std::size_t columns, double dt, std::span<const double, 3> origin,
                            double* first, std::size_t stride);

/// As convert_rows, on every processor: each field read in place, where it
/// starts, as the record reads it.
template <typename Field>
converted_rows convert_rows_in_place(std::string_view lines, std::size_t first_line,
                                     std::size_t room, std::size_t columns, double dt,
                                     std::span<const double, 3> origin, double* first,
                                     std::size_t stride);

extern template converted_rows convert_rows<float>(std::string_view, std::size_t, std::size_t,
                                                   std::size_t, double, std::span<const double, 3>,
                                                   double*, std::size_t);
extern template converted_rows convert_rows<double>(std::string_view, std::size_t, std::size_t,
                                                    std::size_t, double, std::span<const double, 3>,
                                                    double*, std::size_t);

extern template converted_rows convert_rows_in_place<float>(std::string_view, std::size_t,
                                                            std::size_t, std::size_t, double,
                                                            std::span<const double, 3>, double*,
                                                            std::size_t);
extern template converted_rows convert_rows_in_place<double>(std::string_view, std::size_t,
                                                             std::size_t, std::size_t, double,
                                                             std::span<const double, 3>, double*,
                                                             std::size_t);

#endif  // TAVRINREADER_SAMPLE_ROWS_H
