/*
 * Bundles a device with a render pipeline for one pixel format and a fixed pool of command queues.
 * initWithDevice returns an item only when all of these could be made. getNextFreeCommandQueue
 * lends a queue by marking its slot, and returnCommandQueue clears the mark, both under
 * commandQueueCacheLock_. The pool itself is replaced as a whole, never resized.
 */
#include <tarvel/effect/MetalDeviceCacheItem.h>

#include <tarvel/log/SystemLog.h>

MetalDeviceCacheItem::MetalDeviceCacheItem(std::shared_ptr<MTLDevice> device,
                                           std::shared_ptr<MTLRenderPipelineState> pipelineState,
                                           std::shared_ptr<CommandQueueCache> commandQueueCache,
                                           MTLPixelFormat pixelFormat)
    : gpuDevice_(std::move(device)),
      pipelineState_(std::move(pipelineState)),
      commandQueueCache_(std::move(commandQueueCache)),
      pixelFormat_(pixelFormat) {}

std::shared_ptr<MetalDeviceCacheItem> MetalDeviceCacheItem::initWithDevice(
    std::shared_ptr<MTLDevice> device, MTLPixelFormat pixelFormat) {
  if (!device) return nullptr;

  auto pool = std::make_shared<CommandQueueCache>();
  for (auto& entry : *pool) {
    entry.inUse = false;
    entry.commandQueue = device->newCommandQueue();
    // One missing queue gives up the whole item, so a finished item starts with every slot usable.
    if (!entry.commandQueue) return nullptr;
  }

  // A missing library or function is left to the device to report, as a pipeline error.
  const auto library = device->newDefaultLibrary();
  MTLRenderPipelineDescriptor descriptor;
  descriptor.label = "Simple Pipeline";
  descriptor.vertexFunction = library ? library->newFunctionWithName("vertexShader") : nullptr;
  descriptor.fragmentFunction = library ? library->newFunctionWithName("fragmentShader") : nullptr;
  // Metal ties a pipeline to the format of its colour attachment, which is why each format needs
  // its own item.
  descriptor.colorAttachments[0].pixelFormat = pixelFormat;
  MTLError error;
  auto pipelineState = device->newRenderPipelineStateWithDescriptor(descriptor, &error);
  if (!pipelineState) {
    Log::systemLog("Error generating brightness pipeline state: %s", error.description().c_str());
    return nullptr;
  }
  return std::shared_ptr<MetalDeviceCacheItem>(new MetalDeviceCacheItem(
      std::move(device), std::move(pipelineState), std::move(pool), pixelFormat));
}

std::shared_ptr<MTLCommandQueue> MetalDeviceCacheItem::getNextFreeCommandQueue() {
  std::lock_guard guard(commandQueueCacheLock_);
  const auto pool = commandQueueCache_.load();
  for (auto& entry : *pool) {
    // Testing and setting the mark under one guard keeps two threads from getting the same queue.
    if (!entry.inUse && entry.commandQueue) {
      entry.inUse = true;
      return entry.commandQueue;
    }
  }
  // With every slot taken the caller gets null at once; there is no waiting and no extra queue.
  return nullptr;
}

void MetalDeviceCacheItem::returnCommandQueue(const std::shared_ptr<MTLCommandQueue>& queue) {
  if (!queue) return;
  std::lock_guard guard(commandQueueCacheLock_);
  const auto pool = commandQueueCache_.load();
  for (auto& entry : *pool) {
    // Matched by identity; a queue that is not in the current pool is ignored.
    if (entry.commandQueue == queue) {
      entry.inUse = false;
      return;
    }
  }
}

bool MetalDeviceCacheItem::containsCommandQueue(
    const std::shared_ptr<MTLCommandQueue>& queue) const {
  if (!queue) return false;
  // Works without the lock: it reads only the queue pointers, which stay fixed once a pool is in
  // place, and not the changing inUse marks.
  const auto pool = commandQueueCache_.load();
  for (const auto& entry : *pool) {
    if (entry.commandQueue == queue) return true;
  }
  return false;
}

MetalDeviceCacheItem::CommandQueueCache MetalDeviceCacheItem::commandQueueCache() const {
  // The lock keeps the inUse marks still while they are copied.
  std::lock_guard guard(commandQueueCacheLock_);
  return *commandQueueCache_.load();
}

void MetalDeviceCacheItem::setCommandQueueCache(const CommandQueueCache& commandQueueCache) {
  // Builds a new pool instead of editing the old one, so a search already running in
  // containsCommandQueue finishes on the pool it loaded.
  auto pool = std::make_shared<CommandQueueCache>(commandQueueCache);
  std::lock_guard guard(commandQueueCacheLock_);
  commandQueueCache_.store(std::move(pool));
}
