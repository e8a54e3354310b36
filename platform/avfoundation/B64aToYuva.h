// The conversion of b64a pictures (A, R, G, B: 16-bit big-endian words, straight colour, already
// encoded by its source) into the planes ProRes 4444 is encoded from (yuva444p10le): Y', Cb, Cr
// and alpha, 10 bits each in 16-bit little-endian words.
//
// Colour goes through the Rec. 709 matrix into limited (video) range: Y' = 64 + 876 E'y,
// Cb = 512 + 896 E'cb, Cr = 512 + 896 E'cr, in 32-bit floating point with fixed coefficients
// and rounded to nearest (at most a ten-thousandth of a step from the exact value). Alpha is
// scaled to 0..1023 in integers, rounded to nearest (exact; the quotient never falls on a tie).
//
// Threads: plain functions without state; rows of one picture may be converted on different
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tarvel/simd/KernelTargets.h>

// Where one row of each plane starts.
struct YuvaRow {
  std::uint16_t* y = nullptr;
  std::uint16_t* cb = nullptr;
  std::uint16_t* cr = nullptr;
  std::uint16_t* a = nullptr;
};

// Converts `width` b64a pixels at `src` into one row of each plane.
using B64aRowConverter = void (*)(const std::byte* src, std::uint32_t width, const YuvaRow& row);

// One pixel at a time: the reference the vector converters match value for value.
void convertB64aRowPortable(const std::byte* src, std::uint32_t width, const YuvaRow& row);

// The same values, a vector of pixels a step, as compiled for `target`; null when this processor
// cannot run it.
B64aRowConverter b64aRowConverterForTarget(Tarvel::Simd::Target target);

// The fastest converter this processor runs, chosen once.
B64aRowConverter chosenB64aRowConverter();

// The planes of one frame: first row and row stride (in 16-bit words) of each.
struct YuvaPlanes {
  std::uint16_t* base[4] = {};  // Y', Cb, Cr, A
  std::ptrdiff_t stride[4] = {};
};

// Converts rows [rowBegin, rowEnd) of a b64a picture whose rows are `srcBytesPerRow` apart.
void convertB64aRows(const std::byte* src, std::size_t srcBytesPerRow, std::uint32_t width,
                     std::uint32_t rowBegin, std::uint32_t rowEnd, const YuvaPlanes& planes);
