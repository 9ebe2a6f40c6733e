// The conversion of a sample file's data rows into the table, which the
// record runs a line at a time and the column reader on runs of lines.
#ifndef TAVRINREADER_SAMPLE_ROWS_H
#define TAVRINREADER_SAMPLE_ROWS_H

#include <cstddef>
#include <span>
#include <string_view>

/// Throws the sample file's parse_error; `line` and `field` are 1-based, 0
/// for the end of the file or no field.
[[noreturn]] void fail_samples(std::size_t line, std::size_t field = 0);

/// Converts the data row `line`, line `line_number` of the sample file,
/// without its '\n', into `columns` values at `row` as the record converts
/// its rows. `Field` (float or double) is what a field is read as before the
/// arithmetic. The text after the line must be line_reader's: its '\n' or
/// padding.
template <typename Field>
void convert_row(std::string_view line, std::size_t line_number, std::size_t columns, double dt,
                 std::span<const double, 3> origin, double* row);

extern template void convert_row<float>(std::string_view, std::size_t, std::size_t, double,
                                        std::span<const double, 3>, double*);
extern template void convert_row<double>(std::string_view, std::size_t, std::size_t, double,
                                         std::span<const double, 3>, double*);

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
/// readers, the usual fields are read whole between separators found ahead,
/// and where it has AVX2, those of rows of one to seven buttons four at a
/// time; elsewhere as convert_rows_in_place reads them.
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

/// As convert_rows, into a table of some of the record's columns: `chosen`,
/// ascending (0 the time; 3b + 1, 3b + 2 and 3b + 3 the x, y and z of
/// button b, of `buttons`), column k of the table holding column chosen[k].
/// The fields of the other columns are passed over unread, a malformed
/// number among them too, but must be there: a row with too few fields
/// fails as it does in convert_rows.
template <typename Field>
converted_rows convert_chosen_rows(std::string_view lines, std::size_t first_line, std::size_t room,
                                   std::size_t buttons, std::span<const std::size_t> chosen,
                                   double dt, std::span<const double, 3> origin, double* first,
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

extern template converted_rows convert_chosen_rows<float>(std::string_view, std::size_t,
                                                          std::size_t, std::size_t,
                                                          std::span<const std::size_t>, double,
                                                          std::span<const double, 3>, double*,
                                                          std::size_t);
extern template converted_rows convert_chosen_rows<double>(std::string_view, std::size_t,
                                                           std::size_t, std::size_t,
                                                           std::span<const std::size_t>, double,
                                                           std::span<const double, 3>, double*,
                                                           std::size_t);

#endif  // TAVRINREADER_SAMPLE_ROWS_H
