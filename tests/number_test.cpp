// The field conversion against the C library it must match bit for bit:
// parse_float against std::stof, parse_double against std::stod on the
// fields std::stof reads, and the in-place and whole-field readers against
// both. Each
// test runs fixed edge cases, then generated ones from a seed: by default a
// fixed one, otherwise --gtest_random_seed, so longer runs can vary it.
#include "number_text.h"
#include "plain_field.h"

#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "generated.h"

namespace {

using number_text::parse_double;
using number_text::parse_float;

constexpr int generated_count = 150000;

// What std::stof makes of the text: its value's bits, or "fails".
std::string stof_result(const std::string& text) {
  try {
    return std::to_string(std::bit_cast<std::uint32_t>(std::stof(text)));
  } catch (const std::logic_error&) {
    return "fails";
  }
}

std::string parse_result(const std::string& text) {
  float value;
  if (!parse_float(text, value)) return "fails";
  return std::to_string(std::bit_cast<std::uint32_t>(value));
}

// What std::stod makes of a field that std::stof reads: its value's bits;
// "fails" where std::stof fails.
std::string stod_result(const std::string& text) {
  if (stof_result(text) == "fails") return "fails";
  return std::to_string(std::bit_cast<std::uint64_t>(std::stod(text)));
}

std::string parse_double_result(const std::string& text) {
  double value;
  if (!parse_double(text, value)) return "fails";
  return std::to_string(std::bit_cast<std::uint64_t>(value));
}

// What the in-place readers of a row make of the text, followed by zeros as
// a line in line_reader's buffer is: where the number they read ends, with
// its value's bits as parse_float and parse_double give them for the text
// up to there, or "not read". Empty text is read at the line's end.
template <typename Number, auto read_in_place, auto parse>
std::string in_place_result(const std::string& text) {
  const std::string padded = text + std::string(16, '\0');
  Number value;
  const char* const end = read_in_place(padded.data(), padded.data() + text.size(), value);
  if (end == nullptr) return "not read";
  Number whole;
  const std::size_t length = static_cast<std::size_t>(end - padded.data());
  // Widened to double, a float keeps its bits' meaning exactly.
  if (!parse(std::string_view(text).substr(0, length), whole) ||
      std::bit_cast<std::uint64_t>(static_cast<double>(value)) !=
          std::bit_cast<std::uint64_t>(static_cast<double>(whole))) {
    return "differs at " + std::to_string(length);
  }
  return "agrees";
}

#if TAVRINREADER_PLAIN_FIELD
[[gnu::target("ssse3")]] bool read_whole_float(const char* first, const char* end, float& value) {
  return plain_field::read_float(first, end, value);
}

[[gnu::target("ssse3")]] bool read_whole_double(const char* first, const char* end, double& value) {
  return plain_field::read_double(first, end, value);
}

// What the whole-field readers make of the text as one field, with 16 bytes
// after it: "agrees" where they read it as parse_float or parse_double does,
// "differs" where their value or their reading it does not, "not read".
template <typename Number, auto read_whole, auto parse>
std::string whole_field_result(const std::string& text) {
  if (!plain_field::supported()) return "not read";
  const std::string padded = text + std::string(16, '\0');
  Number value;
  if (!read_whole(padded.data(), padded.data() + text.size(), value)) return "not read";
  Number whole;
  if (!parse(text, whole) || std::bit_cast<std::uint64_t>(static_cast<double>(value)) !=
                                 std::bit_cast<std::uint64_t>(static_cast<double>(whole))) {
    return "differs";
  }
  return "agrees";
}
#endif

// Returns true when parse_float agrees with std::stof and parse_double with
// std::stod, and the in-place and whole-field readers with both; reports the
// text if not.
bool parses_as_c_library(const std::string& text) {
  const std::string want = stof_result(text);
  const std::string got = parse_result(text);
  EXPECT_EQ(got, want) << "text: \"" << text << "\"";
  const std::string want_double = stod_result(text);
  const std::string got_double = parse_double_result(text);
  EXPECT_EQ(got_double, want_double) << "as a double, text: \"" << text << "\"";
  const std::string in_place[] = {
    in_place_result<float, number_text::parse_plain_float_padded, parse_float>(text),
    in_place_result<double, number_text::parse_plain_double_padded, parse_double>(text),
#if TAVRINREADER_PLAIN_FIELD
    whole_field_result<float, read_whole_float, parse_float>(text),
    whole_field_result<double, read_whole_double, parse_double>(text),
#endif
  };
  bool readers_agree = true;
  for (const std::string& result : in_place) {
    EXPECT_NE(result.substr(0, 7), "differs") << result << ", text: \"" << text << "\"";
    readers_agree = readers_agree && result.substr(0, 7) != "differs";
  }
  return got == want && got_double == want_double && readers_agree;
}

const char* const parse_edges[] = {
    // Not plain decimals: the C library decides.
    "", "-", "+", ".", "-.", "e5", " 1", "\t-2.5", "\n3", "+1", "--1", "-+1", "0x1p3", "0X1P3",
    "-0x10", "0x", "0x.8", "00x1", "0.x", "inf", "-inf", "INFINITY", "infx", "nan", "-nan",
    "NaN(123)", "nanx",
    // Plain decimals, with the text after them.
    "0", "-0", "0.0", "00", "000.000e5", "0e-999", "5.", ".5", "-.5", "1e", "1e+", "1e-", "1E5",
    "1.e5", "1e+05", "1e-05", "12abc", "1,5", "1.5.3", "3\r", "-279297.54", "1e5x", "1.5e3.2",
    // ':' follows '9' in ASCII but is no digit; an exponent beyond int.
    "1e:", "1:5", "1.:", "1e4294967296", "1e-4294967296", "1e2147483648", "1e-2147483649",
    // Range: float overflow and underflow are errors, the extremes are not.
    "1e38", "3.4028234e38", "3.40282346638528859e38", "3.4028235e38", "3.40282357e38", "3.5e38",
    "1e39", "1e40", "-1e40", "1e1000", "1e-38", "1.17549435e-38", "1.1754942e-38", "1.1754943e-38",
    "1e-39", "1e-45", "1.4e-45", "7e-46", "1e-50", "-1e-50", "1e-1000",
    // Exact subnormals are read, and so is a value below the smallest normal
    // float that rounds up to it.
    "1."
    "4012984643248170709237295832899161312802619418765157717570682838897910826858606014866381883621"
    "2158203125e-45",
    "1.17549434e-38", "-1.17549434e-38", "1.1754943508e-38",
    // Single precision: 2^24 + 1 and other midpoints round to even.
    "16777216", "16777217", "16777218", "16777219", "33554434", "33554435",
    "1.00000005960464477539062", "1.00000005960464477539063", "1.0000000596046447753906", "0.1",
    "0.2", "0.3",
    // Long mantissas and large exponents.
    "999999999999999", "9999999999999999", "123456789012345678", "0.000000000000000000001", "1e22",
    "1e23", "1e-22", "1e-23", "4.5e-44", "12345678901234567890e-10", "0.000000000000001234567",
    // Sixteen bytes after the sign, the most a field read whole holds, and
    // seventeen.
    "9007199254740993", "-9007199254740995", "1234567890123456", ".000000000000001",
    "-.123456789012345", "999999999999999.9", "12345678901234567", "-1234567.890123456"};

TEST(ParseTest, MatchesTheCLibraryOnEdgeCases) {
  for (const char* text : parse_edges) parses_as_c_library(text);
  parses_as_c_library(std::string{'1', '\0', '5'});
  parses_as_c_library(std::string(5000, '7'));
  std::string tiny = "0.";
  tiny.append(5000, '0');
  parses_as_c_library(tiny.append("1"));
}

TEST(ParseFloatTest, LeavesTheValueAloneWhenItFails) {
  // Each reaches the C library's conversion, which fails.
  for (const char* text : {"", " ", "x", "-", "+", "1e40", "-1e40", "1e-50", "0x1p200"}) {
    float value = 42.5f;
    EXPECT_FALSE(parse_float(text, value)) << "text: \"" << text << "\"";
    EXPECT_EQ(value, 42.5f) << "text: \"" << text << "\"";
    double double_value = 42.5;
    EXPECT_FALSE(parse_double(text, double_value)) << "text: \"" << text << "\"";
    EXPECT_EQ(double_value, 42.5) << "text: \"" << text << "\"";
  }
}

TEST(ParseFloatTest, ReadsInTheCLocaleWhateverTheProcessLocale) {
  // A decimal-comma locale, built where the test runs, set for the whole
  // process as a program around the reader may set it.
  const std::filesystem::path locales =
      std::filesystem::path(::testing::TempDir()) / "number_test_locales";
  std::filesystem::create_directories(locales);
  const std::string build =
      "localedef -i de_DE -f UTF-8 '" + (locales / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  if (std::system(build.c_str()) != 0) GTEST_SKIP() << "localedef cannot build de_DE.UTF-8 here";
  setenv("LOCPATH", locales.c_str(), 1);
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 cannot be set here";
  // Each of these reaches the C library's conversion.
  const std::pair<const char*, float> fields[] = {
      {" 1.5", 1.5f}, {"-.5", -0.5f}, {"+2.25", 2.25f}, {"0x1.8p1", 3.0f}, {"\t-7.5e-1", -0.75f}};
  for (const auto& [text, want] : fields) {
    float value = 0;
    EXPECT_TRUE(parse_float(text, value)) << "text: \"" << text << "\"";
    EXPECT_EQ(value, want) << "text: \"" << text << "\"";
    double double_value = 0;
    EXPECT_TRUE(parse_double(text, double_value)) << "text: \"" << text << "\"";
    EXPECT_EQ(double_value, want) << "text: \"" << text << "\"";
  }
  std::setlocale(LC_ALL, "C");
}

TEST(ParseTest, MatchesTheCLibraryOnGeneratedText) {
  std::mt19937_64 random = seeded_generator();
  const auto pick = [&random](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  const char* const tails[] = {"", "", "", "", ",", "\r", "x", "e", "e+", ".", " 1"};
  int failures = 0;
  for (int i = 0; i < generated_count && failures < 10; ++i) {
    std::string text;
    switch (pick(0, 4)) {
      case 0: {  // decimals as a recorder writes them
        if (pick(0, 2) == 0) text += '-';
        text += std::to_string(pick(0, 999999));
        if (pick(0, 1)) text.append(".").append(std::to_string(pick(0, 99)));
        break;
      }
      case 1: {  // any digits, point and exponent
        if (pick(0, 1)) text += '-';
        const int digits = pick(1, 20);
        const int point = pick(-1, digits);
        for (int d = 0; d < digits; ++d) {
          if (d == point) text += '.';
          text += static_cast<char>('0' + pick(0, 9));
        }
        if (pick(0, 1)) text.append(pick(0, 1) ? "e" : "E").append(std::to_string(pick(-50, 50)));
        break;
      }
      case 2: {  // near a midpoint between two floats
        const auto bits = static_cast<std::uint32_t>(pick(0x00800000, 0x7f7fffff));
        const double low = std::bit_cast<float>(bits);
        const double high = std::bit_cast<float>(bits + 1);
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.*g", pick(6, 17), (low + high) / 2);
        text = buffer;
        break;
      }
      case 3: {  // near a midpoint between two doubles inside the float's range
        const double low =
            std::ldexp(1 + std::uniform_real_distribution<double>()(random), pick(-130, 130));
        const double high = std::nextafter(low, 2 * low);
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.*g", pick(15, 25), low / 2 + high / 2);
        text = buffer;
        break;
      }
      default: {  // an exact float, printed short or long
        const float value = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.*g", pick(1, 12), value);
        text = buffer;
        break;
      }
    }
    text += tails[pick(0, static_cast<int>(std::size(tails)) - 1)];
    if (!parses_as_c_library(text)) ++failures;
  }
}

}  // namespace
