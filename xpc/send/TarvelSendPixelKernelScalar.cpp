// Portable kernel: one pixel at a time, the vector kernels' algorithm step for step (std::fma
// where they fuse), so that it gives their bits. Used on CPUs without AVX2.
#include "TarvelSendPixelKernels.h"
#include "TarvelSendPixelTables.h"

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
    // Straight colour and the gamut exactly as the reference takes them; only the power
    // goes the kernels' way.
    float rgb[3];
    sendReferenceColours(src, Wide, rgb);
    storeBigEndian(sendReferenceAlphaCode(src[3]), dst);
    storeBigEndian(SendPixelTables::kernelColourCode(rgb[0], t), dst + 2);
    storeBigEndian(SendPixelTables::kernelColourCode(rgb[1], t), dst + 4);
    storeBigEndian(SendPixelTables::kernelColourCode(rgb[2], t), dst + 6);
  }
}

}  // namespace

KernelSet scalarKernels(bool wide) {
  const Kernel k = wide ? &convert<true> : &convert<false>;
  return {k, k};
}

}  // namespace Tarvel::SendPixelKernels
