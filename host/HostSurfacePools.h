// The surfaces the host renders into, pooled as an editor's render pipeline pools them: a pool
// per size and pixel format, each handing out a surface the host rendered into before and gave
// back, or a new zero-filled one. Frame after frame the same few surfaces come back, so an
// effect in a service process finds them among its kept mappings instead of mapping and
// faulting in new ones for every frame. A surface handed out holds whatever its last frame
// left in it.
//
// Bounded: the pools of the kMaxPools sizes and formats used last stay; an older pool goes with
// the surfaces waiting in it (those in use are freed when their last reference goes).
//
// Threads: any thread; `mutex_` guards the list of pools, each pool guards its own surfaces.
#pragma once

#include <tarvel/surface/CVPixelBufferPool.h>
#include <tarvel/surface/IOSurface.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace TarvelHost {

class HostSurfacePools {
 public:
  static constexpr std::size_t kMaxPools = 8;

  // A surface of that size and format, back in its pool when the last reference to it goes;
  // null when no such surface can be made.
  std::shared_ptr<IOSurface> surface(std::uint32_t width, std::uint32_t height, OSType format);

 private:
  std::mutex mutex_;
  std::list<std::shared_ptr<CVPixelBufferPool>> pools_;  // the latest used first
};

}  // namespace TarvelHost
