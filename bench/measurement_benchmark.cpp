// Reading and writing phases on an in-memory recording of 100,000 rows of two
// buttons, shaped like bench/make_recording.py's.
#include "measurement.h"

#include <benchmark/benchmark.h>

#include <random>
#include <sstream>
#include <streambuf>
#include <string>

namespace {

constexpr int row_count = 100000;

const std::string settings =
    "\"[Units]\"\n\"Time\",\"Length\"\n0.01,\"s\"\n\"[Origin]\"\n12.5 -3.25 0.75\n";

std::string make_samples() {
  std::mt19937 random(1);
  std::normal_distribution<double> step(0, 150);
  std::string text = "1\n2\n3\n4\n\"Buttons\",\"AB\"\n6\n7\n8\n9\n";
  double position[6] = {-20000, 150000, -230000, 4000, 310000, -90000};
  char field[32];
  for (int row = 0; row < row_count; ++row) {
    text += std::to_string(row);
    for (double& axis : position) {
      axis += step(random);
      std::snprintf(field, sizeof field, row % 3 ? ",%.0f" : ",%.2f", axis);
      text += field;
    }
    text += '\n';
  }
  return text;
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

}  // namespace

BENCHMARK_MAIN();
