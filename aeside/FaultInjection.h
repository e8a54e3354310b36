// Fault injection: which fault set a request gets, and what it does to the reply. The request
// handlers see only what a fault asks of their own work (ShmFault, the comp list's padding);
// everything a fault does to the bytes on the wire happens here.
#pragma once

#include <tarvel/aeside/LinkServer.h>
#include "ServerReply.h"
#include "SharedFrames.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace aeside {

// The fault sets of a server. Thread-safe: one lock around the list.
class FaultBook {
 public:
  void set(const Faults& faults);
  void add(const Faults& faults);
  void clear();
  // The first active set that matches `op`, counted as used once.
  std::optional<Faults> take(uint32_t op);

 private:
  std::mutex mutex_;  // guards sets_
  std::vector<Faults> sets_;
};

// What a fault set asks of a frame reply's shared memory: a name of a given length, or an odd
// object; each forces shared memory.
struct ShmFault {
  bool force = false;
  SharedNames::Oddity oddity = SharedNames::Oddity::None;
  size_t nameLength = 0;
};
ShmFault shmFaultOf(const Faults* faults);

// The comp list padded to this many bytes, if the fault set asks for it.
std::optional<uint64_t> compListPaddingOf(const Faults* faults);

// A fault set's changes to a finished reply: its payload and header words. The reply's
// payloadLength is set to the payload's size before (and again after a replaced payload).
void applyFaults(const Faults& faults, Reply& reply);

// The payload bytes that go out: all of them, or the first half for closeMidPayload.
std::span<const std::byte> payloadToSend(const Faults* faults, const Reply& reply);

}  // namespace aeside
