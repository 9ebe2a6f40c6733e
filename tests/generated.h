// The generator of the tests that run generated inputs after their edge
// cases: seeded with a fixed seed, or with --gtest_random_seed where it is
// given, so that longer runs can vary it.
#ifndef TAVRINREADER_TESTS_GENERATED_H
#define TAVRINREADER_TESTS_GENERATED_H

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

inline std::mt19937_64 seeded_generator() {
  const int flag = GTEST_FLAG_GET(random_seed);
  return std::mt19937_64(flag != 0 ? static_cast<std::uint64_t>(flag) : 20261214);
}

#endif  // TAVRINREADER_TESTS_GENERATED_H
