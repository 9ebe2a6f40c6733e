// Where the threads that read a block side by side run. Linux starts a new
// thread on the core of the thread that starts it unless it sees another
// core idle at that moment, and moves a thread that has just run only
// reluctantly. On 2 cores, the threads of a scan's next block, started
// while the consumer worked on the block before, shared one core, taking
// turns on it every 4 ms for tens of milliseconds while the other sat idle.
#ifndef TAVRINREADER_CORE_SPREAD_H
#define TAVRINREADER_CORE_SPREAD_H

#include <mutex>
#include <vector>

class core_spread {
 public:
  /// For `count` threads that the calling thread starts, on Linux where it
  /// may run on exactly `count` cores; for any other count, or elsewhere,
  /// start() leaves every thread where it is.
  explicit core_spread(unsigned count);

  /// The core the calling thread was on when it made this (-1 where none
  /// is told).
  int starter() const { return starter_; }

  /// Called by each thread as it starts: a thread that starts on the
  /// starter's core once another has started there is moved onto a core
  /// that none has started on, and then let run on any of the cores it may
  /// run on again, so that the scheduler may still move it. Threads that
  /// start elsewhere are where the scheduler chose to put them, and stay.
  /// Gives the core it was moved onto, or -1 where it was left where it is.
  /// Never throws.
  int start() noexcept;

 private:
  std::vector<int> cores_;  // none where threads are left where they start
  std::vector<bool> taken_;
  int starter_ = -1;
  std::mutex mutex_;
};

#endif  // TAVRINREADER_CORE_SPREAD_H
