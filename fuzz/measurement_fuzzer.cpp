// libFuzzer target: the input is a settings text and a sample text separated
// by the first 0xFF byte. A recording either converts to a table whose rows
// all have 3·B + 1 values, or fails with exactly one of the two parse
// messages; anything else (a crash, another exception, a sanitizer report)
// is a finding. The input's first bytes also go through the number paths,
// which must agree with std::stof and snprintf.
#include "measurement.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "violated: %s\n", what);
    std::abort();
  }
}

void check_table(const std::string& table) {
  std::size_t separators_per_row = 0;
  std::size_t line_start = 0;
  while (line_start < table.size()) {
    const std::size_t line_end = table.find('\n', line_start);
    check(line_end != std::string::npos, "every row ends with a line end");
    std::size_t separators = 0;
    for (std::size_t at = table.find(", ", line_start); at < line_end;
         at = table.find(", ", at + 2)) {
      ++separators;
    }
    check(separators > 0 && separators % 3 == 0, "3·B separators per row");
    if (line_start == 0) separators_per_row = separators;
    check(separators == separators_per_row, "rows of equal length");
    line_start = line_end + 1;
  }
}

void check_numbers(std::string_view text) {
  const std::string field(text.substr(0, 32));
  float fast;
  const bool fast_ok = parse_float(field, fast);
  try {
    const float slow = std::stof(field);
    check(fast_ok && std::bit_cast<std::uint32_t>(fast) == std::bit_cast<std::uint32_t>(slow),
          "parse_float equals std::stof");
  } catch (const std::logic_error&) {
    check(!fast_ok, "parse_float fails where std::stof throws");
  }

  if (text.size() >= sizeof(double)) {
    double value;
    std::memcpy(&value, text.data(), sizeof value);
    char fast_text[general_room];
    char slow_text[64];
    const char* end = format_general(fast_text, value);
    std::snprintf(slow_text, sizeof slow_text, "%g", value);
    check(std::string_view(fast_text, end - fast_text) == slow_text,
          "format_general equals snprintf %g");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_numbers(input);
  const std::size_t split = input.find('\xff');
  std::istringstream settings(std::string(input.substr(0, split)));
  std::istringstream samples(split == std::string_view::npos
                                 ? std::string()
                                 : std::string(input.substr(split + 1)));
  try {
    const measurement meas(settings, samples);
    std::ostringstream out;
    meas.writedata(out);
    check_table(out.str());
  } catch (const std::runtime_error& error) {
    const std::string_view message = error.what();
    check(message == "HDX parse error" || message == "SMX parse error",
          "the only errors are the two parse errors");
  }
  return 0;
}
