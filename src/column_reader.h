// A recording's table read column after column from a regular sample file,
// whole or a block of its lines at a time, in ranges of lines that threads
// parse side by side.
#ifndef TAVRINREADER_COLUMN_READER_H
#define TAVRINREADER_COLUMN_READER_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <limits>
#include <vector>

#include "double_block.h"
#include "measurement.h"

/// A recording's table column after column: column c of row r at
/// c × rows + r of `values`, with the header it was read with. `chosen`
/// names the record's columns it holds, ascending, column k of the table
/// being the record's column chosen[k]; empty for all of them.
struct column_table {
  recording_header header;
  double_block values;
  std::size_t rows = 0;
  std::vector<std::size_t> chosen{};
  std::size_t columns() const {
    return chosen.empty() ? 3 * header.buttons.size() + 1 : chosen.size();
  }
};

/// How often read_columns calls its `poll`.
inline constexpr std::chrono::milliseconds poll_interval{50};

/// What read_columns reads of a sample file, and how.
///
/// The data lines are cut at line ends: a byte offset p stands for the
/// offset just after the first '\n' at or after p, but not before the first
/// data line (line 10) nor after `size`. The block [first, last) is the
/// data lines between the cuts of `first` and `last`, so blocks that follow
/// one another in bytes, [0, b), [b, 2b), ..., [kb, size), hold every data
/// line once; [0, size) is the whole table. The threads' ranges are cut the
/// same way inside the block.
struct column_request {
  field_precision precision = field_precision::single;
  /// Threads that parse the block side by side: at most this many, and
  /// fewer where a range would be shorter than least_range_bytes. Several
  /// threads cut the block into up to four ranges each, a thread taking the
  /// next range left as it finishes one.
  unsigned threads = 1;
  /// The sample file is read as its first `size` bytes, its size when the
  /// read was planned; a file that has since shrunk is refused.
  std::uint64_t size = 0;
  std::uint64_t first = 0;
  std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t least_range_bytes = std::uint64_t{1} << 20;
  /// The record's columns to convert, ascending (0 the time; 3b + 1 to
  /// 3b + 3 the x, y and z of button b), the fields of the others passed
  /// over unread; empty for all. Columns out of order, named twice or past
  /// the record's are refused with std::invalid_argument, once the record's
  /// buttons are read (a file that is not the one they were chosen from).
  std::vector<std::size_t> chosen{};
  /// Set from another thread, stops the read within a step of every thread
  /// (a MiB of lines counted, a run of lines converted), where a poll would
  /// wait for its interval: read_columns then throws read_stopped. The read
  /// sets it too when a poll throws. None for a read stopped by polls only.
  std::atomic<bool>* stop = nullptr;
};

/// What read_columns throws when its request's stop was set.
struct read_stopped : std::exception {
  const char* what() const noexcept override { return "the read was stopped"; }
};

/// Reads a recording as a measurement does, its sample file given as
/// `samples`, a file descriptor of a regular file read with pread: the
/// settings, lines 1 to 9 of the sample file, then the block's data lines
/// straight into the column table, which is the measurement's rows of that
/// block, bit for bit, in columns. A block that a measurement refuses throws
/// the same parse_error, for its first bad line and with the file's own line
/// number (the lines before the block are counted only then); so does a
/// file that shrank while it was read, or grew between the two passes that
/// count and then parse each range (a table of at most half the record's
/// columns is parsed in one pass). `bytes_parsed` counts lines 1 to 9 and then the
/// block's bytes as the threads parse them. Meanwhile the calling thread
/// calls `poll` every poll_interval; an exception from it stops the threads
/// and comes out once they have stopped. Throws std::bad_alloc when memory
/// runs out, std::system_error when a thread cannot be started, and
/// std::invalid_argument for columns it does not accept.
column_table read_columns(std::istream& settings, int samples, const column_request& request,
                          std::atomic<std::uint64_t>& bytes_parsed,
                          const std::function<void()>& poll);

/// The measurement's table, column after column; the measurement's table is
/// then empty. Throws std::bad_alloc when memory runs out.
column_table columns_of(measurement& record);

#endif  // TAVRINREADER_COLUMN_READER_H
