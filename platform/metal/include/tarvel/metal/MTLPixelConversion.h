// Conversions between the shaders' 32-bit float colours and the stored pixel formats, and the
// row store / pixel load routines the device picks once per texture or pipeline (so that pixel
// loops never branch on the format).
//
// Float to half (RGBA16Float): IEEE binary16, round to nearest, ties to even; subnormal halves
// kept; magnitudes from 65520 up become infinity of the same sign; NaN becomes the quiet NaN
// 0x7E00 with the input's sign.
// Float to 8-bit unorm (BGRA8Unorm): NaN and values <= 0 give 0, values >= 1 give 255, others
// the integer nearest to c × 255 (the exact product), ties to even. Stored as B, G, R, A.
// Loads: half to float is exact; unorm8 to float is c / 255.
#pragma once

#include <tarvel/metal/MTLTypes.h>
#include <tarvel/simd/KernelTargets.h>

#include <bit>
#include <cstddef>
#include <cstdint>

inline std::uint16_t MTLFloatToHalf(float value) {
  std::uint32_t x = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  x &= 0x7FFFFFFFu;
  constexpr std::uint32_t kFloatInfinity = 0x7F800000u;
  constexpr std::uint32_t kHalfOverflow = 0x47800000u;   // 65536: beyond every finite half
  constexpr std::uint32_t kHalfMinNormal = 0x38800000u;  // 2^-14
  std::uint32_t half;
  if (x >= kHalfOverflow) {
    half = x > kFloatInfinity ? 0x7E00u : 0x7C00u;
  } else if (x < kHalfMinNormal) {
    // Subnormal half (or zero): adding 0.5 lines the ten mantissa bits up at the bottom of the
    // float's mantissa, and the float addition rounds them to nearest even.
    const float magic = std::bit_cast<float>(0x3F000000u);
    half = std::bit_cast<std::uint32_t>(std::bit_cast<float>(x) + magic) - 0x3F000000u;
  } else {
    // Normal half: rebias the exponent and round the 13 dropped bits to nearest even; a carry
    // out of the top (values from 65520) lands on the infinity pattern 0x7C00.
    const std::uint32_t odd = (x >> 13) & 1u;
    x += (std::uint32_t(15 - 127) << 23) + 0xFFFu + odd;
    half = x >> 13;
  }
  return std::uint16_t(half | sign);
}

inline float MTLHalfToFloat(std::uint16_t half) {
  const std::uint32_t sign = std::uint32_t(half & 0x8000u) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1Fu;
  const std::uint32_t mantissa = half & 0x3FFu;
  if (exponent == 0x1F) return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
  if (exponent != 0) {
    return std::bit_cast<float>(sign | ((exponent + 127 - 15) << 23) | (mantissa << 13));
  }
  // Zero or subnormal: mantissa × 2^-24, exact in single precision.
  const float magnitude = float(mantissa) * 0x1p-24f;
  return sign != 0 ? -magnitude : magnitude;
}

inline std::uint8_t MTLFloatToUnorm8(float value) {
  if (!(value > 0.0f)) return 0;  // also NaN
  if (value >= 1.0f) return 255;
  // The product is exact in double precision; adding and taking away 2^52 rounds it to an
  // integer in the current rounding mode (to nearest, ties to even).
  const double scaled = double(value) * 255.0;
  return std::uint8_t((scaled + 0x1p52) - 0x1p52);
}

// Writes `count` pixels of R, G, B, A floats (`rgba`, 4 × count) into `dst` in the format.
using MTLStoreRowFunction = void (*)(std::byte* dst, const float* rgba, std::uint32_t count);
// Reads one pixel at `src` as R, G, B, A floats.
using MTLLoadPixelFunction = void (*)(const std::byte* src, float* rgba);

// Null for a format the device does not store. The fastest store this CPU runs (vector stores
// for the best target it has), chosen once.
MTLStoreRowFunction MTLStoreRowFunctionForPixelFormat(MTLPixelFormat format);
// The same stores as compiled for one target (tests and benchmarks compare them); null for a
// format the device does not store, or a target this processor cannot run.
MTLStoreRowFunction MTLStoreRowFunctionForPixelFormat(MTLPixelFormat format,
                                                      Tarvel::Simd::Target target);
// The hand-written AVX2 stores, where this processor runs them; null otherwise.
MTLStoreRowFunction MTLHandWrittenStoreRowFunctionForPixelFormat(MTLPixelFormat format);
// The plain per-value stores (MTLFloatToHalf, MTLFloatToUnorm8) that the vector ones match.
MTLStoreRowFunction MTLPortableStoreRowFunctionForPixelFormat(MTLPixelFormat format);
MTLLoadPixelFunction MTLLoadPixelFunctionForPixelFormat(MTLPixelFormat format);
