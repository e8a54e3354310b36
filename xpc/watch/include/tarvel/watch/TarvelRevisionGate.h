// The revision gate: the revision probe for the whole process, held back while After Effects
// is busy. As soon as one probe finds it busy, every revision request of the process answers
// busy (-3) for the next 2 seconds without opening a connection, so that the watches of many
// clips do not pile connection attempts onto a busy After Effects.
//
// Probes of one comp address share their request: those made while one is in flight wait for its
// answer, and a successful answer serves later probes of that comp for a quarter of a second.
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
//
// `lastAnswer`, when present, names the answer this caller took last (0 at first) and is set to
// the one it takes now: a caller that asks again is never handed the same answer twice, but
// joins a probe in flight or makes one of its own.
int32_t TarvelGatedRevision(const std::string& comp, const std::optional<std::string>& project,
                            uint64_t* session, uint64_t* revision, char* reason,
                            uint64_t* lastAnswer = nullptr);
