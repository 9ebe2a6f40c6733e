// One recorded measurement: the settings file (.HDX) gives the sampling
// interval and the origin, the sample file (.SMX) the button letters and one
// row per sample. The whole table is converted in memory when a measurement
// is built, so a bad file never produces a partial table.
#ifndef TAVRINREADER_MEASUREMENT_H
#define TAVRINREADER_MEASUREMENT_H

#include <array>
#include <cstddef>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "double_block.h"
#include "parse_error.h"

/// How a sample field becomes a number. `single`: the nearest float, then
/// widened, as the program's table has it. `double_digits`: the nearest double
/// to the field's own digits. The fields read and refused are the same.
enum class field_precision { single, double_digits };

class measurement {
 public:
  /// Reads the settings stream, then the sample stream, both completely as
  /// far as the formats require. Throws parse_error on any malformed or
  /// unreadable input, and std::bad_alloc when memory runs out; no other
  /// exception comes out of the parsing. The streams are read through their
  /// buffers and not kept.
  measurement(std::istream& settings, std::istream& samples,
              field_precision precision = field_precision::single);

  /// Writes the table: the values of a row separated by ", ", each row
  /// ended by a line end and a flush. An empty table writes nothing.
  void writedata(std::ostream& out) const;

  /// Writes the three-line summary: origin, sampling interval, buttons.
  friend std::ostream& operator<<(std::ostream& out, const measurement& meas);

  /// The record as read, for callers that take the numbers themselves.
  double sampling_interval() const { return dt; }
  std::span<const double, 3> origin_values() const {
    return std::span<const double, 3>(origin.data(), 3);
  }
  const std::string& button_letters() const { return buttons; }
  /// The interval's unit, as recording_header::unit.
  const std::string& interval_unit() const { return unit; }
  /// The table, row r at r × columns(), exactly the doubles writedata formats.
  std::span<const double> table() const { return data.values(); }
  std::size_t columns() const { return 3 * buttons.size() + 1; }
  /// Hands the table over to the caller, who frees it with std::free; the
  /// record's table is then empty.
  double* release_table() { return data.release(); }

 private:
  measurement();

  void read_settings(std::istream& settings);
  template <typename Field>
  void read_samples(std::istream& samples);

  std::vector<double> origin;
  double dt = 0;
  double_block data;  // row r at r × columns()
  std::string buttons;
  std::string unit;
};

/// What a recording's settings file and the head of its sample file say:
/// the interval, the origin and the button letters, as a measurement holds
/// them, and the interval's unit.
struct recording_header {
  double dt = 0;
  std::array<double, 3> origin{};
  std::string buttons;
  /// The interval's unit, as the rest of its line names it (`,"s"` or
  /// `,ms`: the first comma-separated field there, without white space and
  /// double quotes around it); empty when the line ends after the number.
  std::string unit;
};

/// Reads the settings stream as a measurement does, and the sample stream's
/// lines 1 to 9 only, so that its cost does not grow with the rows. Throws
/// as the measurement's constructor does for the lines it reads.
recording_header read_header(std::istream& settings, std::istream& samples);

#endif  // TAVRINREADER_MEASUREMENT_H
