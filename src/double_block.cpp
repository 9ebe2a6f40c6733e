// Growth of the table's block, with the huge-page hint where Linux has it.
#include "double_block.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

// Capacities are whole powers of two in bytes less glibc's 32 bytes of
// chunk header, so that from 2 MiB on a block is a mapping of whole 2 MiB
// pages, which Linux places on a 2 MiB boundary: huge pages then cover it
// all, and moving it with realloc keeps them. Elsewhere it costs nothing.
constexpr std::size_t malloc_header = 32 / sizeof(double);

// 256 KiB: a few thousand short rows before the first move.
constexpr std::size_t initial_capacity = (std::size_t{1} << 18) / sizeof(double) - malloc_header;

// glibc maps a block of this many bytes or more on its own, whatever its
// threshold has grown to.
constexpr std::size_t largest_mmap_threshold = std::size_t{32} << 20;
// Asks the kernel to back the block with transparent huge pages: a table of
// a million rows then takes a few hundred page faults instead of 14,000.
// Only a hint; where it is not granted nothing changes. The range covers
// whole pages, from the one the block starts in: a large block is a mapping
// of its own, and advising only part of it would split the mapping, which
// makes the next realloc copy instead of moving the pages.
void advise_huge_pages([[maybe_unused]] void* block, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t before = reinterpret_cast<std::uintptr_t>(block) % page;
  const std::size_t length = (before + bytes + page - 1) / page * page;
  madvise(static_cast<char*>(block) - before, length, MADV_HUGEPAGE);
#endif
}

}  // namespace

double_block::double_block(std::size_t count) {
  if (count == 0) return;
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(double)) throw std::bad_alloc();
  values_ = static_cast<double*>(std::malloc(count * sizeof(double)));
  if (!values_) throw std::bad_alloc();
  size_ = capacity_ = count;
  // A table of 448 MB took 111,000 page faults, and 213 with the hint; a
  // fresh process read it in 0.9 of the time on 2 and on 7 cores, with 4 GB
  // of memory free as with 20. Below glibc's largest mmap threshold the
  // block may share its pages with others, which the hint would split off.
  if (count * sizeof(double) >= largest_mmap_threshold) {
    advise_huge_pages(values_, count * sizeof(double));
  }
}

double_block::double_block(double_block&& other) noexcept
    : values_(std::exchange(other.values_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

double_block& double_block::operator=(double_block&& other) noexcept {
  if (this != &other) {
    std::free(values_);
    values_ = std::exchange(other.values_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

double_block::~double_block() { std::free(values_); }

void double_block::grow(std::size_t count) {
  constexpr std::size_t most = std::numeric_limits<std::size_t>::max() / sizeof(double) / 2;
  if (count > most - size_) throw std::bad_alloc();
  std::size_t capacity = capacity_ ? capacity_ : initial_capacity;
  while (capacity < size_ + count) capacity = 2 * capacity + malloc_header;
  void* const grown = std::realloc(values_, capacity * sizeof(double));
  if (!grown) throw std::bad_alloc();
  values_ = static_cast<double*>(grown);
  capacity_ = capacity;
  advise_huge_pages(values_, capacity_ * sizeof(double));
}
