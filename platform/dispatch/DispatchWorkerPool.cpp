/*
 * Runs posted jobs on worker threads that share one locked queue, and adds threads when all of
 * them stay busy. Both post() and a worker that has just taken a job check for a backlog and wake
 * the watchdog, which decides after a delay whether to grow the pool. Shutdown sets stopping_
 * under the lock, then joins the watchdog before the workers.
 */
#include <tarvel/dispatch/DispatchWorkerPool.h>

#include <tarvel/dispatch/DispatchProcessorCount.h>

#include <pthread.h>

#include <algorithm>

namespace Dispatch {

WorkerPool& WorkerPool::shared() {
  // Leaked on purpose: queues and timers of static objects may still post during exit.
  static WorkerPool* const pool = [] {
    const unsigned core = std::max(2u, activeProcessorCount());
    // With 4 processors this gives 4 core workers and a limit of 64; with 96 both numbers are 96
    // and the pool never grows.
    return new WorkerPool(core, std::max(64u, core));
  }();
  return *pool;
}

WorkerPool::WorkerPool(unsigned coreThreads, unsigned maxThreads)
    : coreThreads_(std::max(1u, coreThreads)), maxThreads_(std::max(coreThreads_, maxThreads)) {
  // Held to the end of the constructor, so the new threads block on it until workers_ and
  // watchdog_ are both set.
  std::lock_guard lock(mutex_);
  for (unsigned i = 0; i < coreThreads_; ++i) spawnWorkerLocked();
  watchdog_ = std::thread([this] { watchdogLoop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  workReady_.notify_all();
  backlog_.notify_all();
  watchdog_.join();
  // The watchdog has stopped, so workers_ no longer grows.
  for (std::thread& worker : workers_) worker.join();
}

void WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    noteBacklogLocked();
  }
  workReady_.notify_one();
}

unsigned WorkerPool::threadCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<unsigned>(workers_.size());
}

void WorkerPool::spawnWorkerLocked() {
  workers_.emplace_back([this] {
    pthread_setname_np(pthread_self(), "tarvel.dispatch");
    workerLoop();
  });
}

bool WorkerPool::stalledLocked() const {
  return !jobs_.empty() && idle_ == 0 && workers_.size() < maxThreads_;
}

void WorkerPool::noteBacklogLocked() {
  if (stalledLocked()) backlog_.notify_one();
}

void WorkerPool::workerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    workReady_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping, and everything posted has been run
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    ++started_;
    // post() stays quiet while a worker still counts as idle. With one idle worker and two quick
    // posts, neither wakes the watchdog; this check does, once the worker has taken the first job
    // and the second is left waiting.
    noteBacklogLocked();
    lock.unlock();
    job();
    job = nullptr;  // release what the job holds before taking the lock again
    lock.lock();
  }
}

void WorkerPool::watchdogLoop() {
  pthread_setname_np(pthread_self(), "tarvel.pool.wd");
  std::unique_lock lock(mutex_);
  for (;;) {
    backlog_.wait(lock, [this] { return stopping_ || stalledLocked(); });
    if (stopping_) return;
    const uint64_t startedBefore = started_;
    // The predicate looks at stopping_ only, so further backlog signals do not cut the delay
    // short.
    backlog_.wait_for(lock, kStallDelay, [this] { return stopping_; });
    if (stopping_) return;
    if (stalledLocked() && started_ == startedBefore) spawnWorkerLocked();
  }
}

}  // namespace Dispatch
