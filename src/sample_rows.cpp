// The data rows of a sample file converted into the table: one line at a
// time for the record, runs of lines for the column reader. Fields are read
// in place with number_text.h's exact conversion, or, on processors that
// run plain_field.h's readers, whole between separators found ahead, and
// four at a time on those with AVX2.
#include "sample_rows.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "line_reader.h"
#include "number_text.h"
#include "parse_error.h"
#include "plain_field.h"

namespace {

constexpr const char* samples_error = "SMX parse error";

bool parse_field(std::string_view field, float& value) {
  return number_text::parse_float(field, value);
}

bool parse_field(std::string_view field, double& value) {
  return number_text::parse_double(field, value);
}

[[gnu::always_inline]] inline const char* parse_plain(const char* first, const char* last,
                                                      float& value) {
  return number_text::parse_plain_float_padded(first, last, value);
}

[[gnu::always_inline]] inline const char* parse_plain(const char* first, const char* last,
                                                      double& value) {
  return number_text::parse_plain_double_padded(first, last, value);
}

// The number of the field that starts at `next`, or that would start there
// when `next` is the line's end: one more than the fields starting before it.
std::size_t field_number_at(std::string_view line, const char* next) {
  field_cursor fields(line);
  std::string_view field;
  std::size_t number = 1;
  while (fields.next(field) && field.data() < next) ++number;
  return number;
}

// The end of the line that `from` is in: its '\n', or `bound`.
const char* line_end(const char* from, const char* bound) {
  const void* const found = std::memchr(from, '\n', static_cast<std::size_t>(bound - from));
  return found != nullptr ? static_cast<const char*>(found) : bound;
}

// The end of a row whose needed fields end at `last_field_end`: the '\n'
// or `bound` there, or past the fields the table does not need.
const char* row_end(const char* last_field_end, const char* bound) {
  return last_field_end == bound || *last_field_end == '\n' ? last_field_end
                                                            : line_end(last_field_end, bound);
}

// A field's value and where the next field starts.
template <typename Field>
struct read_field {
  Field value;
  const char* next;
};

// The field at `next`, in the line from `line` to its '\n' or `bound`, that
// is no plain decimal followed by a comma or the line's end: cut at its
// comma and read whole; the next field starts past the comma, or at the
// line's end. The row's rare case, out of its loop.
template <typename Field>
[[gnu::noinline]] read_field<Field> read_cut_field(const char* line, const char* bound,
                                                   std::size_t line_number, const char* next) {
  const char* const end = line_end(next, bound);
  const std::string_view whole(line, static_cast<std::size_t>(end - line));
  Field value;
  if (next == end) fail_samples(line_number, field_number_at(whole, next));
  const auto* const comma =
      static_cast<const char*>(std::memchr(next, ',', static_cast<std::size_t>(end - next)));
  const char* const field_end = comma != nullptr ? comma : end;
  if (!parse_field(std::string_view(next, field_end), value)) {
    fail_samples(line_number, field_number_at(whole, next));
  }
  return {value, comma != nullptr ? comma + 1 : end};
}

// Converts the data row of the line at `line`, which ends at its '\n' or at
// `bound` (the line's own end, or the end of a run of lines), and returns
// where its last needed field ends. A button's fields come as (third,
// first, second) of its output triple. Fields are read in one pass along the
// line: the usual field, a plain decimal that a comma or the line's end
// follows, in place; any other is cut at its comma first and read as a
// whole (line_reader.h's field_cursor gives the same fields). At the line's
// end the in-place reader finds no number (the byte there is the '\n' or
// padding), so the cut reader reports the missing field.
template <typename Field>
[[gnu::always_inline]] inline const char* convert_line(const char* line, const char* bound,
                                                       std::size_t line_number, std::size_t columns,
                                                       double dt, std::span<const double, 3> origin,
                                                       double* first, std::size_t stride) {
  const char* next = line;
  const auto next_value = [&]() -> double {
    Field value;
    if (const char* const plain_end = parse_plain(next, bound, value)) {
      const char after = *plain_end;
      if (after == ',') {
        next = plain_end + 1;
        return value;
      }
      if (after == '\n' || plain_end == bound) {
        next = plain_end;
        return value;
      }
    }
    const read_field<Field> field = read_cut_field<Field>(line, bound, line_number, next);
    next = field.next;
    return field.value;
  };
  // Each value is stored as soon as it is read: none is held across the
  // cut reader's call.
  first[0] = next_value() * dt;
  for (std::size_t column = 1; column < columns; column += 3) {
    first[(column + 2) * stride] = next_value() / 10000 - origin[2];
    first[column * stride] = next_value() / 10000 - 3 - origin[0];
    first[(column + 1) * stride] = next_value() / 10000 - 3 - origin[1];
  }
  return next;
}

#if TAVRINREADER_PLAIN_FIELD

[[gnu::target("ssse3"), gnu::always_inline]] inline bool read_whole(const char* first,
                                                                    const char* end, float& value) {
  return plain_field::read_float(first, end, value);
}

[[gnu::target("ssse3"), gnu::always_inline]] inline bool read_whole(const char* first,
                                                                    const char* end,
                                                                    double& value) {
  return plain_field::read_double(first, end, value);
}

// Whether the processor runs the readers built for SSSE3 and BMI1
// (convert_windowed_rows_ssse3), and whether those built for AVX2 too
// (convert_windowed_rows_avx2, convert_rows_in_fours).
bool windows_supported() {
  static const bool bmi = plain_field::supported() && __builtin_cpu_supports("bmi") != 0;
  return bmi;
}

bool avx2_supported() {
  static const bool avx2 = windows_supported() && __builtin_cpu_supports("avx2") != 0;
  return avx2;
}

// The field that lane `lane` of a row's fields read four at a time holds:
// fields 0, 2, 1, 3 of each four, as read_four_doubles gives them, and past
// the row's `columns` fields, copies of its last.
constexpr std::size_t field_in_lane(std::size_t lane, std::size_t columns) {
  constexpr std::size_t field_of_lane[] = {0, 2, 1, 3};
  return std::min(lane - lane % 4 + field_of_lane[lane % 4], columns - 1);
}

// The column of the table that a row's field `field` is: the time, then of
// button b's fields 3b + 1 to 3b + 3, its z, x and y.
constexpr std::size_t column_of_field(std::size_t field) {
  return field == 0 ? 0 : field - (field - 1) % 3 + (field + 1) % 3;
}

// The values of four fields that read_four_parts read, as
// read_four_doubles (read_four_floats) gives them: false where it would
// refuse them.
template <typename Field>
[[gnu::target("avx2"), gnu::always_inline]] inline bool four_values(__m256d integers,
                                                                    __m256d divisors,
                                                                    __m256d& values) {
  const __m256d nearest = _mm256_div_pd(integers, divisors);
  if constexpr (sizeof(Field) == sizeof(float)) {
    return plain_field::nearest_floats(nearest, values);
  } else {
    values = nearest;
    return true;
  }
}

template <typename Field>
[[gnu::target("avx2,bmi"), gnu::always_inline]] inline bool read_four(const char* const* first,
                                                                      const char* const* end,
                                                                      __m256d& values) {
  __m256d integers;
  __m256d divisors;
  return plain_field::read_four_parts(first, end, integers, divisors) &&
         four_values<Field>(integers, divisors, values);
}

// The rows of a table of `Columns` columns whose fields are read and not
// yet divided: each row's line, and each four of its fields as
// read_four_parts gives them.
template <std::size_t Columns>
struct read_rows {
  static constexpr std::size_t fours = (Columns + 3) / 4;
  // Eight rows of 2 buttons took as long as four or sixteen.
  static constexpr std::size_t most = 8;
  struct row {
    const char* line;
    __m256d integers[fours];
    __m256d divisors[fours];
  };
  row held[most];
  std::size_t count = 0;
};

// What makes a four of a row's values its table's: each value divided, as
// a position is by 10000, times a factor, less a shift, less an origin.
template <std::size_t Fours>
struct four_arithmetic {
  __m256d divisors[Fours];
  __m256d factors[Fours];
  __m256d shifts[Fours];
  __m256d origins[Fours];
};

// Stores the rows held as rows `stored` on of the table at `first`, up to
// the first whose values four_values refuses, counting them in
// `stored`: gives that row's line, or null where all were stored. None is
// held after.
template <typename Field, std::size_t Columns>
[[gnu::target("avx2,bmi"), gnu::always_inline]] inline const char* store_rows(
    read_rows<Columns>& rows, const four_arithmetic<read_rows<Columns>::fours>& arithmetic,
    double* first, std::size_t& stored, std::size_t stride) {
  constexpr std::size_t fours = read_rows<Columns>::fours;
  constexpr auto field_at = [](std::size_t lane) { return field_in_lane(lane, Columns); };
  const std::size_t count = std::exchange(rows.count, 0);
  for (std::size_t held = 0; held < count; ++held, ++stored) {
    double* const row = first + stored;
#pragma GCC unroll 16
    for (std::size_t four = 0; four < fours; ++four) {
      __m256d values;
      if (!four_values<Field>(rows.held[held].integers[four], rows.held[held].divisors[four],
                              values)) {
        return rows.held[held].line;
      }
      const __m256d converted = _mm256_sub_pd(
          _mm256_sub_pd(_mm256_mul_pd(_mm256_div_pd(values, arithmetic.divisors[four]),
                                      arithmetic.factors[four]),
                        arithmetic.shifts[four]),
          arithmetic.origins[four]);
      const __m128d low = _mm256_castpd256_pd128(converted);
      const __m128d high = _mm256_extractf128_pd(converted, 1);
      _mm_storel_pd(row + column_of_field(field_at(4 * four)) * stride, low);
      _mm_storeh_pd(row + column_of_field(field_at(4 * four + 1)) * stride, low);
      _mm_storel_pd(row + column_of_field(field_at(4 * four + 2)) * stride, high);
      _mm_storeh_pd(row + column_of_field(field_at(4 * four + 3)) * stride, high);
    }
  }
  return nullptr;
}

// Finds `count` fields from `from`, the first starting there, each ended
// by the next separator in the 64 bytes from `from`: true where the last
// ends in them and each before it ends at a comma, before any line end,
// and the last too (it ends a four that is not the row's last) or, where
// `last_of_row` holds, at or before the first line end. At most 8 fields.
[[gnu::target("avx2,bmi"), gnu::always_inline]] inline bool fields_in_window(
    const char* from, const char* bound, std::size_t count, bool last_of_row, const char** starts,
    const char** ends) {
  const plain_field::separator_masks masks = plain_field::separators_at_avx2(from, bound);
  std::uint64_t separators = masks.separators;
  std::size_t offset = 0;
#pragma GCC unroll 8
  for (std::size_t field = 0; field < count; ++field) {
    starts[field] = from + (field == 0 ? 0 : offset + 1);
    // 64 once the mask has run out: the fields are longer than the window.
    offset = static_cast<std::size_t>(std::countr_zero(separators));
    separators &= separators - 1;
    ends[field] = from + offset;
  }
  const auto first_line_end = static_cast<std::size_t>(std::countr_zero(masks.line_ends));
  return offset < 64 && (last_of_row ? first_line_end >= offset : first_line_end > offset);
}

// Converts the rows from `line` on, up to `room` of them, into a table of
// `Columns` columns, for as long as each row has the table's fields, or
// more, each four of them in the 64 bytes from the four's first, the last
// ended by a separator before the bound, and each of them (the last
// without a '\r' before the line's end) is read by read_four_doubles
// (read_four_floats): the rows read, and where the first that is not
// starts, its stores to be overwritten. A row's fields are padded to a
// multiple of four with copies of its last, which are converted and stored
// as it is. Field f is converted as
// (value / divisor × factor − shift) − origin, which is, step by step,
// convert_line's arithmetic: a division by 1, a product by 1 and a
// difference of 0 change no double, −0 included. Built without FMA, so that
// no product and difference are fused into one rounding. The number of
// columns is the template's, so that the row's fields and their constants
// are held in registers.
//
// A row's divisions come last and wait on all that reads it, so a few rows'
// fields are read before their values are divided and stored: the next
// rows are read meanwhile, where a row read and stored at once kept them
// waiting. Per 100,000 rows (BM_ConvertWideRows, medians of runs taking
// turns), 1 button took 0.82 of the time, 2 buttons 0.86 ("\r\n" line
// ends 0.78), 3 and 5 buttons 0.97 and 0.96, 6 and 7 buttons as long.
template <typename Field, std::size_t Columns>
[[gnu::target("avx2,bmi")]] converted_rows convert_rows_in_fours(
    const char* line, const char* bound, std::size_t room, double dt,
    std::span<const double, 3> origin, double* first, std::size_t stride) {
  using held_rows = read_rows<Columns>;
  constexpr std::size_t fours = held_rows::fours;
  four_arithmetic<fours> arithmetic;
  for (std::size_t four = 0; four < fours; ++four) {
    double lane_values[4][4];
    for (std::size_t lane = 0; lane < 4; ++lane) {
      const std::size_t field = field_in_lane(4 * four + lane, Columns);
      const bool time = field == 0;
      const std::size_t axis = (field + 1) % 3;
      lane_values[0][lane] = time ? 1 : 10000;
      lane_values[1][lane] = time ? dt : 1;
      lane_values[2][lane] = time || axis == 2 ? 0 : 3;
      lane_values[3][lane] = time ? 0 : origin[axis];
    }
    arithmetic.divisors[four] = _mm256_loadu_pd(lane_values[0]);
    arithmetic.factors[four] = _mm256_loadu_pd(lane_values[1]);
    arithmetic.shifts[four] = _mm256_loadu_pd(lane_values[2]);
    arithmetic.origins[four] = _mm256_loadu_pd(lane_values[3]);
  }
  held_rows held;
  std::size_t rows = 0;
  while (line != bound && rows + held.count != room) {
    const char* starts[4 * fours];
    const char* ends[4 * fours];
    // A row of 2 buttons' fields mostly fits the 64 bytes from its start,
    // which then hold all its separators: 100,000 rows took 0.96 of the
    // time where each four's were found in a window of their own, in 0.94
    // of the instructions. Wider rows, and one of 2 buttons that does not
    // fit, are found four fields at a time, each four in the 64 bytes from
    // its first, among one mask of their separators, a bit cleared for each
    // field: no field waits for the next 64 bytes to be scanned, as a scan
    // along the row would at a place that moves from row to row. A row that
    // ends at the bound, the run's last line without a '\n', is left to the
    // caller.
    bool found =
        Columns > 4 && Columns <= 8 && fields_in_window(line, bound, Columns, true, starts, ends);
    if (!found) {
      const char* from = line;
      found = true;
#pragma GCC unroll 4
      for (std::size_t four = 0; four < fours; ++four) {
        const bool last = four + 1 == fours;
        const std::size_t in_four = last ? (Columns - 1) % 4 + 1 : 4;
        found = fields_in_window(from, bound, in_four, last, starts + 4 * four, ends + 4 * four) &&
                found;
        // Where they are not found, the next four's window is at the bound,
        // in the padding, and its fields go unread.
        from = found ? ends[4 * four + in_four - 1] + 1 : bound;
      }
    }
    if (!found) break;
    const char* const last_end = ends[Columns - 1];
    // A line end of "\r\n" is no part of the last field: a number ends
    // before the '\r', as before any text after it.
    if (*last_end == '\n' && last_end[-1] == '\r') --ends[Columns - 1];
#pragma GCC unroll 16
    for (std::size_t field = Columns; field < 4 * fours; ++field) {
      starts[field] = starts[Columns - 1];
      ends[field] = ends[Columns - 1];
    }
    typename held_rows::row& row = held.held[held.count];
    bool read = true;
#pragma GCC unroll 16
    for (std::size_t four = 0; four < fours; ++four) {
      read = plain_field::read_four_parts(&starts[4 * four], &ends[4 * four], row.integers[four],
                                          row.divisors[four],
                                          std::min(Columns - 4 * four, std::size_t{4}));
      if (!read) break;
    }
    if (!read) break;
    row.line = line;
    ++held.count;
    // Fields past the table's are passed over to the line's end.
    const char* const end = row_end(last_end, bound);
    line = end == bound ? bound : end + 1;
    if (held.count == held_rows::most) {
      if (const char* const refused = store_rows<Field>(held, arithmetic, first, rows, stride)) {
        return {rows, refused};
      }
    }
  }
  const char* const refused = store_rows<Field>(held, arithmetic, first, rows, stride);
  return {rows, refused != nullptr ? refused : line};
}

using rows_in_fours = converted_rows (*)(const char*, const char*, std::size_t, double,
                                         std::span<const double, 3>, double*, std::size_t);

// convert_rows_in_fours for a table of `columns` columns, where the
// processor has AVX2 and the table is of 1 to sizeof...(Buttons) buttons;
// null for any other, whose rows go field by field. Per 100,000 rows, one
// core, when a row's fields were found by a scan along it: 1 button took
// 4.7 ms where field by field took 6.1, 2 buttons 8.5 where 10.5, 3
// buttons 12.7 where 15.0, 4 buttons 16.7 where 19.4, 5 buttons 19.6 where
// 23.9; 6 buttons gained nothing (27.5 ms against 28.4), 7 and 8 lost (34.1
// against 32.5, 41.7 against 37.9). With each four's fields found in a
// window of its own (BM_ConvertWideRows, the fastest of 5 runs taking
// turns), 6 buttons took 13.6 ms where field by field took 19.2, 7 buttons
// 15.1 where 20.2; 8 buttons 22.3 where 23.3 and 10 buttons 26.4 where
// 28.3, within the spread (medians of 5 fresh processes). Each width's loop
// is 2 to 8 KB of code.
template <typename Field, std::size_t... Buttons>
rows_in_fours four_field_reader(std::size_t columns, std::index_sequence<Buttons...>) {
  constexpr rows_in_fours readers[] = {&convert_rows_in_fours<Field, 3 * Buttons + 4>...};
  const std::size_t buttons = (columns - 1) / 3;
  return avx2_supported() && buttons >= 1 && buttons <= sizeof...(Buttons) ? readers[buttons - 1]
                                                                           : nullptr;
}

// The fields of the line at `line`, as convert_line reads them, each taken
// between the separators `scan` gives: read whole when it is the usual
// decimal, else as convert_line reads it.
template <typename Field>
struct separated_fields {
  const char* line;
  const char* bound;
  std::size_t line_number;
  plain_field::separator_scan& scan;
  const char* next = line;

  // No value rests on the separator alone: the whole-field and in-place
  // readers take a field only where it ends there, and the cut reader finds
  // the field's end itself.
  [[gnu::target("ssse3"), gnu::always_inline]] double next_value() {
    const char* const separator = scan.next();
    Field value{};
    if (!read_whole(next, separator, value)) {
      const char* const plain_end = parse_plain(next, bound, value);
      if (plain_end == nullptr || plain_end != separator) {
        const read_field<Field> field = read_cut_field<Field>(line, bound, line_number, next);
        next = field.next;
        return field.value;
      }
    }
    next = separator + (*separator == ',');
    return value;
  }
};

// convert_rows on processors that run plain_field.h's readers.
template <typename Field>
[[gnu::target("ssse3")]] converted_rows convert_separated_rows(
    std::string_view lines, std::size_t first_line, std::size_t room, std::size_t columns,
    double dt, std::span<const double, 3> origin, double* first, std::size_t stride) {
  if (lines.empty()) return {0, lines.data()};
  const char* line = lines.data();
  const char* const bound = line + lines.size();
  plain_field::separator_scan scan(line, bound);
  // Rows are read four fields at a time where the processor can. A row that
  // is not read so goes field by field; when the next row is not either, or
  // the run's first is not, so does the rest of the run.
  rows_in_fours in_fours = four_field_reader<Field>(columns, std::make_index_sequence<7>{});
  std::size_t rows = 0;
  while (line != bound && rows != room) {
    if (in_fours != nullptr) {
      const converted_rows run =
          in_fours(line, bound, room - rows, dt, origin, first + rows, stride);
      rows += run.rows;
      line = run.rest;
      if (line == bound || rows == room) break;
      scan.skip_to(line);
      if (run.rows == 0) in_fours = nullptr;
    }
    separated_fields<Field> fields{line, bound, first_line + rows, scan};
    double* const row = first + rows;
    row[0] = fields.next_value() * dt;
    for (std::size_t column = 1; column < columns; column += 3) {
      row[(column + 2) * stride] = fields.next_value() / 10000 - origin[2];
      row[column * stride] = fields.next_value() / 10000 - 3 - origin[0];
      row[(column + 1) * stride] = fields.next_value() / 10000 - 3 - origin[1];
    }
    const char* const end = row_end(fields.next, bound);
    // The separators of fields the table does not need are passed over.
    if (end != fields.next && end != bound) scan.skip_to(end + 1);
    ++rows;
    line = end == bound ? bound : end + 1;
  }
  return {rows, line};
}

#endif

#if !TAVRINREADER_PLAIN_FIELD

// The separators of a run of lines, byte by byte, as separator_scan gives
// them where it runs.
class separator_scan {
 public:
  separator_scan(const char* from, const char* bound) : from_(from), bound_(bound) {}
  const char* next() {
    while (from_ != bound_ && *from_ != ',' && *from_ != '\n') ++from_;
    return from_ == bound_ ? bound_ : from_++;
  }
  void skip_to(const char* from) { from_ = from; }
  const char* pass_over(std::size_t count, bool& line_end) {
    const char* separator = bound_;
    for (; count > 0; --count) {
      separator = next();
      if (separator == bound_ || *separator == '\n') line_end = true;
    }
    return separator;
  }

 private:
  const char* from_;
  const char* bound_;
};

#else

using plain_field::separator_scan;

#endif

// What becomes of a field of a data row: passed over, or converted into a
// column of the table as the record converts it.
struct field_use {
  static constexpr std::size_t passed_over = ~std::size_t{0};
  std::size_t column = passed_over;
  enum { time, shifted, unshifted } kind = time;  // shifted: x and y, 3 less
  double origin = 0;

  double converted(double value, double dt) const {
    if (kind == time) return value * dt;
    if (kind == shifted) return value / 10000 - 3 - origin;
    return value / 10000 - origin;
  }

#if TAVRINREADER_PLAIN_FIELD
  // As converted, of four values at once.
  [[gnu::target("avx2"), gnu::always_inline]] __m256d converted(__m256d values, double dt) const {
    if (kind == time) return _mm256_mul_pd(values, _mm256_set1_pd(dt));
    const __m256d scaled = _mm256_div_pd(values, _mm256_set1_pd(10000));
    if (kind == shifted) {
      return _mm256_sub_pd(_mm256_sub_pd(scaled, _mm256_set1_pd(3)), _mm256_set1_pd(origin));
    }
    return _mm256_sub_pd(scaled, _mm256_set1_pd(origin));
  }
#endif
};

// A row's fields as a table of the record's columns `chosen` takes them:
// for each chosen column, the fields passed over before its own and how its
// own is converted; last, the fields passed over after them (a use of no
// column). Field 3b + 1 holds button b's z, 3b + 2 its x, 3b + 3 its y.
// Each field passed over ends at a comma, but the row's last, which may end
// the line instead.
struct row_part {
  field_use use;
  std::size_t to_comma;
  bool passes_the_last;
};

std::vector<row_part> row_parts(std::size_t buttons, std::span<const std::size_t> chosen,
                                std::span<const double, 3> origin) {
  std::vector<field_use> uses(3 * buttons + 1);
  for (std::size_t table_column = 0; table_column < chosen.size(); ++table_column) {
    const std::size_t column = chosen[table_column];
    if (column == 0) {
      uses[0].column = table_column;
      continue;
    }
    const std::size_t axis = (column - 1) % 3;  // x, y, z
    const std::size_t field = column - axis + (axis + 1) % 3;
    uses[field] = {table_column, axis == 2 ? field_use::unshifted : field_use::shifted,
                   origin[axis]};
  }
  std::vector<row_part> parts;
  std::size_t passed = 0;
  for (const field_use& use : uses) {
    if (use.column == field_use::passed_over) {
      ++passed;
    } else {
      parts.push_back({use, passed, false});
      passed = 0;
    }
  }
  parts.push_back({field_use{}, passed > 0 ? passed - 1 : 0, passed > 0});
  return parts;
}

// Fails for the first field missing from the line at `line`: the one after
// the fields it has.
[[noreturn]] void fail_short_line(const char* line, const char* bound, std::size_t line_number) {
  const char* const end = line_end(line, bound);
  fail_samples(line_number,
               field_number_at(std::string_view(line, static_cast<std::size_t>(end - line)), end));
}

// Converts the chosen fields of the row at `line`, line `line_number` of
// the sample file, into `row`, field by field between the separators `scan`
// gives from the row's first on; returns the row's line end, its '\n' or
// `bound`, the scan then at the next row's first separator.
template <typename Field>
[[gnu::always_inline]] inline const char* convert_chosen_fields(const char* line, const char* bound,
                                                                std::size_t line_number,
                                                                std::size_t buttons,
                                                                std::span<const row_part> parts,
                                                                double dt, separator_scan& scan,
                                                                double* row, std::size_t stride) {
  const char* next = line;
  const char* given = bound;  // the last separator the scan gave
  for (const row_part& part : parts) {
    // Passed over unread, but there: each but the row's last ends at a
    // comma; the last, passed over alone, may end the line, but must not
    // start at its end.
    if (part.to_comma > 0) {
      bool line_end = false;
      const char* const comma = scan.pass_over(part.to_comma, line_end);
      if (next == bound || *next == '\n' || line_end) fail_short_line(line, bound, line_number);
      next = comma + 1;
    }
    if (part.passes_the_last) {
      if (next == bound || *next == '\n') fail_samples(line_number, 3 * buttons + 1);
      given = scan.next();
      next = given == bound ? bound : given + (*given == ',');
    }
    if (part.use.column == field_use::passed_over) break;
    given = scan.next();
    Field value;
    const char* const plain_end = parse_plain(next, bound, value);
    if (plain_end != nullptr && plain_end == given) {
      next = given == bound ? bound : given + (*given == ',');
    } else {
      const read_field<Field> cut = read_cut_field<Field>(line, bound, line_number, next);
      value = cut.value;
      next = cut.next;
    }
    row[part.use.column * stride] = part.use.converted(value, dt);
  }
  // The next row's separators start after this row's line end: the scan
  // is there when it gave that line end.
  const char* const end = row_end(next, bound);
  if (end != given && end != bound) scan.skip_to(end + 1);
  return end;
}

#if TAVRINREADER_PLAIN_FIELD

// The fields of the row at `line` that the table needs, where the row and
// its line end lie in the 64 bytes from `line`, whose separators are
// `masks`: found among one mask of the window's commas, a bit cleared for
// each field passed.
class windowed_fields {
 public:
  [[gnu::target("bmi"), gnu::always_inline]] windowed_fields(const char* line,
                                                             plain_field::separator_masks masks)
      : line_(line), next_(line) {
    if (masks.line_ends == 0) return;
    const auto end_offset = static_cast<std::size_t>(std::countr_zero(masks.line_ends));
    end_ = line + end_offset;
    commas_ = masks.separators & ((std::uint64_t{1} << end_offset) - 1);
  }

  /// The row's line end; null where the row does not fit the window: the
  /// window holds no line end, or the row has too few fields for a part
  /// next() was given.
  const char* end() const { return end_; }

  /// Passes over the fields before `part`'s own and gives its own as
  /// [first, last); false where `part` is the row's last, which has none,
  /// or where the row does not fit the window. Only for a row whose end()
  /// is not null.
  [[gnu::target("bmi"), gnu::always_inline]] bool next(const row_part& part, const char*& first,
                                                       const char*& last) {
    if (part.to_comma > 0) {
      // Too few commas leave none.
      for (std::size_t passed = 1; passed < part.to_comma; ++passed) commas_ &= commas_ - 1;
      if (commas_ == 0) return does_not_fit();
      next_ = line_ + std::countr_zero(commas_) + 1;
      commas_ &= commas_ - 1;
    }
    if (part.passes_the_last && next_ == end_) return does_not_fit();
    if (part.use.column == field_use::passed_over) return false;
    first = next_;
    last = commas_ != 0 ? line_ + std::countr_zero(commas_) : end_;
    next_ = last + (last != end_);
    commas_ &= commas_ - 1;
    return true;
  }

 private:
  bool does_not_fit() {
    end_ = nullptr;
    return false;
  }

  const char* line_;
  const char* next_;  // where the next field starts
  const char* end_ = nullptr;
  std::uint64_t commas_ = 0;
};

// Converts the row at `line` as convert_chosen_rows does, where the row and
// its line end lie in the 64 bytes from `line`, whose separators are
// `masks`, and each of its fields the table needs is a plain decimal, read
// whole between the separators windowed_fields finds. Returns the row's
// line end, or nullptr for any other row (a long or short one, an unusual
// field), which is then converted field by field, its stores here
// overwritten.
template <typename Field>
[[gnu::target("ssse3,bmi"), gnu::always_inline]] inline const char* convert_windowed_row(
    const char* line, plain_field::separator_masks masks, std::span<const row_part> parts,
    double dt, double* row, std::size_t stride) {
  windowed_fields fields(line, masks);
  if (fields.end() == nullptr) return nullptr;
  const char* first;
  const char* last;
  for (const row_part& part : parts) {
    if (!fields.next(part, first, last)) return fields.end();
    Field value{};
    if (!read_whole(first, last, value)) return nullptr;
    row[part.use.column * stride] = part.use.converted(value, dt);
  }
  return fields.end();
}

// Converts the rows from `line` on, up to `room` of them, for as long as
// each fits a window as convert_windowed_row reads it: the rows read, and
// where the first that does not fit starts. A run of rows a call, so that
// the field-by-field loop stays outside, built for every processor: built
// for SSSE3 with the window, it took a tenth more instructions. Built for
// BMI1 too, the masks' bits are cleared and found an instruction each
// (blsr, tzcnt without a check for zero): a column of 100,000 rows took
// 3.5 ms where it took 3.9.
template <typename Field>
[[gnu::target("ssse3,bmi")]] converted_rows convert_windowed_rows_ssse3(
    const char* line, const char* bound, std::size_t room, std::span<const row_part> parts,
    double dt, double* first, std::size_t stride) {
  std::size_t rows = 0;
  while (line != bound && rows != room) {
    const char* const end = convert_windowed_row<Field>(
        line, plain_field::separators_at(line, bound), parts, dt, first + rows, stride);
    if (end == nullptr) break;
    ++rows;
    line = end + 1;
  }
  return {rows, line};
}

// The most columns that convert_four_windowed_rows converts.
constexpr std::size_t most_four_row_columns = 4;

// Converts the four rows from `line` as convert_windowed_row does each, for
// a table of at most most_four_row_columns columns, when each of them fits
// a window and each field the table needs is one read_four_doubles
// (read_four_floats) reads: each column's four fields are found first, a
// row after another, and then read and stored together. Returns the fourth
// row's line end, or nullptr where any does not (its rows then converted
// otherwise, the stores here overwritten). The rows' fields are read side
// by side, not each after the row before it has found its line end, and
// the four values of a column are divided at once.
template <typename Field>
[[gnu::target("avx2,bmi"), gnu::always_inline]] inline const char* convert_four_windowed_rows(
    const char* line, const char* bound, std::span<const row_part> parts, double dt, double* row,
    std::size_t stride) {
  // Each column's fields in the order read_four_doubles holds its values,
  // 0, 2, 1, 3, so that the values come as rows 0 to 3.
  constexpr std::size_t field_of_row[] = {0, 2, 1, 3};
  const char* starts[most_four_row_columns][4];
  const char* ends[most_four_row_columns][4];
  const char* end = nullptr;
  for (std::size_t in_four = 0; in_four < 4; ++in_four) {
    if (line == bound) return nullptr;
    windowed_fields fields(line, plain_field::separators_at_avx2(line, bound));
    if (fields.end() == nullptr) return nullptr;
    const char* first;
    const char* last;
    for (std::size_t column = 0; fields.next(parts[column], first, last); ++column) {
      starts[column][field_of_row[in_four]] = first;
      ends[column][field_of_row[in_four]] = last;
    }
    end = fields.end();
    if (end == nullptr) return nullptr;
    line = end + 1;
  }
  std::size_t column = 0;
  for (const row_part& part : parts) {
    if (part.use.column == field_use::passed_over) break;
    __m256d values;
    if (!read_four<Field>(starts[column], ends[column], values)) return nullptr;
    _mm256_storeu_pd(row + part.use.column * stride, part.use.converted(values, dt));
    ++column;
  }
  return end;
}

// As convert_windowed_rows_ssse3, the window's separators found 32 bytes at
// a time: the column took 3.3 ms where it took 3.5. Where the table has at
// most most_four_row_columns columns, four rows at a time: of 100,000 rows
// of 2 buttons, fastest of 200 runs taking turns in one process, B's z took
// 2.5 ms where a row at a time took 2.9, the time and B's z 3.6 where 4.0,
// and A's three 4.9 where 5.6, in 2% more instructions.
template <typename Field>
[[gnu::target("avx2,bmi")]] converted_rows convert_windowed_rows_avx2(
    const char* line, const char* bound, std::size_t room, std::span<const row_part> parts,
    double dt, double* first, std::size_t stride) {
  const bool in_fours = parts.size() <= most_four_row_columns + 1;
  // Rows go one at a time, rows_alone of them, before four are tried: at
  // first, and again after four that were not read so. Where rows have
  // fields read_four_doubles refuses (16 digits, a '\r' before the line
  // end), or do not fit a window now and then, trying four at every row
  // found each row's fields twice: a column of 100,000 rows with a field of
  // 16 digits took 9.0 ms where a row at a time took 5.3; this way, 5.1
  // where 5.0.
  constexpr std::size_t rows_alone = 64;
  std::size_t alone = rows_alone;
  std::size_t rows = 0;
  while (line != bound && rows != room) {
    if (in_fours && alone == 0 && room - rows >= 4) {
      if (const char* const end =
              convert_four_windowed_rows<Field>(line, bound, parts, dt, first + rows, stride)) {
        rows += 4;
        line = end + 1;
        continue;
      }
      alone = rows_alone;
    }
    const char* const end = convert_windowed_row<Field>(
        line, plain_field::separators_at_avx2(line, bound), parts, dt, first + rows, stride);
    if (end == nullptr) break;
    ++rows;
    line = end + 1;
    if (alone > 0) --alone;
  }
  return {rows, line};
}

// The rows as the processor's window reads them; windows_supported() must
// hold.
template <typename Field>
converted_rows convert_windowed_rows(const char* line, const char* bound, std::size_t room,
                                     std::span<const row_part> parts, double dt, double* first,
                                     std::size_t stride) {
  return avx2_supported()
             ? convert_windowed_rows_avx2<Field>(line, bound, room, parts, dt, first, stride)
             : convert_windowed_rows_ssse3<Field>(line, bound, room, parts, dt, first, stride);
}

#else

bool windows_supported() { return false; }

// Rows are converted field by field alone where the window is not read.
template <typename Field>
converted_rows convert_windowed_rows(const char* line, const char*, std::size_t,
                                     std::span<const row_part>, double, double*, std::size_t) {
  return {0, line};
}

#endif

}  // namespace

void fail_samples(std::size_t line, std::size_t field) {
  throw parse_error(samples_error, line, field);
}

template <typename Field>
void convert_row(std::string_view line, std::size_t line_number, std::size_t columns, double dt,
                 std::span<const double, 3> origin, double* row) {
  convert_line<Field>(line.data(), line.data() + line.size(), line_number, columns, dt, origin, row,
                      1);
}

template <typename Field>
converted_rows convert_rows(std::string_view lines, std::size_t first_line, std::size_t room,
                            std::size_t columns, double dt, std::span<const double, 3> origin,
                            double* first, std::size_t stride) {
#if TAVRINREADER_PLAIN_FIELD
  if (plain_field::supported()) {
    return convert_separated_rows<Field>(lines, first_line, room, columns, dt, origin, first,
                                         stride);
  }
#endif
  return convert_rows_in_place<Field>(lines, first_line, room, columns, dt, origin, first, stride);
}

template <typename Field>
converted_rows convert_rows_in_place(std::string_view lines, std::size_t first_line,
                                     std::size_t room, std::size_t columns, double dt,
                                     std::span<const double, 3> origin, double* first,
                                     std::size_t stride) {
  const char* line = lines.data();
  const char* const bound = line + lines.size();
  std::size_t rows = 0;
  while (line != bound && rows != room) {
    const char* const end = row_end(convert_line<Field>(line, bound, first_line + rows, columns, dt,
                                                        origin, first + rows, stride),
                                    bound);
    ++rows;
    line = end == bound ? bound : end + 1;
  }
  return {rows, line};
}

template <typename Field>
converted_rows convert_chosen_rows(std::string_view lines, std::size_t first_line, std::size_t room,
                                   std::size_t buttons, std::span<const std::size_t> chosen,
                                   double dt, std::span<const double, 3> origin, double* first,
                                   std::size_t stride) {
  if (lines.empty()) return {0, lines.data()};
  const std::vector<row_part> parts = row_parts(buttons, chosen, origin);
  const char* line = lines.data();
  const char* const bound = line + lines.size();
  separator_scan scan(line, bound);
  bool scan_at_line = true;  // its next separator is the line's first
  const bool windowed = windows_supported();
  // Whether the row is tried in a window: after a row that fit one, as the
  // next then likely does. Rows that do not are not tried, the window
  // costing them a tenth more.
  bool fits_window = windowed;
  std::size_t rows = 0;
  while (line != bound && rows != room) {
    if (fits_window) {
      const converted_rows run =
          convert_windowed_rows<Field>(line, bound, room - rows, parts, dt, first + rows, stride);
      if (run.rows > 0) scan_at_line = false;
      rows += run.rows;
      line = run.rest;
      if (line == bound || rows == room) break;
    }
    if (!scan_at_line) scan.skip_to(line);
    scan_at_line = true;
    const char* const end = convert_chosen_fields<Field>(line, bound, first_line + rows, buttons,
                                                         parts, dt, scan, first + rows, stride);
    fits_window = windowed && end - line < 64;
    ++rows;
    line = end == bound ? bound : end + 1;
  }
  return {rows, line};
}

template converted_rows convert_rows<float>(std::string_view, std::size_t, std::size_t, std::size_t,
                                            double, std::span<const double, 3>, double*,
                                            std::size_t);
template converted_rows convert_rows<double>(std::string_view, std::size_t, std::size_t,
                                             std::size_t, double, std::span<const double, 3>,
                                             double*, std::size_t);
template converted_rows convert_rows_in_place<float>(std::string_view, std::size_t, std::size_t,
                                                     std::size_t, double,
                                                     std::span<const double, 3>, double*,
                                                     std::size_t);
template converted_rows convert_rows_in_place<double>(std::string_view, std::size_t, std::size_t,
                                                      std::size_t, double,
                                                      std::span<const double, 3>, double*,
                                                      std::size_t);

template void convert_row<float>(std::string_view, std::size_t, std::size_t, double,
                                 std::span<const double, 3>, double*);
template void convert_row<double>(std::string_view, std::size_t, std::size_t, double,
                                  std::span<const double, 3>, double*);
template converted_rows convert_chosen_rows<float>(std::string_view, std::size_t, std::size_t,
                                                   std::size_t, std::span<const std::size_t>,
                                                   double, std::span<const double, 3>, double*,
                                                   std::size_t);
template converted_rows convert_chosen_rows<double>(std::string_view, std::size_t, std::size_t,
                                                    std::size_t, std::span<const std::size_t>,
                                                    double, std::span<const double, 3>, double*,
                                                    std::size_t);
