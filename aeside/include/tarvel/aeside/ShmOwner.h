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

#include <tarvel/process/ProcessOwner.h>

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace aeside {

// The owner of a name: a process told by its id and start time (tarvel/process).
using ShmOwner = Tarvel::ProcessOwner;
using Tarvel::base36;
using Tarvel::OwnerState;
using Tarvel::ownerState;
using Tarvel::ownerTag;
using Tarvel::processStartTime;

// "/tarvel.<pid>-<start>.<server>." and "/tarvel-cache.<pid>-<start>.<server>.": what the names
// of server number `server` of `owner` begin with.
std::string sharedNamePrefix(const ShmOwner& owner, uint64_t server);
std::string cacheNamePrefix(const ShmOwner& owner, uint64_t server);
// The owner of a name as it lies in /dev/shm (no leading "/"), or empty for a name that is not
// of either form above.
[[nodiscard]] std::optional<ShmOwner> ownerOfName(std::string_view name);

}  // namespace aeside
