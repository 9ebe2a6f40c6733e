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

// For a field of `length` bytes after its sign (0 to 64, none of 17 or
// more read: read_double takes 17 for any longer, and read_four_parts,
// whose fields lie in a window of 64 bytes, is spared the bound) whose
// first point is at `point` (16, or any from `length` on: none): the
// shuffle that moves its digits, in order, to the top of 16 bytes with
// zeros below them; the bytes in it that are no digit, which must be the
// point alone (none where the field holds no digit), and the same for
// read_four_doubles, which takes no field of 16 digits; and the divisors
// that make its digits its value, without a '-' and with one: the power of
// ten of its digits after the point, and that negated, so that a negative
// zero stays one. Each in a table of its own, indexed by the field's entry,
// so that a field's shuffle and divisor lie at the same offset of theirs
// and each of its masks at a quarter of that.
struct layouts {
  struct shuffle {
    alignas(16) std::array<std::uint8_t, 16> bytes;
  };
  static constexpr std::size_t lengths = 65;
  static constexpr std::size_t points = 17;
  static constexpr std::size_t entries = lengths * points;
  std::array<shuffle, entries> shuffles{};
  std::array<std::uint32_t, entries> non_digits{};
  std::array<std::uint32_t, entries> four_non_digits{};  // none where the field has 16 digits
  std::array<std::array<double, 2>, entries> divisors{};
  std::array<std::uint32_t, lengths> in_field{};

  constexpr layouts() {
    for (std::size_t length = 0; length < lengths; ++length) {
      // Never all 32 bits, which would match a refused field's mask.
      in_field[length] = (std::uint32_t{1} << std::min<std::size_t>(length, 17)) - 1;
      for (std::size_t point = 0; point < points; ++point) {
        const std::size_t entry = length * points + point;
        const bool has_point = point < length;
        const std::size_t digits = length - (has_point ? 1 : 0);
        std::array<std::uint8_t, 16>& bytes = shuffles[entry].bytes;
        for (std::uint8_t& byte : bytes) byte = 0x80;  // a zero
        if (length > 16 || digits == 0) {
          non_digits[entry] = four_non_digits[entry] = 0xffffffff;  // no field's bytes
          divisors[entry] = {1, -1};
          continue;
        }
        std::size_t to = 16 - digits;
        for (std::size_t from = 0; from < length; ++from) {
          if (from != point) bytes[to++] = static_cast<std::uint8_t>(from);
        }
        non_digits[entry] = has_point ? std::uint32_t{1} << point : 0;
        four_non_digits[entry] = digits < 16 ? non_digits[entry] : 0xffffffff;
        double divisor = 1;
        for (std::size_t scale = has_point ? length - 1 - point : 0; scale > 0; --scale) {
          divisor *= 10;
        }
        divisors[entry] = {divisor, -divisor};
      }
    }
  }
};

inline constexpr layouts field_layouts{};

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
      static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(text, _mm_set1_epi8('.'))));
  const auto point = static_cast<std::size_t>(std::countr_zero(points | 0x10000));
  const std::size_t entry = length * detail::layouts::points + point;
  if (non_digits != detail::field_layouts.non_digits[entry]) return false;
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
  value = static_cast<double>(number) / detail::field_layouts.divisors[entry][negative];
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

/// Four fields read at once, on processors with AVX2: field k is
/// [first[k], end[k]), of at most 64 bytes, as a field found among the
/// separators of 64 bytes is. Where each is a field read_double reads, with
/// at most 15 digits, sets `integers` to the integers of their digits, as
/// doubles, and `divisors` to what divides them into their read_double
/// values, each held in the order of fields 0, 2, 1, 3, and returns true;
/// otherwise returns false and leaves both unspecified. The 16 bytes from
/// each field's first digit must be readable. Each field is checked as
/// read_double checks it, but two fields share a register for their
/// digits, and the four share one for the conversion to double. The
/// division is the caller's, so that a run of rows can take its divisions
/// after their fields are read, where they wait on no field. Where only the
/// first `fields` (1 to 4) are a row's own, the others copies of the last
/// of them, the copies are not checked again (100,000 rows of 2 buttons in
/// 0.96 of the instructions).
[[gnu::target("avx2,bmi"), gnu::always_inline]] inline bool read_four_parts(
    const char* const* first, const char* const* end, __m256d& integers, __m256d& divisors,
    std::size_t fields = 4) {
  __m128i texts[4];
  __m128i shuffles[4];
  std::array<std::size_t, 4> lengths;
  std::array<std::size_t, 4> signs;
  std::array<double, 4> field_divisors;
  // Unrolled at any optimisation level: at -O2, GCC kept these loops, and
  // their arrays then went through memory, so that 100,000 rows of 2 buttons
  // took 14.1 ms where unrolled they took 9.9 ms.
#pragma GCC unroll 4
  for (std::size_t field = 0; field < 4; ++field) {
    signs[field] = *first[field] == '-';
    const char* const first_digit = first[field] + signs[field];
    lengths[field] = static_cast<std::size_t>(end[field] - first_digit);
    texts[field] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first_digit));
  }
  const __m256i text[2] = {_mm256_set_m128i(texts[1], texts[0]),
                           _mm256_set_m128i(texts[3], texts[2])};
  __m256i digits[2];
  std::uint64_t digit_bits = 0;
  std::uint64_t point_bits = 0;
#pragma GCC unroll 2
  for (std::size_t pair = 0; pair < 2; ++pair) {
    digits[pair] = _mm256_sub_epi8(text[pair], _mm256_set1_epi8('0'));
    const __m256i is_digit =
        _mm256_cmpeq_epi8(_mm256_min_epu8(digits[pair], _mm256_set1_epi8(9)), digits[pair]);
    const __m256i is_point = _mm256_cmpeq_epi8(text[pair], _mm256_set1_epi8('.'));
    digit_bits |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(is_digit))}
                  << (32 * pair);
    point_bits |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(is_point))}
                  << (32 * pair);
  }
  std::uint32_t mismatch = 0;
#pragma GCC unroll 4
  for (std::size_t field = 0; field < 4; ++field) {
    if (field >= fields) {
      shuffles[field] = shuffles[fields - 1];
      field_divisors[field] = field_divisors[fields - 1];
      continue;
    }
    const std::uint32_t in_field = detail::field_layouts.in_field[lengths[field]];
    const std::uint32_t non_digits =
        ~static_cast<std::uint32_t>(digit_bits >> (16 * field)) & in_field;
    const auto point = static_cast<std::size_t>(
        std::countr_zero(static_cast<std::uint32_t>(point_bits >> (16 * field)) | 0x10000));
    const std::size_t entry = lengths[field] * detail::layouts::points + point;
    // Fifteen digits at most (four_non_digits refuses 16): the integer is
    // then below 2^52, where it is made a double exactly by its bits alone.
    mismatch |= non_digits ^ detail::field_layouts.four_non_digits[entry];
    shuffles[field] = _mm_load_si128(
        reinterpret_cast<const __m128i*>(detail::field_layouts.shuffles[entry].bytes.data()));
    field_divisors[field] = detail::field_layouts.divisors[entry][signs[field]];
  }
  if (mismatch != 0) return false;
  __m256i numbers[2];
#pragma GCC unroll 2
  for (std::size_t pair = 0; pair < 2; ++pair) {
    const __m256i placed = _mm256_shuffle_epi8(
        digits[pair], _mm256_set_m128i(shuffles[2 * pair + 1], shuffles[2 * pair]));
    const __m256i pairs = _mm256_maddubs_epi16(placed, _mm256_set1_epi16(0x010a));
    const __m256i fours = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00010064));
    const __m256i eights =
        _mm256_madd_epi16(_mm256_packs_epi32(fours, fours), _mm256_set1_epi32(0x00012710));
    numbers[pair] = _mm256_add_epi64(_mm256_mul_epu32(eights, _mm256_set1_epi64x(100000000)),
                                     _mm256_srli_epi64(eights, 32));
  }
  // Each field's integer is the low half of its 16 bytes.
  const __m256i whole = _mm256_unpacklo_epi64(numbers[0], numbers[1]);
  const __m256d two_to_52 = _mm256_set1_pd(4503599627370496.0);
  integers = _mm256_sub_pd(
      _mm256_castsi256_pd(_mm256_or_si256(whole, _mm256_castpd_si256(two_to_52))), two_to_52);
  divisors =
      _mm256_set_pd(field_divisors[3], field_divisors[1], field_divisors[2], field_divisors[0]);
  return true;
}

/// The values of four fields read at once, as read_four_parts reads them,
/// divided.
[[gnu::target("avx2,bmi"), gnu::always_inline]] inline bool read_four_doubles(
    const char* const* first, const char* const* end, __m256d& values) {
  __m256d integers;
  __m256d divisors;
  if (!read_four_parts(first, end, integers, divisors)) return false;
  values = _mm256_div_pd(integers, divisors);
  return true;
}

/// The floats nearest to four doubles that read_four_doubles gave, as
/// number_text::parse_float gives them, as doubles; false where any of the
/// doubles is a float halfway point, whose field parse_float reads whole.
[[gnu::target("avx2"), gnu::always_inline]] inline bool nearest_floats(__m256d nearest,
                                                                       __m256d& values) {
  const __m256i below_float = _mm256_set1_epi64x((std::int64_t{1} << 29) - 1);
  const __m256i halfway = _mm256_set1_epi64x(std::int64_t{1} << 28);
  const __m256i halfway_points =
      _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_castpd_si256(nearest), below_float), halfway);
  if (_mm256_movemask_epi8(halfway_points) != 0) return false;
  values = _mm256_cvtps_pd(_mm256_cvtpd_ps(nearest));
  return true;
}

/// As read_four_doubles, to what number_text::parse_float gives, for the
/// same fields but where any of the four doubles is a float halfway point
/// (false). The floats are given as doubles.
[[gnu::target("avx2,bmi"), gnu::always_inline]] inline bool read_four_floats(
    const char* const* first, const char* const* end, __m256d& values) {
  __m256d nearest;
  return read_four_doubles(first, end, nearest) && nearest_floats(nearest, values);
}

}  // namespace plain_field

#endif  // defined(__x86_64__)

#endif  // TAVRINREADER_PLAIN_FIELD_H
