// Number text of the sample file and the table, in the C locale whatever the
// program's locale: fields read exactly as strtof reads them (or, for readers
// that keep the file's own digits, as strtod reads the fields strtof
// accepts), values written exactly as printf's "%g" writes them.
#ifndef TAVRINREADER_NUMBER_TEXT_H
#define TAVRINREADER_NUMBER_TEXT_H

#include <cstddef>
#include <string_view>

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
char* format_general(char* first, double value);

}  // namespace number_text

#endif  // TAVRINREADER_NUMBER_TEXT_H
