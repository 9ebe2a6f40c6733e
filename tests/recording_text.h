// The texts of a small recording that the reader tests build their cases on.
#ifndef TAVRINREADER_TESTS_RECORDING_TEXT_H
#define TAVRINREADER_TESTS_RECORDING_TEXT_H

#include <string>

// Interval 0.5, origin (0, 0, 0): a button's fields (a, b, c) come out as
// (b/10000 - 3, c/10000 - 3, a/10000).
inline constexpr char kHdx[] = "\"[Units]\"\nms\n0.5\n\"[Origin]\"\n0 0 0\n";

// A sample file: line 5 as given, the other head lines, then `rows`.
inline std::string sample_file(const std::string& line5, const std::string& rows) {
  return "line one\nline two\nline three\nline four\n" + line5 +
         "\nline six\nline seven\nline eight\nline nine\n" + rows;
}

#endif  // TAVRINREADER_TESTS_RECORDING_TEXT_H
