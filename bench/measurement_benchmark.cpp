// Reading and writing phases on an in-memory recording of 100,000 rows of two
// buttons, shaped like bench/make_recording.py's.
#include "measurement.h"
#include "sample_rows.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <span>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace {

constexpr int row_count = 100000;

const std::string settings =
    "\"[Units]\"\n\"Time\",\"Length\"\n0.01,\"s\"\n\"[Origin]\"\n12.5 -3.25 0.75\n";

// Data rows of `buttons` buttons that drift as bench/make_recording.py's
// do, each value written with the decimals that decimals(row, random)
// gives, each row ended by `line_end`.
template <typename Decimals>
std::string data_rows(unsigned seed, Decimals decimals, const char* line_end = "\n",
                      int buttons = 2) {
  std::mt19937 random(seed);
  std::normal_distribution<double> step(0, 150);
  std::string text;
  const double starts[6] = {-20000, 150000, -230000, 4000, 310000, -90000};
  std::vector<double> position(3 * static_cast<std::size_t>(buttons));
  for (std::size_t axis = 0; axis < position.size(); ++axis) {
    position[axis] = starts[axis % 6] + 1000.0 * static_cast<double>(axis / 6);
  }
  char field[32];
  for (int row = 0; row < row_count; ++row) {
    text += std::to_string(row);
    for (double& axis : position) {
      axis += step(random);
      std::snprintf(field, sizeof field, ",%.*f", decimals(row, random), axis);
      text += field;
    }
    text += line_end;
  }
  return text;
}

std::string make_samples() {
  return "1\n2\n3\n4\n\"Buttons\",\"AB\"\n6\n7\n8\n9\n" +
         data_rows(1, [](int row, std::mt19937&) { return row % 3 ? 0 : 2; });
}

const std::string& samples() {
  static const std::string text = make_samples();
  return text;
}

// Counts bytes and flushes, like a file that costs nothing to write.
class null_buffer : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
  int overflow(int c) override { return c; }
};

// Fields read as floats (the program's numbers), or as doubles (the file's
// own digits, the Python module's default).
template <field_precision precision>
void BM_ReadRecording(benchmark::State& state) {
  for (auto _ : state) {
    std::istringstream hdx(settings), smx(samples());
    measurement meas(hdx, smx, precision);
    benchmark::DoNotOptimize(meas);
  }
  state.SetItemsProcessed(state.iterations() * row_count);
}
BENCHMARK(BM_ReadRecording<field_precision::single>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRecording<field_precision::double_digits>)->Unit(benchmark::kMillisecond);

void BM_WriteTable(benchmark::State& state) {
  std::istringstream hdx(settings), smx(samples());
  const measurement meas(hdx, smx);
  null_buffer buffer;
  std::ostream out(&buffer);
  for (auto _ : state) meas.writedata(out);
  state.SetItemsProcessed(state.iterations() * row_count);
}
BENCHMARK(BM_WriteTable)->Unit(benchmark::kMillisecond);

// Data rows as bench/make_recording.py writes them: each value whole, or
// with one or two decimals, at random; with "\r\n" line ends, as
// `make_recording.py --crlf` writes them, where `crlf`.
std::string make_mixed_rows(bool crlf = false, int buttons = 2) {
  return data_rows(
      2,
      [](int, std::mt19937& random) {
        return std::max(std::uniform_int_distribution<int>(0, 4)(random) - 2, 0);
      },
      crlf ? "\r\n" : "\n", buttons);
}

// The column reader's conversion of one run of rows, the table's pages
// already faulted in: where the processor has SSSE3, with fields read whole
// between separators found ahead; and in place, as on every processor. And
// the same rows with "\r\n" line ends.
template <converted_rows (*convert)(std::string_view, std::size_t, std::size_t, std::size_t, double,
                                    std::span<const double, 3>, double*, std::size_t),
          bool crlf = false>
void BM_ConvertRows(benchmark::State& state) {
  static const std::string rows = make_mixed_rows(crlf) + std::string(64, '\0');
  const std::string_view run(rows.data(), rows.size() - 64);
  std::vector<double> table(7 * std::size_t{row_count});
  const double origin[] = {12.5, -3.25, 0.75};
  for (auto _ : state) {
    benchmark::DoNotOptimize(convert(run, 10, row_count, 7, 0.01,
                                     std::span<const double, 3>(origin), table.data(), row_count));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * row_count);
}
BENCHMARK(BM_ConvertRows<convert_rows<double>>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertRows<convert_rows_in_place<double>>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertRows<convert_rows<double>, true>)->Unit(benchmark::kMillisecond);

// Rows of as many buttons as the argument, the widths where the rows read
// four fields at a time end and those read field by field begin.
void BM_ConvertWideRows(benchmark::State& state) {
  const auto buttons = static_cast<int>(state.range(0));
  const std::string rows = make_mixed_rows(false, buttons) + std::string(64, '\0');
  const std::string_view run(rows.data(), rows.size() - 64);
  const std::size_t columns = 3 * static_cast<std::size_t>(buttons) + 1;
  std::vector<double> table(columns * row_count);
  const double origin[] = {12.5, -3.25, 0.75};
  for (auto _ : state) {
    benchmark::DoNotOptimize(convert_rows<double>(run, 10, row_count, columns, 0.01,
                                                  std::span<const double, 3>(origin), table.data(),
                                                  row_count));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * row_count);
}
BENCHMARK(BM_ConvertWideRows)->DenseRange(6, 8)->Unit(benchmark::kMillisecond);

// The same run into a table of one column, B's z, as a query of one column
// asks for it: the other fields passed over unread.
void BM_ConvertOneColumn(benchmark::State& state) {
  static const std::string rows = make_mixed_rows() + std::string(64, '\0');
  const std::string_view run(rows.data(), rows.size() - 64);
  std::vector<double> table(std::size_t{row_count});
  const double origin[] = {12.5, -3.25, 0.75};
  const std::size_t b_z[] = {6};
  for (auto _ : state) {
    benchmark::DoNotOptimize(convert_chosen_rows<double>(run, 10, row_count, 2, b_z, 0.01,
                                                         std::span<const double, 3>(origin),
                                                         table.data(), row_count));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * row_count);
}
BENCHMARK(BM_ConvertOneColumn)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
