// The pixels of a Send movie: host frames (RGfA: four floats R, G, B, A, colour premultiplied,
// linear light) become movie pixels (b64a: four big-endian 16-bit codes A, R, G, B, straight
// colour encoded with the power 1/1.961). Per pixel, all in single precision:
//   1. straight colour: when 0 < A < 1, R, G and B are divided by A (otherwise left as they are);
//   2. wide: (R, G, B) times the Rec. 2020 to Rec. 709 matrix below, each row's three products
//      summed with fused multiply-adds, R's first: fma(m2, B, fma(m1, G, m0 R));
//   3. alpha code: A clamped to [0, 1], times 65535, rounded to nearest, ties to even;
//   4. colour code: 0 for c <= 0, 65535 for c >= 1, else c^kEncodePower times 65535, rounded
//      to nearest, ties to even;
//   5. A, R, G, B stored high byte first.
// NaN codes as 0 (alpha and colour alike); infinities clamp like any value beyond the range.
//
// The reference (referencePixel and its two code functions) does exactly that, plainly; its
// power is the single-precision value nearest to the true power (taken in double precision and
// rounded once). The kernels of SendPixelConversion give the same straight colour, matrix and
// alpha bit for bit, and take the power from tables and a polynomial in single precision,
// within 2^-21.9 of the true power (at most 0.009 of a code). Their codes equal the
// reference's, except where the reference's value before its rounding lies within
// kSendTieMargin of a half-way point between two codes: there the two may be one code apart.
// All kernels (scalar, AVX2, AVX-512) give the same bits for the same pixel, wherever it sits in
// a row.
//
// Threads: pure functions and immutable conversions; any thread. The kernels' tables are made
// once, on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <tarvel/simd/KernelTargets.h>

namespace Tarvel {

// The movie's encoding power: the single-precision value nearest to 1 / 1.961.
inline constexpr float kSendEncodePower = 0.5099439f;

// Rec. 2020 to Rec. 709 primaries of linear RGB, row major, as the movie's colour properties
// promise Rec. 709.
inline constexpr float kSendRec2020To709[9] = {
    1.6605f, -0.5876f, -0.0728f, -0.1246f, 1.1329f, -0.0083f, -0.0182f, -0.1006f, 1.1187f,
};

// How close to a half-way point the reference's value must lie for a kernel's code to differ
// from it (by one).
inline constexpr float kSendTieMargin = 1.0f / 64.0f;

// The plain reference: one alpha, one colour, one pixel (8 bytes out), and a pixel's colour
// after steps 1 and 2 (what its colour codes encode).
std::uint16_t sendReferenceAlphaCode(float a) noexcept;
std::uint16_t sendReferenceColourCode(float c) noexcept;
// The reference's value before its rounding to a code: c^kEncodePower times 65535 in single
// precision, for 0 < c < 1.
float sendReferenceColourValue(float c) noexcept;
void sendReferencePixel(const float* rgba, bool wide, std::uint8_t* argb) noexcept;
void sendReferenceColours(const float* rgba, bool wide, float* rgb) noexcept;

enum class SendPixelIsa { Scalar, Avx2, Avx512 };
const char* sendPixelIsaName(SendPixelIsa isa) noexcept;

class SendPixelConversion {
 public:
  // Converts `pixels` RGfA pixels from src into b64a pixels at dst (8 bytes each).
  using Kernel = void (*)(const float* src, std::uint8_t* dst, std::size_t pixels);

  // The fastest kernel this CPU runs.
  [[nodiscard]] static SendPixelConversion make(bool wide) noexcept;
  // The kernel written once for all vector targets, as compiled for `target` (one of
  // Simd::runnableTargets()), or nothing when this CPU cannot run it (tests and benchmarks
  // compare them).
  [[nodiscard]] static std::optional<SendPixelConversion> make(bool wide,
                                                               Simd::Target target) noexcept;
  // A hand-written kernel, or nothing when this CPU cannot run it.
  [[nodiscard]] static std::optional<SendPixelConversion> make(bool wide,
                                                               SendPixelIsa isa) noexcept;

  bool wide() const noexcept { return wide_; }
  SendPixelIsa isa() const noexcept { return isa_; }
  // The written-once kernel's target; 0 for a hand-written kernel.
  Simd::Target target() const noexcept { return target_; }
  // The target's name ("avx2", "neon" ...), or the hand-written kernel's ("hand-written avx2").
  std::string kernelName() const;

  // One row of `width` pixels, on the calling thread.
  void convertRow(const float* src, std::uint8_t* dst, std::size_t width) const noexcept {
    plain_(src, dst, width);
  }

  // A whole frame of width x height pixels in one pass, row by row, on the calling thread.
  // Output rows run from the top: output row y comes from source row y when the source's rows
  // run from the top, from row height - 1 - y when they run from the bottom. Strides in bytes.
  // A frame too big to stay in the cache is written around it, where its rows allow.
  void convertFrame(const std::uint8_t* src, std::size_t srcBytesPerRow, bool srcRowsFromTop,
                    std::uint8_t* dst, std::size_t dstBytesPerRow, std::size_t width,
                    std::size_t height) const noexcept;

 private:
  SendPixelConversion(bool wide, SendPixelIsa isa, Simd::Target target, Kernel plain,
                      Kernel streaming)
      : wide_(wide), isa_(isa), target_(target), plain_(plain), streaming_(streaming) {}

  bool wide_;
  SendPixelIsa isa_;
  Simd::Target target_;
  Kernel plain_;
  Kernel streaming_;  // same bits; dst 64-byte aligned
};

}  // namespace Tarvel
