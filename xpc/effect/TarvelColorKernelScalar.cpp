// Portable kernel: one pixel at a time, the same algorithm as the vector kernels with the
// memory tables. Used on CPUs without AVX2.
#include <bit>
#include <cmath>
#include <cstdint>

#include <tarvel/effect/TarvelColorKernels.h>
#include <tarvel/effect/TarvelColorTables.h>

namespace Tarvel::ColorKernels {
namespace {

using ColorTables::GatherTables;

double signedPower(double u, const GatherTables& t) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(u);
  const double m =
      std::bit_cast<double>((bits & ColorTables::kMantissaBits) | ColorTables::kOneBits);
  const unsigned mantissaIndex = static_cast<unsigned>(bits >> 44) & 255u;
  const unsigned exponentIndex = static_cast<unsigned>(bits >> 52) & 2047u;
  const double r = m * t.inverseCentre[mantissaIndex] - 1.0;
  const double p = 1.0 + r * (t.poly[0] + r * (t.poly[1] + r * t.poly[2]));
  // u * |u| carries the sign of u and keeps zeros, infinities and NaN as they are.
  return (u * std::fabs(u)) * (t.exponentPower[exponentIndex] * (t.centrePower[mantissaIndex] * p));
}

template <bool Wide>
void convertPixel(const float* src, float* dst, const GatherTables& t) {
  const float a = src[3];
  if (a <= 0.0f) {
    dst[0] = dst[1] = dst[2] = 0.0f;
    dst[3] = a;
    return;
  }
  const double alpha = a;
  const double inverse = 1.0 / alpha;
  double r = signedPower(src[0] * inverse, t);
  double g = signedPower(src[1] * inverse, t);
  double b = signedPower(src[2] * inverse, t);
  if constexpr (Wide) {
    const double* m = ColorTables::kRec709To2020;
    const double r2 = m[0] * r + m[1] * g + m[2] * b;
    const double g2 = m[3] * r + m[4] * g + m[5] * b;
    const double b2 = m[6] * r + m[7] * g + m[8] * b;
    r = r2;
    g = g2;
    b = b2;
  }
  dst[0] = static_cast<float>(r * alpha);
  dst[1] = static_cast<float>(g * alpha);
  dst[2] = static_cast<float>(b * alpha);
  dst[3] = a;
}

template <bool Wide>
void convert(const float* src, float* dst, std::size_t pixels) {
  const GatherTables& t = ColorTables::gatherTables();
  for (std::size_t i = 0; i < pixels; ++i, src += 4, dst += 4) convertPixel<Wide>(src, dst, t);
}

}  // namespace

KernelSet scalarKernels(bool wide) {
  const Kernel k = wide ? &convert<true> : &convert<false>;
  return {k, k};
}

}  // namespace Tarvel::ColorKernels
