// The AVX2 widening of halves to floats (FramePixels picks it where the CPU runs it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace TarvelHostTool {

bool avx2Supported();
// out[i] = MTLHalfToFloat(in[i]) for i < count; only where avx2Supported().
void widenHalvesAvx2(const std::uint16_t* in, float* out, std::size_t count);

}  // namespace TarvelHostTool
