// The pixel loops of the Send conversion, one set per instruction set. Internal to
// TarvelSendPixelConversion, which picks one when a conversion is made. Every kernel converts
// `pixels` RGfA pixels into b64a pixels as TarvelSendPixels.h says, with the same bits.
#pragma once

#include <tarvel/send/TarvelSendPixels.h>
#include <tarvel/simd/KernelTargets.h>

namespace Tarvel::SendPixelKernels {

using Kernel = SendPixelConversion::Kernel;

struct KernelSet {
  Kernel plain = nullptr;
  // Same results, but writes dst with streaming stores (big buffers that leave the cache); dst
  // must be 64-byte aligned.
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

}  // namespace Tarvel::SendPixelKernels
