// Number text of the sample file, in the C locale whatever the program's
// locale: fields read exactly as strtof reads them (or, for readers that
// keep the file's own digits, as strtod reads the fields strtof accepts).
#ifndef TAVRINREADER_NUMBER_TEXT_H
#define TAVRINREADER_NUMBER_TEXT_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "powers_of_ten.h"

namespace number_text {

/// Reads the number at the start of `field` into `value` with the result
/// std::stof gives in the C locale, bit for bit.
///
/// Syntax: leading white space (space, \t, \n, \v, \f, \r) is passed over,
/// then an optional sign and one of: a decimal number (digits with an
/// optional '.' and fraction digits, at least one digit in all, then an
/// optional exponent: 'e' or 'E', an optional sign and digits); a
/// hexadecimal number ("0x" or "0X", hexadecimal digits with an optional '.',
/// then an optional binary exponent: 'p' or 'P', an optional sign and decimal
/// digits); "inf" or "infinity"; "nan", optionally followed by
/// "(letters, digits and underscores)". Letters in these words and prefixes
/// may be of either case. The number ends at the first character that cannot
/// continue it, so an 'e' or 'p' without digits after it is not part of it;
/// everything from there on, a NUL included, is ignored.
///
/// Rounding: the exact value of all the digits given, rounded once to the
/// nearest float, ties to even.
///
/// Failure: returns false and leaves `value` unchanged when no number starts
/// the field (it is empty, white space, or begins "e5", "-", "." or "x"), or
/// when strtof reports a range error: the value is larger in magnitude than
/// the largest float, or its rounded result is below the normal range
/// (smaller than 1.17549435e-38, zero included) and inexact. An exact
/// subnormal, such as the decimal expansion of 2^-149, is read, and so is a
/// value just below the smallest normal float that rounds up to it
/// ("1.17549434e-38").
///
/// Never throws on the usual field: a '-', '.' or digit followed by a digit,
/// no hexadecimal prefix, and a normal or zero result. Every other field is
/// handed to the C library's strtof, in the C locale, through a copy that
/// ends it with a NUL, so only there can std::bad_alloc come out.
bool parse_float(std::string_view field, float& value);

/// Reads the same fields as parse_float, to the double std::stod gives in
/// the C locale, bit for bit: the exact value of all the digits rounded once
/// to the nearest double. Which fields are read and which fail is exactly
/// parse_float's, so a value outside the float's range fails here too. Never
/// throws on the usual field (as for parse_float) with a result from 2^-125
/// to 2^127 in magnitude, or zero; every other field goes to the C library's
/// strtof and strtod.
bool parse_double(std::string_view field, double& value);

/// The usual field, read in place: an optional '-', then digits with an
/// optional '.' and fraction digits, 1 to 19 digits in all whose integer is
/// at most 2^53. Where the text at `first` (up to `last`) begins so, sets
/// `value` to what parse_double (parse_plain_float: parse_float) gives for a
/// field that ends there, and returns where the digits end; otherwise returns
/// nullptr and leaves `value` alone. A field that goes on after that end
/// (with an exponent, a hexadecimal 'x', trailing text) must be read by
/// parse_double or parse_float instead; parse_plain_float also returns
/// nullptr for a decimal whose double is a float halfway point, which only
/// parse_float can round. Never throws.
inline const char* parse_plain_double(const char* first, const char* last, double& value);
inline const char* parse_plain_float(const char* first, const char* last, float& value);

/// As parse_plain_double and parse_plain_float, with an integer and a
/// fraction of up to seven digits each read eight bytes at a time (longer
/// ones digit by digit). That needs the 8 bytes after `last` to be
/// readable, and the number to end before `last`, or at it with no digit,
/// '.' or '-' there. The lines in line_reader's buffer, alone or in runs,
/// are such text: a '\n' ends each line, and zeros follow the last. At
/// `last` itself they find no number.
inline const char* parse_plain_double_padded(const char* first, const char* last, double& value);
inline const char* parse_plain_float_padded(const char* first, const char* last, float& value);

namespace detail {

inline constexpr std::uint64_t integer_powers_of_ten[] = {1,     10,     100,     1000,
                                                          10000, 100000, 1000000, 10000000};

// Adds the digits from `next` on to `digits`; returns where they end.
[[gnu::always_inline]] inline const char* take_digits(const char* next, const char* last,
                                                      std::uint64_t& digits) {
  std::uint64_t value = digits;  // a local, so the loop keeps it in a register
  for (; next != last; ++next) {
    const auto digit = static_cast<unsigned char>(*next - '0');
    if (digit > 9) break;
    value = value * 10 + digit;
  }
  digits = value;
  return next;
}

// The value of the digits in the low bytes of `values`, one digit a byte,
// the first digit in the lowest byte (the order of the text), up to the
// byte whose high bit is bit `stop`: 8 × count + 7 for `count` digits, 1 to
// 7, as countr_zero of non_digits gives it. The digits are moved to the
// top, below them zeros as leading digits; pairs of digits are combined in
// place, then the four pairs with two multiplies whose partial products
// land in the upper half.
[[gnu::always_inline]] inline std::uint64_t digits_value(std::uint64_t values, std::size_t stop) {
  std::uint64_t v = values << (71 - stop);
  v = v * 10 + (v >> 8);  // 10 × 9 + 9 keeps each byte below 256
  constexpr std::uint64_t pairs = 0x000000ff000000ff;
  constexpr std::uint64_t first_and_third = 100 + (std::uint64_t{1000000} << 32);
  constexpr std::uint64_t second_and_fourth = 1 + (std::uint64_t{10000} << 32);
  return ((v & pairs) * first_and_third + ((v >> 16) & pairs) * second_and_fourth) >> 32;
}

// A high bit in each byte of `values` (a byte of text with '0''s bits
// flipped, so that only the digits become 0 to 9, each in its own byte,
// without the borrows a subtraction would spread) that is no digit: adding
// 0x76 takes 10 and more past 0x7f. Only a byte of 0x8a and more carries
// into the next, so bytes above the first non-digit that is not '.' are not
// to be trusted, but are not needed.
[[gnu::always_inline]] inline std::uint64_t non_digits(std::uint64_t values) {
  return (values | (values + 0x7676767676767676)) & 0x8080808080808080;
}

// A number read in place: where its digits end (nullptr for none) and its
// value.
struct plain_number {
  const char* end;
  double value;
};

// parse_plain_double, out of line: the in-place readers' rare case, kept
// out of the row's loop. Returned whole, so that the caller's value need
// not live in memory for it.
plain_number parse_long_plain_double(const char* first, const char* last);

[[gnu::always_inline]] inline const char* read_long_plain_double(const char* first,
                                                                 const char* last, double& value) {
  const plain_number number = parse_long_plain_double(first, last);
  if (number.end != nullptr) value = number.value;
  return number.end;
}

}  // namespace detail

// The digits and the power of ten are both exact doubles, so their quotient
// is the decimal rounded once (Clinger's fast path); with at most 19 digits
// it lies from 1e-19 to 1e19, well inside the float's normal range, where
// strtof reports no range error.
[[gnu::always_inline]] inline const char* parse_plain_double(const char* first, const char* last,
                                                             double& value) {
  const bool negative = first != last && *first == '-';
  const char* const first_digit = first + negative;
  std::uint64_t digits = 0;
  const char* next = detail::take_digits(first_digit, last, digits);
  std::ptrdiff_t count = next - first_digit;
  std::ptrdiff_t scale = 0;
  if (next != last && *next == '.') {
    const char* const fraction = next + 1;
    next = detail::take_digits(fraction, last, digits);
    scale = next - fraction;
    count += scale;
  }
  if (count == 0 || count > 19 || digits > std::uint64_t{1} << 53) return nullptr;
  const double magnitude = static_cast<double>(digits) / detail::powers_of_ten[scale];
  value = negative ? -magnitude : magnitude;
  return next;
}

namespace detail {

// The float nearest to a decimal read up to `end` is the one nearest to its
// double, unless that double is a float halfway point: the float halfway
// points are doubles, so the decimal and its nearest double are on the same
// side of every other one. At a halfway point the decimal may be on either
// side, and nullptr leaves it to parse_float.
[[gnu::always_inline]] inline const char* nearest_float(const char* end, double nearest,
                                                        float& value) {
  constexpr std::uint64_t below_float = (std::uint64_t{1} << 29) - 1;
  if ((std::bit_cast<std::uint64_t>(nearest) & below_float) == std::uint64_t{1} << 28) {
    return nullptr;
  }
  value = static_cast<float>(nearest);
  return end;
}

}  // namespace detail

[[gnu::always_inline]] inline const char* parse_plain_float(const char* first, const char* last,
                                                            float& value) {
  double nearest;
  const char* const end = parse_plain_double(first, last, nearest);
  return end != nullptr ? detail::nearest_float(end, nearest, value) : nullptr;
}

// The integer and the fraction are read eight bytes at a time each: up to
// seven digits of either.
[[gnu::always_inline]] inline const char* parse_plain_double_padded(const char* first,
                                                                    const char* last,
                                                                    double& value) {
  const bool negative = *first == '-';
  const char* const first_digit = first + negative;
  std::uint64_t text;
  std::memcpy(&text, first_digit, sizeof text);
  const std::uint64_t values = text ^ 0x3030303030303030;
  const std::uint64_t flags = detail::non_digits(values);
  if (flags == 0) return detail::read_long_plain_double(first, last, value);
  const auto integer_stop = static_cast<std::size_t>(std::countr_zero(flags));
  const std::size_t integer_digits = integer_stop >> 3;
  const char* end = first_digit + integer_digits;
  // Before the line's end, which no digit and no '.' passes: the '.' is in
  // the line, and the eight bytes after it can be read.
  if (*end != '.') {
    // An integer of seven digits at most: its double is exact, no division.
    if (integer_digits == 0) return nullptr;
    const auto magnitude =
        static_cast<double>(static_cast<std::int64_t>(detail::digits_value(values, integer_stop)));
    value = negative ? -magnitude : magnitude;
    return end;
  }
  std::uint64_t digits = integer_digits > 0 ? detail::digits_value(values, integer_stop) : 0;
  std::uint64_t fraction_text;
  std::memcpy(&fraction_text, end + 1, sizeof fraction_text);
  const std::uint64_t fraction_values = fraction_text ^ 0x3030303030303030;
  const std::uint64_t fraction_flags = detail::non_digits(fraction_values);
  if (fraction_flags == 0) return detail::read_long_plain_double(first, last, value);
  const auto fraction_stop = static_cast<std::size_t>(std::countr_zero(fraction_flags));
  const std::size_t scale = fraction_stop >> 3;
  // Recorders write one or two fraction digits: those without multiplying.
  if (scale == 1) {
    digits = digits * 10 + (fraction_values & 0xff);
  } else if (scale == 2) {
    digits = digits * 100 + (fraction_values & 0xff) * 10 + (fraction_values >> 8 & 0xff);
  } else if (scale > 2) {
    digits = digits * detail::integer_powers_of_ten[scale] +
             detail::digits_value(fraction_values, fraction_stop);
  }
  end += 1 + scale;
  if (integer_digits + scale == 0) return nullptr;
  // Fourteen digits at most: the signed conversion, which is shorter, holds them.
  const double magnitude =
      static_cast<double>(static_cast<std::int64_t>(digits)) / detail::powers_of_ten[scale];
  value = negative ? -magnitude : magnitude;
  return end;
}

[[gnu::always_inline]] inline const char* parse_plain_float_padded(const char* first,
                                                                   const char* last, float& value) {
  double nearest;
  const char* const end = parse_plain_double_padded(first, last, nearest);
  return end != nullptr ? detail::nearest_float(end, nearest, value) : nullptr;
}

}  // namespace number_text

#endif  // TAVRINREADER_NUMBER_TEXT_H
