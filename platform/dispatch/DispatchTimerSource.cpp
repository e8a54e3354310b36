#include <tarvel/dispatch/DispatchTimerSource.h>

#include "DispatchTimerThread.h"

#include <stdexcept>
#include <utility>

namespace Dispatch {

std::shared_ptr<TimerSource> TimerSource::make(std::shared_ptr<Queue> queue) {
  if (!queue) throw std::invalid_argument("Dispatch::TimerSource needs a queue");
  return std::shared_ptr<TimerSource>(new TimerSource(std::move(queue)));
}

TimerSource::TimerSource(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

TimerSource::~TimerSource() {
  // Nothing else reaches this timer now: the timer thread and queued fires hold it weakly, and
  // their stale entries are dropped when they come up.
  if (cancelled_ || !cancelHandler_) return;
  try {
    queue_->async(std::move(cancelHandler_));
  } catch (...) {
    // Out of memory: the cancel handler is lost, the timer is gone all the same.
  }
}

void TimerSource::setTimer(Clock::time_point start, Clock::duration interval,
                           Clock::duration leeway) {
  std::unique_lock lock(mutex_);
  if (cancelled_) return;
  scheduled_ = true;
  deadline_ = start;
  interval_ = interval;
  leeway_ = leeway > Clock::duration::zero() ? leeway : Clock::duration::zero();
  if (resumed_) armLocked(lock);
}

void TimerSource::setEventHandler(std::function<void()> handler) {
  auto shared = std::make_shared<const std::function<void()>>(std::move(handler));
  std::lock_guard lock(mutex_);
  if (!cancelled_) std::swap(handler_, shared);
  // The previous handler goes with `shared`, after the lock is released.
}

void TimerSource::setCancelHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  if (!cancelled_) std::swap(cancelHandler_, handler);
}

void TimerSource::resume() {
  std::unique_lock lock(mutex_);
  if (resumed_ || cancelled_) return;
  resumed_ = true;
  if (scheduled_) armLocked(lock);
}

void TimerSource::armLocked(std::unique_lock<std::mutex>& lock) {
  const uint64_t generation = ++generation_;
  const Clock::time_point deadline = deadline_;
  const Clock::duration leeway = leeway_;
  lock.unlock();
  TimerThread::shared().arm(weak_from_this(), deadline, leeway, generation);
}

void TimerSource::cancel() {
  std::function<void()> cancelHandler;
  std::shared_ptr<const std::function<void()>> handler;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    ++generation_;
    cancelHandler = std::move(cancelHandler_);
    handler = std::move(handler_);  // a running handler keeps its own copy
  }
  handler.reset();
  // Serial queue: this runs after a handler that is running now.
  if (cancelHandler) queue_->async(std::move(cancelHandler));
}

bool TimerSource::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

std::optional<Clock::time_point> TimerSource::expire(uint64_t generation, Clock::time_point now) {
  bool submit = false;
  std::optional<Clock::time_point> next;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_ || generation != generation_) return std::nullopt;
    submit = !firePending_;
    firePending_ = true;
    if (interval_ > Clock::duration::zero()) {
      // Deadlines stay on the grid of start + k * interval; deadlines already past are skipped.
      Clock::time_point following = deadline_ + interval_;
      if (following <= now) following = deadline_ + ((now - deadline_) / interval_ + 1) * interval_;
      deadline_ = following;
      next = following;
    }
  }
  if (submit) {
    queue_->async([weak = weak_from_this()] {
      if (std::shared_ptr<TimerSource> timer = weak.lock()) timer->deliver();
    });
  }
  return next;
}

void TimerSource::deliver() {
  std::shared_ptr<const std::function<void()>> handler;
  {
    std::lock_guard lock(mutex_);
    firePending_ = false;
    if (cancelled_) return;
    handler = handler_;
  }
  if (handler && *handler) (*handler)();
}

}  // namespace Dispatch
