// The column reader: a regular sample file, or a block of its lines, split at
// line ends into ranges that threads read with pread side by side. A first
// pass finds the cuts, a second counts each range's lines so that every
// thread knows its rows, and a third converts each range's rows straight
// into the column table with the record's own row conversion.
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
#include <ranges>
#include <stdexcept>
#include <streambuf>
#include <string_view>
#include <thread>
#include <vector>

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
  // Declared after what the threads use, so that they are joined first.
  std::vector<std::jthread> threads;
  threads.reserve(count);
  try {
    for (unsigned index = 0; index < count; ++index) {
      threads.emplace_back([&, index] {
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

// Converts the `lines` lines of [first, last), lines `first_line` on of the
// sample file, into rows `first_row` on of `table`. `stop` ends it early,
// and so does a failure in an earlier range, which makes this one moot.
template <typename Field>
void convert_range(int file, std::uint64_t first, std::uint64_t last, std::size_t lines,
                   std::size_t first_line, std::size_t first_row, column_table& table,
                   std::atomic<std::uint64_t>& bytes_parsed, const std::atomic<bool>& stop,
                   const std::atomic<std::size_t>& failed_from, std::size_t index) {
  const std::size_t rows = table.rows;
  const std::size_t columns = table.columns();
  double* const values = table.values.data();
  std::size_t done = 0;
  try {
    range_buffer range(file, first, last, &bytes_parsed);
    line_reader reader(range);
    std::string_view run;
    while (reader.next_lines(run)) {
      if (stop.load(std::memory_order_relaxed) ||
          failed_from.load(std::memory_order_relaxed) < index) {
        return;
      }
      const converted_rows converted =
          table.chosen.empty()
              ? convert_rows<Field>(run, first_line + done, lines - done, columns, table.header.dt,
                                    table.header.origin, values + first_row + done, rows)
              : convert_chosen_rows<Field>(
                    run, first_line + done, lines - done, table.header.buttons.size(), table.chosen,
                    table.header.dt, table.header.origin, values + first_row + done, rows);
      done += converted.rows;
      if (converted.rest != run.data() + run.size()) fail_samples(first_line + done);  // grew
    }
  } catch (const parse_error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {  // a read error
    fail_samples(first_line + done);
  }
  if (done != lines) fail_samples(first_line + done);  // the file shrank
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
  const std::size_t columns = table.columns();
  if (rows > std::numeric_limits<std::size_t>::max() / sizeof(double) / columns) {
    throw std::bad_alloc();
  }
  table.values = double_block(rows * columns);
  table.rows = rows;

  std::atomic<std::size_t> failed_from = count;
  run_ranges(
      threads, count,
      [&](unsigned index) {
        try {
          const auto convert = request.precision == field_precision::single ? convert_range<float>
                                                                            : convert_range<double>;
          convert(samples, cuts[index], cuts[index + 1], lines[index], 1 + first_rows[index],
                  first_rows[index], table, bytes_parsed, stop, failed_from, index);
        } catch (...) {
          failures[index] = std::current_exception();
          std::size_t earliest = failed_from.load();
          while (index < earliest && !failed_from.compare_exchange_weak(earliest, index)) {
          }
        }
      },
      poll, stop);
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
