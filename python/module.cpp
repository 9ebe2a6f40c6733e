// The compiled half of the Python package: reads a recording with the
// program's own reader, without the GIL, on every core it is given for a
// regular file, and hands its table to NumPy as a block of columns that the
// array alone owns. While it reads, it takes the GIL back briefly every
// 50 ms to let Ctrl-C stop it and to report progress. The
// public interface, its documentation and the exception users catch are in
// tavrinreader/recording.py.
#include <errno.h>
#include <fcntl.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "column_reader.h"
#include "measurement.h"

namespace py = pybind11;

namespace {

// A file descriptor's bytes in order, for files that are read from start to
// end: pipes, FIFOs and the settings file. A read error throws
// std::ios_base::failure, which the readers report as a parse error.
class descriptor_buffer : public std::streambuf {
 public:
  explicit descriptor_buffer(int descriptor) : descriptor_(descriptor) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t got;
    do {
      got = ::read(descriptor_, block_, sizeof block_);
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw std::ios_base::failure("read error");
    if (got == 0) return traits_type::eof();
    setg(block_, block_, block_ + got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int descriptor_;
  char block_[1 << 16];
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
  return py::make_tuple(header.dt, origin_tuple(header.origin), header.buttons, header.unit);
}

// A block of a recording, as a study planned it: the sample file's version
// then, and the block's bytes [first, last) (column_request says which
// lines they hold).
struct planned_block {
  file_version version;
  std::uint64_t first, last;
};

// The table of a regular sample file, or of a block of it, read in
// `threads` threads while this one polls; of any other, read from start to
// end on this thread.
column_table read_table(recording_files& files, field_precision precision, unsigned threads,
                        const std::optional<planned_block>& block, poller& poll,
                        std::uint64_t& done) {
  std::istream settings(&files.settings->buffer);
  if (const auto size = files.samples->size) {
    column_request request{.precision = precision, .threads = threads, .size = *size};
    if (block) {
      request.first = block->first;
      request.last = block->last;
    }
    std::atomic<std::uint64_t> parsed = 0;
    const auto poll_parsed = [&] {
      if (poll.needed()) poll(parsed.load(std::memory_order_relaxed), size);
    };
    column_table table =
        read_columns(settings, files.samples->descriptor, request, parsed, poll_parsed);
    done = parsed;
    return table;
  }
  polling_buffer samples_buffer(*files.samples, poll);
  std::istream samples(&samples_buffer);
  measurement record(settings, samples, precision);
  done = samples_buffer.done();
  return columns_of(record);
}

// (interval, origin, buttons, unit, table); the table is a writable array, column
// after column, that owns the reader's block and frees it.
py::tuple read_recording(const py::str& settings_name, const py::str& samples_name,
                         bool double_digits, unsigned threads, bool check_signals,
                         const py::object& progress, const py::object& block_bytes) {
  std::optional<planned_block> block;
  if (!block_bytes.is_none()) {
    using version_tuple =
        std::tuple<std::uint64_t, std::int64_t, std::int64_t, std::uint64_t, std::uint64_t>;
    const auto [version, first, last] =
        block_bytes.cast<std::tuple<version_tuple, std::uint64_t, std::uint64_t>>();
    const auto [size, modified_ns, changed_ns, inode, device] = version;
    block = planned_block{{size, modified_ns, changed_ns, inode, device}, first, last};
  }
  recording_files files(settings_name, samples_name);
  if (block && files.samples->version != block->version) {
    const std::optional<file_version>& now = files.samples->version;
    const std::string what =
        !now                               ? "not a regular file now"
        : now->size != block->version.size ? std::to_string(block->version.size) + " bytes then, " +
                                                 std::to_string(now->size) + " now"
        : now->inode != block->version.inode || now->device != block->version.device
            ? "another file now"
            : "written to since";
    PyErr_Format(PyExc_RuntimeError,
                 "%S: the sample file changed since its blocks were planned (%s); plan them again",
                 samples_name.ptr(), what.c_str());
    throw py::error_already_set();
  }
  poller poll(check_signals, progress);
  const field_precision precision =
      double_digits ? field_precision::double_digits : field_precision::single;
  std::optional<column_table> table;
  std::uint64_t done = 0;
  {
    const py::gil_scoped_release unlocked;
    try {
      table.emplace(read_table(files, precision, threads, block, poll, done));
    } catch (const python_error_pending&) {
    } catch (const parse_error&) {
      // Abandoned for a Python error, which is raised below instead.
      if (!poll.pending()) throw;
    }
  }
  if (auto& pending = poll.pending()) throw std::move(*pending);
  if (!progress.is_none()) progress(done, done);

  const auto columns = static_cast<py::ssize_t>(table->columns());
  const auto rows = static_cast<py::ssize_t>(table->rows);
  using column_array = py::array_t<double, py::array::f_style>;
  column_array values;
  if (rows == 0) {
    values = column_array({rows, columns});
  } else {
    double* const block = table->values.release();
    const py::capsule owner(block, [](void* owned) { std::free(owned); });
    values = column_array({rows, columns}, block, owner);
  }
  const recording_header& header = table->header;
  return py::make_tuple(header.dt, origin_tuple(header.origin), header.buttons, header.unit,
                        values);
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
  module.def("read", &read_recording, py::arg("settings"), py::arg("samples"),
             py::arg("double_digits"), py::arg("threads"), py::arg("check_signals"),
             py::arg("progress"), py::arg("block") = py::none(),
             "Reads SETTINGS (.HDX) and SAMPLES (.SMX): (interval, origin, buttons, unit,\n"
             "table).\n"
             "With DOUBLE_DIGITS, fields are read as doubles, otherwise as floats; a regular\n"
             "SAMPLES in THREADS threads. BLOCK, unless None, is (version, first, last):\n"
             "the lines of bytes [first, last) of SAMPLES, whose (size, mtime_ns, ctime_ns,\n"
             "inode, device) must still be VERSION.\n"
             "With CHECK_SIGNALS, signal handlers run while it reads; PROGRESS, unless None,\n"
             "is called with (bytes read, size of SAMPLES or None).");
  module.def("read_header", &read_recording_header, py::arg("settings"), py::arg("samples"),
             "Reads SETTINGS (.HDX) and lines 1 to 9 of SAMPLES (.SMX): (interval, origin, "
             "buttons, unit).");
}
