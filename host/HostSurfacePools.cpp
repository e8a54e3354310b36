/*
 * Picks the pool for a size and format under the lock, then draws a buffer from it with the lock
 * released.
 */
#include "HostSurfacePools.h"

namespace TarvelHost {

std::shared_ptr<IOSurface> HostSurfacePools::surface(std::uint32_t width, std::uint32_t height,
                                                     OSType format) {
  std::shared_ptr<CVPixelBufferPool> pool;
  {
    std::lock_guard lock(mutex_);
    for (auto it = pools_.begin(); it != pools_.end(); ++it) {
      const CVPixelBufferPoolAttributes& a = (*it)->pixelBufferAttributes();
      if (a.width == width && a.height == height && a.pixelFormat == format) {
        // Keeps the list ordered by use; the loop ends here, so the moved iterator is never
        // advanced.
        pools_.splice(pools_.begin(), pools_, it);
        pool = pools_.front();
        break;
      }
    }
    if (!pool) {
      pool = CVPixelBufferPool::create({.width = width, .height = height, .pixelFormat = format});
      if (!pool) return nullptr;
      pools_.push_front(pool);
      // The new pool is already in front, so a ninth one pushes out the pool unused longest.
      if (pools_.size() > kMaxPools) pools_.pop_back();
    }
  }
  std::shared_ptr<CVPixelBuffer> buffer;
  if (pool->createPixelBuffer(&buffer) != kCVReturnSuccess) return nullptr;
  // The surface keeps its pixel buffer, and so its place in the pool, for as long as it lives.
  IOSurface* surface = buffer->ioSurface().get();
  // Shares ownership of the buffer while pointing at its surface.
  return std::shared_ptr<IOSurface>(std::move(buffer), surface);
}

}  // namespace TarvelHost
