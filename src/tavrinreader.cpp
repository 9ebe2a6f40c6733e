// tavrinreader BASE [OUTPUT]: converts the recording BASE.HDX + BASE.SMX into
// a comma-separated table on OUTPUT, or on standard output when OUTPUT is
// absent or "-". All three files are opened before anything is parsed, and
// the table is written only once both inputs have been read completely.
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>

#include "measurement.h"

namespace {

enum exit_status : int {
  exit_converted = 0,
  exit_failed = 1,  // a parse error, or the table could not be written
  exit_unopenable = 2,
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

bool same_file(const std::string& a, const std::string& b) {
  std::error_code unused;
  return std::filesystem::equivalent(a, b, unused);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    help_message();
    return exit_converted;
  }
  const std::string basename = argv[1];
  const std::string output = argc > 2 ? argv[2] : "-";
  const bool to_stdout = output == "-";

  const std::string settings_name = basename + ".HDX";
  std::ifstream settings(settings_name);
  if (!settings) return report("Unable to open file: ", settings_name, exit_unopenable);

  // Opened for update (never created or truncated) so that a sample file
  // that cannot be written is refused; nothing is ever written to it.
  const std::string samples_name = basename + ".SMX";
  std::fstream samples(samples_name, std::ios::in | std::ios::out);
  if (!samples) return report("Unable to open file: ", samples_name, exit_unopenable);

  // The output is emptied before the inputs are parsed, so naming an input
  // as the output would destroy the recording.
  if (!to_stdout && (same_file(output, settings_name) || same_file(output, samples_name))) {
    return report("Refusing to overwrite input file: ", output, exit_unopenable);
  }
  std::ofstream file;
  if (!to_stdout) {
    file.open(output, std::ios::out | std::ios::trunc);
    if (!file) return report("Unable to open file: ", output, exit_unopenable);
  }
  std::ostream& sink = to_stdout ? std::cout : file;

  try {
    const measurement meas(settings, samples);
    meas.writedata(sink);
  } catch (const std::exception& error) {
    std::cerr << error.what() << '\n';
    return exit_failed;
  }

  sink.flush();
  if (!to_stdout) file.close();
  if (!sink) return report("Unable to write file: ", output, exit_failed);
  return exit_converted;
}
