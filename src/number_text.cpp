// Exact number text without the C library on the usual paths: the decimals
// recorders write through one exact division, other fields through
// std::from_chars where its grammar is strtof's, values through a "%g"
// formatter of our own. Everything else goes to the C library (strtof_l and
// strtod_l in the C locale, std::to_chars), which defines the results.
#include "number_text.h"

#include <locale.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

namespace number_text {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where std::from_chars and strtof read the same number: a digit, or '-' or
// '.' before a digit, and no hexadecimal prefix (from_chars would read "0x10"
// as 0). White space, '+', "inf" and "nan" do not start here.
bool starts_plain_decimal(std::string_view field) {
  const std::size_t first_digit = !field.empty() && (field[0] == '-' || field[0] == '.');
  if (field.size() <= first_digit || !is_digit(field[first_digit])) return false;
  const bool hexadecimal = field[first_digit] == '0' && field.size() > first_digit + 1 &&
                           (field[first_digit + 1] | 0x20) == 'x';
  return !hexadecimal;
}

// The C locale, made once: strtof_l reads with it whatever locale the
// process has set, as a Python interpreter around the reader may.
locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return locale;
}

// Out of line: the usual field never needs it, and it would bloat that path.
// What std::stof or std::stod does, in the C locale: the copy ends the field
// with a NUL.
template <typename Number, Number (*convert)(const char*, char**, locale_t)>
[[gnu::noinline]] bool parse_with_c_library(std::string_view field, Number& value) {
  const std::string text(field);
  char* end = nullptr;
  errno = 0;
  const Number result = convert(text.c_str(), &end, c_locale());
  if (end == text.c_str() || errno == ERANGE) return false;
  value = result;
  return true;
}

constexpr auto parse_with_strtof = parse_with_c_library<float, strtof_l>;
constexpr auto parse_with_strtod = parse_with_c_library<double, strtod_l>;

constexpr char two_digits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The two digits of a number below 100.
const char* two_digit_text(unsigned value) { return two_digits + std::size_t{2} * value; }

constexpr double powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// magnitude × 10^power in one correctly rounded operation; |power| <= 22
// keeps the power of ten exact.
double scale_by_power_of_ten(double magnitude, int power) {
  return power >= 0 ? magnitude * powers_of_ten[power] : magnitude / powers_of_ten[-power];
}

// "%g" for normal values from 1e-15 to 1e20, the range where the scale
// factor below is an exact power of ten; others return nullptr for the
// general routine. The value is scaled to six integer digits in one correctly
// rounded operation. Rounding is monotonic and the halfway points are
// doubles, so the scaled value is on the same side of a halfway point as the
// exact product, unless it lands on one: then the exact residual, from a fused
// multiply-add, decides, and an exact tie goes to the even digit as printf's.
// Writes up to general_room bytes at `out`.
//
// Hand-written because it is the larger half of the table's cost: the
// general std::to_chars(value, general, 6) takes about 2.7 times the
// instructions per row.
char* format_general_fast(char* out, double value) {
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
    const double residual = power >= 0 ? std::fma(magnitude, powers_of_ten[power], -scaled)
                                       : std::fma(-scaled, powers_of_ten[-power], magnitude);
    if (residual > 0 || (residual == 0 && digits % 2 == 1)) ++digits;
  }
  if (digits == 1000000) {
    digits = 100000;
    ++exponent;
  }

  char text[16];
  std::memcpy(text, two_digit_text(digits / 10000), 2);
  std::memcpy(text + 2, two_digit_text(digits / 100 % 100), 2);
  std::memcpy(text + 4, two_digit_text(digits % 100), 2);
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
    std::memcpy(laid + length + 2, two_digit_text(std::abs(exponent)), 2);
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

// Every field parse_float reads: through std::from_chars where its grammar
// is strtof's, otherwise through strtof itself.
bool parse_float_generally(std::string_view field, float& value) {
  if (starts_plain_decimal(field)) {
    // std::from_chars rounds correctly from all the digits, as strtof does,
    // and reports overflow and underflow to zero. A subnormal result, or one
    // equal to the smallest normal float, may or may not be a range error for
    // strtof, which depends on exactness and on the value before rounding:
    // strtof decides those.
    float result;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), result);
    if (error == std::errc() &&
        (result == 0 || std::fabs(result) > std::numeric_limits<float>::min())) {
      value = result;
      return true;
    }
  }
  return parse_with_strtof(field, value);
}

// Results well inside the float's normal range, or zero, where strtof can
// report no range error.
bool inside_float_range(double value) {
  const double magnitude = std::fabs(value);
  return value == 0 || (magnitude >= 0x1p-125 && magnitude <= 0x1p127);
}

// Every field parse_double reads: which ones is parse_float's to say, near
// the float's limits and beyond them.
bool parse_double_generally(std::string_view field, double& value) {
  if (starts_plain_decimal(field)) {
    double result;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), result);
    if (error == std::errc() && inside_float_range(result)) {
      value = result;
      return true;
    }
  }
  float single;
  return parse_float_generally(field, single) && parse_with_strtod(field, value);
}

// Where a plain decimal's end is the field's: an exponent, or an 'x' after a
// lone zero, would continue the number.
bool ends_the_number(const char* end, std::string_view field) {
  if (end == field.data() + field.size()) return true;
  const char after = static_cast<char>(*end | 0x20);
  const std::size_t lone_zero = field[0] == '-' ? 2 : 1;
  return after != 'e' && !(after == 'x' && end == field.data() + lone_zero);
}

}  // namespace

bool parse_float(std::string_view field, float& value) {
  float plain;
  const char* const end = parse_plain_float(field.data(), field.data() + field.size(), plain);
  if (end == nullptr || !ends_the_number(end, field)) return parse_float_generally(field, value);
  value = plain;
  return true;
}

bool parse_double(std::string_view field, double& value) {
  double plain;
  const char* const end = parse_plain_double(field.data(), field.data() + field.size(), plain);
  if (end == nullptr || !ends_the_number(end, field)) return parse_double_generally(field, value);
  value = plain;
  return true;
}

namespace detail {

[[gnu::noinline]] const char* parse_long_plain_double(const char* first, const char* last,
                                                      double& value) {
  return parse_plain_double(first, last, value);
}

}  // namespace detail

char* format_general(char* first, double value) {
  if (char* end = format_general_fast(first, value)) return end;
  return std::to_chars(first, first + general_room, value, std::chars_format::general, 6).ptr;
}

}  // namespace number_text
