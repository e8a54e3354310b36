// Reclaiming the shared-memory frame objects of stand-ins that no longer run. A stand-in that is
// killed or crashes cannot remove its cached frames' names nor the names no client claimed; the
// next one to start removes them. Only regular files of this user whose names are the
// stand-in's (ShmOwner.h) and whose owner is gone are removed: what a running stand-in serves
// (another server on another socket, another engineer's test suite), other users' objects and
// names of any other form are never touched.
// No state; may run on any thread, also in several processes at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace aeside {

inline constexpr const char* kShmDir = "/dev/shm";

struct ReclaimedFrames {
  size_t objects = 0;         // names removed
  uint64_t bytes = 0;         // sizes of the files they named, each file counted once
  std::vector<pid_t> owners;  // the gone owners' pids, in increasing order
};

// Removes, in `dir` (the folder behind shm_open), the objects whose owner is gone.
ReclaimedFrames reclaimStaleFrames(const std::filesystem::path& dir = kShmDir);

// The one log line that says what was reclaimed, e.g. "reclaimed 4 shared-memory objects
// (31.6 MiB) of stand-ins that no longer run (pid 4711, 4712)".
std::string describe(const ReclaimedFrames& reclaimed);

}  // namespace aeside
