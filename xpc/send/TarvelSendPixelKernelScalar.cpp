// Portable kernel: one pixel at a time, the vector kernels' algorithm step for step (std::fma
// where they fuse), so that it gives their bits. Used on CPUs without AVX2.
#include "TarvelSendPixelKernels.h"
#include "TarvelSendPixelTables.h"

#include <cmath>
#include <cstdint>

namespace Tarvel::SendPixelKernels {
namespace {

using SendPixelTables::Tables;

void storeBigEndian(std::uint32_t code, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(code >> 8);
  out[1] = static_cast<std::uint8_t>(code & 0xFF);
}

template <bool Wide>
void convert(const float* src, std::uint8_t* dst, std::size_t pixels) {
  const Tables& t = SendPixelTables::tables();
  for (std::size_t n = 0; n < pixels; ++n, src += 4, dst += 8) {
    float r = src[0];
    float g = src[1];
    float b = src[2];
    const float a = src[3];
    if (a > 0.0f && a < 1.0f) {
      r /= a;
      g /= a;
      b /= a;
    }
    if constexpr (Wide) {
      const float* m = kSendRec2020To709;
      const float r2 = std::fma(m[2], b, std::fma(m[1], g, m[0] * r));
      const float g2 = std::fma(m[5], b, std::fma(m[4], g, m[3] * r));
      const float b2 = std::fma(m[8], b, std::fma(m[7], g, m[6] * r));
      r = r2;
      g = g2;
      b = b2;
    }
    storeBigEndian(sendReferenceAlphaCode(a), dst);
    storeBigEndian(SendPixelTables::kernelColourCode(r, t), dst + 2);
    storeBigEndian(SendPixelTables::kernelColourCode(g, t), dst + 4);
    storeBigEndian(SendPixelTables::kernelColourCode(b, t), dst + 6);
  }
}

}  // namespace

KernelSet scalarKernels(bool wide) {
  const Kernel k = wide ? &convert<true> : &convert<false>;
  return {k, k};
}

}  // namespace Tarvel::SendPixelKernels
