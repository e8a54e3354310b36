#include "FramePixels.h"
#include "FramePixelsAvx2.h"

#include <tarvel/dispatch/DispatchApply.h>
#include <tarvel/dispatch/DispatchProcessorCount.h>
#include <tarvel/metal/MTLPixelConversion.h>

#include <algorithm>
#include <cstring>

namespace TarvelHostTool {
namespace {

using TarvelHost::RenderFormat;

void widenHalvesPlain(const std::uint16_t* in, float* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = MTLHalfToFloat(in[i]);
}

using WidenFunction = void (*)(const std::uint16_t*, float*, std::size_t);

WidenFunction widenFunction() {
  static const WidenFunction chosen = avx2Supported() ? widenHalvesAvx2 : widenHalvesPlain;
  return chosen;
}

// Pixels first <= p < end of the frame's bytes as floats at out + first × 4.
void convertPixels(const TarvelHost::RenderedFrame& frame, std::size_t first, std::size_t end,
                   float* out) {
  const std::uint8_t* in = frame.bytes.data();
  float* rgba = out + first * 4;
  switch (frame.format) {
    case RenderFormat::RGBA32Float:
      std::memcpy(rgba, in + first * 16, (end - first) * 16);
      break;
    case RenderFormat::RGBA16Float: {
      // The bytes of a vector<uint8_t> hold the halves; copied out in runs the stack can hold,
      // so nothing reads them through another type.
      constexpr std::size_t kRun = 1024;
      std::uint16_t halves[kRun];
      for (std::size_t v = first * 4; v < end * 4; v += kRun) {
        const std::size_t n = std::min(kRun, end * 4 - v);
        std::memcpy(halves, in + v * 2, n * 2);
        widenFunction()(halves, out + v, n);
      }
      break;
    }
    case RenderFormat::BGRA8Unorm:
      for (std::size_t p = first; p < end; ++p, rgba += 4) {
        rgba[0] = float(in[p * 4 + 2]) / 255.0f;
        rgba[1] = float(in[p * 4 + 1]) / 255.0f;
        rgba[2] = float(in[p * 4 + 0]) / 255.0f;
        rgba[3] = float(in[p * 4 + 3]) / 255.0f;
      }
      break;
  }
}

}  // namespace

void widenHalves(const std::uint16_t* in, float* out, std::size_t count) {
  widenFunction()(in, out, count);
}

FramePixels framePixels(const TarvelHost::RenderedFrame& frame) {
  const std::size_t pixels =
      std::size_t(std::max(frame.width, 0)) * std::size_t(std::max(frame.height, 0));
  FramePixels result;
  if (pixels == 0) return result;
  if (frame.bytes.size() < pixels * TarvelHost::bytesPerPixel(frame.format)) {
    result.rgba = std::make_unique<float[]>(pixels * 4);  // zeros, as floatPixels gives
    result.pixels = pixels;
    return result;
  }
  // Not zero-filled: every value is written below, each band's pages first touched by the
  // thread that converts it.
  result.rgba = std::make_unique_for_overwrite<float[]>(pixels * 4);
  result.pixels = pixels;
  constexpr std::size_t kPixelsPerBand = 1u << 16;
  const std::size_t bands = (pixels + kPixelsPerBand - 1) / kPixelsPerBand;
  float* out = result.rgba.get();
  Dispatch::apply(bands, [&](std::size_t b) {
    convertPixels(frame, b * kPixelsPerBand, std::min(pixels, (b + 1) * kPixelsPerBand), out);
  });
  return result;
}

}  // namespace TarvelHostTool
