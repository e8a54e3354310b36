#include <tarvel/send/TarvelSendPixels.h>

#include "TarvelSendPixelKernels.h"

#include <cstdint>

namespace Tarvel {
namespace {

// Above this many output bytes a frame is written around the cache: it would not stay there
// anyway, and streaming stores save reading every destination line first.
constexpr std::size_t kStreamingBytes = std::size_t{8} << 20;

SendPixelKernels::KernelSet kernelsFor(bool wide, SendPixelIsa isa) {
  switch (isa) {
    case SendPixelIsa::Avx512:
      return SendPixelKernels::avx512Kernels(wide);
    case SendPixelIsa::Avx2:
      return SendPixelKernels::avx2Kernels(wide);
    case SendPixelIsa::Scalar:
      return SendPixelKernels::scalarKernels(wide);
  }
  return {};
}

}  // namespace

const char* sendPixelIsaName(SendPixelIsa isa) noexcept {
  switch (isa) {
    case SendPixelIsa::Avx512:
      return "avx512";
    case SendPixelIsa::Avx2:
      return "avx2";
    case SendPixelIsa::Scalar:
      return "scalar";
  }
  return "unknown";
}

SendPixelConversion SendPixelConversion::make(bool wide) noexcept {
  if (std::optional<SendPixelConversion> c = make(wide, Simd::bestTarget())) return *c;
  const SendPixelKernels::KernelSet scalar = SendPixelKernels::scalarKernels(wide);
  return SendPixelConversion(wide, SendPixelIsa::Scalar, 0, scalar.plain, scalar.streaming);
}

std::optional<SendPixelConversion> SendPixelConversion::make(bool wide,
                                                             Simd::Target target) noexcept {
  const SendPixelKernels::KernelSet kernels = SendPixelKernels::vectorKernels(wide, target);
  if (kernels.plain == nullptr) return std::nullopt;
  return SendPixelConversion(wide, SendPixelIsa::Scalar, target, kernels.plain, kernels.streaming);
}

std::string SendPixelConversion::kernelName() const {
  if (target_ != 0) return Simd::targetName(target_);
  return std::string("hand-written ") + sendPixelIsaName(isa_);
}

// The kernel is chosen here, once per conversion: instruction set and gamut are fixed in the
// function pointer, so the pixel loops never test a setting (they only tell opaque pixels from
// translucent ones, which is data).
std::optional<SendPixelConversion> SendPixelConversion::make(bool wide, SendPixelIsa isa) noexcept {
  const SendPixelKernels::KernelSet kernels = kernelsFor(wide, isa);
  if (kernels.plain == nullptr) return std::nullopt;
  return SendPixelConversion(wide, isa, 0, kernels.plain, kernels.streaming);
}

void SendPixelConversion::convertFrame(const std::uint8_t* src, std::size_t srcBytesPerRow,
                                       bool srcRowsFromTop, std::uint8_t* dst,
                                       std::size_t dstBytesPerRow, std::size_t width,
                                       std::size_t height) const noexcept {
  const bool aligned = reinterpret_cast<std::uintptr_t>(dst) % 64 == 0 && dstBytesPerRow % 64 == 0;
  const Kernel kernel = aligned && width * height * 8 >= kStreamingBytes ? streaming_ : plain_;
  for (std::size_t y = 0; y < height; ++y) {
    const std::size_t sourceRow = srcRowsFromTop ? y : height - 1 - y;
    kernel(reinterpret_cast<const float*>(src + sourceRow * srcBytesPerRow),
           dst + y * dstBytesPerRow, width);
  }
}

}  // namespace Tarvel
