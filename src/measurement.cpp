// Readers for the settings and sample files, and the table writer.
//
// Both readers work line by line on borrowed streams. The sample reader is
// the hot path on long recordings: it keeps one line buffer, splits fields
// as views into it and converts them with from_chars, and the writer formats
// a whole row into one buffer, so a row costs one allocation (its own vector)
// and one write. Numbers that the fast paths cannot settle exactly go to the
// C library, which defines the results.
#include "measurement.h"

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <istream>
#include <ostream>
#include <stdexcept>

namespace {

[[noreturn]] void fail_settings() { throw std::runtime_error("HDX parse error"); }
[[noreturn]] void fail_samples() { throw std::runtime_error("SMX parse error"); }

constexpr std::string_view units_marker = "\"[Units]\"";
constexpr std::string_view origin_marker = "\"[Origin]\"";

// Passes over lines until one begins with `marker`; the stream ending first is
// an error.
void skip_past_marker(std::istream& in, std::string_view marker) {
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(marker)) return;
  }
  fail_settings();
}

// Splits a line at commas. A field is the text up to the next comma or the
// line end, possibly empty; once nothing is left there is no further field,
// so a line ending in a comma has no field after it.
class field_splitter {
 public:
  explicit field_splitter(std::string_view line) : rest_(line) {}

  bool next(std::string_view& field) {
    if (rest_.empty()) return false;
    const std::size_t comma = rest_.find(',');
    if (comma == std::string_view::npos) {
      field = rest_;
      rest_ = {};
    } else {
      field = rest_.substr(0, comma);
      rest_.remove_prefix(comma + 1);
    }
    return true;
  }

 private:
  std::string_view rest_;
};

// The leftmost maximal run of 'A' to 'Z'; empty when there is none.
std::string first_capital_run(std::string_view text) {
  const auto is_capital = [](char c) { return c >= 'A' && c <= 'Z'; };
  std::size_t begin = 0;
  while (begin < text.size() && !is_capital(text[begin])) ++begin;
  std::size_t end = begin;
  while (end < text.size() && is_capital(text[end])) ++end;
  return std::string(text.substr(begin, end - begin));
}

// The most rows the rest of a seekable stream can hold: a row of `columns`
// fields takes at least one character per field plus a separator or line end
// after each. Zero when the stream cannot tell its size.
std::size_t max_rows_left(std::istream& in, std::size_t columns) {
  const std::streampos here = in.tellg();
  if (here == std::streampos(-1)) return 0;
  in.seekg(0, std::ios::end);
  const std::streampos end = in.tellg();
  in.seekg(here);
  if (end == std::streampos(-1) || !in) {
    in.clear();
    in.seekg(here);
    return 0;
  }
  return (static_cast<std::size_t>(end - here) + 1) / (2 * columns);
}

constexpr double powers_of_ten[] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// magnitude × 10^power in one correctly rounded operation; |power| <= 22
// keeps the power of ten exact.
double scale_by_power_of_ten(double magnitude, int power) {
  return power >= 0 ? magnitude * powers_of_ten[power]
                    : magnitude / powers_of_ten[-power];
}

// "%g" for the common case: scale the value to six integer digits, round,
// and lay the digits out. The scaled value is within half an ulp (< 6e-11)
// of the exact product, so its rounding is certain unless the fraction is
// almost exactly one half; those values, and any outside the range where the
// scale factor is exact, return nullptr for the exact general routine.
char* format_general_fast(char* out, double value) {
  const double magnitude = std::fabs(value);
  if (!(magnitude >= 1e-15 && magnitude < 1e20)) return nullptr;

  // floor(binary exponent × log10(2)): the decimal exponent or one less.
  const int binary_exponent =
      static_cast<int>((std::bit_cast<std::uint64_t>(magnitude) >> 52) & 0x7ff) - 1023;
  int exponent = (binary_exponent * 78913) >> 18;
  double scaled = scale_by_power_of_ten(magnitude, 5 - exponent);
  if (scaled >= 1e6) {
    ++exponent;
    scaled = scale_by_power_of_ten(magnitude, 5 - exponent);
  }
  auto digits = static_cast<std::uint32_t>(scaled);
  const double fraction = scaled - digits;
  if (std::fabs(fraction - 0.5) < 1e-7) return nullptr;
  if (fraction > 0.5) ++digits;
  if (digits == 1000000) {
    digits = 100000;
    ++exponent;
  }

  char text[6];
  for (int i = 5; i >= 0; --i) {
    text[i] = static_cast<char>('0' + digits % 10);
    digits /= 10;
  }
  int significant = 6;
  while (text[significant - 1] == '0') --significant;

  if (value < 0) *out++ = '-';
  if (exponent < -4 || exponent >= 6) {
    *out++ = text[0];
    if (significant > 1) {
      *out++ = '.';
      for (int i = 1; i < significant; ++i) *out++ = text[i];
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const int shown = std::abs(exponent);
    *out++ = static_cast<char>('0' + shown / 10);
    *out++ = static_cast<char>('0' + shown % 10);
  } else if (exponent >= 0) {
    for (int i = 0; i <= exponent; ++i) *out++ = text[i];
    if (significant > exponent + 1) {
      *out++ = '.';
      for (int i = exponent + 1; i < significant; ++i) *out++ = text[i];
    }
  } else {
    *out++ = '0';
    *out++ = '.';
    for (int i = exponent + 1; i < 0; ++i) *out++ = '0';
    for (int i = 0; i < significant; ++i) *out++ = text[i];
  }
  return out;
}

}  // namespace

bool parse_float(std::string_view field, float& value) {
  // from_chars reads the plain decimal forms exactly as strtof does. Anything
  // it declines (white space, '+', hexadecimal, inf, nan) and any result where
  // strtof's range error decides (zero, subnormal, the edge of the normal
  // range, infinite) goes to std::stof itself.
  float fast = 0;
  const auto [end, error] =
      std::from_chars(field.data(), field.data() + field.size(), fast);
  const float magnitude = std::fabs(fast);
  if (error == std::errc() && magnitude >= 2 * FLT_MIN && magnitude <= FLT_MAX) {
    value = fast;
    return true;
  }
  try {
    value = std::stof(std::string(field));
    return true;
  } catch (const std::logic_error&) {  // invalid_argument or out_of_range
    return false;
  }
}

char* format_general(char* first, double value) {
  if (char* end = format_general_fast(first, value)) return end;
  return std::to_chars(first, first + max_general_length, value,
                       std::chars_format::general, 6)
      .ptr;
}

measurement::measurement(std::istream& settings, std::istream& samples)
    : origin(3, 0.0) {
  read_settings(settings);
  read_samples(samples);
}

void measurement::read_settings(std::istream& in) {
  skip_past_marker(in, units_marker);
  std::string line_after_marker;
  if (!std::getline(in, line_after_marker)) fail_settings();
  if (!(in >> dt)) fail_settings();
  // The rest of the interval's line is the first line searched here.
  skip_past_marker(in, origin_marker);
  for (double& value : origin) {
    if (!(in >> value)) fail_settings();
  }
}

void measurement::read_samples(std::istream& in) {
  std::string line;
  for (int number = 1; number <= 5; ++number) {
    if (!std::getline(in, line)) fail_samples();
  }
  field_splitter header(line);
  std::string_view button_field;
  if (!header.next(button_field) || !header.next(button_field)) fail_samples();
  if (button_field.size() < 2) fail_samples();
  buttons = first_capital_run(button_field);
  if (buttons.empty()) fail_samples();
  for (int number = 6; number <= 9; ++number) {
    if (!std::getline(in, line)) fail_samples();
  }

  const std::size_t columns = 3 * buttons.size() + 1;
  data.reserve(max_rows_left(in, columns));
  while (std::getline(in, line)) {
    field_splitter fields(line);
    const auto next_value = [&fields]() -> double {
      std::string_view text;
      float value;
      if (!fields.next(text) || !parse_float(text, value)) fail_samples();
      return value;
    };
    // A button's fields come as (third, first, second) of its output triple.
    std::vector<double>& row = data.emplace_back(columns);
    row[0] = next_value() * dt;
    for (std::size_t column = 1; column < columns; column += 3) {
      const double third = next_value();
      const double first = next_value();
      const double second = next_value();
      row[column] = first / 10000 - 3 - origin[0];
      row[column + 1] = second / 10000 - 3 - origin[1];
      row[column + 2] = third / 10000 - origin[2];
    }
  }
}

void measurement::writedata(std::ostream& out) const {
  if (data.empty()) return;
  const std::size_t columns = data.front().size();
  std::string text(columns * (max_general_length + 2), '\0');
  for (const std::vector<double>& row : data) {
    char* end = text.data();
    for (std::size_t column = 0; column < columns; ++column) {
      end = format_general(end, row[column]);
      if (column + 1 < columns) {
        *end++ = ',';
        *end++ = ' ';
      }
    }
    *end++ = '\n';
    out.write(text.data(), end - text.data());
    out.flush();
  }
}

std::ostream& operator<<(std::ostream& out, const measurement& meas) {
  out << "Origin: " << meas.origin[0] << ", " << meas.origin[1] << ", "
      << meas.origin[2] << std::endl;
  out << "Sampling interval: " << meas.dt << std::endl;
  out << "Buttons: " << meas.buttons << std::endl;
  return out;
}
