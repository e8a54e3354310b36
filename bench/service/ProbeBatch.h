// What the probe effect hands back as its render state: one batch of timed host-API round trips
// made from inside the effect, and how many of them failed.
//
// The render time's value names the kind of call to time (ProbeCall), so that the host picks it
// with nothing but the render-state request it times. Layout (little-endian, as the machine
// writes it): u32 failed reads, then one u32 of nanoseconds per read.
#pragma once

#include <tarvel/fxplug/FxTypes.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace ProbeBatch {

enum class ProbeCall : int64_t {
  Read = 0,           // getIntValue on the render thread the host waits on (a nested call)
  AskAndRead = 1,     // apiForProtocol, then getIntValue: what the effect pays at each use
  ReadOffThread = 2,  // getIntValue from a thread of the effect's own (not nested in a call)
};

inline constexpr uint32_t kReadsPerBatch = 4000;
// The probe's one parameter and the value it holds throughout: every read must answer it.
inline constexpr uint32_t kProbeParameter = 1;
inline constexpr int32_t kProbeValue = 4242;

struct Batch {
  uint32_t failed = 0;
  std::vector<uint32_t> nanoseconds;
};

inline FxPluginStateData encode(const Batch& batch) {
  std::vector<uint8_t> bytes;
  bytes.reserve(4 + 4 * batch.nanoseconds.size());
  const auto* failed = reinterpret_cast<const uint8_t*>(&batch.failed);
  bytes.insert(bytes.end(), failed, failed + 4);
  const auto* times = reinterpret_cast<const uint8_t*>(batch.nanoseconds.data());
  bytes.insert(bytes.end(), times, times + 4 * batch.nanoseconds.size());
  return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

// Nothing when the bytes are no batch.
inline std::optional<Batch> decode(const FxPluginStateData& state) {
  if (!state || state->size() < 4 || (state->size() - 4) % 4 != 0) return std::nullopt;
  Batch batch;
  std::memcpy(&batch.failed, state->data(), 4);
  batch.nanoseconds.resize((state->size() - 4) / 4);
  if (!batch.nanoseconds.empty()) {
    std::memcpy(batch.nanoseconds.data(), state->data() + 4, state->size() - 4);
  }
  return batch;
}

}  // namespace ProbeBatch
