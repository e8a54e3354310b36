/*
 * Recycles pixel buffers through a free list. Each buffer is handed out behind a second shared_ptr
 * whose deleter, instead of freeing the memory, puts the buffer back on the list while the pool
 * still exists.
 */
#include <tarvel/surface/CVPixelBufferPool.h>

#include <mutex>
#include <utility>
#include <vector>

// Held apart from the pool so that deleters can refer to it weakly and outlive the pool.
struct CVPixelBufferPool::State {
  std::mutex mutex;  // guards `free`
  std::vector<std::shared_ptr<CVPixelBuffer>> free;
};

CVPixelBufferPool::CVPixelBufferPool(const CVPixelBufferPoolAttributes& attributes)
    : attributes_(attributes), state_(std::make_shared<State>()) {}

CVPixelBufferPool::~CVPixelBufferPool() = default;

std::shared_ptr<CVPixelBufferPool> CVPixelBufferPool::create(
    const CVPixelBufferPoolAttributes& attributes) {
  if (CVPixelBuffer::checkAttributes(attributes.width, attributes.height, attributes.pixelFormat) !=
      kCVReturnSuccess) {
    return nullptr;
  }
  return std::shared_ptr<CVPixelBufferPool>(new CVPixelBufferPool(attributes));
}

CVReturn CVPixelBufferPool::createPixelBuffer(std::shared_ptr<CVPixelBuffer>* out) {
  if (out == nullptr) return kCVReturnInvalidArgument;
  std::shared_ptr<CVPixelBuffer> buffer;
  {
    std::lock_guard guard(state_->mutex);
    if (!state_->free.empty()) {
      // Takes the buffer returned last; a new one is made below, outside the mutex.
      buffer = std::move(state_->free.back());
      state_->free.pop_back();
    }
  }
  if (!buffer) {
    const CVReturn made = CVPixelBuffer::create(attributes_.width, attributes_.height,
                                                attributes_.pixelFormat, &buffer);
    if (made != kCVReturnSuccess) return made;
  }
  // Read before `buffer` is moved into the deleter, which leaves it empty.
  CVPixelBuffer* raw = buffer.get();
  std::weak_ptr<State> weakState = state_;
  *out = std::shared_ptr<CVPixelBuffer>(
      raw, [held = std::move(buffer), weakState](CVPixelBuffer*) mutable {
        // The caller's last reference went: back to the free list, unless the pool is gone or
        // the buffer was dropped still locked (handing that out again would give a locked one).
        if (auto state = weakState.lock(); state && !held->isLocked()) {
          std::lock_guard guard(state->mutex);
          state->free.push_back(std::move(held));
        }
        // Does nothing after a return to the list. Otherwise it frees the buffer now, even if a
        // weak_ptr keeps the deleter itself alive.
        held.reset();
      });
  return kCVReturnSuccess;
}

std::size_t CVPixelBufferPool::freeBufferCount() const {
  std::lock_guard guard(state_->mutex);
  return state_->free.size();
}

void CVPixelBufferPool::flush() {
  // Declared outside the locked block so that the buffers are destroyed after the mutex is
  // released.
  std::vector<std::shared_ptr<CVPixelBuffer>> dropped;
  {
    std::lock_guard guard(state_->mutex);
    dropped.swap(state_->free);
  }
}
