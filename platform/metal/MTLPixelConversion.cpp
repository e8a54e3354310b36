#include "MTLPixelConversion.h"

#include <bit>
#include <cmath>
#include <cstring>

std::uint16_t MTLFloatToHalf(float value) {
  std::uint32_t x = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  x &= 0x7FFFFFFFu;
  constexpr std::uint32_t kFloatInfinity = 0x7F800000u;
  constexpr std::uint32_t kHalfOverflow = 0x47800000u;  // 65536: beyond every finite half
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

float MTLHalfToFloat(std::uint16_t half) {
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

std::uint8_t MTLFloatToUnorm8(float value) {
  if (!(value > 0.0f)) return 0;  // also NaN
  if (value >= 1.0f) return 255;
  // The product is exact in double precision, so the rounding sees the true value.
  return std::uint8_t(std::nearbyint(double(value) * 255.0));
}

namespace {

void storeRGBA32Float(std::byte* dst, const float* rgba, std::uint32_t count) {
  std::memcpy(dst, rgba, std::size_t(count) * 16);
}

void storeRGBA16Float(std::byte* dst, const float* rgba, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count * 4; ++i) {
    const std::uint16_t half = MTLFloatToHalf(rgba[i]);
    std::memcpy(dst + std::size_t(i) * 2, &half, 2);
  }
}

void storeBGRA8Unorm(std::byte* dst, const float* rgba, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i, rgba += 4, dst += 4) {
    dst[0] = std::byte(MTLFloatToUnorm8(rgba[2]));
    dst[1] = std::byte(MTLFloatToUnorm8(rgba[1]));
    dst[2] = std::byte(MTLFloatToUnorm8(rgba[0]));
    dst[3] = std::byte(MTLFloatToUnorm8(rgba[3]));
  }
}

void loadRGBA32Float(const std::byte* src, float* rgba) { std::memcpy(rgba, src, 16); }

void loadRGBA16Float(const std::byte* src, float* rgba) {
  std::uint16_t half[4];
  std::memcpy(half, src, 8);
  for (int c = 0; c < 4; ++c) rgba[c] = MTLHalfToFloat(half[c]);
}

void loadBGRA8Unorm(const std::byte* src, float* rgba) {
  rgba[0] = float(std::to_integer<unsigned>(src[2])) / 255.0f;
  rgba[1] = float(std::to_integer<unsigned>(src[1])) / 255.0f;
  rgba[2] = float(std::to_integer<unsigned>(src[0])) / 255.0f;
  rgba[3] = float(std::to_integer<unsigned>(src[3])) / 255.0f;
}

}  // namespace

MTLStoreRowFunction MTLStoreRowFunctionForPixelFormat(MTLPixelFormat format) {
  switch (format) {
    case MTLPixelFormatRGBA32Float: return storeRGBA32Float;
    case MTLPixelFormatRGBA16Float: return storeRGBA16Float;
    case MTLPixelFormatBGRA8Unorm: return storeBGRA8Unorm;
    default: return nullptr;
  }
}

MTLLoadPixelFunction MTLLoadPixelFunctionForPixelFormat(MTLPixelFormat format) {
  switch (format) {
    case MTLPixelFormatRGBA32Float: return loadRGBA32Float;
    case MTLPixelFormatRGBA16Float: return loadRGBA16Float;
    case MTLPixelFormatBGRA8Unorm: return loadBGRA8Unorm;
    default: return nullptr;
  }
}
