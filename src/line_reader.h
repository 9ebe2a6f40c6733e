// Lines of a stream read in large blocks, and the comma-separated fields of
// a line. The sample reader's hot path: lines and fields are views into one
// buffer, with no copy and no allocation per line.
#ifndef TAVRINREADER_LINE_READER_H
#define TAVRINREADER_LINE_READER_H

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ios>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

/// Hands out a stream buffer's lines: the text up to each '\n', which is
/// dropped (a '\r' before it stays); the last line needs no '\n'. A line is
/// valid until the next call, and the `padding` bytes after its end can be
/// read too (the '\n', further text or zeros), so that a parser may read a
/// word, or 64 bytes, at a time up to it. Reads go straight to the stream
/// buffer, in blocks of up to `block_size` bytes; exceptions from it come
/// out unchanged.
class line_reader {
 public:
  static constexpr std::size_t default_block_size = 1 << 16;
  static constexpr std::size_t padding = 64;

  explicit line_reader(std::streambuf& in, std::size_t block_size = default_block_size)
      : in_(in),
        block_size_(std::max<std::size_t>(block_size, 1)),
        buffer_(std::make_unique_for_overwrite<char[]>(block_size_ + padding)),
        capacity_(block_size_) {}

  /// Sets `lines` to the next run of whole lines, each with its '\n' (the
  /// stream's last line may lack it), all the buffer holds at once, and
  /// returns true; or returns false at the end of the stream. The padding
  /// after the run can be read, as after a line.
  bool next_lines(std::string_view& lines) {
    for (;;) {
      const std::string_view unread(buffer_.get() + scanned_, end_ - scanned_);
      if (const std::size_t last = unread.rfind('\n'); last != std::string_view::npos) {
        const std::size_t after = scanned_ + last + 1;
        lines = std::string_view(buffer_.get() + begin_, after - begin_);
        begin_ = scanned_ = after;
        return true;
      }
      scanned_ = end_;
      if (at_end_) {
        if (begin_ == end_) return false;
        lines = std::string_view(buffer_.get() + begin_, end_ - begin_);
        begin_ = scanned_ = end_;
        return true;
      }
      read_block();
    }
  }

  /// Sets `line` to the next line and returns true, or returns false at the
  /// end of the stream.
  bool next(std::string_view& line) {
    for (;;) {
      char* const start = buffer_.get() + begin_;
      if (const void* found = std::memchr(buffer_.get() + scanned_, '\n', end_ - scanned_)) {
        const auto* newline = static_cast<const char*>(found);
        line = std::string_view(start, newline - start);
        begin_ = scanned_ = newline + 1 - buffer_.get();
        return true;
      }
      scanned_ = end_;
      if (at_end_) {
        if (begin_ == end_) return false;
        line = std::string_view(start, end_ - begin_);
        begin_ = scanned_ = end_;
        return true;
      }
      read_block();
    }
  }

 private:
  // Moves the unfinished line to the start of the buffer and fills the room
  // after it, up to a block. This and the offsets below are the program's
  // only hand-kept memory: [begin_, end_) is the text not yet handed out, and
  // [begin_, scanned_) of it is known to hold no '\n'.
  void read_block() {
    const std::size_t unfinished = end_ - begin_;
    if (unfinished == capacity_) {
      // A line that fills the buffer doubles it, but only once the stream
      // shows more text to come, so a last line costs its own length. Only
      // the unfinished line is copied; the rest of the new buffer is left
      // for reads to fill, never cleared.
      if (in_.sgetc() == std::char_traits<char>::eof()) {
        at_end_ = true;
        return;
      }
      const std::size_t grown = 2 * capacity_;
      auto larger = std::make_unique_for_overwrite<char[]>(grown + padding);
      std::memcpy(larger.get(), buffer_.get(), unfinished);
      buffer_ = std::move(larger);
      capacity_ = grown;
    } else if (begin_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, unfinished);
    }
    scanned_ -= begin_;
    begin_ = 0;
    end_ = unfinished;
    const std::size_t room = std::min(block_size_, capacity_ - end_);
    const std::streamsize got = in_.sgetn(buffer_.get() + end_, static_cast<std::streamsize>(room));
    if (got <= 0) at_end_ = true;
    end_ += static_cast<std::size_t>(std::max<std::streamsize>(got, 0));
    std::memset(buffer_.get() + end_, 0, padding);
  }

  std::streambuf& in_;
  std::size_t block_size_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t scanned_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
};

/// A line split at commas. A field is the text up to the next comma (which
/// is consumed) or the line end, possibly empty. Once nothing is left there
/// is no further field, so a line ending in a comma has no field after it,
/// and an empty line has none at all.
class field_cursor {
 public:
  explicit field_cursor(std::string_view line) : rest_(line) {}

  /// Sets `field` to the next field and returns true, or returns false when
  /// nothing is left.
  bool next(std::string_view& field) {
    if (rest_.empty()) return false;
    const void* comma = std::memchr(rest_.data(), ',', rest_.size());
    const std::size_t length =
        comma ? static_cast<std::size_t>(static_cast<const char*>(comma) - rest_.data())
              : rest_.size();
    field = rest_.substr(0, length);
    rest_.remove_prefix(comma ? length + 1 : length);
    return true;
  }

 private:
  std::string_view rest_;
};

/// The number of '\n's in [text, text + size): what std::count gives, 64
/// bytes at a time where the processor has SSE2 (every x86-64 does), since
/// the column reader counts a file's lines before it parses them.
inline std::size_t count_line_ends(const char* text, std::size_t size) {
  std::size_t count = 0;
#if defined(__SSE2__) && defined(__x86_64__)
  const __m128i line_end = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  const auto matches = [&](const char* block) {  // -1 in each lane that holds a '\n'
    return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)), line_end);
  };
  while (size >= 64) {
    // Up to 63 rounds of four blocks of 16 bytes add their matches into one
    // byte a lane, at most 252, which cannot overflow, before the lanes are
    // summed.
    const std::size_t rounds = std::min<std::size_t>(size / 64, 63);
    __m128i lanes = zero;
    for (std::size_t round = 0; round < rounds; ++round) {
      const __m128i first_half = _mm_add_epi8(matches(text), matches(text + 16));
      const __m128i second_half = _mm_add_epi8(matches(text + 32), matches(text + 48));
      lanes = _mm_sub_epi8(lanes, _mm_add_epi8(first_half, second_half));
      text += 64;
    }
    const __m128i sums = _mm_sad_epu8(lanes, zero);
    count += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    size -= rounds * 64;
  }
#endif
  return count + static_cast<std::size_t>(std::count(text, text + size, '\n'));
}

#endif  // TAVRINREADER_LINE_READER_H
