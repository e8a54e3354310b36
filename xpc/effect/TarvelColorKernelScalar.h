// One pixel of the portable kernel, for the vector kernels' last few pixels.
#pragma once

#include "TarvelColorTables.h"

namespace Tarvel::ColorKernels {

// Converts one RGBA pixel (see TarvelColorKernels.h); dst may be src.
template <bool Wide>
void convertPixel(const float* src, float* dst, const ColorTables::GatherTables& tables);

extern template void convertPixel<false>(const float*, float*, const ColorTables::GatherTables&);
extern template void convertPixel<true>(const float*, float*, const ColorTables::GatherTables&);

}  // namespace Tarvel::ColorKernels
