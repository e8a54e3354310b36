#include "ParallelCopy.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace Tarvel {

namespace {
constexpr size_t kParallelFrom = size_t{16} << 20;
constexpr size_t kMaxThreads = 4;
constexpr size_t kPage = 4096;
// The processors this process may run on (a container or taskset may allow fewer than the
// machine has).
size_t usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

void copyFrameBytes(void* destination, const void* source, size_t bytes) noexcept {
  if (bytes == 0) return;  // the pointers may then be null, which memcpy does not allow
  auto* to = static_cast<char*>(destination);
  const auto* from = static_cast<const char*>(source);
  const size_t threads =
      bytes < kParallelFrom ? 1 : std::clamp<size_t>(usableProcessors(), 1, kMaxThreads);
  const size_t band = ((bytes + threads - 1) / threads + kPage - 1) / kPage * kPage;

  std::vector<std::thread> helpers;
  size_t handedOut = band;  // the first band stays on this thread
  try {
    helpers.reserve(threads - 1);
    for (; handedOut < bytes; handedOut += band) {
      const size_t length = std::min(band, bytes - handedOut);
      helpers.emplace_back([=] { std::memcpy(to + handedOut, from + handedOut, length); });
    }
  } catch (...) {
    // No more threads: this thread copies what was not handed out.
    std::memcpy(to + handedOut, from + handedOut, bytes - handedOut);
  }
  std::memcpy(to, from, std::min(band, bytes));
  for (auto& helper : helpers) helper.join();
}

}  // namespace Tarvel
