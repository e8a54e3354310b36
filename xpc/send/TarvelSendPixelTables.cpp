#include "TarvelSendPixelTables.h"

#include <tarvel/send/TarvelSendPixels.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace Tarvel::SendPixelTables {
namespace {

// The smallest positive float whose reference code is at least 1, by bisection over the bit
// patterns of the floats between 0 and 1 (their order is the order of their values).
float firstCodeThreshold() {
  std::uint32_t below = 0;                                       // 0.0f codes as 0
  std::uint32_t atOrAbove = std::bit_cast<std::uint32_t>(1.0f);  // codes as 65535
  while (atOrAbove - below > 1) {
    const std::uint32_t mid = below + (atOrAbove - below) / 2;
    if (sendReferenceColourCode(std::bit_cast<float>(mid)) >= 1) {
      atOrAbove = mid;
    } else {
      below = mid;
    }
  }
  return std::bit_cast<float>(atOrAbove);
}

Tables makeTables() {
  Tables t{};
  const double p = kSendEncodePower;
  for (int e = 96; e < 128; ++e) {
    t.exponentScale[e & 31] = static_cast<float>(65535.0 * std::exp2(p * (e - 127)));
  }
  // Taylor's quartic for (1 + r)^p, economised to a cubic over |r| <= h (the widest eighth's
  // reach): r^4 becomes h^2 r^2 - h^4 / 8, which is off by at most h^4 / 8. The constant term
  // that leaves, k = 1 - C4 h^4 / 8, goes into the centre powers, so that the polynomial keeps
  // the form k (1 + r (D1 + r (D2 + r D3))).
  const double c1 = p;
  const double c2 = p * (p - 1) / 2;
  const double c3 = p * (p - 1) * (p - 2) / 6;
  const double c4 = p * (p - 1) * (p - 2) * (p - 3) / 24;
  double inverses[8];
  double h = 0;
  for (int i = 0; i < 8; ++i) {
    const float inverse = static_cast<float>(1.0 / (1.0 + (i + 0.5) / 8.0));
    inverses[i] = inverse;
    const double low = 1.0 + i / 8.0;
    const double high = 1.0 + (i + 1) / 8.0;
    h = std::max({h, std::fabs(low * inverse - 1), std::fabs(high * inverse - 1)});
  }
  const double k = 1 - c4 * h * h * h * h / 8;
  for (int i = 0; i < 8; ++i) {
    // The power of the very centre that r is measured from, so that only the polynomial
    // approximates.
    const float power = static_cast<float>(k * std::pow(1.0 / inverses[i], p));
    t.inverseCentre[i] = t.inverseCentre[i + 8] = static_cast<float>(inverses[i]);
    t.centrePower[i] = t.centrePower[i + 8] = power;
  }
  t.poly[0] = static_cast<float>(c1 / k);
  t.poly[1] = static_cast<float>((c2 + c4 * h * h) / k);
  t.poly[2] = static_cast<float>(c3 / k);
  t.firstCodeThreshold = firstCodeThreshold();
  return t;
}

}  // namespace

const Tables& tables() noexcept {
  static const Tables t = makeTables();
  return t;
}

float kernelColourValue(float clamped, const Tables& t) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(clamped);
  const float m = std::bit_cast<float>((bits & 0x007FFFFFu) | 0x3F800000u);
  const std::uint32_t i = (bits >> 20) & 15u;
  const float r = std::fma(m, t.inverseCentre[i], -1.0f);
  const float inner = std::fma(std::fma(t.poly[2], r, t.poly[1]), r, t.poly[0]);
  const float s = r * inner;
  const float scale = t.exponentScale[(bits >> 23) & 31u] * t.centrePower[i];
  return std::fma(scale, s, scale);
}

std::uint32_t kernelColourCode(float c, const Tables& t) noexcept {
  // Below the first code's threshold, and NaN: 0. Up to kSendLowestColour the clamped value
  // codes as 1, which every such colour does too.
  if (!(c >= t.firstCodeThreshold)) return 0;
  const float clamped = c < kSendHighestColour ? c : kSendHighestColour;
  return roundToCode(
      kernelColourValue(clamped < kSendLowestColour ? kSendLowestColour : clamped, t));
}

}  // namespace Tarvel::SendPixelTables
