/*
 * Hands out command buffers and runs them one at a time in the order they were enqueued. A
 * committed buffer waits while an uncommitted one stands ahead of it.
 */
#include <tarvel/metal/MTLCommandQueue.h>

#include <tarvel/metal/MTLCommandBuffer.h>

std::string MTLCommandQueue::label() const {
  std::lock_guard guard(mutex_);
  return label_;
}

void MTLCommandQueue::setLabel(std::string label) {
  std::lock_guard guard(mutex_);
  label_ = std::move(label);
}

std::shared_ptr<MTLCommandBuffer> MTLCommandQueue::commandBuffer() {
  return std::shared_ptr<MTLCommandBuffer>(new MTLCommandBuffer(shared_from_this()));
}

void MTLCommandQueue::enqueue(std::shared_ptr<MTLCommandBuffer> buffer) {
  std::lock_guard guard(mutex_);
  order_.push_back(std::move(buffer));
}

void MTLCommandQueue::runCommitted() {
  {
    std::lock_guard guard(mutex_);
    // One caller drains the queue; others return at once and leave their buffers to it.
    if (running_) return;
    running_ = true;
  }
  for (;;) {
    std::shared_ptr<MTLCommandBuffer> next;
    {
      std::lock_guard guard(mutex_);
      if (order_.empty() || !order_.front()->committed()) {
        running_ = false;
        return;
      }
      next = std::move(order_.front());
      order_.pop_front();
    }
    // Runs unlocked, so other threads can enqueue meanwhile.
    next->execute();
  }
}
