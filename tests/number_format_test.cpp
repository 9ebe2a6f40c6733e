// The table's number text against the C library it must match byte for
// byte: format_general against snprintf("%g"), on edge cases, then on values
// generated from a seed: by default a fixed one, otherwise
// --gtest_random_seed, so longer runs can vary it.
#include "number_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "generated.h"

namespace {

using number_text::format_general;
using number_text::general_room;
using number_text::max_general_length;

constexpr int generated_count = 150000;

std::string printf_general(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string fast_general(double value) {
  char text[general_room];
  return std::string(text, format_general(text, value));
}

bool formats_as_printf(double value) {
  const std::string want = printf_general(value);
  const std::string got = fast_general(value);
  EXPECT_EQ(got, want) << "value: " << std::hexfloat << value;
  EXPECT_LE(got.size(), max_general_length) << "value: " << std::hexfloat << value;
  return got == want;
}

TEST(FormatGeneralTest, MatchesPrintfOnEdgeCases) {
  const double infinity = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Grouped by what they probe, which one value per line would hide.
  // clang-format off
  const double edges[] = {
      0.0, -0.0, infinity, -infinity, nan, -nan,
      999999.5, 999999.49999999994, 999999.4, 9999995, 99999.95, 0.99999949999999,
      9.999995e-05, 9.9999949999e-05, 0.0001, 0.00010000005, 1e-05, 123456.5,
      123457.5, 1234565, 1234575, 0.001953125, 0.0009765625, 16777216, 16777217,
      1e-15, 9.99999e-16, 1e20, 9.99999e19, 1.5e-9, 1e15, 1e16, 1e100, 1e-100,
      DBL_MAX, DBL_MIN, DBL_TRUE_MIN, -DBL_MAX, 5e-324, 1.7976931348623157e308,
      0.1, 0.3, 1.0 / 3, 2.0 / 3, -12345.65, 12.27985, -4.448025, 100000,
      1000000, 10, 1, 0.5, 1e-4, 1e-5 * 0.99999999};
  // clang-format on
  for (const double value : edges) formats_as_printf(value);
  for (int power = -1074; power <= 1023; ++power) {
    formats_as_printf(std::ldexp(1.0, power));
    formats_as_printf(-std::ldexp(3.0, power - 1));
  }
}

TEST(FormatGeneralTest, MatchesPrintfOnGeneratedValues) {
  std::mt19937_64 random = seeded_generator();
  std::uniform_real_distribution<double> spread(-1e6, 1e6);
  std::uniform_int_distribution<int> six_digits(100000, 999999);
  std::uniform_int_distribution<int> exponent(-20, 22);
  int failures = 0;
  for (int i = 0; i < generated_count && failures < 10; ++i) {
    std::vector<double> values;
    values.push_back(std::bit_cast<double>(random()));  // any bits at all
    values.push_back(spread(random));
    // The converter's own arithmetic on a single-precision field.
    const float field = static_cast<float>(spread(random));
    values.push_back(field / 10000.0 - 3 - 12.5);
    // Decimal halfway points: the nearest double and its neighbours.
    char text[32];
    std::snprintf(text, sizeof text, "%d5e%d", six_digits(random), exponent(random));
    const double tie = std::strtod(text, nullptr);
    values.push_back(tie);
    values.push_back(std::nextafter(tie, 0.0));
    values.push_back(std::nextafter(tie, std::numeric_limits<double>::infinity()));
    for (const double value : values) {
      if (!formats_as_printf(value)) ++failures;
    }
  }
}

}  // namespace
