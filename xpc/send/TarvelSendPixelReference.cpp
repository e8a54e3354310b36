// The plain reference of the Send conversion: the steps one by one, in single precision, with
// the power rounded once from double precision.
#include <tarvel/send/TarvelSendPixels.h>

#include "TarvelSendPixelTables.h"

#include <cmath>

namespace Tarvel {
namespace {

void storeBigEndian(std::uint16_t code, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(code >> 8);
  out[1] = static_cast<std::uint8_t>(code & 0xFF);
}

}  // namespace

// Alpha is coded linearly, without the power. The clamp keeps the product within 0 to 65535, so
// the cast loses nothing: 0.5 gives 32767.5, a tie that goes to the even 32768.
std::uint16_t sendReferenceAlphaCode(float a) noexcept {
  // NaN fails a > 0 and counts as 0.
  const float clamped = !(a > 0.0f) ? 0.0f : (a > 1.0f ? 1.0f : a);
  return static_cast<std::uint16_t>(SendPixelTables::roundToCode(clamped * 65535.0f));
}

float sendReferenceColourValue(float c) noexcept {
  // Rounds twice in single precision, once for the power and once for the product.
  const float power =
      static_cast<float>(std::pow(static_cast<double>(c), static_cast<double>(kSendEncodePower)));
  return power * 65535.0f;
}

std::uint16_t sendReferenceColourCode(float c) noexcept {
  if (!(c > 0.0f)) return 0;  // NaN too
  // Takes infinity too, so only colours strictly between 0 and 1 reach the power. The bisection in
  // firstCodeThreshold relies on both end codes.
  if (c >= 1.0f) return 65535;
  return static_cast<std::uint16_t>(SendPixelTables::roundToCode(sendReferenceColourValue(c)));
}

void sendReferenceColours(const float* rgba, bool wide, float* rgb) noexcept {
  float r = rgba[0];
  float g = rgba[1];
  float b = rgba[2];
  const float a = rgba[3];
  // Zero alpha is left out, which avoids dividing by zero; 0.25 at alpha 0.5 becomes 0.5.
  if (a > 0.0f && a < 1.0f) {
    r /= a;
    g /= a;
    b /= a;
  }
  if (wide) {
    const float* m = kSendRec2020To709;
    // The nesting order decides the rounding, so the vector kernels must repeat it to give equal
    // bits.
    const float r2 = std::fma(m[2], b, std::fma(m[1], g, m[0] * r));
    const float g2 = std::fma(m[5], b, std::fma(m[4], g, m[3] * r));
    const float b2 = std::fma(m[8], b, std::fma(m[7], g, m[6] * r));
    r = r2;
    g = g2;
    b = b2;
  }
  rgb[0] = r;
  rgb[1] = g;
  rgb[2] = b;
}

void sendReferencePixel(const float* rgba, bool wide, std::uint8_t* argb) noexcept {
  float rgb[3];
  sendReferenceColours(rgba, wide, rgb);
  storeBigEndian(sendReferenceAlphaCode(rgba[3]), argb);
  storeBigEndian(sendReferenceColourCode(rgb[0]), argb + 2);
  storeBigEndian(sendReferenceColourCode(rgb[1]), argb + 4);
  storeBigEndian(sendReferenceColourCode(rgb[2]), argb + 6);
}

}  // namespace Tarvel
