// The compiled half of the Python package: reads a recording with the
// program's own reader, without the GIL, and hands its table to NumPy as a
// block that the array alone owns. While it reads, it takes the GIL back
// briefly every 50 ms to let Ctrl-C stop it and to report progress. The
// public interface, its documentation and the exception users catch are in
// tavrinreader/recording.py.
#include <errno.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "measurement.h"

namespace py = pybind11;

namespace {

// A file opened for reading only, or the errno of the failure. A directory
// opens on Linux, but cannot be read: it is refused here, as open() refuses
// it in Python. `size` is that of a regular file, otherwise none.
struct input_file {
  std::filebuf buffer;
  int error = 0;
  std::optional<std::uint64_t> size;

  explicit input_file(const std::string& path) {
    struct stat info {};
    errno = 0;
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      error = EISDIR;
    } else if (buffer.open(path, std::ios::in)) {
      if (S_ISREG(info.st_mode)) size = static_cast<std::uint64_t>(info.st_size);
    } else {
      error = errno != 0 ? errno : EIO;
    }
  }
};

// Thrown through the reader when a poll finds a Python error pending.
struct python_error_pending {};

// The sample file as the reader takes it, counting the bytes. At most every
// 50 ms of reading it takes the GIL: on the main thread it runs the signal
// handlers, so that Ctrl-C stops the read, and it reports progress to a
// callable. An exception from either is kept and the read abandoned.
class polling_buffer : public std::streambuf {
 public:
  polling_buffer(input_file& file, bool check_signals, py::object progress)
      : file_(file), check_signals_(check_signals), progress_(std::move(progress)) {}

  std::uint64_t done() const { return done_; }
  // The Python error that ended the read, if one did.
  std::optional<py::error_already_set>& pending() { return pending_; }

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
  static constexpr std::chrono::milliseconds poll_interval{50};

  void poll_when_due() {
    if (!check_signals_ && progress_.is_none()) return;
    const auto now = clock::now();
    if (now < next_poll_) return;
    next_poll_ = now + poll_interval;
    const py::gil_scoped_acquire gil;
    try {
      if (check_signals_ && PyErr_CheckSignals() != 0) throw py::error_already_set();
      if (!progress_.is_none()) progress_(done_, size_or_none());
    } catch (py::error_already_set& error) {
      pending_ = std::move(error);
      throw python_error_pending{};
    }
  }

  py::object size_or_none() const {
    if (file_.size) return py::int_(*file_.size);
    return py::none();
  }

  input_file& file_;
  bool check_signals_;
  py::object progress_;
  std::uint64_t done_ = 0;
  clock::time_point next_poll_ = clock::now() + poll_interval;
  std::optional<py::error_already_set> pending_;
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

// (interval, origin, buttons) from the settings file and the first lines of
// the sample file.
py::tuple read_recording_header(const py::str& settings_name, const py::str& samples_name) {
  recording_files files(settings_name, samples_name);
  recording_header header;
  {
    const py::gil_scoped_release unlocked;
    std::istream settings(&files.settings->buffer), samples(&files.samples->buffer);
    header = read_header(settings, samples);
  }
  return py::make_tuple(header.dt, origin_tuple(header.origin), header.buttons);
}

// (interval, origin, buttons, table); the table is a writable array that
// owns the reader's block and frees it.
py::tuple read_recording(const py::str& settings_name, const py::str& samples_name,
                         bool double_digits, bool check_signals, const py::object& progress) {
  recording_files files(settings_name, samples_name);
  polling_buffer samples_buffer(*files.samples, check_signals, progress);
  std::optional<measurement> record;
  {
    const py::gil_scoped_release unlocked;
    std::istream settings(&files.settings->buffer), samples(&samples_buffer);
    try {
      record.emplace(settings, samples,
                     double_digits ? field_precision::double_digits : field_precision::single);
    } catch (const parse_error&) {
      // Abandoned for a Python error, which is raised below instead.
      if (!samples_buffer.pending()) throw;
    }
  }
  if (auto& pending = samples_buffer.pending()) throw std::move(*pending);
  if (!progress.is_none()) progress(samples_buffer.done(), samples_buffer.done());

  const auto columns = static_cast<py::ssize_t>(record->columns());
  const auto rows = static_cast<py::ssize_t>(record->table().size()) / columns;
  py::array_t<double> table;
  if (rows == 0) {
    table = py::array_t<double>({rows, columns});
  } else {
    double* const block = record->release_table();
    const py::capsule owner(block, [](void* owned) { std::free(owned); });
    table = py::array_t<double>({rows, columns}, block, owner);
  }
  return py::make_tuple(record->sampling_interval(), origin_tuple(record->origin_values()),
                        record->button_letters(), table);
}

}  // namespace

PYBIND11_MODULE(_core, module) {
  module.doc() = "The reader of tavrinreader; use the tavrinreader package instead.";
  module.attr("__version__") = TAVRINREADER_VERSION;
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
             py::arg("double_digits"), py::arg("check_signals"), py::arg("progress"),
             "Reads SETTINGS (.HDX) and SAMPLES (.SMX): (interval, origin, buttons, table).\n"
             "With DOUBLE_DIGITS, fields are read as doubles, otherwise as floats.\n"
             "With CHECK_SIGNALS, signal handlers run while it reads; PROGRESS, unless None,\n"
             "is called with (bytes read, size of SAMPLES or None).");
  module.def("read_header", &read_recording_header, py::arg("settings"), py::arg("samples"),
             "Reads SETTINGS (.HDX) and lines 1 to 9 of SAMPLES (.SMX): (interval, origin, "
             "buttons).");
}
