// The record's two readers and its table writer.
//
// The settings reader is plain stream extraction. The sample reader is the
// hot path on long recordings: it takes lines as views into a block buffer
// (line_reader.h) and converts each into one flat table (double_block.h)
// with the row conversion of sample_rows.h; the writer formats a whole row
// into one buffer with number_format.h, so a row costs one write.
#include "measurement.h"

#include <istream>
#include <new>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "line_reader.h"
#include "number_format.h"
#include "recording_head.h"
#include "sample_rows.h"

namespace {

constexpr const char* settings_error = "HDX parse error";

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

  // The rest of the line; the stream ending first is an error.
  std::string read_line() {
    std::string text;
    if (!std::getline(in, text)) fail(true);
    if (!in.eof()) ++line;
    return text;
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

// The unit that the rest of the interval's line names, as `,"s"` or `,ms`:
// its first comma-separated field, without white space and double quotes
// around it.
std::string interval_unit(std::string_view rest) {
  const auto trimmed = [](std::string_view text) {
    constexpr std::string_view space = " \t\r\v\f";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return std::string_view();
    return text.substr(first, text.find_last_not_of(space) - first + 1);
  };
  std::string_view unit = trimmed(rest);
  if (unit.starts_with(',')) unit.remove_prefix(1);
  unit = trimmed(unit.substr(0, unit.find(',')));
  if (unit.size() >= 2 && unit.front() == '"' && unit.back() == '"') {
    unit = unit.substr(1, unit.size() - 2);
  }
  return std::string(unit);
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

// Settings file: lines up to the units marker line, one more line, the
// interval and its unit; lines up to the origin marker line, three origin
// values.
std::string read_settings_values(std::istream& settings, double& dt, std::span<double, 3> origin) {
  // Extraction turns any exception into the bad bit. A stream of its own on
  // the same buffer, throwing on that bit, lets running out of memory come
  // out as itself, makes a read error a parse error, and leaves the borrowed
  // stream's settings alone.
  std::istream in(settings.rdbuf());
  settings_text text{in};
  try {
    in.exceptions(std::ios::badbit);
    text.skip_past_marker(units_marker);
    text.read_line();
    text.read_number(dt);
    // The rest of the interval's line is the first line searched here.
    const std::string rest = text.read_line();
    if (!rest.starts_with(origin_marker)) text.skip_past_marker(origin_marker);
    for (double& value : origin) text.read_number(value);
    return interval_unit(rest);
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
  unit = read_settings_values(settings, dt, std::span<double, 3>(origin.data(), 3));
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
      convert_row<Field>(in.line, in.number, columns, dt, origin_values, data.append(columns));
    }
  });
}

recording_header read_header(std::istream& settings, std::istream& samples) {
  recording_header header;
  header.unit = read_settings_values(settings, header.dt, header.origin);
  read_sample_lines(
      samples, [&](sample_lines& in) { header.buttons = read_button_letters(in); },
      head_block_size);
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
