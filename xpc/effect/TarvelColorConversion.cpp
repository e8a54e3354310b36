#include <tarvel/effect/TarvelColorConversion.h>

#include <tarvel/dispatch/DispatchApply.h>
#include <tarvel/dispatch/DispatchProcessorCount.h>

#include <algorithm>

namespace Tarvel {
namespace {

// Above this many output bytes a call writes around the cache: the result would not stay
// there anyway, and non-temporal stores save reading every destination line first.
constexpr std::size_t kStreamingBytes = std::size_t{8} << 20;
// Fewer pixels than this per band cost more in handing the band out than they save.
constexpr std::size_t kPixelsPerThread = std::size_t{1} << 16;

ColorKernels::KernelSet kernelsFor(bool wide, ColorKernelIsa isa) {
  switch (isa) {
    case ColorKernelIsa::Avx512:
      return ColorKernels::avx512Kernels(wide);
    case ColorKernelIsa::Avx2:
      return ColorKernels::avx2Kernels(wide);
    case ColorKernelIsa::Scalar:
      return ColorKernels::scalarKernels(wide);
  }
  return {};
}

}  // namespace

const char* colorKernelIsaName(ColorKernelIsa isa) {
  switch (isa) {
    case ColorKernelIsa::Avx512:
      return "avx512";
    case ColorKernelIsa::Avx2:
      return "avx2";
    case ColorKernelIsa::Scalar:
      return "scalar";
  }
  return "unknown";
}

ColorConversion ColorConversion::make(bool wide) noexcept {
  if (std::optional<ColorConversion> c = make(wide, Simd::bestTarget())) return *c;
  return ColorConversion(wide, ColorKernelIsa::Scalar, 0, ColorKernels::scalarKernels(wide));
}

std::optional<ColorConversion> ColorConversion::make(bool wide, Simd::Target target) noexcept {
  const ColorKernels::KernelSet kernels = ColorKernels::vectorKernels(wide, target);
  if (kernels.plain == nullptr) return std::nullopt;
  return ColorConversion(wide, ColorKernelIsa::Scalar, target, kernels);
}

std::string ColorConversion::kernelName() const {
  if (target_ != 0) return Simd::targetName(target_);
  return std::string("hand-written ") + colorKernelIsaName(isa_);
}

// The kernel is chosen here, once per conversion: instruction set and gamut are fixed in the
// function pointers, so the pixel loops never test a setting (they only tell runs of opaque or
// transparent pixels from the rest, which is data).
std::optional<ColorConversion> ColorConversion::make(bool wide, ColorKernelIsa isa) noexcept {
  const ColorKernels::KernelSet kernels = kernelsFor(wide, isa);
  if (kernels.plain == nullptr) return std::nullopt;
  return ColorConversion(wide, isa, 0, kernels);
}

void ColorConversion::apply(const float* src, float* dst, std::size_t pixels) const noexcept {
  if (pixels == 0) return;
  const bool streaming = dst != src && pixels * 16 >= kStreamingBytes;
  (streaming ? kernels_.streaming : kernels_.plain)(src, dst, pixels);
}

void ColorConversion::applyRows(const float* src, std::size_t srcRowPixels, float* dst,
                                std::size_t dstRowPixels, std::size_t width, std::size_t height,
                                unsigned threads) const noexcept {
  if (width == 0 || height == 0) return;
  const bool contiguous = srcRowPixels == width && dstRowPixels == width;
  auto band = [&](std::size_t firstRow, std::size_t endRow) {
    if (contiguous) {
      apply(src + 4 * firstRow * width, dst + 4 * firstRow * width, (endRow - firstRow) * width);
      return;
    }
    for (std::size_t y = firstRow; y < endRow; ++y)
      apply(src + 4 * y * srcRowPixels, dst + 4 * y * dstRowPixels, width);
  };

  const std::size_t lanes = threads != 0 ? threads : Dispatch::activeProcessorCount();
  const std::size_t bands =
      std::min({lanes, height, std::max<std::size_t>(1, width * height / kPixelsPerThread)});
  if (bands <= 1) {
    band(0, height);
    return;
  }
  Dispatch::apply(
      bands, [&](std::size_t i) { band(height * i / bands, height * (i + 1) / bands); },
      static_cast<unsigned>(bands));
}

}  // namespace Tarvel
