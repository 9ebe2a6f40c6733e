// The compiled half of the Python package: reads a recording with the
// program's own reader and hands its table to NumPy without a copy. The
// public interface, its documentation and the exception users catch are in
// tavrinreader/__init__.py.
#include <errno.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "measurement.h"

namespace py = pybind11;

namespace {

// Opens `name` (a str) for reading only, or raises the OSError subclass that
// matches the failure, with `filename` set. A directory opens on Linux, but
// cannot be read: it is refused here, as open() refuses it in Python.
std::ifstream open_for_reading(const py::str& name) {
  const auto path = py::reinterpret_steal<py::bytes>(PyUnicode_EncodeFSDefault(name.ptr()));
  if (!path) throw py::error_already_set();
  const std::string file = path;
  struct stat info {};
  errno = 0;
  std::ifstream in;
  if (stat(file.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    errno = EISDIR;
  } else {
    in.open(file);
    if (in) return in;
  }
  if (errno == 0) errno = EIO;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
  throw py::error_already_set();
}

// (interval, origin, buttons, table), the table a read-only view of the
// record's own block, which lives as long as the array does.
py::tuple read_recording(const py::str& settings_name, const py::str& samples_name) {
  std::ifstream settings = open_for_reading(settings_name);
  std::ifstream samples = open_for_reading(samples_name);
  std::unique_ptr<measurement> meas;
  {
    const py::gil_scoped_release unlocked;
    meas = std::make_unique<measurement>(settings, samples);
  }
  // Alive until the end, owned by `meas` or by the array.
  const measurement& record = *meas;
  const auto columns = static_cast<py::ssize_t>(record.columns());
  const auto rows = static_cast<py::ssize_t>(record.table().size()) / columns;
  py::array_t<double> table;
  if (rows == 0) {
    table = py::array_t<double>({rows, columns});
  } else {
    const py::capsule owner(meas.get(),
                            [](void* owned) { delete static_cast<measurement*>(owned); });
    meas.release();  // the capsule owns it now
    table = py::array_t<double>({rows, columns}, record.table().data(), owner);
  }
  table.attr("setflags")(py::arg("write") = false);
  const auto origin = record.origin_values();
  return py::make_tuple(record.sampling_interval(), py::make_tuple(origin[0], origin[1], origin[2]),
                        record.button_letters(), table);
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
             "Reads SETTINGS (.HDX) and SAMPLES (.SMX): (interval, origin, buttons, table).");
}
