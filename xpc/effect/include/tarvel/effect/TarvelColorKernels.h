// The pixel loops of the colour conversion, one set per instruction set. Internal to
// TarvelColorConversion, which picks one set when a conversion is made.
//
// Every kernel converts `pixels` RGBA float pixels (premultiplied, 1.961-power encoded) from
// src to dst (dst == src allowed, no other overlap) into premultiplied linear light:
//   A <= 0:     (0, 0, 0, A)
//   otherwise:  u = C / A, l = sign(u) |u|^1.961, [l' = M l when wide], out = (l' * A, A)
// computed in double precision and rounded once to float; A is passed through bit for bit.
// NaN in C or A gives NaN colour (A NaN is not <= 0); infinities follow IEEE arithmetic.
// Pure functions of their arguments: any thread, no state.
#pragma once

#include <cstddef>

#include <tarvel/simd/KernelTargets.h>

namespace Tarvel::ColorKernels {

using Kernel = void (*)(const float* src, float* dst, std::size_t pixels);

struct KernelSet {
  Kernel plain = nullptr;
  // Same results, but writes dst with non-temporal stores (big buffers that leave the cache);
  // dst must not be src.
  Kernel streaming = nullptr;
};

KernelSet scalarKernels(bool wide);

// Whether this CPU (and the OS) can run the set; the set is empty when it cannot.
bool avx2Supported();
KernelSet avx2Kernels(bool wide);
bool avx512Supported();
KernelSet avx512Kernels(bool wide);

// The kernel written once for all vector targets, as compiled for `target`; empty when this
// processor cannot run it.
KernelSet vectorKernels(bool wide, Simd::Target target);

}  // namespace Tarvel::ColorKernels
