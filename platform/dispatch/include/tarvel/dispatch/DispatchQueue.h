// Dispatch::Queue: a serial queue with a label ("tarvel.fcp.watch", "tarvel.fcp.bump").
//
// Items run one at a time, in the order they were submitted, on the worker pool's threads (or,
// for sync, on the submitting thread). A queue is only a list of work: it takes a worker while it
// has items and gives it back after a batch, so idle queues cost no thread.
//
// Threads: any thread submits; items run on pool workers or on sync callers. mutex_ guards
// items_ and active_. Lifetime: made only by make(); a queue with pending work keeps itself alive
// (its drain job holds a reference), so dropping the last outside reference loses nothing.
#pragma once

#include <tarvel/dispatch/DispatchWorkerPool.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace Dispatch {

class Queue : public std::enable_shared_from_this<Queue> {
 public:
  // Items one drain runs before the queue goes to the back of the pool's line.
  static constexpr int kBatch = 16;

  static std::shared_ptr<Queue> make(std::string label, WorkerPool& pool = WorkerPool::shared());

  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& label() const { return label_; }

  // Queues `block` and returns at once. An empty block is ignored. An exception escaping the block
  // is logged ("TARVELFCP dispatch: block on queue <label> threw: <what>") and the queue goes on.
  void async(std::function<void()> block);

  // Runs `block` on the calling thread after every item submitted before it, while no other item
  // of this queue runs, and returns its result; its exceptions reach the caller.
  // A sync onto a queue whose item this thread is running (directly or further out in nested
  // syncs) would wait for itself forever: it throws std::logic_error instead. Cycles across
  // threads (A's item syncs onto B while B's item syncs onto A) are not detected.
  template <class F>
  std::invoke_result_t<F&> sync(F&& block);

  // The queue whose item runs on this thread (the innermost one during a nested sync), or null.
  static Queue* current();
  bool isCurrent() const { return current() == this; }

 private:
  struct SyncTurn;
  struct Item {
    std::function<void()> block;
    SyncTurn* turn = nullptr;  // set for a sync caller waiting for its turn; block is then empty
  };

  Queue(std::string label, WorkerPool& pool);
  void syncRun(const std::function<void()>& block);
  // Ends a drain's batch or a sync caller's hold: the queue goes idle, or back to the pool's line
  // when items wait.
  void release();
  void scheduleDrain();
  void drain();

  const std::string label_;
  WorkerPool& pool_;

  std::mutex mutex_;
  std::deque<Item> items_;
  bool active_ = false;  // a drain job is posted or running, or a sync caller holds the queue
};

template <class F>
std::invoke_result_t<F&> Queue::sync(F&& block) {
  using Result = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<Result>) {
    syncRun([&block] { block(); });
  } else {
    std::optional<Result> result;
    syncRun([&block, &result] { result.emplace(block()); });
    return std::move(*result);
  }
}

}  // namespace Dispatch
