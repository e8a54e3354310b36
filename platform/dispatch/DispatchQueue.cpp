#include <tarvel/dispatch/DispatchQueue.h>

#include <tarvel/log/SystemLog.h>

#include <condition_variable>
#include <exception>
#include <stdexcept>

namespace Dispatch {
namespace {

// The queues this thread is running items of, innermost first (a frame per drain or sync).
struct HeldFrame {
  Queue* queue;
  const HeldFrame* outer;
};
thread_local const HeldFrame* tHeld = nullptr;

class HeldScope {
 public:
  explicit HeldScope(Queue* queue) : frame_{queue, tHeld} { tHeld = &frame_; }
  ~HeldScope() { tHeld = frame_.outer; }
  HeldScope(const HeldScope&) = delete;
  HeldScope& operator=(const HeldScope&) = delete;

 private:
  HeldFrame frame_;
};

void runAsyncBlock(const Queue& queue, const std::function<void()>& block) {
  try {
    block();
  } catch (const std::exception& error) {
    Log::systemLog("TARVELFCP dispatch: block on queue %s threw: %s", queue.label().c_str(),
                   error.what());
  } catch (...) {
    Log::systemLog("TARVELFCP dispatch: block on queue %s threw: unknown exception",
                   queue.label().c_str());
  }
}

}  // namespace

// A sync caller's place in line; lives on its stack until its turn comes.
struct Queue::SyncTurn {
  std::mutex mutex;
  std::condition_variable cv;
  bool go = false;
};

std::shared_ptr<Queue> Queue::make(std::string label, WorkerPool& pool) {
  return std::shared_ptr<Queue>(new Queue(std::move(label), pool));
}

Queue::Queue(std::string label, WorkerPool& pool) : label_(std::move(label)), pool_(pool) {}

Queue* Queue::current() { return tHeld ? tHeld->queue : nullptr; }

void Queue::async(std::function<void()> block) {
  if (!block) return;
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    items_.push_back(Item{std::move(block), nullptr});
    schedule = !active_;
    active_ = true;
  }
  if (schedule) scheduleDrain();
}

void Queue::scheduleDrain() {
  pool_.post([self = shared_from_this()] { self->drain(); });
}

void Queue::drain() {
  HeldScope held(this);
  for (int n = 0; n < kBatch; ++n) {
    Item item;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) {
        active_ = false;
        return;
      }
      item = std::move(items_.front());
      items_.pop_front();
    }
    if (item.turn) {
      // Hand the queue to the waiting sync caller; it reschedules the queue when done.
      std::lock_guard lock(item.turn->mutex);
      item.turn->go = true;
      item.turn->cv.notify_one();
      return;
    }
    runAsyncBlock(*this, item.block);
    // `item` (and whatever its block holds) is released here, outside the queue lock.
  }
  release();  // batch done: if more waits, other queues have the worker first
}

void Queue::syncRun(const std::function<void()>& block) {
  for (const HeldFrame* frame = tHeld; frame; frame = frame->outer) {
    if (frame->queue == this) {
      throw std::logic_error("Dispatch::Queue::sync onto queue " + label_ +
                             " from its own item would wait for itself");
    }
  }
  SyncTurn turn;
  bool mustWait = false;
  {
    std::lock_guard lock(mutex_);
    mustWait = active_;
    if (mustWait) {
      items_.push_back(Item{{}, &turn});
    } else {
      active_ = true;
    }
  }
  if (mustWait) {
    std::unique_lock lock(turn.mutex);
    turn.cv.wait(lock, [&turn] { return turn.go; });
  }
  // The queue is this thread's until the release below, also when the block throws.
  struct Release {
    Queue* queue;
    ~Release() { queue->release(); }
  } releaseOnExit{this};
  HeldScope held(this);
  block();
}

void Queue::release() {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    schedule = !items_.empty();
    if (!schedule) active_ = false;
  }
  if (schedule) scheduleDrain();
}

}  // namespace Dispatch
