// Exact field conversion without the C library on the usual paths: the
// decimals recorders write through one exact division, other fields through
// std::from_chars where its grammar is strtof's. Everything else goes to the
// C library (strtof_l and strtod_l in the C locale), which defines the
// results.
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

[[gnu::noinline]] plain_number parse_long_plain_double(const char* first, const char* last) {
  plain_number number{nullptr, 0};
  number.end = parse_plain_double(first, last, number.value);
  return number;
}

}  // namespace detail

}  // namespace number_text
