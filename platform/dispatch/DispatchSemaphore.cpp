/*
 * Keeps a count under one mutex: a waiter sleeps until the count is positive and takes its unit
 * under that same lock, so two waiters never consume one signal.
 */
#include <tarvel/dispatch/DispatchSemaphore.h>

namespace Dispatch {

std::shared_ptr<Semaphore> Semaphore::make(long initialCount) {
  return std::make_shared<Semaphore>(initialCount);
}

void Semaphore::signal() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  available_.notify_one();
}

void Semaphore::wait() {
  std::unique_lock lock(mutex_);
  available_.wait(lock, [this] { return count_ > 0; });
  --count_;
}

bool Semaphore::waitFor(std::chrono::steady_clock::duration timeout) {
  // The timeout becomes a fixed deadline once, so spurious wake-ups cannot stretch the wait.
  return waitUntil(std::chrono::steady_clock::now() + timeout);
}

bool Semaphore::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!available_.wait_until(lock, deadline, [this] { return count_ > 0; })) return false;
  --count_;
  return true;
}

}  // namespace Dispatch
