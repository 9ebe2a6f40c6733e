// Number text of the table: values written exactly as printf's "%g" writes
// them in the C locale, whatever the program's locale.
#ifndef TAVRINREADER_NUMBER_FORMAT_H
#define TAVRINREADER_NUMBER_FORMAT_H

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "powers_of_ten.h"

namespace number_text {

/// Longest text format_general writes: "-1.23457e-308".
inline constexpr std::size_t max_general_length = 13;

/// Bytes that format_general may write at its destination: the text, then
/// scratch after it, which is left undefined.
inline constexpr std::size_t general_room = 32;

/// Writes `value` at `first` as std::snprintf(buffer, size, "%g", value)
/// writes it in the C locale, bit for bit: six significant digits, rounded to
/// nearest with exact ties to even; trailing zeros and a trailing '.'
/// dropped; exponent form ("1.5e+06", "-2e-05", at least two exponent
/// digits) when the decimal exponent is below -4 or at least 6; "inf",
/// "-inf", "nan" and "-nan" for the special values, and "-0" for negative
/// zero. No terminating NUL is written. `first` must have room for
/// general_room bytes. Returns the end of the text. Never throws and never
/// allocates.
inline char* format_general(char* first, double value);

namespace detail {

inline constexpr char two_digits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The two digits of a number below 100.
[[gnu::always_inline]] inline const char* two_digit_text(unsigned value) {
  return two_digits + std::size_t{2} * value;
}

// magnitude × 10^power in one correctly rounded operation; |power| <= 22
// keeps the power of ten exact.
[[gnu::always_inline]] inline double scale_by_power_of_ten(double magnitude, int power) {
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

// "%g" of the values format_general_fast leaves, through std::to_chars.
char* format_general_slow(char* first, double value);

}  // namespace detail

// Inline, so that a table's row formats its values without a call each.
inline char* format_general(char* first, double value) {
  if (char* end = detail::format_general_fast(first, value)) return end;
  return detail::format_general_slow(first, value);
}

}  // namespace number_text

#endif  // TAVRINREADER_NUMBER_FORMAT_H
