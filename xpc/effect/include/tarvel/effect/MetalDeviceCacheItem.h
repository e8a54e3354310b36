// One entry of the Metal device cache: one GPU and one colour attachment pixel format, with the
// picture pipeline built for that format and a fixed pool of kMaxCommandQueues command queues
// that renders borrow (getNextFreeCommandQueue) and give back (returnCommandQueue).
//
// Threads: any render thread. The pool's in-use marks are read and changed only under
// commandQueueCacheLock; the device, pipeline and format never change after the item is made;
// the pool's queues are fixed per pool, so containsCommandQueue reads them without the lock
// (a pool replaced through setCommandQueueCache is swapped in atomically, whole).
#pragma once

#include <tarvel/metal/Metal.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

inline constexpr std::size_t kMaxCommandQueues = 5;

class MetalDeviceCacheItem {
 public:
  // A pool entry: "InUse" and "CommandQueue".
  struct CommandQueueCacheEntry {
    bool inUse = false;
    std::shared_ptr<MTLCommandQueue> commandQueue;
  };
  using CommandQueueCache = std::array<CommandQueueCacheEntry, kMaxCommandQueues>;

  // Makes the item: the pool of five new queues on `device`, and the pipeline "Simple Pipeline"
  // of the default library's "vertexShader" and "fragmentShader" for `pixelFormat`. Null when
  // there is no device, a queue or the pipeline cannot be made (a pipeline error is logged).
  static std::shared_ptr<MetalDeviceCacheItem> initWithDevice(std::shared_ptr<MTLDevice> device,
                                                              MTLPixelFormat pixelFormat);

  MetalDeviceCacheItem(const MetalDeviceCacheItem&) = delete;
  MetalDeviceCacheItem& operator=(const MetalDeviceCacheItem&) = delete;

  // The first free queue of entries 0 to 4, now marked in use; null when all are in use.
  // Never waits and never grows the pool.
  std::shared_ptr<MTLCommandQueue> getNextFreeCommandQueue();
  // Marks the entry holding `commandQueue` (by identity) free; no match changes nothing.
  void returnCommandQueue(const std::shared_ptr<MTLCommandQueue>& commandQueue);
  // Whether one of the entries holds `commandQueue` (by identity).
  bool containsCommandQueue(const std::shared_ptr<MTLCommandQueue>& commandQueue) const;

  const std::shared_ptr<MTLDevice>& gpuDevice() const { return gpuDevice_; }
  const std::shared_ptr<MTLRenderPipelineState>& pipelineState() const { return pipelineState_; }
  // A copy of the pool, marks as they were under the lock.
  CommandQueueCache commandQueueCache() const;
  // Replaces the pool (not used by the service). Entries without a queue are never handed out.
  void setCommandQueueCache(const CommandQueueCache& commandQueueCache);
  std::mutex& commandQueueCacheLock() const { return commandQueueCacheLock_; }
  MTLPixelFormat pixelFormat() const { return pixelFormat_; }

 private:
  MetalDeviceCacheItem(std::shared_ptr<MTLDevice> device,
                       std::shared_ptr<MTLRenderPipelineState> pipelineState,
                       std::shared_ptr<CommandQueueCache> commandQueueCache,
                       MTLPixelFormat pixelFormat);

  const std::shared_ptr<MTLDevice> gpuDevice_;
  const std::shared_ptr<MTLRenderPipelineState> pipelineState_;
  // The pointer is atomic for containsCommandQueue; the entries' marks are guarded by the lock.
  std::atomic<std::shared_ptr<CommandQueueCache>> commandQueueCache_;
  mutable std::mutex commandQueueCacheLock_;
  const MTLPixelFormat pixelFormat_;
};
