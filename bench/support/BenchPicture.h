// The picture the pixel benchmarks convert: premultiplied RGBA floats like a comp's or a clip's
// frame, smooth gradients with fine detail and a few out-of-range and negative values, so that
// no kernel meets only its easy cases.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace TarvelBench {

// How the picture's alpha runs: opaque everywhere; a soft-edged matte (opaque inside,
// transparent outside, fractional between); fractional everywhere (the worst case).
enum class BenchAlpha { Opaque = 0, Matte = 1, Fractional = 2 };

// Fills `height` rows of `width` pixels, row y at `pixels` + y × `rowFloats` floats.
inline void fillBenchPicture(float* pixels, std::size_t width, std::size_t height,
                             std::size_t rowFloats, BenchAlpha alpha, std::uint32_t seed = 12345) {
  std::uint32_t noise = seed;
  for (std::size_t y = 0; y < height; ++y) {
    float* p = pixels + y * rowFloats;
    for (std::size_t x = 0; x < width; ++x, p += 4) {
      noise = noise * 1664525u + 1013904223u;
      const float n = static_cast<float>(noise >> 8) * (1.0f / 16777216.0f);
      const float fx = static_cast<float>(x) / static_cast<float>(width);
      const float fy = static_cast<float>(y) / static_cast<float>(height);
      float a = 1.0f;
      if (alpha == BenchAlpha::Matte) {
        const float d = std::hypot(fx - 0.5f, fy - 0.5f) * 4.0f - 1.0f;  // edge at radius 0.25
        a = std::clamp(0.5f - d * 8.0f, 0.0f, 1.0f);
      } else if (alpha == BenchAlpha::Fractional) {
        a = 0.05f + 0.9f * n;
      }
      p[0] = (fx * 1.2f - 0.05f + 0.02f * n) * a;
      p[1] = (fy + 0.1f * n) * a;
      p[2] = (0.5f * (fx + fy) * n) * a;
      p[3] = a;
    }
  }
}

}  // namespace TarvelBench
