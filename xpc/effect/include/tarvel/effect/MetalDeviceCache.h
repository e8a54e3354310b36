// The process-wide cache of GPU resources for the frame render: for each GPU (named by its
// registry ID) and each destination pixel format, one MetalDeviceCacheItem with its ready
// pipeline and its pool of command queues. Items for the format RGBA16Float exist from the
// start for every GPU present then; others are made on first request and kept for the life of
// the process. Items are never removed.
//
// Threads: any render thread. `deviceCaches` is guarded by deviceCachesLock_ for every walk and
// append (never held while an item is made, nor while an item's queue-pool lock is taken); each
// item guards its own pool.
#pragma once

#include <tarvel/effect/MetalDeviceCacheItem.h>
#include <tarvel/metal/Metal.h>
#include <tarvel/surface/IOSurface.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class MetalDeviceCache {
 public:
  // The cache of the process, made on first use (once, whichever threads ask); never destroyed.
  static MetalDeviceCache& deviceCache();

  // The attachment format for a destination tile's surface: 'RGfA' RGBA32Float (125), 'BGRA'
  // BGRA8Unorm (80), any other code (or no surface) RGBA16Float (115). Takes a tile by
  // reference or by pointer (anything with ioSurface()).
  template <class ImageTile>
  static MTLPixelFormat MTLPixelFormatForImageTile(const ImageTile& tile) {
    if constexpr (requires { tile->ioSurface(); }) {
      return tile ? MTLPixelFormatForIOSurface(tile->ioSurface().get())
                  : MTLPixelFormatForIOSurface(nullptr);
    } else {
      return MTLPixelFormatForIOSurface(tile.ioSurface().get());
    }
  }
  static MTLPixelFormat MTLPixelFormatForIOSurface(const IOSurface* surface);

  // The device of the first item whose device has that registry ID, or null. Only searches.
  std::shared_ptr<MTLDevice> deviceWithRegistryID(std::uint64_t registryID) const;
  // The pipeline of the (device, format) item, made first if need be; null when no such
  // device exists or the item cannot be made.
  std::shared_ptr<MTLRenderPipelineState> pipelineStateWithRegistryID(std::uint64_t registryID,
                                                                      MTLPixelFormat pixelFormat);
  // A free queue of that item, marked in use (made first if need be); null when the device
  // does not exist, the item cannot be made, or all its queues are in use.
  std::shared_ptr<MTLCommandQueue> commandQueueWithRegistryID(std::uint64_t registryID,
                                                              MTLPixelFormat pixelFormat);
  // Frees the queue in the first item whose pool holds it; a queue of no item is ignored.
  void returnCommandQueueToCache(const std::shared_ptr<MTLCommandQueue>& commandQueue);

  // The items, in the order they were made.
  std::vector<std::shared_ptr<MetalDeviceCacheItem>> deviceCaches() const;

  MetalDeviceCache(const MetalDeviceCache&) = delete;
  MetalDeviceCache& operator=(const MetalDeviceCache&) = delete;

 private:
  MetalDeviceCache();
  // The item of the pair; the caller holds deviceCachesLock_.
  std::shared_ptr<MetalDeviceCacheItem> findItemLocked(std::uint64_t registryID,
                                                       MTLPixelFormat pixelFormat) const;
  std::shared_ptr<MetalDeviceCacheItem> findItem(std::uint64_t registryID,
                                                 MTLPixelFormat pixelFormat) const;
  std::shared_ptr<MetalDeviceCacheItem> findOrMakeItem(std::uint64_t registryID,
                                                       MTLPixelFormat pixelFormat);

  mutable std::mutex deviceCachesLock_;  // guards deviceCaches_
  std::vector<std::shared_ptr<MetalDeviceCacheItem>> deviceCaches_;
};
