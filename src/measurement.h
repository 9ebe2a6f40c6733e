// One recorded measurement: the settings file (.HDX) gives the sampling
// interval and the origin, the sample file (.SMX) the button letters and one
// row per sample. The whole table is converted in memory when a measurement
// is built, so a bad file never produces a partial table.
#ifndef TAVRINREADER_MEASUREMENT_H
#define TAVRINREADER_MEASUREMENT_H

#include <iosfwd>
#include <string>
#include <vector>

#include "double_block.h"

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
  double_block data;  // row r at r × (3 × buttons + 1)
  std::string buttons;
};

#endif  // TAVRINREADER_MEASUREMENT_H
