// A process as the owner of something it leaves in the file system: its id and its start time
// in clock ticks after boot (field 22 of /proc/<pid>/stat), so that a process that was given a
// dead owner's id is not taken for it. Written into names as "<pid>-<start>", both in
// lower-case base 36.
// No state; every function may run on any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Tarvel {

struct ProcessOwner {
  pid_t pid = 0;
  uint64_t startTime = 0;  // clock ticks after boot; 0 when /proc could not tell

  // This process.
  static ProcessOwner self();
  bool operator==(const ProcessOwner&) const = default;
};

enum class OwnerState {
  Running,  // a process of that pid and start time exists (a zombie not yet reaped included,
            // unless asked otherwise)
  Gone,     // no process of that pid, or one that started at another time
  Unknown,  // /proc could not be read for another reason: treat it as running
};
// Whether an owner that has ended but is not yet reaped still counts: it writes nothing any
// more, but its parent may still look at what it left (its shared memory, say).
enum class Zombies { AreRunning, AreGone };
OwnerState ownerState(const ProcessOwner& owner, Zombies zombies = Zombies::AreRunning);

// The start time of process `pid` from /proc, empty when it cannot be read.
[[nodiscard]] std::optional<uint64_t> processStartTime(pid_t pid);

std::string base36(uint64_t value);
// Lower-case base-36 digits, at most 13 of them (uint64's largest); empty otherwise.
[[nodiscard]] std::optional<uint64_t> parseBase36(std::string_view text);

// "<pid>-<start>".
std::string ownerTag(const ProcessOwner& owner);
// The owner a tag names, exactly "<pid>-<start>" with a pid from 1 to INT32_MAX; empty otherwise.
[[nodiscard]] std::optional<ProcessOwner> ownerOfTag(std::string_view tag);

}  // namespace Tarvel
