/*
 * Keeps a process-wide list of items, each holding the pipeline state and command queues for one
 * device and pixel format. The constructor adds an RGBA16Float item for each device that allows
 * it; findOrMakeItem adds other pairs when a pipeline or queue is first asked for. Items are
 * appended and not removed here, with deviceCachesLock_ guarding the list. A queue from
 * commandQueueWithRegistryID must come back through returnCommandQueueToCache, or it stays marked
 * as in use.
 */
#include <tarvel/effect/MetalDeviceCache.h>

#include <tarvel/surface/SurfacePixelFormat.h>

MetalDeviceCache& MetalDeviceCache::deviceCache() {
  // Made once, thread-safe, and never destroyed: renders may still run while the process exits.
  static MetalDeviceCache* const cache = new MetalDeviceCache();
  return *cache;
}

MetalDeviceCache::MetalDeviceCache() {
  for (auto& device : MTLCopyAllDevices()) {
    // A device whose item cannot be made is left out; a later request for it tries again through
    // findOrMakeItem.
    if (auto item = MetalDeviceCacheItem::initWithDevice(device, MTLPixelFormatRGBA16Float)) {
      deviceCaches_.push_back(std::move(item));
    }
  }
}

MTLPixelFormat MetalDeviceCache::MTLPixelFormatForIOSurface(const IOSurface* surface) {
  // A null surface gets code 0 and so takes the default format, like any code not listed.
  const OSType code = surface != nullptr ? surface->pixelFormat() : 0;
  switch (code) {
    case kCVPixelFormatType_128RGBAFloat:
      return MTLPixelFormatRGBA32Float;
    case kCVPixelFormatType_32BGRA:
      return MTLPixelFormatBGRA8Unorm;
    default:
      return MTLPixelFormatRGBA16Float;
  }
}

std::vector<std::shared_ptr<MetalDeviceCacheItem>> MetalDeviceCache::deviceCaches() const {
  // The copy is made under the guard, so callers can walk it while other threads append.
  std::lock_guard guard(deviceCachesLock_);
  return deviceCaches_;
}

std::shared_ptr<MTLDevice> MetalDeviceCache::deviceWithRegistryID(std::uint64_t registryID) const {
  std::lock_guard guard(deviceCachesLock_);
  for (const auto& item : deviceCaches_) {
    // A device may have several items, one for each format; they share its registry ID, so the
    // first match will do.
    if (item->gpuDevice()->registryID() == registryID) return item->gpuDevice();
  }
  return nullptr;
}

// The caller must already hold deviceCachesLock_. This lets findOrMakeItem search and append under
// one guard.
std::shared_ptr<MetalDeviceCacheItem> MetalDeviceCache::findItemLocked(
    std::uint64_t registryID, MTLPixelFormat pixelFormat) const {
  for (const auto& item : deviceCaches_) {
    if (item->gpuDevice()->registryID() == registryID && item->pixelFormat() == pixelFormat) {
      return item;
    }
  }
  return nullptr;
}

std::shared_ptr<MetalDeviceCacheItem> MetalDeviceCache::findItem(std::uint64_t registryID,
                                                                 MTLPixelFormat pixelFormat) const {
  std::lock_guard guard(deviceCachesLock_);
  return findItemLocked(registryID, pixelFormat);
}

std::shared_ptr<MetalDeviceCacheItem> MetalDeviceCache::findOrMakeItem(std::uint64_t registryID,
                                                                       MTLPixelFormat pixelFormat) {
  if (auto item = findItem(registryID, pixelFormat)) return item;

  std::shared_ptr<MTLDevice> device;
  for (auto& candidate : MTLCopyAllDevices()) {
    if (candidate->registryID() == registryID) {
      device = std::move(candidate);
      break;
    }
  }
  // Nothing is stored for an unknown ID, so a device that appears later can still be found.
  if (!device) return nullptr;
  // Made outside the guard (it builds a pipeline and may log); if another thread appended an
  // item for the same pair meanwhile, that one wins and this one is dropped, so each pair has
  // exactly one item.
  auto made = MetalDeviceCacheItem::initWithDevice(std::move(device), pixelFormat);
  if (!made) return nullptr;
  std::lock_guard guard(deviceCachesLock_);
  if (auto item = findItemLocked(registryID, pixelFormat)) return item;
  deviceCaches_.push_back(made);
  return made;
}

std::shared_ptr<MTLRenderPipelineState> MetalDeviceCache::pipelineStateWithRegistryID(
    std::uint64_t registryID, MTLPixelFormat pixelFormat) {
  const auto item = findOrMakeItem(registryID, pixelFormat);
  return item ? item->pipelineState() : nullptr;
}

std::shared_ptr<MTLCommandQueue> MetalDeviceCache::commandQueueWithRegistryID(
    std::uint64_t registryID, MTLPixelFormat pixelFormat) {
  const auto item = findOrMakeItem(registryID, pixelFormat);
  // Null means either that no item could be made or that all its queues are in use.
  return item ? item->getNextFreeCommandQueue() : nullptr;
}

void MetalDeviceCache::returnCommandQueueToCache(
    const std::shared_ptr<MTLCommandQueue>& commandQueue) {
  if (!commandQueue) return;
  std::shared_ptr<MetalDeviceCacheItem> holder;
  {
    std::lock_guard guard(deviceCachesLock_);
    for (const auto& item : deviceCaches_) {
      // This check does not take the item's lock, so it can run under the list's guard. A queue no
      // item knows leaves holder null and is ignored.
      if (item->containsCommandQueue(commandQueue)) {
        holder = item;
        break;
      }
    }
  }
  // The item's own lock is taken after the list's guard is let go: never both at once.
  if (holder) holder->returnCommandQueue(commandQueue);
}
