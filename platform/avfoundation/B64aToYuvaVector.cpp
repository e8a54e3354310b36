// The b64a converter written once for every vector target (see tarvel/simd/KernelTargets.h):
// the same sums as convertB64aRowPortable, in the same order and without fused multiply-adds,
// so the values match it exactly on every target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "B64aToYuvaVector.cpp"  // found through the include path
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>
#include <tarvel/simd/KernelOps-inl.h>

#include "B64aCoefficients.h"
#include "B64aToYuva.h"

#include <cstdint>

HWY_BEFORE_NAMESPACE();
namespace b64a::HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
using DU = hn::RebindToUnsigned<DF>;
using D16 = hn::Rebind<std::uint16_t, DF>;
using VF = hn::Vec<DF>;

// Words as read are big-endian: their two bytes swapped.
HWY_INLINE hn::Vec<D16> nativeOrder(hn::Vec<D16> words) {
  return hn::Or(hn::ShiftLeft<8>(words), hn::ShiftRight<8>(words));
}

HWY_INLINE VF toFloat(hn::Vec<D16> words) {
  return hn::ConvertTo(DF(), hn::BitCast(DI(), hn::PromoteTo(DU(), words)));
}

// One output row of the matrix: ((m0 r + m1 g) + m2 b) + offset, truncated (the offset holds
// the half step of rounding), as 16-bit words.
HWY_INLINE hn::Vec<D16> matrixRow(const float (&m)[3], float offset, VF r, VF g, VF b) {
  const DF d;
  VF sum = hn::Add(hn::Mul(hn::Set(d, m[0]), r), hn::Mul(hn::Set(d, m[1]), g));
  sum = hn::Add(sum, hn::Mul(hn::Set(d, m[2]), b));
  return hn::DemoteTo(D16(), Tarvel::Simd::HWY_NAMESPACE::TruncateToInt32(
                                 hn::Add(sum, hn::Set(d, offset))));
}

// (a × 1023 + 32767) / 65535 for 16-bit a: q / 65535 is (q + (q >> 16) + 1) >> 16 for every q
// below 2^32 that a 16-bit a gives.
HWY_INLINE hn::Vec<D16> alphaTo10(hn::Vec<D16> words) {
  const DU du;
  const auto a = hn::PromoteTo(du, words);
  const auto q = hn::Add(hn::Sub(hn::ShiftLeft<10>(a), a), hn::Set(du, 32767u));
  const auto quotient =
      hn::ShiftRight<16>(hn::Add(hn::Add(q, hn::ShiftRight<16>(q)), hn::Set(du, 1u)));
  return hn::DemoteTo(D16(), hn::BitCast(DI(), quotient));
}

}  // namespace

void convertRow(const std::byte* src, std::uint32_t width, const YuvaRow& row) {
  const D16 d16;
  const std::size_t step = hn::Lanes(d16);
  std::uint32_t x = 0;
  for (; x + step <= width; x += step) {
    const auto* words = reinterpret_cast<const std::uint16_t*>(src + std::size_t(x) * 8);
    hn::Vec<D16> a, r, g, b;
    hn::LoadInterleaved4(d16, words, a, r, g, b);
    const VF rf = toFloat(nativeOrder(r));
    const VF gf = toFloat(nativeOrder(g));
    const VF bf = toFloat(nativeOrder(b));
    hn::StoreU(matrixRow(kMatrix[0], kOffset[0], rf, gf, bf), d16, row.y + x);
    hn::StoreU(matrixRow(kMatrix[1], kOffset[1], rf, gf, bf), d16, row.cb + x);
    hn::StoreU(matrixRow(kMatrix[2], kOffset[2], rf, gf, bf), d16, row.cr + x);
    hn::StoreU(alphaTo10(nativeOrder(a)), d16, row.a + x);
  }
  if (x < width) {
    convertB64aRowPortable(src + std::size_t(x) * 8, width - x,
                           YuvaRow{row.y + x, row.cb + x, row.cr + x, row.a + x});
  }
}

}  // namespace b64a::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace b64a {
HWY_EXPORT(convertRow);

B64aRowConverter rowConverterForTarget(Tarvel::Simd::Target target) {
  return TARVEL_KERNEL_FOR_TARGET(convertRow, target);
}
}  // namespace b64a

B64aRowConverter b64aRowConverterForTarget(Tarvel::Simd::Target target) {
  return b64a::rowConverterForTarget(target);
}
#endif
