/*
 * Converts between float RGBA and the three stored pixel formats, and picks the routine for a
 * format. Stores work on a row at a time and loads on a single pixel. The selectors differ in
 * which store they offer: the best for this CPU, one for a given target, a hand-written one, or
 * the plain loops here. A format without a routine gives null, which callers must test before
 * calling through it.
 */
#include <tarvel/metal/MTLPixelConversion.h>

#if defined(TARVEL_HAND_WRITTEN_ROW_STORES)
#include "MTLRowStoresAvx2.h"
#endif
#include "MTLRowStoresVector.h"

#include <cstring>

namespace {

void storeRGBA32Float(std::byte* dst, const float* rgba, std::uint32_t count) {
  std::memcpy(dst, rgba, std::size_t(count) * 16);
}

void storeRGBA16Float(std::byte* dst, const float* rgba, std::uint32_t count) {
  // Counts channels, not pixels: the red of pixel 1 is i = 4, at byte 8. The memcpy puts no
  // alignment demand on `dst`.
  for (std::uint32_t i = 0; i < count * 4; ++i) {
    const std::uint16_t half = MTLFloatToHalf(rgba[i]);
    std::memcpy(dst + std::size_t(i) * 2, &half, 2);
  }
}

void storeBGRA8Unorm(std::byte* dst, const float* rgba, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i, rgba += 4, dst += 4) {
    // Red and blue change places. The colour (1, 0.5, 0, 1) is stored as 0, 128, 255, 255, since
    // 0.5 × 255 = 127.5 is a tie that goes to the even 128.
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
  // Undoes the swap in storeBGRA8Unorm: red comes from byte 2 and blue from byte 0.
  rgba[0] = float(std::to_integer<unsigned>(src[2])) / 255.0f;
  rgba[1] = float(std::to_integer<unsigned>(src[1])) / 255.0f;
  rgba[2] = float(std::to_integer<unsigned>(src[0])) / 255.0f;
  rgba[3] = float(std::to_integer<unsigned>(src[3])) / 255.0f;
}

}  // namespace

MTLStoreRowFunction MTLStoreRowFunctionForPixelFormat(MTLPixelFormat format) {
  // The vector stores write the same bytes; the choice is made here, once per caller, so the
  // row loops never test the CPU.
  static const Tarvel::Simd::Target best = Tarvel::Simd::bestTarget();
  return MTLStoreRowFunctionForPixelFormat(format, best);
}

MTLStoreRowFunction MTLStoreRowFunctionForPixelFormat(MTLPixelFormat format,
                                                      Tarvel::Simd::Target target) {
  switch (format) {
    case MTLPixelFormatRGBA32Float:
      // Already in the stored form, so a plain copy serves every target.
      return storeRGBA32Float;
    case MTLPixelFormatRGBA16Float:
      return MTLRowStores::rgba16FloatForTarget(target);
    case MTLPixelFormatBGRA8Unorm:
      return MTLRowStores::bgra8UnormForTarget(target);
    default:
      return nullptr;
  }
}

MTLStoreRowFunction MTLHandWrittenStoreRowFunctionForPixelFormat(MTLPixelFormat format) {
#if !defined(TARVEL_HAND_WRITTEN_ROW_STORES)
  (void)format;
  return nullptr;
#else
  // Being compiled in isn't enough; the running CPU must support the instructions too. RGBA32Float
  // has no hand-written version and falls to the null default.
  if (!MTLRowStoresAvx2Supported()) return nullptr;
  switch (format) {
    case MTLPixelFormatRGBA16Float:
      return MTLStoreRowRGBA16FloatAvx2;
    case MTLPixelFormatBGRA8Unorm:
      return MTLStoreRowBGRA8UnormAvx2;
    default:
      return nullptr;
  }
#endif
}

// Ignores the CPU and gives the scalar loops above.
MTLStoreRowFunction MTLPortableStoreRowFunctionForPixelFormat(MTLPixelFormat format) {
  switch (format) {
    case MTLPixelFormatRGBA32Float:
      return storeRGBA32Float;
    case MTLPixelFormatRGBA16Float:
      return storeRGBA16Float;
    case MTLPixelFormatBGRA8Unorm:
      return storeBGRA8Unorm;
    default:
      return nullptr;
  }
}

MTLLoadPixelFunction MTLLoadPixelFunctionForPixelFormat(MTLPixelFormat format) {
  switch (format) {
    case MTLPixelFormatRGBA32Float:
      return loadRGBA32Float;
    case MTLPixelFormatRGBA16Float:
      return loadRGBA16Float;
    case MTLPixelFormatBGRA8Unorm:
      return loadBGRA8Unorm;
    default:
      return nullptr;
  }
}
