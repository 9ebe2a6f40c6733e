// What the record reads before the data rows, which the column reader also
// reads: the settings, and lines 1 to 9 of the sample file.
#ifndef TAVRINREADER_RECORDING_HEAD_H
#define TAVRINREADER_RECORDING_HEAD_H

#include <cstddef>
#include <cstdint>
#include <istream>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "line_reader.h"
#include "measurement.h"
#include "sample_rows.h"

/// Reads the interval and the origin from the settings stream, and returns
/// the interval's unit (recording_header::unit); throws parse_error("HDX
/// parse error") as the record does.
std::string read_settings_values(std::istream& settings, double& dt, std::span<double, 3> origin);

/// The sample file's lines, numbered from 1 as they are read.
struct sample_lines {
  line_reader lines;
  std::size_t number = 0;  // of the last line read
  std::string_view line;
  std::uint64_t passed = 0;  // bytes up to the end of the last line's '\n'

  sample_lines(std::istream& samples, std::size_t block_size)
      : lines(*samples.rdbuf(), block_size) {}
  bool next() {
    if (!lines.next(line)) return false;
    passed += line.size() + 1;
    return ++number;
  }
};

/// The block lines 1 to 9 are read in where nothing after them is wanted:
/// they take a few hundred bytes, and a window of a long file is read in
/// a few KiB.
inline constexpr std::size_t head_block_size = 4 << 10;

/// Runs `read` on the sample file's lines, read in blocks of `block_size`
/// bytes; a read error there is a parse error on the line after the last
/// one read.
template <typename Read>
void read_sample_lines(std::istream& samples, Read read,
                       std::size_t block_size = line_reader::default_block_size) {
  sample_lines lines(samples, block_size);
  try {
    read(lines);
  } catch (const parse_error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    fail_samples(lines.number + 1);
  }
}

/// Reads lines 1 to 9 and returns the button letters of line 5.
std::string read_button_letters(sample_lines& in);

#endif  // TAVRINREADER_RECORDING_HEAD_H
