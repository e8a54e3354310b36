/*
 * Records render passes and later runs them together, tracking progress in status_. One encoder
 * may be open at a time; finishEncoding stores its pass and lets another open. commit bars new
 * encoders and prompts the queue, execute runs the stored passes in order, and waitUntilCompleted
 * blocks on done_ until a final status is set. mutex_ guards the label, status, error and passes,
 * and is released while passes run and while the queue is called.
 */
#include <tarvel/metal/MTLCommandBuffer.h>

#include <tarvel/metal/MTLCommandQueue.h>
#include <tarvel/metal/MTLDevice.h>
#include <tarvel/metal/MTLRenderCommandEncoder.h>

#include <exception>
#include <new>

const std::shared_ptr<MTLDevice>& MTLCommandBuffer::device() const { return queue_->device(); }

std::string MTLCommandBuffer::label() const {
  std::lock_guard guard(mutex_);
  return label_;
}

void MTLCommandBuffer::setLabel(std::string label) {
  std::lock_guard guard(mutex_);
  label_ = std::move(label);
}

// Answers null unless attachment 0 is level 0 of a render target from this device, the other
// attachments are empty, no encoder is open and the buffer is uncommitted.
std::shared_ptr<MTLRenderCommandEncoder> MTLCommandBuffer::renderCommandEncoderWithDescriptor(
    const MTLRenderPassDescriptor& descriptor) {
  const auto& attachment = descriptor.colorAttachments[0];
  if (!attachment.texture || attachment.level != 0 ||
      (attachment.texture->usage() & MTLTextureUsageRenderTarget) == 0 ||
      attachment.texture->device() != device()) {
    return nullptr;
  }
  for (std::size_t i = 1; i < descriptor.colorAttachments.size(); ++i) {
    if (descriptor.colorAttachments[i].texture) return nullptr;
  }
  {
    std::lock_guard guard(mutex_);
    if (encoderOpen_ || status_ >= MTLCommandBufferStatusCommitted) return nullptr;
    // Set under the same lock as the check, so of two threads asking at once only one gets an
    // encoder.
    encoderOpen_ = true;
  }
  return std::shared_ptr<MTLRenderCommandEncoder>(
      new MTLRenderCommandEncoder(shared_from_this(), descriptor));
}

void MTLCommandBuffer::finishEncoding(MTLRenderPassCommands pass) {
  std::lock_guard guard(mutex_);
  encoderOpen_ = false;
  passes_.push_back(std::move(pass));
}

void MTLCommandBuffer::noteEncodingError(MTLError error) {
  std::lock_guard guard(mutex_);
  // Too late once the buffer has run; the first misuse is the one reported.
  if (!error_ && status_ < MTLCommandBufferStatusScheduled) error_ = std::move(error);
}

void MTLCommandBuffer::enqueue() {
  {
    std::lock_guard guard(mutex_);
    if (status_ != MTLCommandBufferStatusNotEnqueued) return;
    status_ = MTLCommandBufferStatusEnqueued;
  }
  queue_->enqueue(shared_from_this());
}

void MTLCommandBuffer::commit() {
  bool wasEnqueued = false;
  {
    std::lock_guard guard(mutex_);
    if (status_ >= MTLCommandBufferStatusCommitted) return;
    wasEnqueued = status_ == MTLCommandBufferStatusEnqueued;
    // The commit still goes through: with this error set, execute skips every pass and ends the
    // buffer as Error. An error noted earlier is kept.
    if (encoderOpen_ && !error_) {
      error_ = MTLError{MTLCommandBufferErrorDomain, MTLCommandBufferErrorInvalidResource,
                        "committed while a render command encoder was still encoding"};
    }
    status_ = MTLCommandBufferStatusCommitted;
  }
  // A buffer that enqueue() already handed to the queue must not be added twice.
  if (!wasEnqueued) queue_->enqueue(shared_from_this());
  queue_->runCommitted();
}

bool MTLCommandBuffer::committed() const {
  std::lock_guard guard(mutex_);
  return status_ >= MTLCommandBufferStatusCommitted;
}

void MTLCommandBuffer::execute() {
  std::vector<MTLRenderPassCommands> passes;
  std::optional<MTLError> error;
  {
    std::lock_guard guard(mutex_);
    status_ = MTLCommandBufferStatusScheduled;
    // Taking the passes out lets them run without the lock, so status() and error() can answer
    // meanwhile.
    passes.swap(passes_);
    error = error_;
  }
  // A failure here must end as the buffer's error: letting it out would leave the buffer
  // Scheduled (its waiters blocked) and the queue marked running, so nothing else would run.
  try {
    for (const auto& pass : passes) {
      // An encoding error stops every pass, a failed pass those after it: if the second of three
      // fails, the third never runs.
      if (error) break;
      error = MTLExecuteRenderPass(pass);
    }
  } catch (const std::bad_alloc&) {
    error = MTLError{MTLCommandBufferErrorDomain, MTLCommandBufferErrorOutOfMemory,
                     "out of memory while running the command buffer"};
  } catch (const std::exception& thrown) {
    error = MTLError{MTLCommandBufferErrorDomain, MTLCommandBufferErrorInternal,
                     std::string("a shader function failed: ") + thrown.what()};
  } catch (...) {
    error = MTLError{MTLCommandBufferErrorDomain, MTLCommandBufferErrorInternal,
                     "a shader function failed"};
  }
  passes.clear();  // releases the textures and pipelines before anyone is told
  {
    std::lock_guard guard(mutex_);
    // Error and status change under one lock, so a woken waiter that sees Error also finds its
    // cause.
    error_ = error;
    status_ = error ? MTLCommandBufferStatusError : MTLCommandBufferStatusCompleted;
  }
  done_.notify_all();
}

void MTLCommandBuffer::waitUntilCompleted() {
  std::unique_lock lock(mutex_);
  if (status_ < MTLCommandBufferStatusCommitted) return;
  // Error ranks above Completed, so a failed buffer ends the wait too.
  done_.wait(lock, [this] { return status_ >= MTLCommandBufferStatusCompleted; });
}

MTLCommandBufferStatus MTLCommandBuffer::status() const {
  std::lock_guard guard(mutex_);
  return status_;
}

std::optional<MTLError> MTLCommandBuffer::error() const {
  std::lock_guard guard(mutex_);
  return error_;
}
