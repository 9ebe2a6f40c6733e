// One contiguous, growable block of doubles: the table of a recording, row r
// at r × columns. It grows with realloc, which for a large block moves the
// pages (mremap) instead of copying them, so growing never holds the old and
// the new block at once, as a std::vector would.
#ifndef TAVRINREADER_DOUBLE_BLOCK_H
#define TAVRINREADER_DOUBLE_BLOCK_H

#include <cstddef>
#include <span>
#include <utility>

class double_block {
 public:
  double_block() = default;
  /// A block of `count` values, left undefined for the caller to set, made
  /// at that size at once, with the huge-page hint when it is a mapping of
  /// its own. Throws std::bad_alloc when memory runs out.
  explicit double_block(std::size_t count);
  double_block(double_block&& other) noexcept;
  double_block& operator=(double_block&& other) noexcept;
  ~double_block();

  /// Appends `count` values, left undefined for the caller to set, and
  /// returns the first. Earlier pointers into the block are invalidated.
  /// Throws std::bad_alloc when memory runs out; the block is then as it
  /// was.
  double* append(std::size_t count) {
    if (capacity_ - size_ < count) grow(count);
    double* const first = values_ + size_;
    size_ += count;
    return first;
  }

  std::span<const double> values() const { return {values_, size_}; }
  double* data() { return values_; }

  /// Gives the block up to the caller, who frees it with std::free (nullptr
  /// when nothing was appended). The block is then empty.
  double* release() {
    size_ = capacity_ = 0;
    return std::exchange(values_, nullptr);
  }

 private:
  void grow(std::size_t count);

  double* values_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

#endif  // TAVRINREADER_DOUBLE_BLOCK_H
