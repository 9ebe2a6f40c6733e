// The column reader: a regular sample file, or a block of its lines, split at
// line ends into ranges that threads read with pread side by side. A first
// pass finds the cuts, a second counts each range's lines so that every
// thread knows its rows, and a third converts each range's rows straight
// into the column table with the record's own row conversion. A table of a
// few chosen columns is converted in the second pass instead, each range
// into chunks of its own, and copied into place.
#include "column_reader.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <ios>
#include <istream>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <ranges>
#include <stdexcept>
#include <streambuf>
#include <string_view>
#include <thread>
#include <vector>

#include "core_spread.h"
#include "line_reader.h"
#include "recording_head.h"
#include "sample_rows.h"

namespace {

// Ranges a block is cut into for each thread that reads it.
constexpr unsigned ranges_per_thread = 4;

// Bytes [first, last) of a file, read with pread, so that threads read
// ranges of one descriptor side by side. `parsed`, unless null, counts what
// was read. A read error throws std::ios_base::failure, and so does the
// file's end before `last`: the file has shrunk since its size was taken.
class range_buffer : public std::streambuf {
 public:
  range_buffer(int file, std::uint64_t first, std::uint64_t last,
               std::atomic<std::uint64_t>* parsed = nullptr)
      : file_(file), next_(first), last_(last), parsed_(parsed) {}

 protected:
  std::streamsize xsgetn(char* text, std::streamsize count) override {
    const std::uint64_t got =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(count), last_ - next_);
    read_at(text, got);
    next_ += got;
    if (parsed_) parsed_->fetch_add(got, std::memory_order_relaxed);
    return static_cast<std::streamsize>(got);
  }
  int_type underflow() override {
    char next;
    if (next_ == last_) return traits_type::eof();
    read_at(&next, 1);
    return traits_type::to_int_type(next);
  }

 private:
  // `count` bytes from next_, which last_ bounds.
  void read_at(char* text, std::uint64_t count) const {
    std::size_t done = 0;
    while (done < count) {
      const ssize_t got =
          ::pread(file_, text + done, count - done, static_cast<off_t>(next_ + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw std::ios_base::failure("read error");
      if (got == 0) throw std::ios_base::failure("the file has shrunk");
      done += static_cast<std::size_t>(got);
    }
  }

  int file_;
  std::uint64_t next_;
  std::uint64_t last_;
  std::atomic<std::uint64_t>* parsed_;
};

// The cut for byte `point`: just after the first '\n' at or after it, but
// within [data_start, size]. Searched in blocks, watching `stop`.
std::uint64_t cut_at(int file, std::uint64_t point, std::uint64_t data_start, std::uint64_t size,
                     const std::atomic<bool>& stop) {
  range_buffer rest(file, std::min(point, size), size);
  // A page at a time: lines are short, and a window's read makes two cuts.
  char block[1 << 12];
  std::uint64_t offset = std::min(point, size);
  while (!stop.load(std::memory_order_relaxed)) {
    const std::streamsize got = rest.sgetn(block, sizeof block);
    if (got <= 0) return size;
    if (const void* found = std::memchr(block, '\n', static_cast<std::size_t>(got))) {
      const std::uint64_t cut =
          offset + static_cast<std::uint64_t>(static_cast<const char*>(found) - block) + 1;
      return std::max(cut, data_start);
    }
    offset += static_cast<std::uint64_t>(got);
  }
  return size;
}

// Lines of [first, last): its '\n's, and a last line without one when the
// range ends the file. `counted` holds the count so far, for an error.
void count_lines(int file, std::uint64_t first, std::uint64_t last, bool ends_file,
                 const std::atomic<bool>& stop, std::size_t& counted) {
  range_buffer range(file, first, last);
  // 256 KiB at a time: counted in the core's cache as it is copied in, where
  // a file of 409 MB took 7% longer in blocks of 1 MiB.
  constexpr std::size_t block_size = std::size_t{1} << 18;
  const auto block = std::make_unique_for_overwrite<char[]>(block_size);
  char previous = '\n';
  std::streamsize got;
  while (!stop.load(std::memory_order_relaxed) &&
         (got = range.sgetn(block.get(), block_size)) > 0) {
    counted += count_line_ends(block.get(), static_cast<std::size_t>(got));
    previous = block[got - 1];
  }
  if (ends_file && previous != '\n') ++counted;
}

// `chosen`, checked against a record of `columns` columns.
std::vector<std::size_t> record_columns(std::span<const std::size_t> chosen, std::size_t columns) {
  if (std::ranges::adjacent_find(chosen, std::greater_equal{}) != chosen.end()) {
    throw std::invalid_argument("chosen columns not ascending, each once");
  }
  if (!chosen.empty() && chosen.back() >= columns) {
    throw std::invalid_argument("a chosen column past the record's");
  }
  return {chosen.begin(), chosen.end()};
}

// Runs task(0) to task(count - 1) in threads of their own and waits for
// them, calling `poll` every poll_interval meanwhile. An exception from
// `poll` sets `stop`, which the tasks watch, and leaves once they end.
template <typename Task>
void run_side_by_side(unsigned count, Task task, const std::function<void()>& poll,
                      std::atomic<bool>& stop) {
  std::mutex mutex;
  std::condition_variable finished;
  unsigned running = count;
  core_spread cores(count);
  // Declared after what the threads use, so that they are joined first.
  std::vector<std::jthread> threads;
  threads.reserve(count);
  try {
    for (unsigned index = 0; index < count; ++index) {
      threads.emplace_back([&, index] {
        cores.start();
        task(index);
        const std::lock_guard lock(mutex);
        if (--running == 0) finished.notify_one();
      });
    }
  } catch (...) {
    stop = true;
    throw;
  }
  std::unique_lock lock(mutex);
  while (!finished.wait_for(lock, poll_interval, [&] { return running == 0; })) {
    lock.unlock();
    try {
      poll();
    } catch (...) {
      stop = true;
      throw;
    }
    lock.lock();
  }
}

// Runs task(0) to task(ranges - 1) in `threads` threads, each taking the
// next task left as it finishes one, so that a thread held up on its core
// leaves the rest to the others; polls and stops as run_side_by_side.
template <typename Task>
void run_ranges(unsigned threads, unsigned ranges, Task task, const std::function<void()>& poll,
                std::atomic<bool>& stop) {
  std::atomic<unsigned> next = 0;
  run_side_by_side(
      threads,
      [&](unsigned) {
        for (unsigned index; (index = next.fetch_add(1, std::memory_order_relaxed)) < ranges;) {
          task(index);
        }
      },
      poll, stop);
}

// Rethrows the first failure in range order, if any.
void rethrow_first(const std::vector<std::exception_ptr>& failures) {
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

// Converts the lines of [first, last), lines `first_line` on of the sample
// file, handing each run of them to `convert_run(run, line_number, done)`,
// which converts the whole run, the `done` rows before it converted, and
// returns its rows. Gives the rows, or none where `stop` ended it early, or a
// failure in an earlier range, which makes this one moot.
template <typename ConvertRun>
std::optional<std::size_t> convert_range(int file, std::uint64_t first, std::uint64_t last,
                                         std::size_t first_line,
                                         std::atomic<std::uint64_t>& bytes_parsed,
                                         const std::atomic<bool>& stop,
                                         const std::atomic<std::size_t>& failed_from,
                                         std::size_t index, ConvertRun convert_run) {
  std::size_t done = 0;
  try {
    range_buffer range(file, first, last, &bytes_parsed);
    line_reader reader(range);
    std::string_view run;
    while (reader.next_lines(run)) {
      if (stop.load(std::memory_order_relaxed) ||
          failed_from.load(std::memory_order_relaxed) < index) {
        return std::nullopt;
      }
      done += convert_run(run, first_line + done, done);
    }
  } catch (const parse_error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {  // a read error
    fail_samples(first_line + done);
  }
  return done;
}

// The rows of `run`, the first of them line `first_line`, converted into
// the table's columns at `first`, `stride` apart, up to `room` rows.
template <typename Field>
converted_rows convert_run_into(const column_table& table, std::string_view run,
                                std::size_t first_line, std::size_t room, double* first,
                                std::size_t stride) {
  return table.chosen.empty()
             ? convert_rows<Field>(run, first_line, room, table.columns(), table.header.dt,
                                   table.header.origin, first, stride)
             : convert_chosen_rows<Field>(run, first_line, room, table.header.buttons.size(),
                                          table.chosen, table.header.dt, table.header.origin, first,
                                          stride);
}

// The rows of a range converted before the rows of the ranges before it are
// known: chunks of chunk_rows rows, column after column within each.
struct range_chunks {
  static constexpr std::size_t chunk_rows = std::size_t{1} << 14;
  double_block values;
  std::size_t rows = 0;
};

// Converts each run into the range's chunks, a new chunk where the last is
// full. Every run converts a row at least, or fails.
template <typename Field>
std::size_t convert_into_chunks(const column_table& table, std::string_view run,
                                std::size_t first_line, range_chunks& chunks) {
  const std::size_t columns = table.columns();
  std::size_t converted_rows_of_run = 0;
  while (!run.empty()) {
    const std::size_t used = chunks.rows % range_chunks::chunk_rows;
    if (used == 0) chunks.values.append(range_chunks::chunk_rows * columns);
    double* const chunk = chunks.values.data() + (chunks.rows - used) * columns;
    const converted_rows converted = convert_run_into<Field>(
        table, run, first_line + converted_rows_of_run, range_chunks::chunk_rows - used,
        chunk + used, range_chunks::chunk_rows);
    if (converted.rows == 0) fail_samples(first_line + converted_rows_of_run);
    chunks.rows += converted.rows;
    converted_rows_of_run += converted.rows;
    run.remove_prefix(static_cast<std::size_t>(converted.rest - run.data()));
  }
  return converted_rows_of_run;
}

// Copies the range's rows into rows `first_row` on of `table`.
void copy_chunks(const range_chunks& chunks, column_table& table, std::size_t first_row) {
  const std::size_t columns = table.columns();
  const double* const from = chunks.values.values().data();
  for (std::size_t row = 0; row < chunks.rows; row += range_chunks::chunk_rows) {
    const std::size_t count = std::min(range_chunks::chunk_rows, chunks.rows - row);
    for (std::size_t column = 0; column < columns; ++column) {
      std::memcpy(table.values.data() + column * table.rows + first_row + row,
                  from + row * columns + column * range_chunks::chunk_rows, count * sizeof(double));
    }
  }
}

// Runs convert(index, failed_from) for each range as run_ranges does,
// keeping each range's failure, `failed_from` the earliest range that failed
// so far.
template <typename Convert>
void convert_ranges(unsigned threads, unsigned count, Convert convert,
                    std::vector<std::exception_ptr>& failures, const std::function<void()>& poll,
                    std::atomic<bool>& stop) {
  std::atomic<std::size_t> failed_from = count;
  run_ranges(
      threads, count,
      [&](unsigned index) {
        try {
          convert(index, failed_from);
        } catch (...) {
          failures[index] = std::current_exception();
          std::size_t earliest = failed_from.load();
          while (index < earliest && !failed_from.compare_exchange_weak(earliest, index)) {
          }
        }
      },
      poll, stop);
}

// Reads the block's data lines into `table`, whose header is read, the data
// starting at `data_start`. Lines are numbered from 1 at the block's start.
void read_block(int samples, const column_request& request, std::uint64_t data_start,
                column_table& table, std::uint64_t& block_start,
                std::atomic<std::uint64_t>& bytes_parsed, const std::function<void()>& poll) {
  const std::uint64_t size = request.size;
  const std::uint64_t first = std::min(request.first, size);
  const std::uint64_t last = std::clamp(request.last, first, size);
  const unsigned most_threads = std::max(request.threads, 1u);
  const auto count = static_cast<unsigned>(std::clamp<std::uint64_t>(
      (last - first) / std::max<std::uint64_t>(request.least_range_bytes, 1), 1,
      most_threads == 1 ? 1 : std::uint64_t{most_threads} * ranges_per_thread));
  const unsigned threads = std::min(most_threads, count);
  std::atomic<bool> own_stop = false;
  std::atomic<bool>& stop = request.stop != nullptr ? *request.stop : own_stop;
  const auto stopped_from_outside = [&] {
    if (stop.load()) throw read_stopped();
  };
  std::vector<std::exception_ptr> failures(count);

  // The cuts, found side by side: a line may be long, and polls go on.
  std::vector<std::uint64_t> cuts(count + 1, data_start);
  std::vector<std::exception_ptr> cut_failures(count + 1);
  run_ranges(
      threads, count + 1,
      [&](unsigned cut) {
        try {
          const std::uint64_t point = cut == count ? last : first + (last - first) / count * cut;
          cuts[cut] = cut_at(samples, point, data_start, size, stop);
        } catch (...) {
          cut_failures[cut] = std::current_exception();
        }
      },
      poll, stop);
  stopped_from_outside();
  block_start = cuts[0];
  if (std::ranges::any_of(cut_failures, [](const std::exception_ptr& failure) {
        return static_cast<bool>(failure);
      })) {
    fail_samples(1);
  }

  const bool single = request.precision == field_precision::single;
  const std::size_t columns = table.columns();
  // Made at its size once the rows are known, as one column-major table
  // needs; a table larger than memory can hold is refused before the rows
  // are converted.
  const auto make_table = [&](std::size_t rows) {
    if (rows > std::numeric_limits<std::size_t>::max() / sizeof(double) / columns) {
      throw std::bad_alloc();
    }
    table.values = double_block(rows * columns);
    table.rows = rows;
  };

  // A table of at most half the record's columns is converted in one pass,
  // each range into chunks of its own that are then copied into place: the
  // count before a second pass would copy every byte of the range out of
  // the page cache once more, which takes longer than copying the table,
  // and the chunks are at most half the size of the whole record's table.
  // The ranges' lines are numbered from 1 until the ranges before them are
  // converted.
  if (!table.chosen.empty() && 2 * columns <= 3 * table.header.buttons.size() + 1) {
    std::vector<range_chunks> chunks(count);
    convert_ranges(
        threads, count,
        [&](unsigned index, const std::atomic<std::size_t>& failed_from) {
          convert_range(samples, cuts[index], cuts[index + 1], 1, bytes_parsed, stop, failed_from,
                        index, [&](std::string_view run, std::size_t line, std::size_t) {
                          return single
                                     ? convert_into_chunks<float>(table, run, line, chunks[index])
                                     : convert_into_chunks<double>(table, run, line, chunks[index]);
                        });
        },
        failures, poll, stop);
    stopped_from_outside();
    std::vector<std::size_t> first_rows(count);
    std::size_t rows = 0;
    for (unsigned index = 0; index < count; ++index) {
      if (failures[index]) {
        try {
          std::rethrow_exception(failures[index]);
        } catch (const parse_error& error) {
          fail_samples(rows + error.line(), error.field());
        }
      }
      first_rows[index] = rows;
      rows += chunks[index].rows;
    }
    make_table(rows);
    run_ranges(
        threads, count,
        [&](unsigned index) {
          copy_chunks(chunks[index], table, first_rows[index]);
          chunks[index] = {};
        },
        poll, stop);
    return;
  }

  std::vector<std::size_t> lines(count);
  run_ranges(
      threads, count,
      [&](unsigned index) {
        try {
          count_lines(samples, cuts[index], cuts[index + 1], cuts[index + 1] == size, stop,
                      lines[index]);
        } catch (...) {
          failures[index] = std::current_exception();
        }
      },
      poll, stop);
  stopped_from_outside();
  std::vector<std::size_t> first_rows(count);
  std::size_t rows = 0;
  for (unsigned index = 0; index < count; ++index) {
    // A read error here is at the line after the ones counted before it.
    if (failures[index]) fail_samples(1 + rows + lines[index]);
    first_rows[index] = rows;
    rows += lines[index];
  }
  make_table(rows);

  convert_ranges(
      threads, count,
      [&](unsigned index, const std::atomic<std::size_t>& failed_from) {
        const std::size_t first_line = 1 + first_rows[index];
        const std::size_t range_lines = lines[index];
        double* const range_first = table.values.data() + first_rows[index];
        const std::optional<std::size_t> done = convert_range(
            samples, cuts[index], cuts[index + 1], first_line, bytes_parsed, stop, failed_from,
            index, [&](std::string_view run, std::size_t line, std::size_t before) {
              const std::size_t room = range_lines - before;
              double* const run_first = range_first + before;
              const converted_rows converted =
                  single ? convert_run_into<float>(table, run, line, room, run_first, table.rows)
                         : convert_run_into<double>(table, run, line, room, run_first, table.rows);
              if (converted.rest != run.data() + run.size()) {
                fail_samples(line + converted.rows);  // grew
              }
              return converted.rows;
            });
        if (done && *done != range_lines) fail_samples(first_line + *done);  // the file shrank
      },
      failures, poll, stop);
  stopped_from_outside();
  rethrow_first(failures);
}

}  // namespace

column_table read_columns(std::istream& settings, int samples, const column_request& request,
                          std::atomic<std::uint64_t>& bytes_parsed,
                          const std::function<void()>& poll) {
  column_table table;
  table.header.unit = read_settings_values(settings, table.header.dt, table.header.origin);
  const std::uint64_t size = request.size;

  // Lines 1 to 9, and where line 10 starts.
  range_buffer head_buffer(samples, 0, size);
  std::istream head(&head_buffer);
  std::uint64_t data_start = 0;
  read_sample_lines(
      head,
      [&](sample_lines& in) {
        table.header.buttons = read_button_letters(in);
        data_start = std::min(in.passed, size);
      },
      head_block_size);
  bytes_parsed.fetch_add(data_start, std::memory_order_relaxed);
  table.chosen = record_columns(request.chosen, 3 * table.header.buttons.size() + 1);

  std::uint64_t block_start = data_start;
  try {
    read_block(samples, request, data_start, table, block_start, bytes_parsed, poll);
  } catch (const parse_error& error) {
    // The block's lines were numbered from 1: now the file's own numbers.
    std::size_t before = 0;
    const std::atomic<bool> go_on = false;
    try {
      count_lines(samples, 0, block_start, false, go_on, before);
    } catch (...) {  // a read error: the count so far
    }
    fail_samples(before + error.line(), error.field());
  }
  return table;
}

column_table columns_of(measurement& record) {
  column_table table;
  table.header.dt = record.sampling_interval();
  std::ranges::copy(record.origin_values(), table.header.origin.begin());
  table.header.buttons = record.button_letters();
  table.header.unit = record.interval_unit();
  const std::span<const double> by_rows = record.table();
  const std::size_t columns = table.columns();
  const std::size_t rows = by_rows.size() / columns;
  table.values = double_block(rows * columns);
  double* const values = table.values.data();
  for (std::size_t row = 0; row < rows; ++row) {
    for (std::size_t column = 0; column < columns; ++column) {
      values[column * rows + row] = by_rows[row * columns + column];
    }
  }
  table.rows = rows;
  std::free(record.release_table());
  return table;
}
