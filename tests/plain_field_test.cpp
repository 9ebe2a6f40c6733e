// The separators of a run of lines and the fields read whole between them,
// on processors that run them. The values are held to parse_double and
// parse_float by number_test; here, which fields are read, and where the
// separators are.
#include "plain_field.h"

#include <gtest/gtest.h>

#if TAVRINREADER_PLAIN_FIELD

#include <algorithm>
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
  const std::string buffer = padded(text);
  plain_field::separator_scan scan(buffer.data() + from, buffer.data() + bound);
  std::vector<std::size_t> found;
  for (;;) {
    if (found.size() == skip_at) scan.skip_to(buffer.data() + skip_to);
    const auto at = static_cast<std::size_t>(scan.next() - buffer.data());
    found.push_back(at);
    if (at == bound) return found;
  }
}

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
  const char alphabet[] = "0123456789.-,\n,\nx";
  for (std::size_t size : {0, 1, 2, 63, 64, 65, 127, 128, 129, 200}) {
    std::string text(size, ' ');
    for (char& c : text) c = alphabet[random() % (sizeof alphabet - 1)];
    for (std::size_t from = 0; from <= std::min<std::size_t>(size, 70); ++from) {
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
  for (std::size_t from = 0; from < 36; ++from) {
    for (std::size_t bound = from; bound <= text.size(); ++bound) {
      std::uint64_t separators = 0, line_ends = 0;
      for (std::size_t at = from; at < std::min(bound, from + 64); ++at) {
        const std::uint64_t bit = std::uint64_t{1} << (at - from);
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
    for (std::size_t to = all[taken - 1] + 1; to <= text.size(); to += 5) {
      std::vector<std::size_t> want(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(taken));
      for (const std::size_t at : separators_in(text, to, text.size())) want.push_back(at);
      EXPECT_EQ(scanned(text, 0, text.size(), taken, to), want)
          << "sent to " << to << " after " << taken;
    }
  }
}

[[gnu::target("ssse3")]] bool reads_whole(const std::string& field) {
  const std::string buffer = field + std::string(16, '9');
  double as_double;
  float as_float;
  const bool as_double_read =
      plain_field::read_double(buffer.data(), buffer.data() + field.size(), as_double);
  const bool as_float_read =
      plain_field::read_float(buffer.data(), buffer.data() + field.size(), as_float);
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
    EXPECT_TRUE(reads_whole(field)) << "field: \"" << field << "\"";
  }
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
  EXPECT_TRUE(reads_whole_as_float("16777218"));
}

}  // namespace

#endif
