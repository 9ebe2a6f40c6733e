// Readers for the settings and sample files, and the table writer.
//
// The settings reader is plain stream extraction. The sample reader is the
// hot path on long recordings: it reads the file in large blocks, splits
// lines and fields as views into its buffer and converts plain decimal
// fields itself; the writer formats a whole row into one buffer. A row costs
// one allocation (its own vector) and one write. Numbers that the fast paths
// cannot settle exactly go to the C library, which defines the results.
#include "measurement.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <istream>
#include <memory>
#include <new>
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

// The leftmost maximal run of 'A' to 'Z'; empty when there is none.
std::string first_capital_run(std::string_view text) {
  const auto is_capital = [](char c) { return c >= 'A' && c <= 'Z'; };
  std::size_t begin = 0;
  while (begin < text.size() && !is_capital(text[begin])) ++begin;
  std::size_t end = begin;
  while (end < text.size() && is_capital(text[end])) ++end;
  return std::string(text.substr(begin, end - begin));
}

// Reads a stream's lines in large blocks. A line is the text up to '\n',
// which is dropped; the last line needs no '\n'. Every line handed out is
// followed in memory by '\n', so the number parser can run without bounds
// checks: it stops at the '\n' at the latest.
class line_reader {
 public:
  explicit line_reader(std::istream& in)
      : in_(*in.rdbuf()),
        buffer_(std::make_unique_for_overwrite<char[]>(block_size + 1)),
        capacity_(block_size + 1) {}

  bool next(std::string_view& line) {
    for (;;) {
      char* const start = buffer_.get() + begin_;
      const char* const scan_from = buffer_.get() + scanned_;
      if (const void* found = std::memchr(scan_from, '\n', end_ - scanned_)) {
        const auto* newline = static_cast<const char*>(found);
        line = std::string_view(start, newline - start);
        begin_ = scanned_ = newline + 1 - buffer_.get();
        return true;
      }
      scanned_ = end_;
      if (at_end_) {
        if (begin_ == end_) return false;
        buffer_[end_] = '\n';
        line = std::string_view(start, end_ - begin_);
        begin_ = scanned_ = end_;
        return true;
      }
      read_block();
    }
  }

 private:
  static constexpr std::size_t block_size = 1 << 16;

  // Moves the unfinished line to the start of the buffer and reads a block
  // after it.
  void read_block() {
    const std::size_t unfinished = end_ - begin_;
    // Room for a block and the '\n' put after a last line.
    const std::size_t needed = unfinished + block_size + 1;
    try {
      if (capacity_ < needed) {
        // A line longer than the buffer doubles it, but only once the stream
        // shows more text to come. Only the unfinished line is copied; the
        // rest of the new buffer is left for reads to fill.
        if (in_.sgetc() == std::char_traits<char>::eof()) {
          at_end_ = true;
          return;
        }
        const std::size_t grown = std::max(2 * capacity_, needed);
        auto larger = std::make_unique_for_overwrite<char[]>(grown);
        std::memcpy(larger.get(), buffer_.get() + begin_, unfinished);
        buffer_ = std::move(larger);
        capacity_ = grown;
      } else if (begin_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, unfinished);
      }
      scanned_ -= begin_;
      begin_ = 0;
      end_ = unfinished;
      const std::streamsize got = in_.sgetn(buffer_.get() + end_, block_size);
      if (got <= 0) at_end_ = true;
      end_ += static_cast<std::size_t>(std::max<std::streamsize>(got, 0));
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {  // a file stream throws on a read error
      fail_samples();
    }
  }

  std::streambuf& in_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t begin_ = 0;    // start of the unread text
  std::size_t scanned_ = 0;  // unread text before this holds no '\n'
  std::size_t end_ = 0;      // end of the text read so far
  bool at_end_ = false;
};

constexpr char two_digits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr double powers_of_ten[] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// magnitude × 10^power in one correctly rounded operation; |power| <= 22
// keeps the power of ten exact.
double scale_by_power_of_ten(double magnitude, int power) {
  return power >= 0 ? magnitude * powers_of_ten[power]
                    : magnitude / powers_of_ten[-power];
}

// "%g" for normal values from 1e-15 to 1e20, the range where the scale
// factor below is an exact power of ten; others return nullptr for the
// general routine. The value is scaled to six integer digits in one correctly
// rounded operation. Rounding is monotonic and the halfway points are
// doubles, so the scaled value is on the same side of a halfway point as the
// exact product, unless it lands on one: then the exact residual, from a fused
// multiply-add, decides, and an exact tie goes to the even digit as printf's.
// Writes up to general_room bytes at `out`.
[[gnu::always_inline]] inline char* format_general_fast(char* out, double value) {
  const double magnitude = std::fabs(value);
  if (!(magnitude >= 1e-15 && magnitude < 1e20)) return nullptr;

  // floor(binary exponent × log10(2)): the decimal exponent or one less.
  const int binary_exponent =
      static_cast<int>((std::bit_cast<std::uint64_t>(magnitude) >> 52) & 0x7ff) - 1023;
  int exponent = (binary_exponent * 78913) >> 18;
  int power = 5 - exponent;
  double scaled = scale_by_power_of_ten(magnitude, power);
  if (scaled >= 1e6) {
    ++exponent;
    scaled = scale_by_power_of_ten(magnitude, --power);
  }
  auto digits = static_cast<std::uint32_t>(scaled);
  const double fraction = scaled - digits;
  if (fraction > 0.5) {
    ++digits;
  } else if (fraction == 0.5) {
    const double residual = power >= 0
        ? std::fma(magnitude, powers_of_ten[power], -scaled)
        : std::fma(-scaled, powers_of_ten[-power], magnitude);
    if (residual > 0 || (residual == 0 && digits % 2 == 1)) ++digits;
  }
  if (digits == 1000000) {
    digits = 100000;
    ++exponent;
  }

  char text[16];
  std::memcpy(text, two_digits + 2 * (digits / 10000), 2);
  std::memcpy(text + 2, two_digits + 2 * (digits / 100 % 100), 2);
  std::memcpy(text + 4, two_digits + 2 * (digits % 100), 2);
  int significant = 6;
  while (text[significant - 1] == '0') --significant;

  // Laid out in a scratch buffer with fixed-size copies, then copied whole.
  char laid[24];
  int length;
  if (exponent < -4 || exponent >= 6) {
    laid[0] = text[0];
    laid[1] = '.';
    std::memcpy(laid + 2, text + 1, 8);
    length = significant > 1 ? significant + 1 : 1;
    laid[length] = 'e';
    laid[length + 1] = exponent < 0 ? '-' : '+';
    std::memcpy(laid + length + 2, two_digits + 2 * std::abs(exponent), 2);
    length += 4;
  } else if (exponent >= 0) {
    std::memcpy(laid, text, 8);
    laid[exponent + 1] = '.';
    std::memcpy(laid + exponent + 2, text + exponent + 1, 8);
    length = significant > exponent + 1 ? significant + 1 : exponent + 1;
  } else {
    std::memcpy(laid, "0.000000", 8);
    std::memcpy(laid + 1 - exponent, text, 8);
    length = 1 - exponent + significant;
  }
  *out = '-';
  out += value < 0;
  std::memcpy(out, laid, sizeof laid);
  return out + length;
}

// The digit's value, or 10 or more for any other character.
unsigned digit_value(char c) { return static_cast<unsigned char>(c) - unsigned{'0'}; }
bool is_digit(char c) { return digit_value(c) < 10; }

// The usual field, [-]digits[.digits][(e|E)[+|-]digits] with at most 15
// significant digits and a decimal exponent within 22, converted exactly:
// the digits and the power of ten are exact doubles, so one division or
// multiplication rounds correctly to double, and rounding that to float gives
// strtof's result unless the double fell exactly midway between two floats.
// The field must be followed by a character that cannot continue a number.
// Returns the end of the number, or nullptr for anything else (white space,
// '+', hexadecimal, inf, nan, long or extreme numbers), which std::stof
// decides.
[[gnu::always_inline]] inline const char* parse_plain_decimal(const char* p, float& value) {
  const bool negative = *p == '-';
  if (negative) ++p;
  std::uint64_t mantissa = 0;
  const char* const integer = p;
  for (unsigned digit; (digit = digit_value(*p)) < 10; ++p) mantissa = mantissa * 10 + digit;
  auto digits = p - integer;
  int exponent = 0;
  if (*p == '.') {
    const char* const fraction = ++p;
    for (unsigned digit; (digit = digit_value(*p)) < 10; ++p) mantissa = mantissa * 10 + digit;
    exponent = static_cast<int>(fraction - p);
    digits += p - fraction;
  }
  // More digits could overflow the mantissa, and above 2^53 it is not exact.
  if (digits == 0 || digits > 15) return nullptr;
  if ((*p | 0x20) == 'e') {  // 'e' or 'E'
    // Without digits after it the 'e' is trailing text, as for strtof.
    const char* q = p + 1;
    const bool negative_exponent = *q == '-';
    if (*q == '-' || *q == '+') ++q;
    if (is_digit(*q)) {
      int written = 0;
      for (; is_digit(*q); ++q) {
        if (written < 1000) written = written * 10 + (*q - '0');
      }
      exponent += negative_exponent ? -written : written;
      p = q;
    }
  }
  if (mantissa == 0) {
    if (*p == 'x' || *p == 'X') return nullptr;  // hexadecimal
    value = negative ? -0.0f : 0.0f;
    return p;
  }
  if (exponent < -22 || exponent > 22) return nullptr;
  const double exact = exponent < 0
                           ? static_cast<double>(mantissa) / powers_of_ten[-exponent]
                           : static_cast<double>(mantissa) * powers_of_ten[exponent];
  // The 29 bits a float drops are exactly one half: a midpoint.
  if ((std::bit_cast<std::uint64_t>(exact) & 0x1fffffff) == 0x10000000) return nullptr;
  // Between 1e-22 and 1e37 the result is a normal float: no range error.
  const auto result = static_cast<float>(exact);
  value = negative ? -result : result;
  return p;
}

// Out of line: the usual field never needs it, and it would bloat that path.
[[gnu::noinline]] bool parse_with_stof(std::string_view field, float& value) {
  try {
    value = std::stof(std::string(field));
    return true;
  } catch (const std::logic_error&) {  // invalid_argument or out_of_range
    return false;
  }
}

// A line split at commas. A field is the text up to the next comma or the
// line end, possibly empty; once nothing is left there is no further field,
// so a line ending in a comma has no field after it.
class field_cursor {
 public:
  explicit field_cursor(std::string_view line)
      : next_(line.data()), end_(line.data() + line.size()) {}

  bool next(std::string_view& field) {
    if (next_ == end_) return false;
    const void* comma = std::memchr(next_, ',', end_ - next_);
    const char* field_end = comma ? static_cast<const char*>(comma) : end_;
    field = std::string_view(next_, field_end - next_);
    next_ = comma ? field_end + 1 : end_;
    return true;
  }

  // Converts the next field as parse_float does. The line must be followed
  // in memory by a character that ends a number, as line_reader ensures.
  bool next_number(float& value) {
    if (next_ == end_) return false;
    const char* number_end = parse_plain_decimal(next_, value);
    if (number_end && *number_end == ',') {  // the usual field: just a number
      next_ = number_end + 1;
      return true;
    }
    std::string_view field;
    next(field);
    return number_end || parse_with_stof(field, value);
  }

 private:
  const char* next_;
  const char* end_;
};

}  // namespace

bool parse_float(std::string_view field, float& value) {
  const std::string text(field);  // its closing '\0' ends any number
  return parse_plain_decimal(text.c_str(), value) || parse_with_stof(field, value);
}

char* format_general(char* first, double value) {
  if (char* end = format_general_fast(first, value)) return end;
  return std::to_chars(first, first + general_room, value,
                       std::chars_format::general, 6)
      .ptr;
}

measurement::measurement(std::istream& settings, std::istream& samples)
    : origin(3, 0.0) {
  read_settings(settings);
  read_samples(samples);
}

void measurement::read_settings(std::istream& settings) {
  // Extraction turns any exception into the bad bit. A stream of its own on
  // the same buffer, throwing on that bit, lets running out of memory come
  // out as itself and makes a read error (ios_base::failure) a parse error,
  // and leaves the borrowed stream's settings alone.
  std::istream in(settings.rdbuf());
  try {
    in.exceptions(std::ios::badbit);
    skip_past_marker(in, units_marker);
    std::string line_after_marker;
    if (!std::getline(in, line_after_marker)) fail_settings();
    if (!(in >> dt)) fail_settings();
    // The rest of the interval's line is the first line searched here.
    skip_past_marker(in, origin_marker);
    for (double& value : origin) {
      if (!(in >> value)) fail_settings();
    }
  } catch (const std::ios_base::failure&) {
    fail_settings();
  }
}

void measurement::read_samples(std::istream& in) {
  line_reader lines(in);
  std::string_view line;
  for (int number = 1; number <= 5; ++number) {
    if (!lines.next(line)) fail_samples();
  }
  field_cursor header(line);
  std::string_view button_field;
  if (!header.next(button_field) || !header.next(button_field)) fail_samples();
  if (button_field.size() < 2) fail_samples();
  buttons = first_capital_run(button_field);
  if (buttons.empty()) fail_samples();
  for (int number = 6; number <= 9; ++number) {
    if (!lines.next(line)) fail_samples();
  }

  const std::size_t columns = 3 * buttons.size() + 1;
  while (lines.next(line)) {
    field_cursor fields(line);
    const auto next_value = [&fields]() -> double {
      float value;
      if (!fields.next_number(value)) fail_samples();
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
  // The sentry is taken once for the table; each row then goes to the
  // buffer in one piece and is flushed, a single write per row.
  const std::ostream::sentry writable(out);
  if (!writable) return;
  std::streambuf& buffer = *out.rdbuf();
  std::string text(columns * (max_general_length + 2) + general_room, '\0');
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
    const std::streamsize length = end - text.data();
    if (buffer.sputn(text.data(), length) != length || buffer.pubsync() != 0) {
      out.setstate(std::ios::badbit);
      return;
    }
  }
}

std::ostream& operator<<(std::ostream& out, const measurement& meas) {
  out << "Origin: " << meas.origin[0] << ", " << meas.origin[1] << ", "
      << meas.origin[2] << std::endl;
  out << "Sampling interval: " << meas.dt << std::endl;
  out << "Buttons: " << meas.buttons << std::endl;
  return out;
}
