// The record's two readers and its table writer, and the column reader.
//
// The settings reader is plain stream extraction. The sample reader is the
// hot path on long recordings: it takes lines and fields as views into a
// block buffer (line_reader.h) and converts fields with the exact number
// text of number_text.h, into one flat table (double_block.h); the writer
// formats a whole row into one buffer, so a row costs one write. The column
// reader runs the same row conversion on ranges of a regular file, one
// thread each, after a first pass that counts each range's lines so that
// every thread knows its rows.
#include "measurement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <istream>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "line_reader.h"
#include "number_text.h"

namespace {

constexpr const char* settings_error = "HDX parse error";
constexpr const char* samples_error = "SMX parse error";

// `line` and `field` are 1-based; 0 for the end of the file, or no field.
[[noreturn]] void fail_samples(std::size_t line, std::size_t field = 0) {
  throw parse_error(samples_error, line, field);
}

constexpr std::string_view units_marker = "\"[Units]\"";
constexpr std::string_view origin_marker = "\"[Origin]\"";

// The settings stream and the number of the line being read in it.
struct settings_text {
  std::istream& in;
  std::size_t line = 1;

  [[noreturn]] void fail(bool at_end) const {
    throw parse_error(settings_error, at_end ? 0 : line, 0);
  }

  // Passes over lines until one begins with `marker`; the stream ending
  // first is an error.
  void skip_past_marker(std::string_view marker) {
    std::string text;
    while (std::getline(in, text)) {
      if (!in.eof()) ++line;
      if (text.starts_with(marker)) return;
    }
    fail(true);
  }

  void skip_line() {
    std::string text;
    if (!std::getline(in, text)) fail(true);
    if (!in.eof()) ++line;
  }

  // A number as stream extraction reads it, after white space that is
  // passed over here so that its line ends are counted.
  void read_number(double& value) {
    const auto is_space = [](int c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    int next;
    while (is_space(next = in.peek())) {
      if (next == '\n') ++line;
      in.get();
    }
    if (next == std::char_traits<char>::eof()) fail(true);
    if (!(in >> value)) fail(false);
  }
};

bool parse_field(std::string_view field, float& value) {
  return number_text::parse_float(field, value);
}

bool parse_field(std::string_view field, double& value) {
  return number_text::parse_double(field, value);
}

// The leftmost maximal run of 'A' to 'Z'; empty when there is none.
std::string first_capital_run(std::string_view text) {
  const auto is_capital = [](char c) { return c >= 'A' && c <= 'Z'; };
  std::size_t begin = 0;
  while (begin < text.size() && !is_capital(text[begin])) ++begin;
  std::size_t end = begin;
  while (end < text.size() && is_capital(text[end])) ++end;
  return std::string(text.substr(begin, end - begin));
}

// Settings file: lines up to the units marker line, one more line, the
// interval; lines up to the origin marker line, three origin values.
void read_settings_values(std::istream& settings, double& dt, std::span<double, 3> origin) {
  // Extraction turns any exception into the bad bit. A stream of its own on
  // the same buffer, throwing on that bit, lets running out of memory come
  // out as itself, makes a read error a parse error, and leaves the borrowed
  // stream's settings alone.
  std::istream in(settings.rdbuf());
  settings_text text{in};
  try {
    in.exceptions(std::ios::badbit);
    text.skip_past_marker(units_marker);
    text.skip_line();
    text.read_number(dt);
    // The rest of the interval's line is the first line searched here.
    text.skip_past_marker(origin_marker);
    for (double& value : origin) text.read_number(value);
  } catch (const parse_error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {  // a read error
    text.fail(false);
  }
}

// The sample file's lines, numbered from 1 as they are read.
struct sample_lines {
  line_reader lines;
  std::size_t number = 0;  // of the last line read
  std::string_view line;
  std::uint64_t passed = 0;  // bytes up to the end of the last line's '\n'

  explicit sample_lines(std::istream& samples) : lines(*samples.rdbuf()) {}
  bool next() {
    if (!lines.next(line)) return false;
    passed += line.size() + 1;
    return ++number;
  }
};

// Runs `read` on the sample file's lines; a read error there is a parse
// error on the line after the last one read.
template <typename Read>
void read_sample_lines(std::istream& samples, Read read) {
  sample_lines lines(samples);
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

// Lines 1 to 9 of the sample file: the button letters are the first run of
// capitals in the second field of line 5; the other lines are passed over.
std::string read_button_letters(sample_lines& in) {
  while (in.number < 5) {
    if (!in.next()) fail_samples(0);
  }
  field_cursor header(in.line);
  std::string_view button_field;
  if (!header.next(button_field) || !header.next(button_field)) fail_samples(5, 2);
  if (button_field.size() < 2) fail_samples(5, 2);
  std::string buttons = first_capital_run(button_field);
  if (buttons.empty()) fail_samples(5, 2);
  while (in.number < 9) {
    if (!in.next()) fail_samples(0);
  }
  return buttons;
}

// One data row, line `line_number` of the sample file, converted into the
// table's columns: `store(column, value)` for each of the `columns`.
template <typename Field, typename Store>
void convert_row(std::string_view line, std::size_t line_number, std::size_t columns, double dt,
                 std::span<const double, 3> origin, Store store) {
  field_cursor fields(line);
  std::size_t field_number = 0;
  const auto next_value = [&]() -> double {
    std::string_view field;
    Field value;
    ++field_number;
    if (!fields.next(field) || !parse_field(field, value)) fail_samples(line_number, field_number);
    return value;
  };
  // A button's fields come as (third, first, second) of its output triple.
  store(0, next_value() * dt);
  for (std::size_t column = 1; column < columns; column += 3) {
    const double third = next_value();
    const double first = next_value();
    const double second = next_value();
    store(column, first / 10000 - 3 - origin[0]);
    store(column + 1, second / 10000 - 3 - origin[1]);
    store(column + 2, third / 10000 - origin[2]);
  }
}

}  // namespace

measurement::measurement(std::istream& settings, std::istream& samples, field_precision precision)
    : origin(3, 0.0) {
  read_settings(settings);
  if (precision == field_precision::single) {
    read_samples<float>(samples);
  } else {
    read_samples<double>(samples);
  }
}

void measurement::read_settings(std::istream& settings) {
  read_settings_values(settings, dt, std::span<double, 3>(origin.data(), 3));
}

// Sample file: the button letters from lines 1 to 9, then one table row per
// line. `Field` is the type a field is read as before the arithmetic, which
// is in double either way.
template <typename Field>
void measurement::read_samples(std::istream& samples) {
  read_sample_lines(samples, [&](sample_lines& in) {
    buttons = read_button_letters(in);
    const std::size_t columns = this->columns();
    const std::span<const double, 3> origin_values = this->origin_values();
    while (in.next()) {
      double* const row = data.append(columns);
      convert_row<Field>(in.line, in.number, columns, dt, origin_values,
                         [row](std::size_t column, double value) { row[column] = value; });
    }
  });
}

namespace {

// Bytes [first, last) of a file, read with pread, so that threads read
// ranges of one descriptor side by side. `parsed`, unless null, counts what
// was read. A read error throws std::ios_base::failure.
class range_buffer : public std::streambuf {
 public:
  range_buffer(int file, std::uint64_t first, std::uint64_t last,
               std::atomic<std::uint64_t>* parsed = nullptr)
      : file_(file), next_(first), last_(last), parsed_(parsed) {}

 protected:
  std::streamsize xsgetn(char* text, std::streamsize count) override {
    const std::size_t got =
        read_at(text, std::min<std::uint64_t>(static_cast<std::uint64_t>(count), last_ - next_));
    next_ += got;
    if (parsed_) parsed_->fetch_add(got, std::memory_order_relaxed);
    return static_cast<std::streamsize>(got);
  }
  int_type underflow() override {
    char next;
    if (next_ == last_ || read_at(&next, 1) == 0) return traits_type::eof();
    return traits_type::to_int_type(next);
  }

 private:
  // Up to `count` bytes from next_, fewer only at the end of the file.
  std::size_t read_at(char* text, std::uint64_t count) const {
    std::size_t done = 0;
    while (done < count) {
      const ssize_t got =
          ::pread(file_, text + done, count - done, static_cast<off_t>(next_ + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw std::ios_base::failure("read error");
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    return done;
  }

  int file_;
  std::uint64_t next_;
  std::uint64_t last_;
  std::atomic<std::uint64_t>* parsed_;
};

// The offset just after the first '\n' at or after `from`, or `size`.
std::uint64_t line_end_after(int file, std::uint64_t from, std::uint64_t size) {
  range_buffer rest(file, from, size);
  char block[1 << 16];
  std::uint64_t offset = from;
  for (;;) {
    const std::streamsize got = rest.sgetn(block, sizeof block);
    if (got <= 0) return size;
    if (const void* found = std::memchr(block, '\n', static_cast<std::size_t>(got))) {
      return offset + static_cast<std::uint64_t>(static_cast<const char*>(found) - block) + 1;
    }
    offset += static_cast<std::uint64_t>(got);
  }
}

// Lines of [first, last): its '\n's, and a last line without one when the
// range ends the file. `counted` holds the count so far, for an error.
void count_lines(int file, std::uint64_t first, std::uint64_t last, bool ends_file,
                 const std::atomic<bool>& stop, std::size_t& counted) {
  range_buffer range(file, first, last);
  const auto block = std::make_unique_for_overwrite<char[]>(1 << 20);
  char previous = '\n';
  std::streamsize got;
  while (!stop.load(std::memory_order_relaxed) && (got = range.sgetn(block.get(), 1 << 20)) > 0) {
    counted += static_cast<std::size_t>(std::count(block.get(), block.get() + got, '\n'));
    previous = block[got - 1];
  }
  if (ends_file && previous != '\n') ++counted;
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
    std::string_view line;
    while (reader.next(line)) {
      if (done == lines) fail_samples(first_line + done);  // the file grew
      if (stop.load(std::memory_order_relaxed) ||
          failed_from.load(std::memory_order_relaxed) < index) {
        return;
      }
      const std::size_t row = first_row + done;
      convert_row<Field>(line, first_line + done, columns, table.header.dt, table.header.origin,
                         [values, rows, row](std::size_t column, double value) {
                           values[column * rows + row] = value;
                         });
      ++done;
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

}  // namespace

column_table read_columns(std::istream& settings, int samples, field_precision precision,
                          unsigned threads, std::atomic<std::uint64_t>& bytes_parsed,
                          const std::function<void()>& poll, std::uint64_t least_range_bytes) {
  column_table table;
  read_settings_values(settings, table.header.dt, table.header.origin);
  struct stat info {};
  if (fstat(samples, &info) != 0) fail_samples(1);
  const auto size = static_cast<std::uint64_t>(info.st_size);

  // Lines 1 to 9, and where line 10 starts.
  range_buffer head_buffer(samples, 0, size);
  std::istream head(&head_buffer);
  std::uint64_t data_start = 0;
  read_sample_lines(head, [&](sample_lines& in) {
    table.header.buttons = read_button_letters(in);
    data_start = std::min(in.passed, size);
  });
  bytes_parsed.fetch_add(data_start, std::memory_order_relaxed);

  // Ranges that start just after a line end.
  const std::uint64_t data = size - data_start;
  const auto count = static_cast<unsigned>(std::clamp<std::uint64_t>(
      data / std::max<std::uint64_t>(least_range_bytes, 1), 1, std::max(threads, 1u)));
  std::vector<std::uint64_t> bounds(count + 1, size);
  bounds[0] = data_start;
  for (unsigned index = 1; index < count; ++index) {
    bounds[index] = std::max(bounds[index - 1],
                             line_end_after(samples, data_start + data / count * index, size));
  }

  std::atomic<bool> stop = false;
  std::vector<std::exception_ptr> failures(count);
  std::vector<std::size_t> lines(count);
  run_side_by_side(
      count,
      [&](unsigned index) {
        try {
          count_lines(samples, bounds[index], bounds[index + 1], bounds[index + 1] == size, stop,
                      lines[index]);
        } catch (...) {
          failures[index] = std::current_exception();
        }
      },
      poll, stop);
  std::vector<std::size_t> first_rows(count);
  std::size_t rows = 0;
  for (unsigned index = 0; index < count; ++index) {
    // A read error here is at the line after the ones counted before it.
    if (failures[index]) fail_samples(10 + rows + lines[index]);
    first_rows[index] = rows;
    rows += lines[index];
  }
  const std::size_t columns = table.columns();
  if (rows > std::numeric_limits<std::size_t>::max() / sizeof(double) / columns) {
    throw std::bad_alloc();
  }
  table.values.append(rows * columns);
  table.rows = rows;

  std::atomic<std::size_t> failed_from = count;
  run_side_by_side(
      count,
      [&](unsigned index) {
        try {
          const auto convert =
              precision == field_precision::single ? convert_range<float> : convert_range<double>;
          convert(samples, bounds[index], bounds[index + 1], lines[index], 10 + first_rows[index],
                  first_rows[index], table, bytes_parsed, stop, failed_from, index);
        } catch (...) {
          failures[index] = std::current_exception();
          std::size_t earliest = failed_from.load();
          while (index < earliest && !failed_from.compare_exchange_weak(earliest, index)) {
          }
        }
      },
      poll, stop);
  rethrow_first(failures);
  return table;
}

column_table columns_of(measurement& record) {
  column_table table;
  table.header.dt = record.sampling_interval();
  std::ranges::copy(record.origin_values(), table.header.origin.begin());
  table.header.buttons = record.button_letters();
  const std::span<const double> by_rows = record.table();
  const std::size_t columns = table.columns();
  const std::size_t rows = by_rows.size() / columns;
  double* const values = table.values.append(rows * columns);
  for (std::size_t row = 0; row < rows; ++row) {
    for (std::size_t column = 0; column < columns; ++column) {
      values[column * rows + row] = by_rows[row * columns + column];
    }
  }
  table.rows = rows;
  std::free(record.release_table());
  return table;
}

recording_header read_header(std::istream& settings, std::istream& samples) {
  recording_header header;
  read_settings_values(settings, header.dt, header.origin);
  read_sample_lines(samples, [&](sample_lines& in) { header.buttons = read_button_letters(in); });
  return header;
}

void measurement::writedata(std::ostream& out) const {
  const std::span<const double> table = data.values();
  if (table.empty()) return;
  const std::size_t columns = this->columns();
  // The sentry is taken once for the table; each row then goes to the
  // buffer in one piece and is flushed, a single write per row.
  const std::ostream::sentry writable(out);
  if (!writable) return;
  std::streambuf& buffer = *out.rdbuf();
  std::string text(columns * (number_text::max_general_length + 2) + number_text::general_room,
                   '\0');
  for (std::size_t first = 0; first < table.size(); first += columns) {
    char* end = text.data();
    for (std::size_t column = 0; column < columns; ++column) {
      end = number_text::format_general(end, table[first + column]);
      if (column + 1 < columns) {
        *end++ = ',';
        *end++ = ' ';
      }
    }
    *end++ = '\n';
    const std::streamsize length = end - text.data();
    if (buffer.sputn(text.data(), length) != length || buffer.pubsync() != 0) {
      out.setstate(std::ios::badbit);
      return;
    }
  }
}

std::ostream& operator<<(std::ostream& out, const measurement& meas) {
  out << "Origin: " << meas.origin[0] << ", " << meas.origin[1] << ", " << meas.origin[2]
      << std::endl;
  out << "Sampling interval: " << meas.dt << std::endl;
  out << "Buttons: " << meas.buttons << std::endl;
  return out;
}
