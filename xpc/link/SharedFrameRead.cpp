#include "SharedFrameObject.h"

#include <tarvel/dispatch/DispatchApply.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace Tarvel {

namespace {

// Large enough that a band's system call costs nothing beside its copy, small enough that a
// 4K frame (132 MB) keeps every worker of the pool busy; a multiple of the page size.
constexpr size_t kBandBytes = size_t{8} << 20;

// Reads all of `destination` from `offset`, retrying interrupted calls; false on an error or
// the end of the object.
bool readAt(int object, std::span<std::byte> destination, size_t offset) noexcept {
  while (!destination.empty()) {
    const ssize_t n =
        ::pread(object, destination.data(), destination.size(), static_cast<off_t>(offset));
    if (n > 0) {
      destination = destination.subspan(static_cast<size_t>(n));
      offset += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

struct BandedRead {
  int object;
  std::span<std::byte> destination;
  std::atomic<bool> failed{false};

  void band(size_t index) noexcept {
    if (failed.load(std::memory_order_relaxed)) return;
    const size_t offset = index * kBandBytes;
    const size_t length = std::min(kBandBytes, destination.size() - offset);
    if (!readAt(object, destination.subspan(offset, length), offset)) failed = true;
  }
};

}  // namespace

bool readSharedFrame(int object, std::span<std::byte> destination) noexcept {
  BandedRead read{object, destination};
  const size_t bands = (destination.size() + kBandBytes - 1) / kBandBytes;
  // One pointer of capture: the function object needs no allocation of its own.
  Dispatch::apply(bands, [job = &read](size_t index) { job->band(index); });
  return !read.failed.load();
}

}  // namespace Tarvel
