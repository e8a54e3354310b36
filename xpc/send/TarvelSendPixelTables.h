// The tables of the Send kernels' power, shared by all of them so that they give the same bits.
// Made once on first use and read-only afterwards: any thread may read them at any time.
//
// For a colour c strictly between 0 and 1, clamped to [kSendLowestColour, kSendHighestColour],
// c = 2^(E - 127) * m with the biased exponent E and the mantissa m in [1, 2), and
//     65535 * c^p = exponentScale[E & 31] * centrePower[i] * (1 + r)^p,
// where i is the mantissa's eighth (its top three bits), r = m * inverseCentre[i] - 1 (so
// |r| <= 1/17) and (1 + r)^p = k (1 + r * (D1 + r * (D2 + r * D3))), a cubic within 2^-23.5
// of the power (k is folded into centrePower), in single precision with fused multiply-adds:
//     r = fma(m, inverseCentre[i], -1), s = r * (D1 + ...), t = exponentScale * centrePower,
//     value = fma(t, s, t).
// Colours below kSendLowestColour code as 0 or 1 by the reference; firstCodeThreshold (the
// smallest colour the reference codes as 1) tells which, and every colour from there up to
// kSendLowestColour codes as 1, as the clamped value does.
#pragma once

#include <cstdint>

namespace Tarvel::SendPixelTables {

inline constexpr float kSendLowestColour = 0x1p-31f;
inline constexpr float kSendHighestColour = 0x1.fffffep-1f;  // the float below 1

struct Tables {
  // 65535 * 2^(p * (E - 127)) for E & 31, E from 96 to 127, rounded once.
  alignas(64) float exponentScale[32];
  // By the mantissa's eighth, twice over, so that a 16-entry lookup may take the exponent's
  // lowest bit into its index: 1 / centre rounded, and (1 / inverseCentre)^p rounded.
  alignas(64) float inverseCentre[16];
  alignas(64) float centrePower[16];
  float poly[3];  // D1 .. D3
  float firstCodeThreshold;
};

const Tables& tables() noexcept;

// v (0 <= v < 65536) rounded to the nearest code, ties to even, whatever the rounding mode.
inline std::uint32_t roundToCode(float v) noexcept {
  const auto whole = static_cast<std::uint32_t>(v);  // v >= 0: truncation is floor
  const float rest = v - static_cast<float>(whole);  // exact below 2^23
  return whole + ((rest > 0.5f || (rest == 0.5f && (whole & 1u) != 0)) ? 1u : 0u);
}

// The kernels' value 65535 * c^p for c already clamped (see above), as every kernel computes
// it; and the code of any colour.
float kernelColourValue(float clamped, const Tables& t) noexcept;
std::uint32_t kernelColourCode(float c, const Tables& t) noexcept;

}  // namespace Tarvel::SendPixelTables
