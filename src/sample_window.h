// The data lines of a regular sample file whose sample numbers lie in a
// range, found without reading the rows: the recorder writes a frame counter
// as each row's first field, so the numbers do not decrease down the file,
// and a bound is found by probes over byte offsets, as look(1) finds a line
// in a sorted file, aimed by the keys around them.
#ifndef TAVRINREADER_SAMPLE_WINDOW_H
#define TAVRINREADER_SAMPLE_WINDOW_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "measurement.h"

/// What a window's search found: the bytes [first, last) of the data lines
/// whose key lies in the range, whole lines; or, where the lines it read
/// were not in order (or a first field it read is not a number), the line
/// of the file where the order first failed, and nothing else.
struct sample_window {
  std::uint64_t first = 0, last = 0;
  /// 0 where the search could rely on the order; else the 1-based line.
  std::size_t out_of_order_line = 0;
  /// pread calls made, for the benchmarks.
  std::size_t reads = 0;
};

/// What a window is asked for: the regular file `samples` of `size` bytes,
/// whose data lines start at line 10, each line's key its first field
/// read as the reader reads it (`precision`) times `scale`, and the closed
/// range [low, high] of keys (infinities for open bounds). Every line the
/// search reads, and every line of the window, is checked against the order.
/// Throws std::ios_base::failure for a read error, std::bad_alloc when memory
/// runs out.
sample_window find_sample_window(int samples, std::uint64_t size, field_precision precision,
                                 double scale, double low, double high);

/// Every data line of a sample file: where it starts, and its key.
struct sample_lines_keys {
  std::vector<std::uint64_t> starts;
  std::vector<double> keys;
};

/// The key of every data line of the regular file `samples` of `size`
/// bytes, its first field as the reader reads it, and where each starts, in
/// order; or of the lines of the block [first, last) alone, cut as the column
/// reader cuts a block. Throws parse_error ("SMX parse error", the file's
/// line, field 1) for a line whose first field is not a number, or, where
/// `integers`, not a whole number; std::ios_base::failure for a read error.
sample_lines_keys sample_keys(int samples, std::uint64_t size, field_precision precision,
                              std::uint64_t first = 0,
                              std::uint64_t last = std::numeric_limits<std::uint64_t>::max(),
                              bool integers = false);

#endif  // TAVRINREADER_SAMPLE_WINDOW_H
