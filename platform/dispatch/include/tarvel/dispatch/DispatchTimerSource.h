// Dispatch::TimerSource: a timer that runs its handler on a serial queue.
//
// Made suspended: setTimer and setEventHandler, then resume() starts it. The one timer thread
// of the process (TimerThread) watches every timer's deadline and, when one is due, submits a
// fire to the timer's queue; so handlers of one queue never overlap, and a thousand timers need
// no thread of their own. A fire that is still waiting on the queue absorbs the ones that come
// due meanwhile (a slow handler is not followed by a backlog of fires).
//
// cancel() never waits: a handler already running finishes; no handler starts after cancel()
// has returned; the cancel handler then runs once on the queue, after the running handler. It
// may be called from the handler itself. Dropping the last reference cancels the timer, too.
//
// Threads: any thread configures; handlers run on the queue; deadlines on the timer thread.
// mutex_ guards every field below it. The timer keeps its queue alive.
#pragma once

#include <tarvel/dispatch/DispatchQueue.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace Dispatch {

using Clock = std::chrono::steady_clock;

class TimerSource : public std::enable_shared_from_this<TimerSource> {
 public:
  static std::shared_ptr<TimerSource> make(std::shared_ptr<Queue> queue);
  ~TimerSource();
  TimerSource(const TimerSource&) = delete;
  TimerSource& operator=(const TimerSource&) = delete;

  // First fire at `start`, then every `interval` (zero or less: fire once). Each fire comes no
  // earlier than its deadline and, when the machine is not loaded, at most `leeway` after it; the
  // timer thread uses the leeway to fire several timers at one wake-up. Replaces an earlier
  // schedule, also on a running timer.
  void setTimer(Clock::time_point start, Clock::duration interval, Clock::duration leeway);
  void setEventHandler(std::function<void()> handler);
  void setCancelHandler(std::function<void()> handler);

  // Starts the timer; further calls, and calls after cancel(), do nothing.
  void resume();
  void cancel();
  bool isCancelled() const;

  const std::shared_ptr<Queue>& queue() const { return queue_; }

 private:
  friend class TimerThread;

  explicit TimerSource(std::shared_ptr<Queue> queue);
  void armLocked(std::unique_lock<std::mutex>& lock);
  // On the timer thread: the deadline of arming `generation` has come. Returns the next
  // deadline when the timer repeats.
  std::optional<Clock::time_point> expire(uint64_t generation, Clock::time_point now);
  void deliver();

  const std::shared_ptr<Queue> queue_;

  mutable std::mutex mutex_;
  std::shared_ptr<const std::function<void()>> handler_;
  std::function<void()> cancelHandler_;
  bool scheduled_ = false;  // setTimer has been called
  Clock::time_point deadline_{};
  Clock::duration interval_{};
  Clock::duration leeway_{};
  bool resumed_ = false;
  bool cancelled_ = false;
  bool firePending_ = false;  // a fire waits on the queue
  uint64_t generation_ = 0;   // raised by every (re)arm and by cancel; stale deadlines are dropped
};

}  // namespace Dispatch
