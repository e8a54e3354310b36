// The revision gate: the revision probe for the whole process, held back while After Effects
// is busy. As soon as one probe finds it busy, every revision request of the process answers
// busy (-3) for the next 2 seconds without opening a connection, so that the watches of many
// clips do not pile connection attempts onto a busy After Effects.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

// The moment (TarvelAbsoluteTime seconds) until which revision requests answer busy. Read and
// written whole; the comp-list refresh reads it without the gate lock.
extern std::atomic<double> gTarvelBusyUntil;

// The revision probe through the gate. `comp` is not empty; an absent `project` is probed as
// the empty string. `session` and `revision` are filled as the probe fills them (never by the
// gate); `reason` is a zero-filled buffer of 256 bytes that receives a reason on failure.
// Returns 0, -3 (busy) or the probe's status.
int32_t TarvelGatedRevision(const std::string& comp, const std::optional<std::string>& project,
                            uint64_t* session, uint64_t* revision, char* reason);
