// One recorded measurement: the settings file (.HDX) gives the sampling
// interval and the origin, the sample file (.SMX) the button letters and one
// row per sample. The whole table is converted in memory when a measurement
// is built, so a bad file never produces a partial table.
#ifndef TAVRINREADER_MEASUREMENT_H
#define TAVRINREADER_MEASUREMENT_H

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

class measurement {
 public:
  /// Reads the settings stream, then the sample stream, both completely as
  /// far as the formats require. Throws std::runtime_error with the message
  /// "HDX parse error" or "SMX parse error" on any malformed or unreadable
  /// input, and std::bad_alloc when memory runs out; no other exception
  /// comes out of the parsing. The streams are read through their buffers
  /// and not kept.
  measurement(std::istream& settings, std::istream& samples);

  /// Writes the table: the values of a row separated by ", ", each row
  /// ended by a line end and a flush. An empty table writes nothing.
  void writedata(std::ostream& out) const;

  /// Writes the three-line summary: origin, sampling interval, buttons.
  friend std::ostream& operator<<(std::ostream& out, const measurement& meas);

 private:
  measurement();

  void read_settings(std::istream& settings);
  void read_samples(std::istream& samples);

  std::vector<double> origin;
  double dt = 0;
  std::vector<std::vector<double>> data;
  std::string buttons;
};

/// Converts the number at the start of `field` exactly as std::stof does in
/// the C locale (leading white space, decimal, hexadecimal, inf and nan forms;
/// trailing text ignored). Returns false where std::stof would throw: no
/// number at the start, or a value out of single-precision range.
bool parse_float(std::string_view field, float& value);

/// Longest text format_general writes: "-1.23457e-308".
constexpr std::size_t max_general_length = 13;
/// Bytes format_general may use at `first`: the text and scratch after it.
constexpr std::size_t general_room = 32;

/// Writes `value` as printf's "%g" does in the C locale (six significant
/// digits) at `first`, which has room for general_room bytes. Returns the
/// end of the text.
char* format_general(char* first, double value);

#endif  // TAVRINREADER_MEASUREMENT_H
