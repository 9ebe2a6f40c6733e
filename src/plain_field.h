// The fields of a run of lines read sixteen bytes at a time on x86-64
// processors with SSSE3, which every one of the last fifteen years has, and
// a row's separators found 32 bytes at a time on those with AVX2 as well.
//
// The in-place readers of number_text.h find where a field ends by reading
// it, so each field's start waits for the previous field's digits, and
// whether a field has a point or a sign decides their branches. Here the
// field ends come first, from the separators of 64 bytes at once, and a
// field between two of them is checked and converted whole, without a
// branch on its shape: fields are read side by side.
#ifndef TAVRINREADER_PLAIN_FIELD_H
#define TAVRINREADER_PLAIN_FIELD_H

#if defined(__x86_64__)
#define TAVRINREADER_PLAIN_FIELD 1
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "number_text.h"

namespace plain_field {

/// Whether the processor runs this file's readers.
inline bool supported() {
  static const bool ssse3 = __builtin_cpu_supports("ssse3") != 0;
  return ssse3;
}

/// The separators, ',' and '\n', of the 64 bytes from `from` that lie
/// before `bound`, a bit for each byte, the lowest for the byte at `from`;
/// and the line ends among them. The 64 bytes must be readable
/// (line_reader's padding).
struct separator_masks {
  std::uint64_t separators;
  std::uint64_t line_ends;
};

namespace detail {

// Separators at or past the bound are no separators: the text there is the
// next run, or padding.
[[gnu::always_inline]] inline separator_masks before_bound(separator_masks masks, const char* from,
                                                           const char* bound) {
  if (const std::ptrdiff_t left = bound - from; left < 64) {
    const std::uint64_t before = left > 0 ? (std::uint64_t{1} << left) - 1 : 0;
    masks.separators &= before;
    masks.line_ends &= before;
  }
  return masks;
}

}  // namespace detail

[[gnu::always_inline]] inline separator_masks separators_at(const char* from, const char* bound) {
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i line_end = _mm_set1_epi8('\n');
  separator_masks masks{0, 0};
  for (std::size_t block = 0; block < 4; ++block) {
    const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16 * block));
    const auto commas = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(comma, text)));
    const auto ends = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(line_end, text)));
    masks.separators |= std::uint64_t{commas | ends} << (16 * block);
    masks.line_ends |= std::uint64_t{ends} << (16 * block);
  }
  return detail::before_bound(masks, from, bound);
}

/// separators_at, 32 bytes at a time, on processors with AVX2.
[[gnu::target("avx2"), gnu::always_inline]] inline separator_masks separators_at_avx2(
    const char* from, const char* bound) {
  const __m256i comma = _mm256_set1_epi8(',');
  const __m256i line_end = _mm256_set1_epi8('\n');
  separator_masks masks{0, 0};
  for (std::size_t half = 0; half < 2; ++half) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32 * half));
    const auto commas =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(comma, text)));
    const auto ends =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(line_end, text)));
    masks.separators |= std::uint64_t{commas | ends} << (32 * half);
    masks.line_ends |= std::uint64_t{ends} << (32 * half);
  }
  return detail::before_bound(masks, from, bound);
}

/// The separators of a text, ',' and '\n', in order, found 64 bytes at a
/// time: the 64 bytes from any position up to `bound` must be readable
/// (line_reader's padding). Past the last separator before `bound`, every
/// call gives `bound`.
class separator_scan {
 public:
  [[gnu::always_inline]] separator_scan(const char* from, const char* bound)
      : window_(from), bound_(bound) {
    load(from);
  }

  [[gnu::always_inline]] const char* next() {
    while (bits_ == 0) {
      if (bound_ - window_ <= 64) return bound_;
      load(window_ + 64);
    }
    const char* const separator = window_ + std::countr_zero(bits_);
    bits_ &= bits_ - 1;
    return separator;
  }

  /// Goes on from `from` (not before the last separator given), passing over
  /// the separators before it.
  void skip_to(const char* from) { load(from); }

  /// Passes over `count` separators, at least one, and gives the last, as
  /// that many calls of next() would; `line_end` is set when any of them is
  /// a '\n', or they run out at `bound`. A separator at a time: a row's
  /// fields are few, and counting a window's separators at once takes a
  /// popcount, which a build for the x86-64 baseline makes a call into
  /// libgcc.
  [[gnu::always_inline]] const char* pass_over(std::size_t count, bool& line_end) {
    const char* separator = bound_;
    for (; count > 0; --count) {
      separator = next();
      if (separator == bound_ || *separator == '\n') line_end = true;
    }
    return separator;
  }

 private:
  [[gnu::always_inline]] void load(const char* from) {
    window_ = from;
    bits_ = separators_at(from, bound_).separators;
  }

  const char* window_;
  const char* bound_;
  std::uint64_t bits_ = 0;
};

namespace detail {

// For a field of `length` bytes after its sign (0 to 17, 17 standing for
// any longer) whose first point is at `point` (16: none): the shuffle that
// moves its digits, in order, to the top of 16 bytes with zeros below them;
// the bytes in it that are no digit, which must be the point alone (none
// where the field holds no digit); and its scale, the digits after the
// point.
struct layouts {
  struct shuffle {
    alignas(16) std::array<std::uint8_t, 16> bytes;
  };
  struct shape {
    std::uint32_t non_digits;
    std::uint32_t scale;
  };
  static constexpr std::size_t lengths = 18;
  static constexpr std::size_t points = 17;
  std::array<shuffle, lengths * points> shuffles{};
  std::array<shape, lengths * points> shapes{};
  std::array<std::uint32_t, lengths> in_field{};

  constexpr layouts() {
    for (std::size_t length = 0; length < lengths; ++length) {
      in_field[length] = (std::uint32_t{1} << length) - 1;
      for (std::size_t point = 0; point < points; ++point) {
        const std::size_t entry = length * points + point;
        const bool has_point = point < length;
        const std::size_t digits = length - (has_point ? 1 : 0);
        std::array<std::uint8_t, 16>& bytes = shuffles[entry].bytes;
        for (std::uint8_t& byte : bytes) byte = 0x80;  // a zero
        if (length > 16 || digits == 0) {
          shapes[entry] = {0xffffffff, 0};  // no field's bytes
          continue;
        }
        std::size_t to = 16 - digits;
        for (std::size_t from = 0; from < length; ++from) {
          if (from != point) bytes[to++] = static_cast<std::uint8_t>(from);
        }
        shapes[entry] = {has_point ? std::uint32_t{1} << point : 0,
                         static_cast<std::uint32_t>(has_point ? length - 1 - point : 0)};
      }
    }
  }
};

inline constexpr layouts field_layouts{};

// The divisor that makes a field's digits its value: the power of ten of its
// scale, negated for a '-', so that a negative zero stays one.
inline constexpr double signed_powers_of_ten[32] = {
    1e0,  1e1,  1e2,  1e3,  1e4,   1e5,   1e6,   1e7,   1e8,   1e9,  1e10,
    1e11, 1e12, 1e13, 1e14, 1e15,  -1e0,  -1e1,  -1e2,  -1e3,  -1e4, -1e5,
    -1e6, -1e7, -1e8, -1e9, -1e10, -1e11, -1e12, -1e13, -1e14, -1e15};

}  // namespace detail

/// Reads the field [first, end) when the whole of it is an optional '-',
/// then digits with an optional '.' and fraction digits, at least one digit
/// in all, and at most 16 bytes after the sign: sets `value` to what
/// number_text::parse_double gives for it and returns true. Otherwise
/// returns false and leaves `value` unspecified. The 16 bytes from `first`
/// (after a '-': from first + 1) must be readable. Never throws.
[[gnu::target("ssse3"), gnu::always_inline]] inline bool read_double(const char* first,
                                                                     const char* end,
                                                                     double& value) {
  const bool negative = *first == '-';
  const char* const first_digit = first + negative;
  const auto length = std::min<std::size_t>(static_cast<std::size_t>(end - first_digit), 17);
  const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first_digit));
  const __m128i digits = _mm_sub_epi8(text, _mm_set1_epi8('0'));
  const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(digits, _mm_set1_epi8(9)), digits);
  const std::uint32_t in_field = detail::field_layouts.in_field[length];
  const std::uint32_t non_digits =
      ~static_cast<std::uint32_t>(_mm_movemask_epi8(is_digit)) & in_field;
  const std::uint32_t points =
      static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(text, _mm_set1_epi8('.')))) &
      in_field;
  const auto point = static_cast<std::size_t>(std::countr_zero(points | 0x10000));
  const std::size_t entry = length * detail::layouts::points + point;
  const detail::layouts::shape shape = detail::field_layouts.shapes[entry];
  if (non_digits != shape.non_digits) return false;
  const __m128i placed =
      _mm_shuffle_epi8(digits, _mm_load_si128(reinterpret_cast<const __m128i*>(
                                   detail::field_layouts.shuffles[entry].bytes.data())));
  // Pairs, fours and eights of digits, each step a multiply-add of
  // neighbours; then the first eight times 10^8 plus the second.
  const __m128i pairs = _mm_maddubs_epi16(placed, _mm_set1_epi16(0x010a));
  const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));
  const __m128i eights = _mm_madd_epi16(_mm_packs_epi32(fours, fours), _mm_set1_epi32(0x00012710));
  const __m128i whole =
      _mm_add_epi64(_mm_mul_epu32(eights, _mm_set1_epi64x(100000000)), _mm_srli_epi64(eights, 32));
  const auto number = static_cast<std::int64_t>(_mm_cvtsi128_si64(whole));
  // With a point, fifteen digits at most: an exact double, divided by an
  // exact power of ten, rounds once, as parse_double does. Sixteen digits
  // are an integer, rounded once by the conversion.
  value = static_cast<double>(number) /
          detail::signed_powers_of_ten[std::size_t{negative} * 16 + shape.scale];
  return true;
}

/// As read_double, to what number_text::parse_float gives, for the same
/// fields but those whose double is a float halfway point (false).
[[gnu::target("ssse3"), gnu::always_inline]] inline bool read_float(const char* first,
                                                                    const char* end, float& value) {
  double nearest;
  return read_double(first, end, nearest) &&
         number_text::detail::nearest_float(end, nearest, value) != nullptr;
}

}  // namespace plain_field

#endif  // defined(__x86_64__)

#endif  // TAVRINREADER_PLAIN_FIELD_H
