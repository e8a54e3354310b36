// Dispatch::Semaphore: a counting semaphore with plain and timed waits.
//
// Shared by reference count so that a completion handler can keep its own reference and signal
// after the waiter has given up.
// Threads: any. mutex_ guards count_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace Dispatch {

class Semaphore {
 public:
  static std::shared_ptr<Semaphore> make(long initialCount = 0);
  explicit Semaphore(long initialCount = 0) : count_(initialCount) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Raises the count by one, waking one waiter if there is any.
  void signal();
  // Waits until the count is above zero, then lowers it by one.
  void wait();
  // The same, giving up after `timeout` (or at `deadline`). True when the count was taken; a
  // wait that timed out leaves the count as it was.
  [[nodiscard]] bool waitFor(std::chrono::steady_clock::duration timeout);
  [[nodiscard]] bool waitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable available_;
  long count_;
};

}  // namespace Dispatch
