// The row stores written once for every vector target, for the formats that convert
// (RGBA16Float, BGRA8Unorm): bit for bit what the portable stores write. Internal to
// MTLPixelConversion, which hands out the best ones for this processor. Pure functions: any
// thread.
#pragma once

#include <tarvel/metal/MTLPixelConversion.h>
#include <tarvel/simd/KernelTargets.h>

namespace MTLRowStores {

// Null when this processor cannot run the target.
MTLStoreRowFunction rgba16FloatForTarget(Tarvel::Simd::Target target);
MTLStoreRowFunction bgra8UnormForTarget(Tarvel::Simd::Target target);

}  // namespace MTLRowStores
