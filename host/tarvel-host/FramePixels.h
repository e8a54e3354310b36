// A rendered frame's pixels as R, G, B, A floats, the values RenderedFrame::floatPixels gives,
// converted in bands on the shared worker pool: a 4K frame is 33 million values. Halves are
// widened eight at a time where the CPU has AVX2, exactly as MTLHalfToFloat widens them (NaN
// payloads too).
// Threads: plain functions, any thread.
#pragma once

#include <tarvel/host/HostRender.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace TarvelHostTool {

struct FramePixels {
  std::unique_ptr<float[]> rgba;  // width × height × 4
  std::size_t pixels = 0;
};

// The frame's image as floats; zeros for a frame whose bytes do not fill its size.
FramePixels framePixels(const TarvelHost::RenderedFrame& frame);

// out[i] = MTLHalfToFloat(in[i]) for i < count.
void widenHalves(const std::uint16_t* in, float* out, std::size_t count);

}  // namespace TarvelHostTool
