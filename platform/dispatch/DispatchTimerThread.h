// Dispatch::TimerThread: the one thread that watches the deadlines of every timer source.
//
// Deadlines sit in a map ordered by time. The thread sleeps until the earliest latest-allowed
// moment (deadline + leeway) of any entry, then expires every entry whose deadline has passed:
// timers whose leeway windows overlap fire at one wake-up, and none fires early or, unloaded,
// later than its leeway. Entries hold their timer weakly and carry the generation they were armed
// with, so cancelled, re-armed and destroyed timers just leave stale entries that are dropped.
//
// Threads: arm() from any thread; expiry on the timer thread, never under mutex_, which guards
// entries_ only.
#pragma once

#include <tarvel/dispatch/DispatchTimerSource.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace Dispatch {

class TimerThread {
 public:
  // Made on first use, never destroyed.
  static TimerThread& shared();

  void arm(std::weak_ptr<TimerSource> timer, Clock::time_point deadline, Clock::duration leeway,
           uint64_t generation);

 private:
  struct Entry {
    std::weak_ptr<TimerSource> timer;
    Clock::duration leeway;
    uint64_t generation;
  };

  TimerThread();
  void run();
  Clock::time_point nextWakeLocked() const;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<Clock::time_point, Entry> entries_;
  std::thread thread_;
};

}  // namespace Dispatch
