// The readers and the writer on in-memory streams. Expected tables are worked
// out by hand from the file formats, never from the code's own arithmetic.
#include "measurement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <exception>
#include <ios>
#include <limits>
#include <new>
#include <ostream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "recording_text.h"

namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Builds the record from both texts and prints its table through writedata. A parse error from the
// constructor passes straight to the caller.
std::string convert(const std::string& hdx, const std::string& smx) {
  std::istringstream settings(hdx), samples(smx);
  std::ostringstream out;
  measurement(settings, samples).writedata(out);
  return out.str();
}

// Prints through operator<< rather than writedata, so a test can check origin, interval and
// buttons apart from the rows.
std::string summary(const std::string& hdx, const std::string& smx) {
  std::istringstream settings(hdx), samples(smx);
  std::ostringstream out;
  out << measurement(settings, samples);
  return out.str();
}

// The streams are made inside the lambda because the matcher needs something to call, and it is
// that call which must throw. The whole message is compared, so a position added to its text would
// fail here.
void expect_parse_error(const std::string& hdx, const std::string& smx, const char* message) {
  const auto build = [&] {
    std::istringstream settings(hdx), samples(smx);
    measurement meas(settings, samples);
  };
  EXPECT_THAT(build, ThrowsMessage<std::runtime_error>(StrEq(message)));
}

// ---- Settings file ----

struct settings_case {
  const char* why;
  const char* hdx;
  const char* summary;  // nullptr: "HDX parse error"
};

// Together the cases fix the order of reading: a line that starts with the quoted units marker,
// one line skipped, the interval, the origin marker, then three numbers separated by white space.
// In "4\"[Origin]\"" the interval is 4, and the marker is found in what is left of that same line.
const settings_case settings_cases[] = {
    {"smallest file", "\"[Units]\"\nany text\n0.5\n\"[Origin]\"\n1 2 0.5\n",
     "Origin: 1, 2, 0.5\nSampling interval: 0.5\nButtons: AB\n"},
    {"text after the markers, CRLF, unit after the interval",
     "[Header]\r\n\"[Units]\",s\r\nTime,X\r\n0.01,ms\r\n\"[Origin]\"\r\n"
     "0.5 0.25 0.1\r\n",
     "Origin: 0.5, 0.25, 0.1\nSampling interval: 0.01\nButtons: AB\n"},
    {"blank lines before the interval, origin on three lines, no final eol",
     "\"[Units]\"\nskipped\n\n\n  2e-3\n\"[Origin]\"\n-1\n\t2.5\n3",
     "Origin: -1, 2.5, 3\nSampling interval: 0.002\nButtons: AB\n"},
    {"rest of the interval's line is the first line searched",
     "\"[Units]\"\nx\n4\"[Origin]\"\n4 5 6\n",
     "Origin: 4, 5, 6\nSampling interval: 4\nButtons: AB\n"},
    {"an origin marker before the units marker is passed over",
     "\"[Origin]\"\n9 9 9\n\"[Units]\"\nx\n1\n\"[Origin]\"\n1 2 3\n",
     "Origin: 1, 2, 3\nSampling interval: 1\nButtons: AB\n"},
    {"anything after the third origin value",
     "\"[Units]\"\nx\n1\n\"[Origin]\"\n1 2 3,garbage\nnot a number\n",
     "Origin: 1, 2, 3\nSampling interval: 1\nButtons: AB\n"},
    {"empty file", "", nullptr},
    {"marker without its quotes", "[Units]\nx\n1\n\"[Origin]\"\n1 2 3\n", nullptr},
    {"marker in lower case", "\"[units]\"\nx\n1\n\"[Origin]\"\n1 2 3\n", nullptr},
    {"marker is not at the start", " \"[Units]\"\nx\n1\n\"[Origin]\"\n1 2 3\n", nullptr},
    {"no line after the units marker", "\"[Units]\"", nullptr},
    {"no interval", "\"[Units]\"\nx\n", nullptr},
    {"interval is text", "\"[Units]\"\nx\nms\n\"[Origin]\"\n1 2 3\n", nullptr},
    {"interval beyond float, within double", "\"[Units]\"\nx\n1e39\n\"[Origin]\"\n1 2 3\n",
     "Origin: 1, 2, 3\nSampling interval: 1e+39\nButtons: AB\n"},
    {"interval beyond double", "\"[Units]\"\nx\n1e400\n\"[Origin]\"\n1 2 3\n", nullptr},
    {"no origin marker", "\"[Units]\"\nx\n1\n1 2 3\n", nullptr},
    {"origin separated by commas", "\"[Units]\"\nx\n1\n\"[Origin]\"\n1,2,3\n", nullptr},
    {"two origin values", "\"[Units]\"\nx\n1\n\"[Origin]\"\n1 2\n", nullptr},
    {"origin before the units marker only", "\"[Origin]\"\n1 2 3\n\"[Units]\"\nx\n1\n", nullptr},
};

TEST(SettingsTest, ReadsIntervalAndOriginOrFails) {
  // A valid sample file without rows, so that success or failure depends on the settings text
  // alone.
  const std::string smx = sample_file("x,AB", "");
  for (const settings_case& c : settings_cases) {
    SCOPED_TRACE(c.why);
    if (c.summary) {
      EXPECT_EQ(summary(c.hdx, smx), c.summary);
    } else {
      expect_parse_error(c.hdx, smx, "HDX parse error");
    }
  }
}

// Both files are empty and either would fail alone, so the message shows which one is read first.
TEST(SettingsTest, SettingsErrorComesBeforeSampleError) {
  expect_parse_error("", "", "HDX parse error");
}

// ---- Sample file: button letters ----

struct buttons_case {
  const char* line5;
  const char* buttons;  // nullptr: "SMX parse error"
};

// The buttons are the first run of capital letters in the second field: "A1B" stops at the digit
// and gives A, "abC" passes over the small letters and gives C. A field of a single character is
// refused even when it is a capital, which is why tests with one button write "x, A" with a blank.
const buttons_case buttons_cases[] = {
    {"x,AB", "AB"},
    {"x, A", "A"},
    {"x,A1B", "A"},
    {"x,\"XYZ\",more", "XYZ"},
    {"x,abC", "C"},
    // The carriage return makes the field long enough.
    {"x,A\r", "A"},
    {"x", nullptr},
    {"x,", nullptr},
    {"x,A", nullptr},
    {"x,12", nullptr},
    {"x,ab", nullptr},
    {"AB,,CD", nullptr},
};

TEST(SampleTest, TakesButtonsFromSecondFieldOfLineFive) {
  for (const buttons_case& c : buttons_cases) {
    SCOPED_TRACE(c.line5);
    const std::string smx = sample_file(c.line5, "");
    if (c.buttons) {
      // kHdx supplies the zero origin and the interval 0.5, so only the last line differs between
      // cases.
      EXPECT_EQ(
          summary(kHdx, smx),
          std::string("Origin: 0, 0, 0\nSampling interval: 0.5\nButtons: ") + c.buttons + "\n");
    } else {
      expect_parse_error(kHdx, smx, "SMX parse error");
    }
  }
}

// ---- Sample file: data rows ----

TEST(SampleTest, ConvertsWorkedExample) {
  // Two buttons need 1 + 2 × 3 = 7 fields. The time is 3 × 0.5 = 1.5. The first button's fields
  // come out in the order second, third, first: 20000 / 10000 - 3 - 1 = -2, 30000 / 10000 - 3 - 2
  // = -2 and 10000 / 10000 - 0.5 = 0.5. The 3 is taken from the first two columns of a button but
  // not from its third.
  const std::string smx = sample_file("x,AB", "3,10000,20000,30000,40000,50000,60000\n");
  EXPECT_EQ(convert("\"[Units]\"\nany text\n0.5\n\"[Origin]\"\n1 2 0.5\n", smx),
            "1.5, -2, -2, 0.5, 1, 1, 3.5\n");
  // The same row with a zero origin shows each column before the origin is subtracted.
  EXPECT_EQ(convert(kHdx, smx), "1.5, -1, 0, 1, 2, 3, 4\n");
}

struct rows_case {
  const char* why;
  const char* rows;
  const char* table;  // nullptr: "SMX parse error"
};

// Each row belongs to one button and needs four fields. In the hexadecimal case 0x10 is 16 and
// gives the time 16 × 0.5 = 8, while 0x1p4 is also 16 and gives 16 / 10000 = 0.0016 in the last
// column. One line end after the last row is optional, but a second one makes a blank row, which
// is an error.
const rows_case rows_cases[] = {
    {"no rows", "", ""},
    {"several rows in file order", "3,10000,20000,30000\n4,0,0,0\n",
     "1.5, -1, 0, 1\n2, -3, -3, 0\n"},
    {"fields after the needed ones are not read", "3,10000,20000,30000,junk,\n", "1.5, -1, 0, 1\n"},
    {"CRLF line ends", "3,10000,20000,30000\r\n4,0,0,0\r\n", "1.5, -1, 0, 1\n2, -3, -3, 0\n"},
    {"last row without line end", "3,10000,20000,30000", "1.5, -1, 0, 1\n"},
    {"leading space and trailing text", " 3,\t10000,20000abc,30000 V\n", "1.5, -1, 0, 1\n"},
    {"fractions and signs", "-2.5,-12345.5,0.5,1e4\n", "-1.25, -2.99995, -2, -1.23455\n"},
    {"hexadecimal", "0x10,0x1p4,0,0\n", "8, -3, -3, 0.0016\n"},
    {"infinities and not-a-number", "3,inf,-INFINITY,nan\n", "1.5, -inf, nan, inf\n"},
    {"negative not-a-number", "3,-nan,0,0\n", "1.5, -3, -3, -nan\n"},
    {"six significant digits", "1e6,123456789,0.0001,-0.5\n", "500000, -3, -3.00005, 12345.7\n"},
    {"small and large results", "3e-9,1,30000,1.2345e10\n", "1.5e-09, 0, 1.2345e+06, 0.0001\n"},
    {"row ends in a comma before its last field", "3,10000,20000,\n", nullptr},
    {"too few fields", "3,10000,20000\n", nullptr},
    {"blank line between rows", "3,10000,20000,30000\n\n4,0,0,0\n", nullptr},
    {"file ends with two line ends", "3,10000,20000,30000\n\n", nullptr},
    {"empty field", "3,,20000,30000\n", nullptr},
    {"text field", "3,x,20000,30000\n", nullptr},
    {"too large for single precision", "3,1e40,0,0\n", nullptr},
    {"too small for single precision", "3,1e-50,0,0\n", nullptr},
    {"bad field in a later row", "3,10000,20000,30000\n4,0,0,-\n", nullptr},
};

TEST(SampleTest, ConvertsEveryRowOrFails) {
  for (const rows_case& c : rows_cases) {
    SCOPED_TRACE(c.why);
    // One button, so the rows are checked for exactly four fields and later ones are ignored.
    const std::string smx = sample_file("x, A", c.rows);
    if (c.table) {
      EXPECT_EQ(convert(kHdx, smx), c.table);
    } else {
      expect_parse_error(kHdx, smx, "SMX parse error");
    }
  }
}

TEST(SampleTest, HoldsFieldsInSinglePrecision) {
  // 2^24 + 1 is not a float: it is held as 2^24, so 2^24 / 10000 cancels the
  // origin exactly, where a double field would leave 0.0001.
  const std::string hdx = "\"[Units]\"\nx\n1\n\"[Origin]\"\n0 0 1677.7216\n";
  // The column under test is the last one, from the second field. The 0 and 1 before it are 30000
  // / 10000 - 3 and 40000 / 10000 - 3.
  EXPECT_EQ(convert(hdx, sample_file("x, A", "16777217,16777217,30000,40000\n")),
            "1.67772e+07, 0, 1, 0\n");
}

// The table's values with the fields read as doubles, compared exactly.
std::vector<double> double_table(const std::string& hdx, const std::string& smx) {
  std::istringstream settings(hdx), samples(smx);
  const measurement meas(settings, samples, field_precision::double_digits);
  const std::span<const double> table = meas.table();
  // A span owns nothing, so the values are copied into a vector before meas goes out of scope.
  return {table.begin(), table.end()};
}

TEST(SampleTest, KeepsTheFieldsOwnDigitsInDoublePrecision) {
  // Interval 1, origin (0, 0, 0): 2^24 + 1 stays itself, and values that
  // one float holds stay apart.
  const std::string hdx = "\"[Units]\"\nx\n1\n\"[Origin]\"\n0 0 0\n";
  // Floats near 279297 are 1/32 apart, so -279297.54 and -279297.53 would both become
  // -279297.53125. The expected values divide first and then subtract 3, since another order could
  // round differently and the comparison is exact.
  EXPECT_EQ(double_table(hdx, sample_file("x, A", "16777217,1234567.8,-279297.54,-279297.53\n")),
            (std::vector<double>{16777217, -279297.54 / 10000 - 3, -279297.53 / 10000 - 3,
                                 1234567.8 / 10000}));
  // Fields that are not plain decimals must keep double precision too: 0x1.8p1 is 1.5 × 2 = 3, a
  // plus sign and leading blanks are accepted, and the x after 1e-3 is ignored.
  EXPECT_EQ(double_table(hdx, sample_file("x, A", "0x1.8p1,+7,  inf,1e-3x\n")),
            (std::vector<double>{3, std::numeric_limits<double>::infinity(), 0.001 / 10000 - 3,
                                 7.0 / 10000}));
}

TEST(SampleTest, ComputesTimeInDoublePrecision) {
  // 40005 × 0.025 is 1000.125 in double, printed as 1000.12 (ties to even);
  // an interval held as a float (0.0250000004) would print 1000.13.
  const std::string hdx = "\"[Units]\"\nx\n0.025\n\"[Origin]\"\n0 0 0\n";
  EXPECT_EQ(convert(hdx, sample_file("x, A", "40005,0,0,0\n")), "1000.12, -3, -3, 0\n");
}

TEST(SampleTest, NeedsNineLines) {
  const std::string nine = "1\n2\n3\n4\nx,AB\n6\n7\n8\n9";
  EXPECT_EQ(convert(kHdx, nine), "");
  expect_parse_error(kHdx, "1\n2\n3\n4\nx,AB\n6\n7\n8\n", "SMX parse error");
  expect_parse_error(kHdx, "", "SMX parse error");
}

TEST(SampleTest, GroupsColumnsByButtonInLetterOrder) {
  // Three buttons need ten fields. The second button's 40000, 50000, 60000 become 50000 / 10000 -
  // 3 = 2, 60000 / 10000 - 3 = 3 and 40000 / 10000 = 4, so its columns follow all three of the
  // first button's.
  const std::string smx =
      sample_file("x,ABC", "2,10000,20000,30000,40000,50000,60000,70000,80000,90000\n");
  EXPECT_EQ(convert(kHdx, smx), "1, -1, 0, 1, 2, 3, 4, 5, 6, 7\n");
}

TEST(SampleTest, ReadsLongFilesInPieces) {
  // Rows of growing length, so that line ends fall at every offset of the
  // reader's blocks; each row k converts to "k/2, -1, 0, 1".
  std::string rows, table;
  for (int k = 0; k < 20000; ++k) {
    // Zeros in front of 20000 and blanks after 30000 change the row's length but not its values.
    // As 50 and 7 have no common factor, the pair of paddings repeats only every 350 rows.
    rows += std::to_string(k) + ",10000," + std::string(k % 50, '0') + "20000,30000" +
            std::string(k % 7, ' ') + "\r\n";
    std::ostringstream time;
    // The stream's default of six significant digits is enough for every time here, the longest
    // being 9999.5.
    time << k * 0.5;
    table += time.str() + ", -1, 0, 1\n";
  }
  EXPECT_EQ(convert(kHdx, sample_file("x, A", rows)), table);
}

TEST(SampleTest, KeepsEveryByteOfARowAfterAOneByteLine) {
  // Lines 1 to 8 fill the reader's first two 64 KiB blocks exactly, so the
  // third block starts with the empty line 9, and the 64 KiB row after it
  // must be moved past that one byte to be completed. Its last field is at
  // its very end, after blanks that the number reading passes over.
  const std::string line1(65535, 'a');
  // The 65535 letters and their line end fill the first block of 65536 bytes.
  const std::string head = line1 + "\nl2\nl3\nl4\nx, A\nl6\nl7\n";
  const std::string line8(131072 - head.size() - 1, 'h');
  const std::string start = "1,10000,20000,";
  // The 5 is the length of "30000", which makes the row exactly 65536 bytes. Losing just its last
  // byte would read 3000 and turn the 0 in the expected row into -2.7.
  const std::string row = start + std::string(65536 - start.size() - 5, ' ') + "30000";
  EXPECT_EQ(convert(kHdx, head + line8 + "\n\n" + row), "0.5, -1, 0, 1\n");
}

TEST(SampleTest, LeavesTheBorrowedStreamsAsTheyWere) {
  // Both inputs end without a line end, so reading them to the end sets the
  // end-of-file state on any stream that reads them.
  std::istringstream settings("\"[Units]\"\nx\n1\n\"[Origin]\"\n1 2 3"),
      samples(sample_file("x, A", "1,0,0,0"));
  const measurement meas(settings, samples);
  for (const std::istream* in : {&settings, &samples}) {
    // The caller's exception mask is compared as well as the state, so a reader that switches
    // exceptions on for its own use must not leave them on.
    EXPECT_EQ(in->exceptions(), std::ios::goodbit);
    EXPECT_EQ(in->rdstate(), std::ios::goodbit);
  }
}

// ---- Where a parse error is ----

struct position_case {
  const char* why;
  // Held as a string, unlike the messages, because some cases use text that is built when the
  // table is.
  std::string hdx;
  std::string smx;
  const char* message;
  std::size_t line;  // 0: the end of the file
  // Counted from 1. It is 0 where the error belongs to no single field, as in each settings file
  // case and where the sample file has too few lines.
  std::size_t field;
};

const position_case position_cases[] = {
    {"empty settings file", "", sample_file("x,AB", ""), "HDX parse error", 0, 0},
    {"interval is text", "\"[Units]\"\nx\nms\n", "", "HDX parse error", 3, 0},
    {"interval after blank lines", "\"[Units]\"\nx\n\n\r\n  zz\n", "", "HDX parse error", 5, 0},
    {"no origin marker", "\"[Units]\"\nx\n1,ms\nmore\n", "", "HDX parse error", 0, 0},
    {"origin with commas", "\"[Units]\"\nx\n1\n\"[Origin]\"\n\n1,2,3\n", "", "HDX parse error", 6,
     0},
    {"origin cut short", "\"[Units]\"\nx\n1\n\"[Origin]\"\n1\n2", "", "HDX parse error", 0, 0},
    {"three lines", kHdx, "1\n2\n3\n", "SMX parse error", 0, 0},
    {"eight lines", kHdx, "1\n2\n3\n4\nx,AB\n6\n7\n8\n", "SMX parse error", 0, 0},
    {"no button field", kHdx, sample_file("x", ""), "SMX parse error", 5, 2},
    {"no letters", kHdx, sample_file("x,12", ""), "SMX parse error", 5, 2},
    {"text in a later row", kHdx, sample_file("x, A", "1,0,0,0\n2,0,x,0\n"), "SMX parse error", 11,
     3},
    {"too few fields", kHdx, sample_file("x, A", "3,10000,20000\n"), "SMX parse error", 10, 4},
    {"a comma, then the line's end", kHdx, sample_file("x, A", "3,10000,20000,\n"),
     "SMX parse error", 10, 4},
    {"too few fields, the last with text after it", kHdx, sample_file("x, A", "3,10000,20 V\n"),
     "SMX parse error", 10, 4},
    {"empty field", kHdx, sample_file("x, A", "3,,20000,30000\n"), "SMX parse error", 10, 2},
    {"text in the last field", kHdx, sample_file("x, A", "3,1,2,x\n"), "SMX parse error", 10, 4},
    {"blank line", kHdx, sample_file("x, A", "3,1,2,3\n\n"), "SMX parse error", 11, 1},
};

// Expects `read` on the case's two streams to throw its parse error, at its
// line and field.
template <typename Read>
void expect_parse_error_at(const position_case& c, Read read) {
  SCOPED_TRACE(c.why);
  std::istringstream settings(c.hdx), samples(c.smx);
  // Caught by hand because the matcher used elsewhere sees only the message, not the line and
  // field. An exception of another type is not caught here and fails the test by itself.
  try {
    read(settings, samples);
    ADD_FAILURE() << "no parse error";
  } catch (const parse_error& error) {
    EXPECT_STREQ(error.what(), c.message);
    EXPECT_EQ(error.line(), c.line);
    EXPECT_EQ(error.field(), c.field);
  }
}

TEST(ParseErrorTest, TellsTheLineAndFieldButKeepsItsMessage) {
  for (const position_case& c : position_cases) {
    expect_parse_error_at(c, [](std::istream& settings, std::istream& samples) {
      measurement meas(settings, samples);
    });
  }
}

TEST(ParseErrorTest, DoublePrecisionRefusesWhatSinglePrecisionRefuses) {
  // A double can hold 1e40 and -1e-50, but the largest float is about 3.4e38 and the smallest
  // above zero about 1.4e-45. Both precisions must therefore refuse the same files.
  const position_case out_of_float_range[] = {
      {"above the float's range", kHdx, sample_file("x, A", "1,0,1e40,0\n"), "SMX parse error", 10,
       3},
      {"below the float's range", kHdx, sample_file("x, A", "1,0,0,-1e-50\n"), "SMX parse error",
       10, 4},
      {"a double subnormal", kHdx, sample_file("x, A", "1e-310,0,0,0\n"), "SMX parse error", 10, 1},
  };
  const auto read_doubles = [](std::istream& settings, std::istream& samples) {
    measurement meas(settings, samples, field_precision::double_digits);
  };
  for (const position_case& c : position_cases) expect_parse_error_at(c, read_doubles);
  for (const position_case& c : out_of_float_range) {
    expect_parse_error_at(c, read_doubles);
    // Repeated with the default precision, so that the two are held to the same line and field.
    expect_parse_error_at(c, [](std::istream& settings, std::istream& samples) {
      measurement meas(settings, samples);
    });
  }
}

// ---- Read errors and running out of memory ----

// A stream buffer whose every read throws, as a file's does on a read error.
struct throwing_buffer : std::streambuf {
  // Taking an exception_ptr lets one class throw either kind of error. The parameter hides the
  // member of the same name, so the move is from the parameter.
  explicit throwing_buffer(std::exception_ptr error) : error(std::move(error)) {}
  // The buffer never sets up a get area, so there are no stored characters to hand out and a
  // request for one ends up here.
  int_type underflow() override { std::rethrow_exception(error); }
  std::exception_ptr error;
};

TEST(ReadFailureTest, ReadErrorIsParseErrorAndOutOfMemoryIsItself) {
  const auto read_error = std::make_exception_ptr(std::ios_base::failure("read error"));
  const auto out_of_memory = std::make_exception_ptr(std::bad_alloc());
  // Returns a callable, since the checks below must make the call themselves. The buffer pointers
  // are captured by copy because the parameters are gone once build returns; the buffers belong to
  // the test and outlive each call.
  const auto build = [](std::streambuf* settings_buffer, std::streambuf* samples_buffer) {
    return [=] {
      std::istream settings(settings_buffer), samples(samples_buffer);
      measurement meas(settings, samples);
    };
  };
  std::stringbuf settings(kHdx), samples(sample_file("x, A", "1,0,0,0\n"));
  throwing_buffer failing_read(read_error), failing_memory(out_of_memory);

  EXPECT_THAT(build(&failing_read, &samples),
              ThrowsMessage<std::runtime_error>(StrEq("HDX parse error")));
  // Running out of memory must not be turned into a parse error, or a caller would blame the file
  // for it.
  EXPECT_THROW(build(&failing_memory, &samples)(), std::bad_alloc);
  EXPECT_THAT(build(&settings, &failing_read),
              ThrowsMessage<std::runtime_error>(StrEq("SMX parse error")));
  // A read that fails is at the line it was reading: the first.
  settings.str(kHdx);
  try {
    build(&settings, &failing_read)();
  } catch (const parse_error& error) {
    EXPECT_EQ(error.line(), 1u);
  }
  // Each call makes new streams but shares this buffer, whose reading position moves on. Setting
  // the text again returns it to the start, so that the settings succeed and the sample buffer is
  // reached.
  settings.str(kHdx);
  EXPECT_THROW(build(&settings, &failing_memory)(), std::bad_alloc);
}

// ---- The header alone ----

TEST(HeaderTest, ReadsSettingsAndButtonsButNoRow) {
  // Rows that the table would refuse are never read.
  std::istringstream settings("\"[Units]\"\nx\n0.01\n\"[Origin]\"\n0.5 0.25 0.1\n"),
      samples(sample_file("x,\"CAB\"", "not a row\n\n1,2\n"));
  const recording_header header = read_header(settings, samples);
  // Exact comparison is right here: the text 0.01 and the literal both become the double nearest
  // to 0.01.
  EXPECT_EQ(header.dt, 0.01);
  EXPECT_EQ(header.origin, (std::array<double, 3>{0.5, 0.25, 0.1}));
  // The letters stay in the file's order and are not sorted.
  EXPECT_EQ(header.buttons, "CAB");
}

TEST(HeaderTest, NamesTheIntervalsUnitAsTheRestOfItsLineDoes) {
  // The unit is what follows the number up to the next comma, without blanks, quotes or line end.
  // A comma before it is optional: "0.5 ms" and "0.01,ms" both give ms, and " 2e-3 , \"ms\" ,x"
  // drops the x. Nothing there, or empty quotes, gives an empty unit.
  const std::pair<const char*, const char*> cases[] = {
      {"0.01,\"s\"\r\n", "s"}, {"0.01,ms\n", "ms"},           {"0.5\n", ""},
      {"0.5 ms\n", "ms"},      {" 2e-3 , \"ms\" ,x\n", "ms"}, {"1,\"\"\n", ""},
  };
  for (const auto& [line, unit] : cases) {
    const std::string hdx = std::string("\"[Units]\"\nx\n") + line + "\"[Origin]\"\n1 2 3\n";
    std::istringstream settings(hdx), samples(sample_file("x,AB", "1,2,3,4,5,6,7\n"));
    EXPECT_EQ(read_header(settings, samples).unit, unit) << line;
    // The texts are set again because read_header has moved through them. The full record must
    // then give the same unit for the same line.
    settings.str(hdx);
    samples.str(sample_file("x,AB", "1,2,3,4,5,6,7\n"));
    EXPECT_EQ(measurement(settings, samples).interval_unit(), unit) << line;
  }
}

TEST(HeaderTest, FailsAsTheRecordDoesOnTheLinesItReads) {
  // These inputs fail in the header exactly where the full record would, with the same message,
  // line and field.
  const position_case cases[] = {
      {"no origin", "\"[Units]\"\nx\n1\n", sample_file("x,AB", ""), "HDX parse error", 0, 0},
      {"no letters", kHdx, sample_file("x,12", ""), "SMX parse error", 5, 2},
      {"eight lines", kHdx, "1\n2\n3\n4\nx,AB\n6\n7\n8\n", "SMX parse error", 0, 0},
  };
  for (const position_case& c : cases) {
    expect_parse_error_at(
        c, [](std::istream& settings, std::istream& samples) { read_header(settings, samples); });
  }
}

TEST(HeaderTest, ReadErrorIsParseErrorAndOutOfMemoryIsItself) {
  // The settings are readable, so the failure can come only from the sample stream.
  std::stringbuf settings_buffer(kHdx);
  throwing_buffer failing_read(std::make_exception_ptr(std::ios_base::failure("read error")));
  std::istream settings(&settings_buffer), samples(&failing_read);
  try {
    read_header(settings, samples);
    ADD_FAILURE() << "no parse error";
  } catch (const parse_error& error) {
    EXPECT_STREQ(error.what(), "SMX parse error");
    EXPECT_EQ(error.line(), 1u);
  }
  // The first call has used up the settings. Without this the second would fail on them and never
  // reach the buffer that throws bad_alloc.
  settings_buffer.str(kHdx);
  throwing_buffer failing_memory(std::make_exception_ptr(std::bad_alloc()));
  std::istream samples_without_memory(&failing_memory);
  EXPECT_THROW(read_header(settings, samples_without_memory), std::bad_alloc);
}

// ---- Output ----

// A stream buffer that counts syncs shows the flush after each line end.
struct counting_buffer : std::stringbuf {
  int syncs = 0;
  // Flushing an ostream calls sync on its buffer, so the count is the number of flushes. The base
  // class still does its own part.
  int sync() override {
    ++syncs;
    return std::stringbuf::sync();
  }
};

TEST(OutputTest, WritesSummaryFlushingEachLine) {
  counting_buffer buffer;
  std::ostream out(&buffer);
  std::istringstream settings("\"[Units]\"\nx\n0.01\n\"[Origin]\"\n0.5 0.25 0.1\n"),
      samples(sample_file("x,AB", ""));
  out << measurement(settings, samples);
  EXPECT_EQ(buffer.str(), "Origin: 0.5, 0.25, 0.1\nSampling interval: 0.01\nButtons: AB\n");
  // One flush for each of the three lines.
  EXPECT_EQ(buffer.syncs, 3);
}

TEST(OutputTest, WritesWideRowsOfLongestNumbers) {
  // Six buttons whose 19 values all take the longest text there is.
  const std::string hdx =
      "\"[Units]\"\nx\n-1.23456e300\n\"[Origin]\"\n1.23456e300 1.23456e300 1.23456e300\n";
  std::string fields = "1", row = "-1.23456e+300";
  // Six buttons with three values each make 18, and the time is the 19th. A zero field gives 0 - 3
  // - 1.23456e300, where the 3 is far too small to change the printed result, so every value takes
  // 13 characters.
  for (int value = 0; value < 18; ++value) {
    fields += ",0";
    row += ", -1.23456e+300";
  }
  EXPECT_EQ(convert(hdx, sample_file("x,ABCDEF", fields + "\n" + fields + "\n")),
            row + "\n" + row + "\n");
}

TEST(OutputTest, LeavesTheFormatterItsRoomAtTheEndOfARow) {
  // Three of the longest values, then one whose formatting writes its
  // scratch bytes past the end of the row's text.
  const std::string hdx = "\"[Units]\"\nx\n-1.23456e300\n\"[Origin]\"\n1.23456e300 1.23456e300 0\n";
  // The third origin value is 0, so the last column is -12345 / 10000 = -1.2345, a short number
  // after three of 13 characters.
  EXPECT_EQ(convert(hdx, sample_file("x, A", "1,-12345,0,0\n")),
            "-1.23456e+300, -1.23456e+300, -1.23456e+300, -1.2345\n");
}

TEST(OutputTest, FlushesEveryRow) {
  counting_buffer buffer;
  std::ostream out(&buffer);
  std::istringstream settings(kHdx), samples(sample_file("x, A", "1,0,0,0\n2,0,0,0\n3,0,0,0\n"));
  measurement(settings, samples).writedata(out);
  EXPECT_EQ(buffer.str(), "0.5, -3, -3, 0\n1, -3, -3, 0\n1.5, -3, -3, 0\n");
  // Three rows give three flushes, so a row is not held back until the table is complete.
  EXPECT_EQ(buffer.syncs, 3);
}

}  // namespace
