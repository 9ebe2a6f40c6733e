// The compiled half of the Python package: reads a recording with the
// program's own reader, without the GIL, on every core it is given for a
// regular file, and hands its table to NumPy as a block of columns that the
// array shares with its Arrow exports (arrow_export.h). While it reads, it takes the GIL back
// briefly every 50 ms to let Ctrl-C stop it and to report progress. The public interface, its
// documentation and the exception users catch are in tavrinreader/recording.py.
#include <errno.h>
#include <fcntl.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "arrow_export.h"
#include "column_reader.h"
#include "measurement.h"
#include "sample_window.h"

namespace py = pybind11;

namespace {

// A file descriptor's bytes in order, for files that are read from start to
// end: pipes, FIFOs, the settings file and the sample file's head. Reads of
// more than is buffered go straight to the descriptor, for the size asked,
// so that the head costs the reader's block, not this one. A read error
// throws
// std::ios_base::failure, which the readers report as a parse error. Its
// block is on the heap: a read's stack, which holds two of these, may not
// be able to grow where the address space is nearly used up, and a stack
// that cannot grow is a crash, not a MemoryError.
class descriptor_buffer : public std::streambuf {
 public:
  explicit descriptor_buffer(int descriptor) : descriptor_(descriptor) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const std::size_t got = read_some(block_.get(), block_size);
    if (got == 0) return traits_type::eof();
    setg(block_.get(), block_.get(), block_.get() + got);
    return traits_type::to_int_type(*gptr());
  }

  std::streamsize xsgetn(char* text, std::streamsize count) override {
    const std::streamsize buffered =
        std::clamp<std::streamsize>(egptr() - gptr(), 0, std::max<std::streamsize>(count, 0));
    std::copy_n(gptr(), buffered, text);
    gbump(static_cast<int>(buffered));
    std::streamsize done = buffered;
    while (done < count) {
      const std::size_t got = read_some(text + done, static_cast<std::size_t>(count - done));
      if (got == 0) break;
      done += static_cast<std::streamsize>(got);
    }
    return done;
  }

 private:
  std::size_t read_some(char* text, std::size_t count) const {
    ssize_t got;
    do {
      got = ::read(descriptor_, text, count);
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw std::ios_base::failure("read error");
    return static_cast<std::size_t>(got);
  }

  static constexpr std::size_t block_size = 1 << 16;
  int descriptor_;
  std::unique_ptr<char[]> block_ = std::make_unique_for_overwrite<char[]>(block_size);
};

// What tells one version of a regular file from another: a rewrite of the
// same size changes its times (the status-change time even where the
// modification time is put back), a file put in its place its inode.
struct file_version {
  std::uint64_t size;
  std::int64_t modified_ns, changed_ns;
  std::uint64_t inode, device;
  bool operator==(const file_version&) const = default;
};

std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// A file opened for reading only, or the errno of the failure. A directory
// opens on Linux, but cannot be read: it is refused here, as open() refuses
// it in Python. `size` and `version` are those of a regular file, otherwise
// none.
struct input_file {
  int descriptor;
  int error = 0;
  std::optional<std::uint64_t> size;
  std::optional<file_version> version;
  descriptor_buffer buffer;

  explicit input_file(const std::string& path)
      : descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), buffer(descriptor) {
    struct stat info {};
    if (descriptor < 0) {
      error = errno;
    } else if (fstat(descriptor, &info) != 0) {
      error = errno;
    } else if (S_ISDIR(info.st_mode)) {
      error = EISDIR;
    } else if (S_ISREG(info.st_mode)) {
      size = static_cast<std::uint64_t>(info.st_size);
      version = file_version{*size, nanoseconds(info.st_mtim), nanoseconds(info.st_ctim),
                             static_cast<std::uint64_t>(info.st_ino),
                             static_cast<std::uint64_t>(info.st_dev)};
    }
  }
  input_file(const input_file&) = delete;
  input_file& operator=(const input_file&) = delete;
  ~input_file() {
    if (descriptor >= 0) ::close(descriptor);
  }
};

// Thrown through the reader when a poll finds a Python error pending.
struct python_error_pending {};

// What a read does with the GIL now and then: on the main thread it runs the
// signal handlers, so that Ctrl-C stops the read, and it reports progress to
// a callable. An exception from either is kept, and python_error_pending
// thrown to abandon the read.
class poller {
 public:
  poller(bool check_signals, py::object progress)
      : check_signals_(check_signals), progress_(std::move(progress)) {}

  bool needed() const { return check_signals_ || !progress_.is_none(); }

  // Called without the GIL.
  void operator()(std::uint64_t done, std::optional<std::uint64_t> total) {
    const py::gil_scoped_acquire gil;
    try {
      if (check_signals_ && PyErr_CheckSignals() != 0) throw py::error_already_set();
      if (!progress_.is_none()) {
        progress_(done, total ? py::object(py::int_(*total)) : py::object(py::none()));
      }
    } catch (py::error_already_set& error) {
      pending_ = std::move(error);
      throw python_error_pending{};
    }
  }

  // The Python error that ended the read, if one did.
  std::optional<py::error_already_set>& pending() { return pending_; }

 private:
  bool check_signals_;
  py::object progress_;
  std::optional<py::error_already_set> pending_;
};

// The sample file as the reader takes it from start to end, counting the
// bytes and polling at most every poll_interval of reading.
class polling_buffer : public std::streambuf {
 public:
  polling_buffer(input_file& file, poller& poll) : file_(file), poll_(poll) {}

  std::uint64_t done() const { return done_; }

 protected:
  std::streamsize xsgetn(char* text, std::streamsize count) override {
    poll_when_due();
    const std::streamsize got = file_.buffer.sgetn(text, count);
    done_ += static_cast<std::uint64_t>(got);
    return got;
  }
  int_type underflow() override { return file_.buffer.sgetc(); }
  int_type uflow() override {
    const int_type next = file_.buffer.sbumpc();
    if (!traits_type::eq_int_type(next, traits_type::eof())) ++done_;
    return next;
  }

 private:
  using clock = std::chrono::steady_clock;

  void poll_when_due() {
    if (!poll_.needed()) return;
    const auto now = clock::now();
    if (now < next_poll_) return;
    next_poll_ = now + poll_interval;
    poll_(done_, file_.size);
  }

  input_file& file_;
  poller& poll_;
  std::uint64_t done_ = 0;
  clock::time_point next_poll_ = clock::now() + poll_interval;
};

[[noreturn]] void raise_os_error(int error, const py::str& name) {
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
  throw py::error_already_set();
}

std::string file_system_name(const py::str& name) {
  const auto path = py::reinterpret_steal<py::bytes>(PyUnicode_EncodeFSDefault(name.ptr()));
  if (!path) throw py::error_already_set();
  return path;
}

// Both files of a recording, opened for reading only, or the OSError of the
// first that cannot be. Opening may block, on a FIFO, until another thread
// of this process opens its other end, so the GIL is released meanwhile.
struct recording_files {
  std::optional<input_file> settings, samples;

  recording_files(const py::str& settings_name, const py::str& samples_name) {
    const std::string settings_path = file_system_name(settings_name);
    const std::string samples_path = file_system_name(samples_name);
    {
      const py::gil_scoped_release unlocked;
      settings.emplace(settings_path);
      if (settings->error == 0) samples.emplace(samples_path);
    }
    if (settings->error != 0) raise_os_error(settings->error, settings_name);
    if (samples->error != 0) raise_os_error(samples->error, samples_name);
  }
};

// Text taken from a recording's files as Python text, decoded as the file
// system decodes names (UTF-8, a byte that is not kept as a lone surrogate),
// so that no unit written in another encoding stops a read.
py::str file_text(const std::string& text) {
  PyObject* const decoded =
      PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

py::tuple origin_tuple(std::span<const double, 3> origin) {
  return py::make_tuple(origin[0], origin[1], origin[2]);
}

// (interval, origin, buttons, unit) from the settings file and the first
// lines of the sample file.
py::tuple read_recording_header(const py::str& settings_name, const py::str& samples_name) {
  recording_files files(settings_name, samples_name);
  recording_header header;
  {
    const py::gil_scoped_release unlocked;
    std::istream settings(&files.settings->buffer), samples(&files.samples->buffer);
    header = read_header(settings, samples);
  }
  return py::make_tuple(header.dt, origin_tuple(header.origin), file_text(header.buttons),
                        file_text(header.unit));
}

// A block of a recording, as a study planned it: both files' versions then,
// and the block's bytes [first, last) of the sample file (column_request
// says which lines they hold).
struct planned_block {
  file_version samples, settings;
  std::uint64_t first, last;
};

// What a read is asked for, but the files and how it reports.
struct read_request {
  field_precision precision = field_precision::double_digits;
  unsigned threads = 1;
  std::optional<planned_block> block;
  std::vector<std::size_t> chosen;  // the record's columns; empty for all
};

read_request request_of(const py::object& request) {
  read_request read;
  read.precision = request.attr("double_digits").cast<bool>() ? field_precision::double_digits
                                                              : field_precision::single;
  read.threads = request.attr("threads").cast<unsigned>();
  if (const py::object block = request.attr("block"); !block.is_none()) {
    using version_tuple =
        std::tuple<std::uint64_t, std::int64_t, std::int64_t, std::uint64_t, std::uint64_t>;
    const auto version_of = [](const version_tuple& version) {
      const auto [size, modified_ns, changed_ns, inode, device] = version;
      return file_version{size, modified_ns, changed_ns, inode, device};
    };
    const auto [samples, settings, first, last] =
        block.cast<std::tuple<version_tuple, version_tuple, std::uint64_t, std::uint64_t>>();
    read.block = planned_block{version_of(samples), version_of(settings), first, last};
  }
  if (const py::object chosen = request.attr("columns"); !chosen.is_none()) {
    read.chosen = chosen.cast<std::vector<std::size_t>>();
  }
  return read;
}

// How a file differs from the version `then` that its blocks were planned
// on, or nothing where it does not.
std::optional<std::string> change_since(const input_file& file, const file_version& then) {
  const std::optional<file_version>& now = file.version;
  if (now == then) return std::nullopt;
  if (!now) return "not a regular file now";
  if (now->size != then.size) {
    return std::to_string(then.size) + " bytes then, " + std::to_string(now->size) + " now";
  }
  if (now->inode != then.inode || now->device != then.device) return "another file now";
  return "written to since";
}

// The message of a recording whose files are no longer those the request's
// block was planned on, naming the first that changed, after the base name;
// nothing where neither has.
std::optional<std::string> planned_files_changed(const input_file& settings,
                                                 const input_file& samples,
                                                 const read_request& request) {
  if (!request.block) return std::nullopt;
  for (const auto& [file, then, name, what] :
       {std::tuple{&settings, &request.block->settings, ".HDX", "settings"},
        std::tuple{&samples, &request.block->samples, ".SMX", "sample"}}) {
    if (const auto change = change_since(*file, *then)) {
      return name + std::string(": the ") + what + " file changed since its blocks were planned (" +
             *change + "); call scan() or read_dask() again to plan them anew";
    }
  }
  return std::nullopt;
}

// The message for a sample file that is no longer the version it was when
// opened for this read, found once the read failed: a file cut short or
// rewritten meanwhile reads as a parse error, which it is not.
std::optional<std::string> changed_while_read(const input_file& samples,
                                              const read_request& request) {
  struct stat info {};
  if (!samples.version || fstat(samples.descriptor, &info) != 0) return std::nullopt;
  const auto now = static_cast<std::uint64_t>(info.st_size);
  const std::uint64_t expected =
      request.block ? request.block->samples.size : samples.version->size;
  if (now < expected) {
    return ".SMX: the sample file shrank from " + std::to_string(expected) + " to " +
           std::to_string(now) + " bytes while it was read" +
           (request.block ? "; call scan() or read_dask() again to plan its blocks anew" : "");
  }
  if (now != samples.version->size || nanoseconds(info.st_mtim) != samples.version->modified_ns ||
      nanoseconds(info.st_ctim) != samples.version->changed_ns) {
    return ".SMX: the sample file changed while it was read";
  }
  return std::nullopt;
}

// What read_columns is asked for a regular sample file of `size` bytes.
column_request column_request_of(const read_request& request, std::uint64_t size) {
  column_request columns{.precision = request.precision,
                         .threads = request.threads,
                         .size = size,
                         .chosen = request.chosen};
  if (request.block) {
    columns.first = request.block->first;
    columns.last = request.block->last;
  }
  return columns;
}

// The table of a regular sample file, or of a block of it, read in
// `threads` threads while this one polls; of any other, read from start to
// end on this thread.
column_table read_table(recording_files& files, const read_request& request, poller& poll,
                        std::uint64_t& done) {
  std::istream settings(&files.settings->buffer);
  if (const auto size = files.samples->size) {
    std::atomic<std::uint64_t> parsed = 0;
    const auto poll_parsed = [&] {
      if (poll.needed()) poll(parsed.load(std::memory_order_relaxed), size);
    };
    column_table table = read_columns(settings, files.samples->descriptor,
                                      column_request_of(request, *size), parsed, poll_parsed);
    done = parsed;
    return table;
  }
  polling_buffer samples_buffer(*files.samples, poll);
  std::istream samples(&samples_buffer);
  measurement record(settings, samples, request.precision);
  done = samples_buffer.done();
  return columns_of(record);
}

// The capsule name of a table's shared block, which a NumPy array's base is.
constexpr const char* table_capsule = "tavrinreader.table";

// A table's block, shared by the NumPy array over it and Arrow's exports: a
// block of one double for a table without rows, so that no buffer is null.
arrow_export::shared_values shared_block(column_table& table) {
  double* const block =
      table.rows > 0 ? table.values.release() : static_cast<double*>(std::malloc(sizeof(double)));
  if (block == nullptr) throw std::bad_alloc();
  return arrow_export::shared_values(block, std::free);
}

// (interval, origin, buttons, unit, table); the table is a writable array,
// column after column, whose base shares the reader's block.
py::tuple read_recording(const py::str& settings_name, const py::str& samples_name,
                         const py::object& request_object) {
  const read_request request = request_of(request_object);
  const py::object progress = request_object.attr("progress");
  recording_files files(settings_name, samples_name);
  const py::str base = samples_name[py::slice(0, -4, 1)];
  const auto raise_runtime_error = [&](const std::string& after_base) {
    const py::str message = base + py::str(after_base);
    PyErr_SetObject(PyExc_RuntimeError, message.ptr());
    throw py::error_already_set();
  };
  if (const auto change = planned_files_changed(*files.settings, *files.samples, request)) {
    raise_runtime_error(*change);
  }
  poller poll(request_object.attr("check_signals").cast<bool>(), progress);
  std::optional<column_table> table;
  std::optional<std::string> changed;
  std::uint64_t done = 0;
  {
    const py::gil_scoped_release unlocked;
    try {
      table.emplace(read_table(files, request, poll, done));
    } catch (const python_error_pending&) {
    } catch (const parse_error&) {
      // Abandoned for a Python error, which is raised below instead.
      if (poll.pending()) {
      } else if (!(changed = changed_while_read(*files.samples, request))) {
        throw;
      }
    } catch (const std::invalid_argument&) {
      changed = ".SMX: the sample file changed since its columns were chosen: its buttons differ";
    }
  }
  if (auto& pending = poll.pending()) throw std::move(*pending);
  if (changed) raise_runtime_error(*changed);
  if (!progress.is_none()) progress(done, done);

  const auto columns = static_cast<py::ssize_t>(table->columns());
  const auto rows = static_cast<py::ssize_t>(table->rows);
  auto* const shared = new arrow_export::shared_values(shared_block(*table));
  const py::capsule owner(shared, table_capsule, [](PyObject* capsule) {
    delete static_cast<arrow_export::shared_values*>(PyCapsule_GetPointer(capsule, table_capsule));
  });
  const py::array_t<double, py::array::f_style> values({rows, columns}, shared->get(), owner);
  const recording_header& header = table->header;
  return py::make_tuple(header.dt, origin_tuple(header.origin), file_text(header.buttons),
                        file_text(header.unit), values);
}

// ---- Windows ----

// Raises the OSError of a sample file that did not open, ValueError for one
// that is not a regular file.
void check_window_file(const input_file& samples, const py::str& samples_name) {
  if (samples.error != 0) raise_os_error(samples.error, samples_name);
  if (!samples.size) throw py::value_error("a window is searched in a regular file only");
}

// (first, last, out-of-order line or 0, reads): the bytes of the data lines
// of SAMPLES whose first field times SCALE lies in [LOW, HIGH].
py::tuple find_window(const py::str& samples_name, bool double_digits, double scale, double low,
                      double high) {
  const input_file samples(file_system_name(samples_name));
  check_window_file(samples, samples_name);
  sample_window window;
  {
    const py::gil_scoped_release unlocked;
    window = find_sample_window(
        samples.descriptor, *samples.size,
        double_digits ? field_precision::double_digits : field_precision::single, scale, low, high);
  }
  return py::make_tuple(window.first, window.last, window.out_of_order_line, window.reads);
}

// (keys, starts): the first field of every data line of SAMPLES, as the
// reader reads it, and where the line starts.
py::tuple first_fields(const py::str& samples_name, bool double_digits, std::uint64_t first,
                       std::uint64_t last, bool integers) {
  const input_file samples(file_system_name(samples_name));
  check_window_file(samples, samples_name);
  sample_lines_keys lines;
  {
    const py::gil_scoped_release unlocked;
    lines = sample_keys(samples.descriptor, *samples.size,
                        double_digits ? field_precision::double_digits : field_precision::single,
                        first, last, integers);
  }
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(lines.keys.size())};
  return py::make_tuple(py::array_t<double>(shape, lines.keys.data()),
                        py::array_t<std::uint64_t>(shape, lines.starts.data()));
}

// ---- Arrow ----

// A capsule of the PyCapsule interface that owns `exported`: released, if
// its consumer has not taken it, and freed with the capsule.
template <typename Struct>
py::object arrow_capsule(std::unique_ptr<Struct> exported, const char* name) {
  const auto free_unless_taken = [](PyObject* capsule) {
    auto* const owned =
        static_cast<Struct*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
    if (owned->release != nullptr) owned->release(owned);
    delete owned;
  };
  PyObject* const capsule = PyCapsule_New(exported.get(), name, free_unless_taken);
  if (capsule == nullptr) throw py::error_already_set();
  exported.release();
  return py::reinterpret_steal<py::object>(capsule);
}

arrow_export::layout layout_of(const std::vector<std::string>& names,
                               const std::string& pandas_metadata) {
  return {names, nullptr, pandas_metadata};
}

// ValueError unless `requested` (None, or an arrow_schema capsule) asks for
// the layout's own schema.
void check_requested(const arrow_export::layout& columns, const py::object& requested) {
  if (requested.is_none()) return;
  auto* const schema =
      static_cast<ArrowSchema*>(PyCapsule_GetPointer(requested.ptr(), "arrow_schema"));
  if (schema == nullptr) throw py::error_already_set();
  if (!arrow_export::same_schema(columns, *schema)) {
    throw py::value_error(
        "a recording is exported as its own schema only (float64 columns of its names): the "
        "requested schema differs");
  }
}

// The table's block as the exports share it: its NumPy array's own, where
// the reader made the array, otherwise a copy of its columns.
arrow_export::batch batch_of(
    const py::array_t<double, py::array::f_style | py::array::forcecast>& table) {
  const auto rows = static_cast<std::int64_t>(table.shape(0));
  const py::object base = table.base();
  if (PyCapsule_IsValid(base.ptr(), table_capsule)) {
    const auto& shared =
        *static_cast<arrow_export::shared_values*>(PyCapsule_GetPointer(base.ptr(), table_capsule));
    if (shared.get() == table.data()) return {shared, rows, 0};
  }
  const std::size_t count = std::max<std::size_t>(static_cast<std::size_t>(table.size()), 1);
  auto* const copy = static_cast<double*>(std::malloc(count * sizeof(double)));
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, table.data(), static_cast<std::size_t>(table.size()) * sizeof(double));
  return {arrow_export::shared_values(copy, std::free), rows, 0};
}

// The schema of a table's batches, or of a study's (with its recordings'
// base names) where `recordings` is not None.
py::object arrow_schema(const std::vector<std::string>& names, const std::string& pandas_metadata,
                        const std::optional<std::vector<std::string>>& recordings) {
  arrow_export::layout columns = layout_of(names, pandas_metadata);
  if (recordings)
    columns.recordings = std::make_shared<const std::vector<std::string>>(*recordings);
  auto schema = std::make_unique<ArrowSchema>();
  arrow_export::export_schema(columns, schema.get());
  return arrow_capsule(std::move(schema), "arrow_schema");
}

py::tuple arrow_array(const py::array_t<double, py::array::f_style | py::array::forcecast>& table,
                      const std::vector<std::string>& names, const std::string& pandas_metadata,
                      const py::object& requested) {
  const arrow_export::layout columns = layout_of(names, pandas_metadata);
  check_requested(columns, requested);
  auto array = std::make_unique<ArrowArray>();
  arrow_export::export_array(columns, batch_of(table), array.get());
  return py::make_tuple(arrow_schema(names, pandas_metadata, std::nullopt),
                        arrow_capsule(std::move(array), "arrow_array"));
}

// A stream of the table as its one batch.
py::object arrow_stream(const py::array_t<double, py::array::f_style | py::array::forcecast>& table,
                        const std::vector<std::string>& names, const std::string& pandas_metadata,
                        const py::object& requested) {
  arrow_export::layout columns = layout_of(names, pandas_metadata);
  check_requested(columns, requested);
  auto stream = std::make_unique<ArrowArrayStream>();
  arrow_export::export_stream(
      std::move(columns),
      [rows = std::optional(batch_of(table))](const std::atomic<bool>&) mutable {
        return std::exchange(rows, std::nullopt);
      },
      stream.get());
  return arrow_capsule(std::move(stream), "arrow_array_stream");
}

// What ParseError says, for a stream that reports it as text.
std::string parse_error_text(const std::string& base, const parse_error& error) {
  const std::string kind = std::string(error.what()).substr(0, 3);
  std::string text = base + "." + kind + ": " + kind + " parse error ";
  text += error.line() == 0 ? "at the end of the file" : "at line " + std::to_string(error.line());
  if (error.field() != 0) text += ", field " + std::to_string(error.field());
  return text;
}

// A block of a study as a stream reads it: its base name as the file
// system names it, the code of its recording, and its plan.
struct stream_block {
  std::string base;
  std::int32_t recording;
  read_request request;
  // Which of the block's rows to keep, one flag each; none for all.
  std::optional<std::vector<std::uint8_t>> keep;
};

// The rows of `table` that `keep` flags, in a table of their own.
column_table kept_rows(column_table table, const std::vector<std::uint8_t>& keep) {
  const auto rows = static_cast<std::size_t>(
      std::ranges::count_if(keep, [](std::uint8_t flag) { return flag != 0; }));
  const std::size_t columns = table.columns();
  column_table kept{table.header, double_block(rows * columns), rows, table.chosen};
  double* const into = kept.values.data();
  const double* const from = table.values.data();
  for (std::size_t column = 0, at = 0; column < columns; ++column) {
    for (std::size_t row = 0; row < table.rows; ++row) {
      if (keep[row] != 0) into[at++] = from[column * table.rows + row];
    }
  }
  return kept;
}

// The block read without Python: what the stream hands on, a table of
// `columns` columns, or an exception whose message says what Python would
// raise.
arrow_export::batch read_stream_block(const stream_block& block, std::size_t columns,
                                      std::atomic<bool>& stop) {
  input_file settings(block.base + ".HDX"), samples(block.base + ".SMX");
  for (const input_file* file : {&settings, &samples}) {
    if (file->error != 0) {
      throw std::runtime_error(std::string("[Errno ") + std::to_string(file->error) + "] " +
                               std::strerror(file->error) + ": '" + block.base +
                               (file == &settings ? ".HDX'" : ".SMX'"));
    }
  }
  if (const auto change = planned_files_changed(settings, samples, block.request)) {
    throw std::runtime_error(block.base + *change);
  }
  if (!samples.size) throw std::runtime_error(block.base + ".SMX: not a regular file");
  std::istream settings_stream(&settings.buffer);
  std::atomic<std::uint64_t> parsed = 0;
  column_request request = column_request_of(block.request, *samples.size);
  request.stop = &stop;
  std::optional<std::string> changed;
  try {
    column_table table = read_columns(settings_stream, samples.descriptor, request, parsed, [] {});
    // The batch is exported under the stream's schema: never a table of
    // other columns than it names.
    if (table.columns() != columns) {
      throw std::runtime_error(block.base + ".SMX: the sample file changed while it was read: " +
                               std::to_string(table.columns()) + " columns, not " +
                               std::to_string(columns));
    }
    if (block.keep) {
      if (block.keep->size() != table.rows) {
        throw std::runtime_error(block.base + ".SMX: the sample file changed while it was read");
      }
      table = kept_rows(std::move(table), *block.keep);
    }
    const auto rows = static_cast<std::int64_t>(table.rows);
    return {shared_block(table), rows, block.recording, true};
  } catch (const parse_error& error) {
    if (!(changed = changed_while_read(samples, block.request))) {
      throw std::runtime_error(parse_error_text(block.base, error));
    }
  } catch (const std::invalid_argument&) {
    changed = ".SMX: the sample file changed since its columns were chosen: its buttons differ";
  }
  throw std::runtime_error(block.base + *changed);
}

// Raises, as soon as Python runs its pending calls on the main thread, the
// exception `raised` (a new reference, which this takes).
int raise_again(void* raised) {
  auto* const value = static_cast<PyObject*>(raised);
  PyObject* const type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
  return -1;
}

// Whether a signal handler raised, asked where a consumer asks for a batch
// on Python's main thread (`main_thread`, a kernel thread id), where
// Python's signal handlers run: consumers that read a stream whole without
// watching signals themselves (pyarrow's read_all) would otherwise read on
// to its end after Ctrl-C. What the handler raised (KeyboardInterrupt, or a
// SIGALRM handler's own exception) is raised again once the consumer
// returns to Python.
arrow_export::interruption ctrl_c_on(pid_t main_thread) {
  return [main_thread] {
    if (gettid() != main_thread) return false;
    const py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() == 0) return false;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    if (Py_AddPendingCall(raise_again, value) != 0) {
      Py_DECREF(value);
      PyErr_SetInterrupt();
    }
    return true;
  };
}

// The blocks `blocks` as one stream, each read when the one before is
// handed out.
py::object study_stream(const py::list& blocks, const std::vector<std::string>& names,
                        const std::vector<std::string>& recordings,
                        const std::string& pandas_metadata, const py::object& requested) {
  arrow_export::layout columns{names, std::make_shared<const std::vector<std::string>>(recordings),
                               pandas_metadata};
  check_requested(columns, requested);
  std::vector<stream_block> plan;
  for (const py::handle block : blocks) {
    const auto [base, recording, request, keep] = block.cast<
        std::tuple<py::str, std::int32_t, py::object, std::optional<std::vector<std::uint8_t>>>>();
    plan.push_back({file_system_name(base), recording, request_of(request), keep});
  }
  auto stream = std::make_unique<ArrowArrayStream>();
  arrow_export::export_stream(
      std::move(columns),
      [plan = std::move(plan), width = names.size(), next = std::size_t{0}](
          std::atomic<bool>& stop) mutable -> std::optional<arrow_export::batch> {
        if (next == plan.size()) return std::nullopt;
        return read_stream_block(plan[next++], width, stop);
      },
      stream.get(),
      ctrl_c_on(
          py::module_::import("threading").attr("main_thread")().attr("native_id").cast<pid_t>()));
  return arrow_capsule(std::move(stream), "arrow_array_stream");
}

}  // namespace

PYBIND11_MODULE(_core, module) {
  module.doc() = "The reader of tavrinreader; use the tavrinreader package instead.";
  module.attr("__version__") = TAVRINREADER_VERSION;
  // pybind11 before 2.12 looks NumPy's C API up on the first array it makes,
  // in a static whose initialisation imports NumPy, which may let another
  // thread take the GIL: two threads making their first arrays at once
  // (Dask's threads, each finishing a read) could then wait on each other
  // for ever. Made here, on import, the lookup is done before any thread.
  py::array_t<double>(0);
  static const py::exception<parse_error> failure(module, "ParseFailure", PyExc_ValueError);
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const parse_error& error) {
      const auto number_or_none = [](std::size_t number) -> py::object {
        if (number == 0) return py::none();
        return py::int_(number);
      };
      const py::object line = number_or_none(error.line());
      const py::object field = number_or_none(error.field());
      const py::tuple details = py::make_tuple(std::string(error.what()).substr(0, 3), line, field);
      PyErr_SetObject(failure.ptr(), details.ptr());
    }
  });
  module.def("read", &read_recording, py::arg("settings"), py::arg("samples"), py::arg("request"),
             "Reads SETTINGS (.HDX) and SAMPLES (.SMX): (interval, origin, buttons, unit,\n"
             "table). REQUEST has double_digits (fields read as doubles, else as floats),\n"
             "threads (for a regular SAMPLES), check_signals (signal handlers run while it\n"
             "reads), progress (None, or called with (bytes read, size of SAMPLES or\n"
             "None)), block (None, or (version, first, last): the lines of bytes\n"
             "[first, last) of SAMPLES, whose (size, mtime_ns, ctime_ns, inode, device)\n"
             "must still be VERSION) and columns (None, or the record's columns to read,\n"
             "ascending, from a regular SAMPLES).");
  module.def("arrow_schema", &arrow_schema, py::arg("names"), py::arg("pandas_metadata"),
             py::arg("recordings") = py::none(),
             "The arrow_schema capsule of a table of float64 columns NAMES, after a\n"
             "recording column of RECORDINGS where that is not None.");
  module.def("arrow_array", &arrow_array, py::arg("table"), py::arg("names"),
             py::arg("pandas_metadata"), py::arg("requested_schema"),
             "(arrow_schema, arrow_array) capsules of TABLE, sharing its memory where the\n"
             "reader made it.");
  module.def("arrow_stream", &arrow_stream, py::arg("table"), py::arg("names"),
             py::arg("pandas_metadata"), py::arg("requested_schema"),
             "An arrow_array_stream capsule of TABLE as its one batch.");
  module.def("study_stream", &study_stream, py::arg("blocks"), py::arg("names"),
             py::arg("recordings"), py::arg("pandas_metadata"), py::arg("requested_schema"),
             "An arrow_array_stream capsule of BLOCKS, each (base, recording code,\n"
             "request, None or a flag per row to keep), read one ahead of the consumer.");
  module.def("find_window", &find_window, py::arg("samples"), py::arg("double_digits"),
             py::arg("scale"), py::arg("low"), py::arg("high"),
             "(first, last, out-of-order line or 0, reads): the bytes of the data lines of\n"
             "SAMPLES whose first field times SCALE lies in [LOW, HIGH].");
  module.def("first_fields", &first_fields, py::arg("samples"), py::arg("double_digits"),
             py::arg("first") = 0, py::arg("last") = std::numeric_limits<std::uint64_t>::max(),
             py::arg("integers") = false,
             "(keys, starts): the first field of every data line of SAMPLES, or of the\n"
             "block [FIRST, LAST), as the reader reads it, and the byte where each line\n"
             "starts; a parse error for a first field that is not a number (or where\n"
             "INTEGERS, not a whole one).");
  module.def("read_header", &read_recording_header, py::arg("settings"), py::arg("samples"),
             "Reads SETTINGS (.HDX) and lines 1 to 9 of SAMPLES (.SMX): (interval, origin, "
             "buttons, unit).");
}
