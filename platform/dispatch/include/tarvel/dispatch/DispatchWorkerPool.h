// Dispatch::WorkerPool: the threads that every serial queue of the process runs on.
//
// A thousand effect instances each have a watch queue; they must not mean a thousand threads.
// Queues put one drain job at a time on a pool, and the pool runs jobs FIFO on a small, fixed
// core of workers (one per processor the process may use). Queue items may block (the watch waits
// on the link socket), so when jobs wait and no worker has picked one up for kStallDelay, a
// watchdog adds a worker, up to maxThreads; added workers stay for the life of the pool.
//
// Threads: core and added workers run jobs; one watchdog thread; post() from any thread.
// mutex_ guards jobs_, workers_, idle_, started_ and stopping_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Dispatch {

class WorkerPool {
 public:
  // How long waiting jobs may see no worker start anything before the pool grows.
  static constexpr std::chrono::milliseconds kStallDelay{50};

  // The process-wide pool: max(2, active processors) core workers, at most 64 in all. Made on
  // first use, never destroyed (its threads live until the process ends).
  static WorkerPool& shared();

  // A private pool (tests). It must outlive every queue made on it; the destructor runs the jobs
  // already posted, then joins all threads.
  WorkerPool(unsigned coreThreads, unsigned maxThreads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on some worker, after the jobs posted before it have started.
  void post(std::function<void()> job);

  unsigned coreThreads() const { return coreThreads_; }
  unsigned maxThreads() const { return maxThreads_; }
  unsigned threadCount() const;

 private:
  void spawnWorkerLocked();
  void workerLoop();
  void watchdogLoop();
  // Jobs wait, no worker is free to take them, and the pool may still grow.
  bool stalledLocked() const;
  void noteBacklogLocked();

  const unsigned coreThreads_;
  const unsigned maxThreads_;

  mutable std::mutex mutex_;
  std::condition_variable workReady_;
  std::condition_variable backlog_;  // wakes the watchdog: jobs wait and every worker is busy
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  unsigned idle_ = 0;     // workers waiting for a job
  uint64_t started_ = 0;  // jobs taken so far; the watchdog's sign of progress
  bool stopping_ = false;
  std::thread watchdog_;
};

}  // namespace Dispatch
