// The colour conversion of the frame render: pictures arrive premultiplied and encoded with a
// 1.961 power; the host gets premultiplied linear light, in Rec. 2020 primaries when the
// render state asks for the wide gamut. Per pixel (R, G, B, A):
//   A <= 0:     (0, 0, 0, A)                      (alpha 0 and negative alpha carry no colour)
//   otherwise:  u = C / A, l = sign(u) |u|^1.961   (power on the magnitude, sign kept)
//               wide: l' = M l with the BT.2087 Rec. 709 to Rec. 2020 matrix (four decimals)
//               out = (l'_R A, l'_G A, l'_B A, A)
// Evaluated in double precision and rounded once, so every channel is within 2 ulp of a double
// reference (where the wide matrix cancels, within 2 ulp of the sum of the terms' magnitudes).
// A is copied bit for bit. NaN in a colour channel or in A gives NaN colour; infinities follow
// IEEE arithmetic (for example A = inf gives NaN colour, C = inf with A = 1 gives inf).
// Kernels for different instruction sets may differ from each other by an ulp; one conversion
// always gives the same bits for the same pixel, wherever the pixel sits in the buffer.
//
// Threading: a conversion is immutable once made; apply() and applyRows() may run on any number
// of threads at once. The kernel (instruction set, wide or not) is chosen when it is made, never
// inside the pixel loop.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <tarvel/effect/TarvelColorKernels.h>

namespace Tarvel {

enum class ColorKernelIsa { Scalar, Avx2, Avx512 };

const char* colorKernelIsaName(ColorKernelIsa isa);

class ColorConversion {
 public:
  // The fastest kernel this CPU runs.
  [[nodiscard]] static ColorConversion make(bool wide) noexcept;
  // The kernel written once for all vector targets, as compiled for `target` (one of
  // Simd::runnableTargets()), or nothing when this CPU cannot run it (tests and benchmarks
  // compare them).
  [[nodiscard]] static std::optional<ColorConversion> make(bool wide, Simd::Target target) noexcept;
  // A hand-written kernel, or nothing when this CPU cannot run it.
  [[nodiscard]] static std::optional<ColorConversion> make(bool wide, ColorKernelIsa isa) noexcept;

  bool wide() const noexcept { return wide_; }
  ColorKernelIsa isa() const noexcept { return isa_; }
  // The written-once kernel's target; 0 for a hand-written kernel.
  Simd::Target target() const noexcept { return target_; }
  // The target's name ("avx2", "neon" ...), or the hand-written kernel's ("hand-written avx2").
  std::string kernelName() const;

  // Converts `pixels` contiguous RGBA pixels (four floats each) from src into dst, on the
  // calling thread. dst may be src; otherwise the two must not overlap.
  void apply(const float* src, float* dst, std::size_t pixels) const noexcept;

  // Converts a width x height region whose rows lie srcRowPixels / dstRowPixels pixels apart,
  // in bands of rows over up to `threads` threads of the shared worker pool and the caller (0: one
  // per processor the process may use). Small regions stay on the calling thread; when no worker
  // is free the caller does all the bands.
  // Same aliasing rule as apply(), per row.
  void applyRows(const float* src, std::size_t srcRowPixels, float* dst, std::size_t dstRowPixels,
                 std::size_t width, std::size_t height, unsigned threads) const noexcept;

 private:
  ColorConversion(bool wide, ColorKernelIsa isa, Simd::Target target,
                  ColorKernels::KernelSet kernels)
      : wide_(wide), isa_(isa), target_(target), kernels_(kernels) {}

  bool wide_;
  ColorKernelIsa isa_;
  Simd::Target target_;
  ColorKernels::KernelSet kernels_;
};

}  // namespace Tarvel
