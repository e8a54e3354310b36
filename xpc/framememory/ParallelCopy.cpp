#include "ParallelCopy.h"

#include "DispatchApply.h"

#include <algorithm>
#include <cstring>

namespace Tarvel {

namespace {

constexpr size_t kParallelFrom = size_t{16} << 20;
// Large enough that handing a band to a worker costs nothing beside its copy, small enough that
// a 4K frame (132 MB) keeps the workers busy; a multiple of the page size.
constexpr size_t kBandBytes = size_t{8} << 20;

struct BandedCopy {
  char* to;
  const char* from;
  size_t bytes;

  void band(size_t index) const noexcept {
    const size_t offset = index * kBandBytes;
    std::memcpy(to + offset, from + offset, std::min(kBandBytes, bytes - offset));
  }
};

}  // namespace

void copyFrameBytes(void* destination, const void* source, size_t bytes) noexcept {
  if (bytes == 0) return;  // the pointers may then be null, which memcpy does not allow
  if (bytes < kParallelFrom) {
    std::memcpy(destination, source, bytes);
    return;
  }
  const BandedCopy copy{static_cast<char*>(destination), static_cast<const char*>(source), bytes};
  // One pointer of capture: the function object needs no allocation of its own.
  Dispatch::apply((bytes + kBandBytes - 1) / kBandBytes,
                  [job = &copy](size_t index) { job->band(index); });
}

}  // namespace Tarvel
