// Where a read's threads run: where the process may run on as many cores as
// there are threads, a thread that starts on the starter's core once another
// has started there is moved onto one that none has, and is then free to run
// on all of them again; threads that start elsewhere stay.
#include "core_spread.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <thread>
#include <vector>

namespace {

std::vector<int> own_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {};
  std::vector<int> cores;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &set)) cores.push_back(core);
  }
  return cores;
}

// The calling thread may run on `cores` alone.
void run_on(const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int core : cores) CPU_SET(core, &set);
  ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
}

// Runs `body` on a thread of its own that may run on `cores` alone, where
// this test may run on two cores or more; the first two, or three.
template <typename Body>
void on_some_cores(Body body) {
  std::vector<int> cores = own_cores();
  if (cores.size() < 2) GTEST_SKIP() << "needs two cores to run on";
  cores.resize(std::min<std::size_t>(cores.size(), 3));
  std::thread([&] {
    run_on(cores);
    body(cores);
  }).join();
}

TEST(CoreSpreadTest, MovesAThreadOffTheStartersCoreOnceAnotherStartedThere) {
  on_some_cores([](const std::vector<int>& cores) {
    core_spread spread(static_cast<unsigned>(cores.size()));
    const int starter = spread.starter();
    ASSERT_NE(std::ranges::find(cores, starter), cores.end());
    // Each start on this thread, held on the starter's core, stands for a
    // thread that starts there.
    run_on({starter});
    EXPECT_EQ(spread.start(), -1);
    std::vector<int> others;
    std::ranges::remove_copy(cores, std::back_inserter(others), starter);
    for (const int other : others) {
      EXPECT_EQ(spread.start(), other);
      EXPECT_EQ(own_cores(), std::vector<int>{starter});
    }
    // Every core has a thread: the next is left where it is.
    EXPECT_EQ(spread.start(), -1);
  });
}

TEST(CoreSpreadTest, LeavesThreadsThatStartOffTheStartersCoreWhereTheyAre) {
  on_some_cores([](const std::vector<int>& cores) {
    core_spread spread(static_cast<unsigned>(cores.size()));
    const int elsewhere = cores[0] == spread.starter() ? cores[1] : cores[0];
    run_on({elsewhere});
    for (std::size_t thread = 0; thread < cores.size(); ++thread) {
      EXPECT_EQ(spread.start(), -1);
    }
  });
}

TEST(CoreSpreadTest, LeavesThreadsWhereTheyAreWhereTheyAreNotOnePerCore) {
  on_some_cores([](const std::vector<int>& cores) {
    for (const std::size_t count : {cores.size() - 1, cores.size() + 1}) {
      core_spread spread(static_cast<unsigned>(count));
      for (std::size_t thread = 0; thread < cores.size(); ++thread) {
        EXPECT_EQ(spread.start(), -1) << count << " threads";
      }
      EXPECT_EQ(own_cores(), cores);
    }
  });
}

TEST(CoreSpreadTest, AStartedThreadMayRunOnEveryCoreAgain) {
  on_some_cores([](const std::vector<int>& cores) {
    core_spread spread(static_cast<unsigned>(cores.size()));
    std::vector<int> moved(cores.size());
    std::vector<std::vector<int>> afterwards(cores.size());
    {
      std::vector<std::jthread> threads;
      for (std::size_t index = 0; index < cores.size(); ++index) {
        threads.emplace_back([&, index] {
          moved[index] = spread.start();
          afterwards[index] = own_cores();
        });
      }
    }
    for (const std::vector<int>& allowed : afterwards) EXPECT_EQ(allowed, cores);
    // No two threads moved onto one core.
    std::ranges::sort(moved);
    EXPECT_EQ(std::ranges::adjacent_find(moved, [](int a, int b) { return a == b && a >= 0; }),
              moved.end());
  });
}

}  // namespace
