// Command buffers: the render passes of one piece of GPU work. enqueue() reserves the buffer's
// place in its queue's order; commit() (which enqueues first if needed) hands it over. The
// device runs committed buffers of a queue one after another in that order, synchronously on
// the thread that commits (or, when an earlier buffer of the same queue is still running, on
// that buffer's thread right after it), so work is deterministic and a buffer committed alone
// has completed when commit() returns. waitUntilCompleted() blocks until the buffer has run.
//
// Threads: one thread encodes a buffer; status(), error() and waitUntilCompleted() may be
// called from any thread (guarded by the buffer's mutex).
#pragma once

#include <tarvel/metal/MTLRenderCommands.h>
#include <tarvel/metal/MTLTypes.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class MTLCommandQueue;
class MTLDevice;
class MTLRenderCommandEncoder;

class MTLCommandBuffer : public std::enable_shared_from_this<MTLCommandBuffer> {
 public:
  MTLCommandBuffer(const MTLCommandBuffer&) = delete;
  MTLCommandBuffer& operator=(const MTLCommandBuffer&) = delete;

  const std::shared_ptr<MTLCommandQueue>& commandQueue() const { return queue_; }
  const std::shared_ptr<MTLDevice>& device() const;
  std::string label() const;
  void setLabel(std::string label);

  // A new encoder for one pass, or null when another encoder is still open, the buffer was
  // committed already, or the descriptor is unusable: no texture at colour attachment 0, a
  // texture at any other attachment, a mip level other than 0, an attachment without
  // render-target usage or from another device.
  std::shared_ptr<MTLRenderCommandEncoder> renderCommandEncoderWithDescriptor(
      const MTLRenderPassDescriptor& descriptor);

  void enqueue();
  // A second commit is ignored. Committing with an encoder still open fails the buffer.
  void commit();
  // Returns once the buffer has completed (or failed); at once when it was never committed.
  void waitUntilCompleted();

  MTLCommandBufferStatus status() const;
  // Why the buffer failed (status Error); none otherwise.
  std::optional<MTLError> error() const;

 private:
  friend class MTLCommandQueue;
  friend class MTLRenderCommandEncoder;
  explicit MTLCommandBuffer(std::shared_ptr<MTLCommandQueue> queue) : queue_(std::move(queue)) {}

  void finishEncoding(MTLRenderPassCommands pass);
  void noteEncodingError(MTLError error);
  bool committed() const;
  // Runs the passes; called by the queue in order.
  void execute();

  const std::shared_ptr<MTLCommandQueue> queue_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable done_;
  std::string label_;
  MTLCommandBufferStatus status_ = MTLCommandBufferStatusNotEnqueued;
  std::optional<MTLError> error_;
  std::vector<MTLRenderPassCommands> passes_;
  bool encoderOpen_ = false;
};
