#include "DispatchTimerThread.h"

#include <pthread.h>

#include <utility>
#include <vector>

namespace Dispatch {

TimerThread& TimerThread::shared() {
  // Leaked on purpose, like the worker pool: timers of static objects may outlive main.
  static TimerThread* const timers = new TimerThread();
  return *timers;
}

TimerThread::TimerThread() {
  thread_ = std::thread([this] { run(); });
}

void TimerThread::arm(std::weak_ptr<TimerSource> timer, Clock::time_point deadline,
                      Clock::duration leeway, uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    entries_.emplace(deadline, Entry{std::move(timer), leeway, generation});
  }
  changed_.notify_one();
}

Clock::time_point TimerThread::nextWakeLocked() const {
  // Entries are in deadline order and latest >= deadline, so once a deadline passes the best
  // latest moment found so far no later entry can lower it.
  Clock::time_point wake = Clock::time_point::max();
  for (const auto& [deadline, entry] : entries_) {
    if (deadline >= wake) break;
    const Clock::time_point latest =
        entry.leeway > Clock::duration::zero() && deadline < Clock::time_point::max() - entry.leeway
            ? deadline + entry.leeway
            : deadline;
    if (latest < wake) wake = latest;
  }
  return wake;
}

void TimerThread::run() {
  pthread_setname_np(pthread_self(), "tarvel.timer");
  std::vector<Entry> due;
  std::vector<std::pair<Clock::time_point, Entry>> rearm;
  std::unique_lock lock(mutex_);
  for (;;) {
    const Clock::time_point wake = nextWakeLocked();
    if (wake == Clock::time_point::max()) {
      changed_.wait(lock);
      continue;
    }
    if (Clock::now() < wake) {
      changed_.wait_until(lock, wake);  // an arm may bring an earlier wake: look again
      continue;
    }
    const Clock::time_point now = Clock::now();
    auto end = entries_.upper_bound(now);
    for (auto it = entries_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    entries_.erase(entries_.begin(), end);
    lock.unlock();

    for (Entry& entry : due) {
      // The strong reference may be the timer's last: it is dropped here, outside the lock.
      if (std::shared_ptr<TimerSource> timer = entry.timer.lock()) {
        try {
          if (std::optional<Clock::time_point> next = timer->expire(entry.generation, now)) {
            rearm.emplace_back(*next, std::move(entry));
          }
        } catch (...) {
          // Out of memory submitting the fire: this timer stops; the others go on.
        }
      }
    }
    due.clear();

    lock.lock();
    for (auto& [deadline, entry] : rearm) entries_.emplace(deadline, std::move(entry));
    rearm.clear();
  }
}

}  // namespace Dispatch
