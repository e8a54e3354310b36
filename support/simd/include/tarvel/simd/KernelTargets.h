// The instruction sets ("targets") that the pixel kernels are compiled for, and how a kernel's
// file hands out its function for one of them. A kernel file is written once with Highway
// (hwy/foreach_target.h compiles it once per target) and exports its per-target functions with
// HWY_EXPORT; callers get the best one for this processor, and tests and benchmarks any other
// one this processor runs, through TARVEL_KERNEL_FOR_TARGET.
//
// Threads: plain functions without state of their own (Highway detects the processor once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Tarvel::Simd {

// One Highway target bit (HWY_AVX2, HWY_NEON, HWY_EMU128 ...).
using Target = std::int64_t;

// The targets the kernels are compiled for that this processor runs, best first; the last one
// is the portable target, which runs everywhere.
std::vector<Target> runnableTargets();
Target bestTarget();
bool runs(Target target);

// Highway's name of the target ("AVX2", "AVX3_DL", "NEON", "EMU128" ...), lower-cased
// ("avx2", "avx3_dl", "neon", "emu128").
std::string targetName(Target target);

// The position of a target's function in a Highway dispatch table (HWY_EXPORT), or -1 when the
// target is not one this build compiles.
int dispatchIndex(Target target);

}  // namespace Tarvel::Simd

// In a kernel's file, after HWY_EXPORT(FUNCTION): that function as compiled for `target`, or
// null when this build has no such target or this processor cannot run it.
#define TARVEL_KERNEL_FOR_TARGET(FUNCTION, TARGET) \
  (::Tarvel::Simd::tableEntry(HWY_DISPATCH_TABLE(FUNCTION), (TARGET)))

namespace Tarvel::Simd {

template <class Function, std::size_t N>
Function tableEntry(Function const (&table)[N], Target target) {
  const int index = runs(target) ? dispatchIndex(target) : -1;
  return index < 0 || static_cast<std::size_t>(index) >= N ? nullptr : table[index];
}

}  // namespace Tarvel::Simd
