// Placing a read's threads on the process's cores, where Linux lets a
// thread choose its cores.
#include "core_spread.h"

#include <algorithm>
#include <cstddef>

#if defined(__linux__)
#include <sched.h>
#endif

// The constructor lists the cores the process may use, and start() lets each new thread claim one
// of them under the mutex. When the mask can't be read or its size differs from `count`, `cores_`
// stays empty, which is what makes start() return -1 at once.
core_spread::core_spread([[maybe_unused]] unsigned count) {
#if defined(__linux__)
  starter_ = sched_getcpu();
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 ||
      CPU_COUNT(&allowed) != static_cast<int>(count)) {
    return;
  }
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &allowed)) cores_.push_back(core);
  }
  taken_.assign(cores_.size(), false);
#endif
}

int core_spread::start() noexcept {
#if defined(__linux__)
  if (cores_.empty()) return -1;
  int core = -1;
  {
    const std::lock_guard lock(mutex_);
    const int own = sched_getcpu();
    const auto at = std::ranges::find(cores_, own);
    if (at != cores_.end()) {
      const auto index = static_cast<std::size_t>(at - cores_.begin());
      // With cores {0, 1} and starter 0, the first thread seen on 0 claims it and stays; a second
      // one there falls through and claims 1.
      if (!taken_[index] || own != starter_) {
        taken_[index] = true;
        return -1;
      }
    }
    const auto free = std::ranges::find(taken_, false);
    if (free == taken_.end()) return -1;
    *free = true;
    core = cores_[static_cast<std::size_t>(free - taken_.begin())];
  }
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) return -1;
  // The one-core mask has already forced the move, so restoring the wider mask doesn't undo it.
  sched_setaffinity(0, sizeof allowed, &allowed);
  return core;
#else
  return -1;
#endif
}
