// A sample file in memory (memfd), as a descriptor that pread reads.
#ifndef TAVRINREADER_TESTS_MEMORY_FILE_H
#define TAVRINREADER_TESTS_MEMORY_FILE_H

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

class memory_file {
 public:
  explicit memory_file(const std::string& text)
      : fd_(memfd_create("samples", 0)), size_(text.size()) {
    // Writing leaves the file offset at the end, which does not matter to pread because it is
    // given its own offset.
    EXPECT_EQ(write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The destructor closes the descriptor, so a copy would close it a second time.
  memory_file(const memory_file&) = delete;
  memory_file& operator=(const memory_file&) = delete;
  ~memory_file() { close(fd_); }
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_;
  std::uint64_t size_;
};

#endif  // TAVRINREADER_TESTS_MEMORY_FILE_H
