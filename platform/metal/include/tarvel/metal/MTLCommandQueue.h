// Command queues: make command buffers and run the committed ones in enqueue order.
//
// Threads: any thread may make buffers and commit them; the order list is guarded by the
// queue's mutex, which is never held while a buffer runs. Queues run independently of one
// another, so renders on different queues proceed in parallel.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

class MTLCommandBuffer;
class MTLDevice;

class MTLCommandQueue : public std::enable_shared_from_this<MTLCommandQueue> {
 public:
  MTLCommandQueue(const MTLCommandQueue&) = delete;
  MTLCommandQueue& operator=(const MTLCommandQueue&) = delete;

  const std::shared_ptr<MTLDevice>& device() const { return device_; }
  std::string label() const;
  void setLabel(std::string label);

  std::shared_ptr<MTLCommandBuffer> commandBuffer();

 private:
  friend class MTLDevice;
  friend class MTLCommandBuffer;
  explicit MTLCommandQueue(std::shared_ptr<MTLDevice> device) : device_(std::move(device)) {}

  void enqueue(std::shared_ptr<MTLCommandBuffer> buffer);
  // Runs, on this thread, every committed buffer at the head of the order, unless another
  // thread is doing so already (it then runs them).
  void runCommitted();

  const std::shared_ptr<MTLDevice> device_;
  mutable std::mutex mutex_;  // guards everything below
  std::string label_;
  std::deque<std::shared_ptr<MTLCommandBuffer>> order_;
  bool running_ = false;
};
