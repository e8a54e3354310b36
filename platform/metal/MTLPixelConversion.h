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

#include "MTLTypes.h"

#include <cstddef>
#include <cstdint>

std::uint16_t MTLFloatToHalf(float value);
float MTLHalfToFloat(std::uint16_t half);
std::uint8_t MTLFloatToUnorm8(float value);

// Writes `count` pixels of R, G, B, A floats (`rgba`, 4 × count) into `dst` in the format.
using MTLStoreRowFunction = void (*)(std::byte* dst, const float* rgba, std::uint32_t count);
// Reads one pixel at `src` as R, G, B, A floats.
using MTLLoadPixelFunction = void (*)(const std::byte* src, float* rgba);

// Null for a format the device does not store.
MTLStoreRowFunction MTLStoreRowFunctionForPixelFormat(MTLPixelFormat format);
MTLLoadPixelFunction MTLLoadPixelFunctionForPixelFormat(MTLPixelFormat format);
