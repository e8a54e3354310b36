// Whose a shared-memory frame object is. Every name the stand-in makes in /dev/shm carries its
// owner: the process id and the process's start time in clock ticks after boot (field 22 of
// /proc/<pid>/stat), so that a process that was given a dead owner's pid is not taken for it.
//
//   /tarvel.<pid>-<start>.<server>.<n>        a name handed to a client
//   /tarvel-cache.<pid>-<start>.<server>.<n>  a cached frame's own name
//
// Every number is in lower-case base 36, which keeps a handed-out name within the 31 bytes the
// client accepts (a 7-digit pid, 24 years of uptime, a thousand servers in one process and two
// billion names each come to 31). Names of the earlier form (/tarvel.<pid>.<server>.<n>, no
// start time) have no dash and are not taken for ours.
// No state; every function may run on any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace aeside {

struct ShmOwner {
  pid_t pid = 0;
  uint64_t startTime = 0;  // clock ticks after boot; 0 when /proc could not tell

  // This process.
  static ShmOwner self();
  bool operator==(const ShmOwner&) const = default;
};

enum class OwnerState {
  Running,  // a process of that pid and start time exists (a zombie not yet reaped included)
  Gone,     // no process of that pid, or one that started at another time
  Unknown,  // /proc could not be read for another reason: treated as running
};
OwnerState ownerState(const ShmOwner& owner);

// The start time of process `pid` from /proc, empty when it cannot be read.
[[nodiscard]] std::optional<uint64_t> processStartTime(pid_t pid);

std::string base36(uint64_t value);

// "/tarvel.<pid>-<start>.<server>." and "/tarvel-cache.<pid>-<start>.<server>.": what the names
// of server number `server` of `owner` begin with.
std::string sharedNamePrefix(const ShmOwner& owner, uint64_t server);
std::string cacheNamePrefix(const ShmOwner& owner, uint64_t server);
// "<pid>-<start>", the part of every name that says whose it is.
std::string ownerTag(const ShmOwner& owner);

// The owner of a name as it lies in /dev/shm (no leading "/"), or empty for a name that is not
// of either form above.
[[nodiscard]] std::optional<ShmOwner> ownerOfName(std::string_view name);

}  // namespace aeside
