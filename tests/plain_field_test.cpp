// The separators of a run of lines and the fields read whole between them,
// on processors that run them. The values are held to parse_double and
// parse_float by number_test; here, which fields are read, and where the
// separators are.
#include "plain_field.h"

#include <gtest/gtest.h>

#if TAVRINREADER_PLAIN_FIELD

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// The text, then padding that holds separators, which are past the bound.
std::string padded(const std::string& text) { return text + std::string(64, ','); }

// Where the scan finds separators in [from, bound), then the bound once.
std::vector<std::size_t> scanned(const std::string& text, std::size_t from, std::size_t bound,
                                 std::size_t skip_at = std::string::npos, std::size_t skip_to = 0) {
  // The scan keeps pointers into this buffer, so the buffer has to stay alive and unchanged until
  // the loop returns.
  const std::string buffer = padded(text);
  plain_field::separator_scan scan(buffer.data() + from, buffer.data() + bound);
  std::vector<std::size_t> found;
  for (;;) {
    // Tested before each separator is taken, so skip_at 3 sends the scan on after three were
    // found. The count has grown by the next turn, so this happens once, and with the default npos
    // not at all.
    if (found.size() == skip_at) scan.skip_to(buffer.data() + skip_to);
    // Offsets count from the start of the text, not from `from`, so they compare directly with
    // those of separators_in.
    const auto at = static_cast<std::size_t>(scan.next() - buffer.data());
    found.push_back(at);
    if (at == bound) return found;
  }
}

// The plain byte-by-byte answer the scan is held to. The bound is appended even where no separator
// was found, and a separator standing at the bound itself is not counted: "1,2\n" from 0 to 4
// gives 1, 3, 4, and from 4 to 4 just 4.
std::vector<std::size_t> separators_in(const std::string& text, std::size_t from,
                                       std::size_t bound) {
  std::vector<std::size_t> found;
  for (std::size_t at = from; at < bound; ++at) {
    if (text[at] == ',' || text[at] == '\n') found.push_back(at);
  }
  found.push_back(bound);
  return found;
}

TEST(SeparatorScanTest, FindsEachCommaAndLineEndBeforeTheBoundInOrder) {
  if (!plain_field::supported()) GTEST_SKIP() << "no SSSE3 here";
  std::mt19937 random(20261215);
  // Commas and line ends are listed twice to make them frequent, 4 of the 17 characters. The
  // array's closing NUL is left out of the draw by the - 1 below.
  const char alphabet[] = "0123456789.-,\n,\nx";
  // Sizes on both sides of 64 and 128 put the end of the text just before, at and just after a
  // 64-byte step.
  for (std::size_t size : {0, 1, 2, 63, 64, 65, 127, 128, 129, 200}) {
    std::string text(size, ' ');
    for (char& c : text) c = alphabet[random() % (sizeof alphabet - 1)];
    for (std::size_t from = 0; from <= std::min<std::size_t>(size, 70); ++from) {
      // The bound starts at `from`, an empty range that must give the bound alone, then moves on
      // by uneven steps: from 0 it takes 0, 1, 3, 7, 8, 10, 14.
      for (std::size_t bound = from; bound <= size; bound += 1 + bound % 7) {
        EXPECT_EQ(scanned(text, from, bound), separators_in(text, from, bound))
            << "size " << size << ", from " << from << ", bound " << bound;
      }
    }
  }
  // Line ends alone, and a text without separators longer than a window.
  const std::string ends(150, '\n');
  EXPECT_EQ(scanned(ends, 0, ends.size()), separators_in(ends, 0, ends.size()));
  const std::string none(150, '7');
  EXPECT_EQ(scanned(none, 0, none.size()), std::vector<std::size_t>{none.size()});
}

TEST(SeparatorMasksTest, MarkTheSeparatorsAndTheLineEndsBeforeTheBound) {
  std::mt19937 random(20261220);
  const char alphabet[] = "0123456789.-,\n,\nx";
  std::string text(100, ' ');
  for (char& c : text) c = alphabet[random() % (sizeof alphabet - 1)];
  const std::string buffer = text + std::string(64, '\n');  // line ends past the bound
  // With `from` at most 35, the 64 bytes looked at end by offset 99, inside the text, so a short
  // bound leaves real separators after it that the masks must not show.
  for (std::size_t from = 0; from < 36; ++from) {
    for (std::size_t bound = from; bound <= text.size(); ++bound) {
      std::uint64_t separators = 0, line_ends = 0;
      for (std::size_t at = from; at < std::min(bound, from + 64); ++at) {
        // Bit 0 stands for the byte at `from`. The loop stops after 64 bytes, which keeps the
        // shift below 64: from 10 with bound 100, the bits cover offsets 10 to 73.
        const std::uint64_t bit = std::uint64_t{1} << (at - from);
        // A line end is set in both masks, a comma in this one alone.
        if (text[at] == ',' || text[at] == '\n') separators |= bit;
        if (text[at] == '\n') line_ends |= bit;
      }
      const plain_field::separator_masks masks =
          plain_field::separators_at(buffer.data() + from, buffer.data() + bound);
      EXPECT_EQ(masks.separators, separators) << "from " << from << ", bound " << bound;
      EXPECT_EQ(masks.line_ends, line_ends) << "from " << from << ", bound " << bound;
    }
  }
}

TEST(SeparatorScanTest, GoesOnFromWhereItIsSentPassingOverTheSeparatorsBefore) {
  if (!plain_field::supported()) GTEST_SKIP() << "no SSSE3 here";
  std::string text;
  for (int line = 0; line < 20; ++line) text += "1,22,333,4444\n";
  const std::vector<std::size_t> all = separators_in(text, 0, text.size());
  for (std::size_t taken = 1; taken < 10; ++taken) {
    // Targets begin just after the last separator taken, so the scan is only ever sent forward.
    // Steps of 5 land on separators as well as inside fields.
    for (std::size_t to = all[taken - 1] + 1; to <= text.size(); to += 5) {
      // What was taken before the jump stays, then come the separators from `to` on: after 2 taken
      // and a jump to 10, the offsets are 1, 4, 13, 15 and so on, with the separators at 8 passed
      // over.
      std::vector<std::size_t> want(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(taken));
      for (const std::size_t at : separators_in(text, to, text.size())) want.push_back(at);
      EXPECT_EQ(scanned(text, 0, text.size(), taken, to), want)
          << "sent to " << to << " after " << taken;
    }
  }
}

[[gnu::target("ssse3")]] bool reads_whole(const std::string& field) {
  // Digits follow the field directly, so a reader that looked past its end would take "" or "-"
  // for a number.
  const std::string buffer = field + std::string(16, '9');
  double as_double;
  float as_float;
  const bool as_double_read =
      plain_field::read_double(buffer.data(), buffer.data() + field.size(), as_double);
  const bool as_float_read =
      plain_field::read_float(buffer.data(), buffer.data() + field.size(), as_float);
  // Both readers must accept the same fields, so a float halfway point, which only read_float
  // declines, cannot be passed here.
  EXPECT_EQ(as_double_read, as_float_read) << "field: \"" << field << "\"";
  return as_double_read;
}

[[gnu::target("ssse3")]] bool reads_whole_as_float(const std::string& field) {
  const std::string buffer = field + std::string(16, '\0');
  float value;
  return plain_field::read_float(buffer.data(), buffer.data() + field.size(), value);
}

TEST(WholeFieldTest, ReadsTheUsualDecimalOfUpToSixteenBytesAfterItsSign) {
  if (!plain_field::supported()) GTEST_SKIP() << "no SSSE3 here";
  for (const char* field :
       {"0", "-0", "7", "277731.5", "-36717", "-24442.58", "5.", "-.5", ".25", "0.000",
        "1234567890123456", "-1234567890123456", ".123456789012345", "-99999999999999.9"}) {
    // The sign is not counted among the sixteen bytes but the point is: "-1234567890123456" is
    // read, while "1234567.890123456", 17 bytes with 16 digits, is refused below.
    EXPECT_TRUE(reads_whole(field)) << "field: \"" << field << "\"";
  }
  // Being refused does not mean being malformed: "1e5" and "+1" are ordinary numbers outside the
  // shape read here.
  for (const char* field :
       {"", "-", ".", "-.", "--1", "+1", "1.2.3", "1e5", "1,5", " 1", "1 ", "12a", "3\r",
        "12345678901234567", "-12345678901234567", "1234567.890123456", "1:5", "0x10", "nan"}) {
    EXPECT_FALSE(reads_whole(field)) << "field: \"" << field << "\"";
  }
}

TEST(WholeFieldTest, LeavesAFloatHalfwayPointToTheWholeReader) {
  if (!plain_field::supported()) GTEST_SKIP() << "no SSSE3 here";
  // 2^24 + 1: its double is exact and halfway between two floats.
  EXPECT_FALSE(reads_whole_as_float("16777217"));
  // 2^24 + 2 is itself a float, as floats are 2 apart from 2^24 on.
  EXPECT_TRUE(reads_whole_as_float("16777218"));
}

// Four fields, each followed by a comma, read at once (read_four) and each
// alone (read_each): whether they are read and, if so, their values' bits
// in field order. Read alone, the four count as read where each is read
// and has at most 15 digits.
struct four_fields {
  bool read;
  // Kept as bits so that -0 and 0 differ. They stay zero when the fields are not read, so that two
  // refusals compare equal.
  std::array<std::uint64_t, 4> bits;
  bool operator==(const four_fields&) const = default;
};

[[gnu::target("avx2,bmi")]] four_fields read_four(const std::array<std::string, 4>& fields,
                                                  bool as_float) {
  std::string buffer;
  const char* first[4];
  const char* end[4];
  std::size_t at[4];
  for (std::size_t field = 0; field < 4; ++field) {
    // Offsets are noted first and turned into pointers once the buffer is complete, since
    // appending may move its storage.
    at[field] = buffer.size();
    buffer += fields[field] + ',';
  }
  buffer += std::string(16, '7');
  for (std::size_t field = 0; field < 4; ++field) {
    first[field] = buffer.data() + at[field];
    end[field] = first[field] + fields[field].size();
  }
  __m256d values;
  const bool read = as_float ? plain_field::read_four_floats(first, end, values)
                             : plain_field::read_four_doubles(first, end, values);
  // _mm256_store_pd needs an address aligned to 32 bytes.
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, values);
  four_fields got{read, {}};
  if (read) {
    // The lanes come in the order of fields 0, 2, 1, 3, so lane 1 goes back to field 2 and lane 2
    // to field 1.
    constexpr std::size_t field_of_lane[] = {0, 2, 1, 3};
    for (std::size_t lane = 0; lane < 4; ++lane) {
      got.bits[field_of_lane[lane]] = std::bit_cast<std::uint64_t>(lanes[lane]);
    }
  }
  return got;
}

[[gnu::target("ssse3")]] four_fields read_each(const std::array<std::string, 4>& fields,
                                               bool as_float) {
  four_fields want{true, {}};
  for (std::size_t field = 0; field < 4; ++field) {
    const std::string buffer = fields[field] + std::string(16, '7');
    const char* const end = buffer.data() + fields[field].size();
    double value = 0;
    float single = 0;
    const bool read = as_float ? plain_field::read_float(buffer.data(), end, single)
                               : plain_field::read_double(buffer.data(), end, value);
    // Widening a float to double is exact, and gives bits comparable with the double lanes that
    // read_four_floats fills.
    if (as_float) value = single;
    const auto digits =
        std::ranges::count_if(fields[field], [](char c) { return c >= '0' && c <= '9'; });
    // One refused field refuses all four, and the bits gathered so far are dropped.
    // "1234567890123456" is read alone, but its 16 digits make the four count as not read.
    if (!read || digits > 15) return {false, {}};
    want.bits[field] = std::bit_cast<std::uint64_t>(value);
  }
  return want;
}

TEST(FourFieldsTest, ReadsFourFieldsAsEachIsReadWhole) {
  if (!plain_field::supported() || __builtin_cpu_supports("avx2") == 0 ||
      __builtin_cpu_supports("bmi") == 0) {
    GTEST_SKIP() << "no AVX2 here";
  }
  // The order matters: the draw below takes the first 12, up to "123456789012345", as the usual
  // shapes. New odd shapes belong after them.
  const std::string shapes[] = {
      "0",
      "-0",
      "7",
      "277731.5",
      "-36717",
      "-24442.58",
      "5.",
      "-.5",
      ".25",
      "16777217",
      "16777218",
      "123456789012345",
      "-12345678901234.5",
      "1234567890123456",
      "-1234567890123456",
      "12345678901234567",
      "",
      "-",
      ".",
      "1.2.3",
      "1e5",
      " 1",
      "3\r",
      "0x10",
      "1234567.890123456",
      "123456789012345.6",
      // Long enough that its mask would cover all 32 bits of
      // two fields' lanes.
      std::string(40, 'x'),
  };
  std::mt19937 random(20261220);
  for (int trial = 0; trial < 20000; ++trial) {
    std::array<std::string, 4> fields;
    // Mostly fields of the usual shapes, so that all four are often read.
    for (std::string& field : fields) {
      // Three draws in four keep to the first 12 shapes, so by that alone about 32 of 100 trials
      // (0.75 to the fourth power) have four usual fields.
      field = shapes[random() % (random() % 4 == 0 ? std::size(shapes) : 12)];
    }
    // The same fields go through both readers, as the answers may differ: "16777217" is read as a
    // double but refused as a float.
    for (const bool as_float : {false, true}) {
      EXPECT_EQ(read_four(fields, as_float), read_each(fields, as_float))
          << (as_float ? "floats: " : "doubles: ") << fields[0] << " " << fields[1] << " "
          << fields[2] << " " << fields[3];
    }
  }
}

}  // namespace

#endif
