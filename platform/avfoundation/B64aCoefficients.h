// The fixed coefficients of the b64a to Y'CbCrA conversion, shared by its portable and vector
// converters so that both compute the same sums in the same order.
#pragma once

#include <cstdint>

namespace b64a {

// Rec. 709 luma weights.
inline constexpr double kKr = 0.2126;
inline constexpr double kKb = 0.0722;
inline constexpr double kKg = 1.0 - kKr - kKb;

// Limited range: 876 steps of Y' from 64, 896 of Cb and Cr around 512; the inputs are 16-bit.
inline constexpr double kIn = 65535.0;
inline constexpr double kYSpan = 876.0;
inline constexpr double kCSpan = 896.0;

// Per 16-bit input value, rows Y', Cb, Cr by columns R, G, B.
inline constexpr float kMatrix[3][3] = {
    {float(kYSpan * kKr / kIn), float(kYSpan* kKg / kIn), float(kYSpan* kKb / kIn)},
    {float(-kCSpan * kKr / (2 * (1 - kKb)) / kIn), float(-kCSpan* kKg / (2 * (1 - kKb)) / kIn),
     float(kCSpan * 0.5 / kIn)},
    {float(kCSpan * 0.5 / kIn), float(-kCSpan* kKg / (2 * (1 - kKr)) / kIn),
     float(-kCSpan* kKb / (2 * (1 - kKr)) / kIn)},
};

// The offsets with the half step of rounding: every sum lands at or above 64.5, so truncating
// rounds to nearest, and the sums never leave 64.5..940.5 (Y') and 64.5..960.5 (Cb, Cr).
inline constexpr float kOffset[3] = {64.5f, 512.5f, 512.5f};

// round(a × 1023 / 65535) for a 16-bit alpha: the quotient is never a tie (65535 is odd).
constexpr std::uint16_t alpha10(std::uint32_t a) {
  return std::uint16_t((a * 1023u + 32767u) / 65535u);
}

}  // namespace b64a
