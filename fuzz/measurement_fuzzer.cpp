// libFuzzer target: the input is a settings text and a sample text separated
// by the first 0xFF byte. A recording either converts to a table whose rows
// all have 3·B + 1 values, or fails with exactly one of the two parse
// messages; anything else (a crash, another exception, a sanitizer report)
// is a finding. The input's first bytes also go through the number text,
// which must agree with std::stof and snprintf (its in-place readers with
// its own), and the whole input through
// the line reader with small blocks, which must agree with std::getline. The
// header alone must agree with the record, and so must the column reader,
// in one thread and in several, whole and in blocks.
#include <sys/mman.h>
#include <unistd.h>

#include "column_reader.h"
#include "line_reader.h"
#include "measurement.h"
#include "number_format.h"
#include "number_text.h"
#include "plain_field.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

#if TAVRINREADER_PLAIN_FIELD
// The readers of a whole field: where they read one, it is the number
// parse_float and parse_double read from it.
[[gnu::target("ssse3")]] void check_whole_field(const std::string& field) {
  const std::string padded = field + std::string(16, '\0');
  const char* const end = padded.data() + field.size();
  float as_float;
  float whole_float;
  if (plain_field::read_float(padded.data(), end, as_float)) {
    check(number_text::parse_float(field, whole_float) &&
              std::bit_cast<std::uint32_t>(whole_float) == std::bit_cast<std::uint32_t>(as_float),
          "the whole-field float reader equals parse_float");
  }
  double as_double;
  double whole_double;
  if (plain_field::read_double(padded.data(), end, as_double)) {
    check(number_text::parse_double(field, whole_double) &&
              std::bit_cast<std::uint64_t>(whole_double) == std::bit_cast<std::uint64_t>(as_double),
          "the whole-field double reader equals parse_double");
  }
}
#endif

void check_numbers(std::string_view text) {
  const std::string field(text.substr(0, 32));
  float fast;
  const bool fast_ok = number_text::parse_float(field, fast);
  try {
    const float slow = std::stof(field);
    check(fast_ok && std::bit_cast<std::uint32_t>(fast) == std::bit_cast<std::uint32_t>(slow),
          "parse_float equals std::stof");
  } catch (const std::logic_error&) {
    check(!fast_ok, "parse_float fails where std::stof throws");
  }

  // The in-place readers of a row, on the field followed by the zeros of a
  // line's padding: where they read a number, it is the one parse_float and
  // parse_double read from the text up to its end.
  if (!field.empty()) {
    const std::string padded = field + std::string(16, '\0');
    const char* const last = padded.data() + field.size();
    float in_place_float;
    if (const char* end =
            number_text::parse_plain_float_padded(padded.data(), last, in_place_float)) {
      float whole;
      check(end <= last &&
                number_text::parse_float(std::string_view(field).substr(0, end - padded.data()),
                                         whole) &&
                std::bit_cast<std::uint32_t>(whole) == std::bit_cast<std::uint32_t>(in_place_float),
            "the in-place float reader equals parse_float");
    }
    double in_place_double;
    if (const char* end =
            number_text::parse_plain_double_padded(padded.data(), last, in_place_double)) {
      double whole;
      check(
          end <= last &&
              number_text::parse_double(std::string_view(field).substr(0, end - padded.data()),
                                        whole) &&
              std::bit_cast<std::uint64_t>(whole) == std::bit_cast<std::uint64_t>(in_place_double),
          "the in-place double reader equals parse_double");
    }
  }

#if TAVRINREADER_PLAIN_FIELD
  if (plain_field::supported()) check_whole_field(field);
#endif

  if (text.size() >= sizeof(double)) {
    double value;
    std::memcpy(&value, text.data(), sizeof value);
    char fast_text[number_text::general_room];
    char slow_text[64];
    const char* end = number_text::format_general(fast_text, value);
    std::snprintf(slow_text, sizeof slow_text, "%g", value);
    check(std::string_view(fast_text, end - fast_text) == slow_text,
          "format_general equals snprintf %g");
  }
}

// The fields of a line as a plain split at every comma gives them, less an
// empty field after a last comma.
std::vector<std::string_view> plain_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t comma = line.find(',');
    fields.push_back(line.substr(0, comma));
    line.remove_prefix(comma == std::string_view::npos ? line.size() : comma + 1);
  }
  return fields;
}

void check_lines(std::string_view text) {
  std::vector<std::string> want;
  std::istringstream plain{std::string(text)};
  for (std::string line; std::getline(plain, line);) want.push_back(line);

  for (std::size_t block_size = 1; block_size <= 16; ++block_size) {
    std::stringbuf buffer{std::string(text)};
    line_reader lines(buffer, block_size);
    std::string_view line;
    std::size_t count = 0;
    while (lines.next(line)) {
      check(count < want.size() && line == want[count], "line_reader equals std::getline");
      ++count;
    }
    check(count == want.size(), "line_reader hands out every line");

    std::stringbuf again{std::string(text)};
    line_reader runs(again, block_size);
    std::string_view run;
    std::string joined;
    while (runs.next_lines(run)) {
      check(!run.empty(), "a run of lines is never empty");
      check(joined.size() + run.size() == text.size() || run.back() == '\n',
            "only the last run of lines may end without a line end");
      joined += run;
    }
    check(joined == text, "the runs of lines are the text");
  }

  for (const std::string& line : want) {
    field_cursor fields(line);
    std::string_view field;
    std::size_t count = 0;
    const std::vector<std::string_view> plain_split = plain_fields(line);
    while (fields.next(field)) {
      check(count < plain_split.size() && field == plain_split[count],
            "field_cursor equals a plain split");
      ++count;
    }
    check(count == plain_split.size(), "field_cursor hands out every field");
  }
}

// The header alone agrees with the whole record on what both read: the same
// values, or the same error where it lies in the settings file or in lines 1
// to 9 of the sample file.
void check_header(const std::string& hdx, const std::string& smx, const measurement* meas,
                  const parse_error* failure) {
  std::istringstream settings(hdx), samples(smx);
  try {
    const recording_header header = read_header(settings, samples);
    check(meas != nullptr ||
              (std::string_view(failure->what()) == "SMX parse error" && failure->line() >= 10),
          "the header fails where the record fails before line 10");
    if (meas == nullptr) return;
    const auto origin = meas->origin_values();
    check(std::bit_cast<std::uint64_t>(header.dt) ==
                  std::bit_cast<std::uint64_t>(meas->sampling_interval()) &&
              std::equal(origin.begin(), origin.end(), header.origin.begin()) &&
              header.buttons == meas->button_letters(),
          "the header holds the record's interval, origin and buttons");
  } catch (const parse_error& error) {
    check(failure != nullptr && std::string_view(error.what()) == failure->what() &&
              error.line() == failure->line() && error.field() == failure->field(),
          "the header fails as the record does");
  }
}

// The column reader on the sample text as a file, whole in one range and in
// ranges of a few bytes each, and in blocks of 5 and of 1 to 64 bytes, agrees
// with the record: the same values bit for bit, or the same error (for
// blocks, the first failing block's).
void check_columns(const std::string& hdx, const std::string& smx, const measurement* meas,
                   const parse_error* failure) {
  const int file = memfd_create("samples", 0);
  check(file >= 0 && write(file, smx.data(), smx.size()) == static_cast<ssize_t>(smx.size()),
        "the sample text is written to a file");
  struct way {
    unsigned threads;
    std::uint64_t block;
  };
  const std::uint64_t whole = std::max<std::uint64_t>(smx.size(), 1);
  for (const way how : {way{1, whole}, way{4, whole}, way{2, 5}, way{3, 1 + smx.size() % 64}}) {
    std::uint64_t rows = 0;
    try {
      for (std::uint64_t first = 0; first < whole; first += how.block) {
        std::istringstream settings(hdx);
        std::atomic<std::uint64_t> parsed = 0;
        const column_table table = read_columns(settings, file,
                                                {.threads = how.threads,
                                                 .size = smx.size(),
                                                 .first = first,
                                                 .last = first + how.block,
                                                 .least_range_bytes = 3},
                                                parsed, [] {});
        // Blocks before the record's first bad line read well.
        if (meas == nullptr) continue;
        const std::span<const double> by_rows = meas->table();
        const std::span<const double> by_columns = table.values.values();
        const std::size_t columns = meas->columns();
        check((rows + table.rows) * columns <= by_rows.size(), "the blocks have the record's rows");
        for (std::size_t row = 0; row < table.rows; ++row) {
          for (std::size_t column = 0; column < columns; ++column) {
            check(std::bit_cast<std::uint64_t>(by_rows[(rows + row) * columns + column]) ==
                      std::bit_cast<std::uint64_t>(by_columns[column * table.rows + row]),
                  "the columns hold the record's values");
          }
        }
        rows += table.rows;
      }
      check(meas != nullptr, "the columns are read where the record is");
      check(rows * meas->columns() == meas->table().size(), "the columns have the record's rows");
    } catch (const parse_error& error) {
      check(failure != nullptr && std::string_view(error.what()) == failure->what() &&
                error.line() == failure->line() && error.field() == failure->field(),
            "the columns fail as the record does");
    }
  }
  close(file);
}

// The column reader of some columns, chosen by the text's length, agrees
// with the record: where the record reads the text, those of its columns bit
// for bit, or, where some are past the record's, a refusal; where it fails,
// the chosen columns either read (a malformed number in a field not
// converted is not seen) or fail no earlier.
void check_chosen_columns(const std::string& hdx, const std::string& smx, const measurement* meas,
                          const parse_error* failure) {
  const int file = memfd_create("samples", 0);
  check(file >= 0 && write(file, smx.data(), smx.size()) == static_cast<ssize_t>(smx.size()),
        "the sample text is written to a file");
  std::vector<std::size_t> chosen;
  for (std::size_t column = 0; column < 16; ++column) {
    if ((smx.size() >> (column % 8)) & 1) chosen.push_back(column);
  }
  if (chosen.empty()) chosen.push_back(smx.size() % 7);
  std::istringstream settings(hdx);
  std::atomic<std::uint64_t> parsed = 0;
  try {
    const column_table table =
        read_columns(settings, file,
                     {.threads = 2, .size = smx.size(), .least_range_bytes = 3, .chosen = chosen},
                     parsed, [] {});
    if (meas != nullptr) {
      const std::span<const double> by_rows = meas->table();
      const std::span<const double> by_columns = table.values.values();
      const std::size_t columns = meas->columns();
      check(table.rows * columns == by_rows.size(), "the chosen columns have the record's rows");
      for (std::size_t row = 0; row < table.rows; ++row) {
        for (std::size_t column = 0; column < table.chosen.size(); ++column) {
          check(std::bit_cast<std::uint64_t>(by_rows[row * columns + table.chosen[column]]) ==
                    std::bit_cast<std::uint64_t>(by_columns[column * table.rows + row]),
                "the chosen columns hold the record's values");
        }
      }
    }
  } catch (const parse_error& error) {
    check(failure != nullptr && std::string_view(error.what()) == failure->what() &&
              (error.line() > failure->line() ||
               (error.line() == failure->line() && error.field() >= failure->field())),
          "the chosen columns fail only where the record fails, no earlier");
  } catch (const std::invalid_argument&) {
    // Columns past the record's are refused once its buttons are read.
    check(meas == nullptr || chosen.back() >= meas->columns(),
          "only columns past the record's are refused");
  }
  close(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_numbers(input);
  check_lines(input);
  const std::size_t split = input.find('\xff');
  const std::string hdx(input.substr(0, split));
  const std::string smx =
      split == std::string_view::npos ? std::string() : std::string(input.substr(split + 1));
  std::istringstream settings(hdx), samples(smx);
  try {
    const measurement meas(settings, samples);
    std::ostringstream out;
    meas.writedata(out);
    check_table(out.str());
    check_header(hdx, smx, &meas, nullptr);
    check_columns(hdx, smx, &meas, nullptr);
    check_chosen_columns(hdx, smx, &meas, nullptr);
  } catch (const parse_error& error) {
    const std::string_view message = error.what();
    check(message == "HDX parse error" || message == "SMX parse error",
          "the only errors are the two parse errors");
    check_header(hdx, smx, nullptr, &error);
    check_columns(hdx, smx, nullptr, &error);
    check_chosen_columns(hdx, smx, nullptr, &error);
  }
  return 0;
}
