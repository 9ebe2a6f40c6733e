// tavrinreader BASE [OUTPUT]: converts the recording BASE.HDX + BASE.SMX into
// a comma-separated table on OUTPUT, or on standard output when OUTPUT is
// absent or "-". All three files are opened before anything is parsed, and
// the table is written only once both inputs have been read completely.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <iostream>
#include <new>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>

#include "measurement.h"

namespace {

enum exit_status : int {
  exit_success = 0,       // the table was written, or the usage text printed
  exit_failure = 1,       // a parse error, out of memory, or a failed write
  exit_open_failure = 2,  // a file could not be opened, or must not be
};

void help_message() {
  std::cout << "Usage:\n"
               "    tavrinreader <basename> [<output>]\n"
               "\n"
               "    Writes csv data from the HDX and SMX files to \"output\".\n"
               "    When no output specified it writes the extracted data to "
               "stdout.\n"
               "\n"
               "Example:\n"
               "    If there is /path/to/DATA.SMX and /path/to/DATA.HDX in the "
               "same directory then it should be invoked like:\n"
               "\n"
               "    tavrinreader /path/to/DATA output.csv"
            << std::endl;
}

int report(const char* what, const std::string& name, int status) {
  std::cerr << what << name << '\n';
  return status;
}

struct file_identity {
  dev_t device;
  ino_t inode;
  bool operator==(const file_identity&) const = default;
};

// Only a regular file loses its contents when the table is written to it, so
// only regular files are compared: an input and the output may well share a
// pipe, a terminal or /dev/null.
std::optional<file_identity> regular_file(int stat_result, const struct stat& info) {
  if (stat_result != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return file_identity{info.st_dev, info.st_ino};
}

std::optional<file_identity> regular_file(const std::string& path) {
  struct stat info {};
  return regular_file(stat(path.c_str(), &info), info);
}

bool is_open(int descriptor) { return fcntl(descriptor, F_GETFD) != -1 || errno != EBADF; }

// A descriptor among 0, 1 and 2 that the program was started without would
// go to the next file opened, perhaps the sample file, which is open for
// writing: messages or the table would then land in the recording. Each one
// closed is opened on /dev/null first. Returns false when that fails.
bool fill_closed_standard_descriptors() {
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
    // open() takes the lowest free descriptor: this one, as those below are open.
    if (!is_open(descriptor) && open("/dev/null", O_RDWR) != descriptor) return false;
  }
  return true;
}

// The table's sink, written to with write(2) directly: writedata hands over
// each row whole and then flushes it, so a stream's buffer would only copy
// the row on its way. A short count on sputn is a failed write.
class descriptor_output : public std::streambuf {
 public:
  explicit descriptor_output(int descriptor) : descriptor_(descriptor) {}

 protected:
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    std::streamsize done = 0;
    while (done < count) {
      const ssize_t wrote =
          ::write(descriptor_, text + done, static_cast<std::size_t>(count - done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) break;
      done += wrote;
    }
    return done;
  }
  int_type overflow(int_type next) override {
    if (traits_type::eq_int_type(next, traits_type::eof())) return traits_type::not_eof(next);
    const char character = traits_type::to_char_type(next);
    return xsputn(&character, 1) == 1 ? next : traits_type::eof();
  }

 private:
  int descriptor_;
};

// Standard output as the program was started with it, whatever name it was
// opened by.
std::optional<file_identity> standard_output_identity() {
  struct stat info {};
  return regular_file(fstat(STDOUT_FILENO, &info), info);
}

}  // namespace

int main(int argc, char** argv) {
  // The table is never silently thrown away: a closed standard output is a
  // failed write, even once it is open on /dev/null.
  const bool standard_output_closed = !is_open(STDOUT_FILENO);
  if (!fill_closed_standard_descriptors()) {
    return report("Unable to open file: ", "/dev/null", exit_open_failure);
  }
  if (standard_output_closed) std::cout.setstate(std::ios::badbit);
  const auto standard_output = standard_output_identity();
  if (argc < 2) {
    help_message();
    if (!std::cout) return report("Unable to write file: ", "-", exit_failure);
    return exit_success;
  }
  const std::string basename = argv[1];
  const std::string output = argc > 2 ? argv[2] : "-";
  const bool to_stdout = output == "-";

  // Each input is identified right after it is opened, so that the check
  // below compares the output with the files that are actually read.
  const std::string settings_name = basename + ".HDX";
  std::ifstream settings(settings_name);
  if (!settings) return report("Unable to open file: ", settings_name, exit_open_failure);
  const auto settings_file = regular_file(settings_name);

  // Opened for update (never created or truncated) so that a sample file
  // that cannot be written is refused; nothing is ever written to it.
  const std::string samples_name = basename + ".SMX";
  std::fstream samples(samples_name, std::ios::in | std::ios::out);
  if (!samples) return report("Unable to open file: ", samples_name, exit_open_failure);
  const auto samples_file = regular_file(samples_name);

  // A named output is emptied before the inputs are parsed, and standard
  // output may be an input opened by the shell (>> DATA.SMX): either would
  // destroy the recording.
  const auto output_file = to_stdout ? standard_output : regular_file(output);
  if (output_file && (output_file == settings_file || output_file == samples_file)) {
    return report("Refusing to overwrite input file: ", output, exit_open_failure);
  }
  // Created or emptied as std::ofstream would: O_CREAT | O_TRUNC, mode 0666
  // less the umask.
  const int descriptor = to_stdout
                             ? STDOUT_FILENO
                             : open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (descriptor < 0) return report("Unable to open file: ", output, exit_open_failure);
  descriptor_output table(descriptor);
  std::ostream sink(&table);
  if (to_stdout && standard_output_closed) sink.setstate(std::ios::badbit);

  try {
    const measurement meas(settings, samples);
    meas.writedata(sink);
  } catch (const std::bad_alloc&) {
    return report("Out of memory", "", exit_failure);
  } catch (const std::exception& error) {
    return report(error.what(), "", exit_failure);
  }

  if (!to_stdout && close(descriptor) != 0) sink.setstate(std::ios::badbit);
  if (!sink) return report("Unable to write file: ", output, exit_failure);
  return exit_success;
}
