// The record's two readers and its table writer.
//
// The settings reader is plain stream extraction. The sample reader is the
// hot path on long recordings: it takes lines and fields as views into a
// block buffer (line_reader.h) and converts fields with the exact number
// text of number_text.h, into one flat table (double_block.h); the writer
// formats a whole row into one buffer, so a row costs one write. The column
// reader's runs of rows take plain_field.h's readers where the processor
// has them.
#include "measurement.h"

#include <cstring>
#include <istream>
#include <new>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "line_reader.h"
#include "number_text.h"
#include "plain_field.h"
#include "sample_rows.h"

namespace {

constexpr const char* settings_error = "HDX parse error";
constexpr const char* samples_error = "SMX parse error";

constexpr std::string_view units_marker = "\"[Units]\"";
constexpr std::string_view origin_marker = "\"[Origin]\"";

// The settings stream and the number of the line being read in it.
struct settings_text {
  std::istream& in;
  std::size_t line = 1;

  [[noreturn]] void fail(bool at_end) const {
    throw parse_error(settings_error, at_end ? 0 : line, 0);
  }

  // Passes over lines until one begins with `marker`; the stream ending
  // first is an error.
  void skip_past_marker(std::string_view marker) {
    std::string text;
    while (std::getline(in, text)) {
      if (!in.eof()) ++line;
      if (text.starts_with(marker)) return;
    }
    fail(true);
  }

  void skip_line() {
    std::string text;
    if (!std::getline(in, text)) fail(true);
    if (!in.eof()) ++line;
  }

  // A number as stream extraction reads it, after white space that is
  // passed over here so that its line ends are counted.
  void read_number(double& value) {
    const auto is_space = [](int c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    int next;
    while (is_space(next = in.peek())) {
      if (next == '\n') ++line;
      in.get();
    }
    if (next == std::char_traits<char>::eof()) fail(true);
    if (!(in >> value)) fail(false);
  }
};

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

// The leftmost maximal run of 'A' to 'Z'; empty when there is none.
std::string first_capital_run(std::string_view text) {
  const auto is_capital = [](char c) { return c >= 'A' && c <= 'Z'; };
  std::size_t begin = 0;
  while (begin < text.size() && !is_capital(text[begin])) ++begin;
  std::size_t end = begin;
  while (end < text.size() && is_capital(text[end])) ++end;
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

void fail_samples(std::size_t line, std::size_t field) {
  throw parse_error(samples_error, line, field);
}

// Settings file: lines up to the units marker line, one more line, the
// interval; lines up to the origin marker line, three origin values.
void read_settings_values(std::istream& settings, double& dt, std::span<double, 3> origin) {
  // Extraction turns any exception into the bad bit. A stream of its own on
  // the same buffer, throwing on that bit, lets running out of memory come
  // out as itself, makes a read error a parse error, and leaves the borrowed
  // stream's settings alone.
  std::istream in(settings.rdbuf());
  settings_text text{in};
  try {
    in.exceptions(std::ios::badbit);
    text.skip_past_marker(units_marker);
    text.skip_line();
    text.read_number(dt);
    // The rest of the interval's line is the first line searched here.
    text.skip_past_marker(origin_marker);
    for (double& value : origin) text.read_number(value);
  } catch (const parse_error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {  // a read error
    text.fail(false);
  }
}

// Lines 1 to 9 of the sample file: the button letters are the first run of
// capitals in the second field of line 5; the other lines are passed over.
std::string read_button_letters(sample_lines& in) {
  while (in.number < 5) {
    if (!in.next()) fail_samples(0);
  }
  field_cursor header(in.line);
  std::string_view button_field;
  if (!header.next(button_field) || !header.next(button_field)) fail_samples(5, 2);
  if (button_field.size() < 2) fail_samples(5, 2);
  std::string buttons = first_capital_run(button_field);
  if (buttons.empty()) fail_samples(5, 2);
  while (in.number < 9) {
    if (!in.next()) fail_samples(0);
  }
  return buttons;
}

namespace {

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
  std::size_t rows = 0;
  while (line != bound && rows != room) {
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

}  // namespace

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

measurement::measurement(std::istream& settings, std::istream& samples, field_precision precision)
    : origin(3, 0.0) {
  read_settings(settings);
  if (precision == field_precision::single) {
    read_samples<float>(samples);
  } else {
    read_samples<double>(samples);
  }
}

void measurement::read_settings(std::istream& settings) {
  read_settings_values(settings, dt, std::span<double, 3>(origin.data(), 3));
}

// Sample file: the button letters from lines 1 to 9, then one table row per
// line. `Field` is the type a field is read as before the arithmetic, which
// is in double either way.
template <typename Field>
void measurement::read_samples(std::istream& samples) {
  read_sample_lines(samples, [&](sample_lines& in) {
    buttons = read_button_letters(in);
    const std::size_t columns = this->columns();
    const std::span<const double, 3> origin_values = this->origin_values();
    while (in.next()) {
      const char* const line = in.line.data();
      convert_line<Field>(line, line + in.line.size(), in.number, columns, dt, origin_values,
                          data.append(columns), 1);
    }
  });
}

recording_header read_header(std::istream& settings, std::istream& samples) {
  recording_header header;
  read_settings_values(settings, header.dt, header.origin);
  read_sample_lines(samples, [&](sample_lines& in) { header.buttons = read_button_letters(in); });
  return header;
}

void measurement::writedata(std::ostream& out) const {
  const std::span<const double> table = data.values();
  if (table.empty()) return;
  const std::size_t columns = this->columns();
  // The sentry is taken once for the table; each row then goes to the
  // buffer in one piece and is flushed, a single write per row.
  const std::ostream::sentry writable(out);
  if (!writable) return;
  std::streambuf& buffer = *out.rdbuf();
  std::string text(columns * (number_text::max_general_length + 2) + number_text::general_room,
                   '\0');
  for (std::size_t first = 0; first < table.size(); first += columns) {
    char* end = text.data();
    for (std::size_t column = 0; column < columns; ++column) {
      end = number_text::format_general(end, table[first + column]);
      if (column + 1 < columns) {
        *end++ = ',';
        *end++ = ' ';
      }
    }
    *end++ = '\n';
    const std::streamsize length = end - text.data();
    if (buffer.sputn(text.data(), length) != length || buffer.pubsync() != 0) {
      out.setstate(std::ios::badbit);
      return;
    }
  }
}

std::ostream& operator<<(std::ostream& out, const measurement& meas) {
  out << "Origin: " << meas.origin[0] << ", " << meas.origin[1] << ", " << meas.origin[2]
      << std::endl;
  out << "Sampling interval: " << meas.dt << std::endl;
  out << "Buttons: " << meas.buttons << std::endl;
  return out;
}
