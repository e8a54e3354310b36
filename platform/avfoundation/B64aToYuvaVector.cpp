// The b64a converter written once for every vector target (see tarvel/simd/KernelTargets.h):
// the same sums as convertB64aRowPortable, in the same order and without fused multiply-adds,
// so the values match it exactly on every target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "B64aToYuvaVector.cpp"  // found through the include path
#include <hwy/foreach_target.h>                    // IWYU pragma: keep

#include <hwy/highway.h>
#include <tarvel/simd/KernelOps-inl.h>

#include "B64aCoefficients.h"
#include "B64aToYuva.h"

#include <cstdint>

HWY_BEFORE_NAMESPACE();
namespace b64a::HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;

// A step is one vector of 16-bit words per channel. The arithmetic runs on its even and its
// odd pixels in 32-bit lanes, which takes them out of and puts them back into the 16-bit lanes
// with masks and shifts alone (no lane crosses a block, nothing is demoted).
using D16 = hn::ScalableTag<std::uint16_t>;
using D8 = hn::Repartition<std::uint8_t, D16>;
using DU = hn::Repartition<std::uint32_t, D16>;
using DF = hn::Repartition<float, D16>;
using DI = hn::RebindToSigned<DF>;
using V16 = hn::Vec<D16>;
using VU = hn::Vec<DU>;
using VF = hn::Vec<DF>;

#if HWY_TARGET != HWY_SCALAR
HWY_INLINE VU evenOf(V16 words) {
  const DU du;
  return hn::And(hn::BitCast(du, words), hn::Set(du, 0xFFFFu));
}
HWY_INLINE VU oddOf(V16 words) { return hn::ShiftRight<16>(hn::BitCast(DU(), words)); }

HWY_INLINE V16 joined(VU even, VU odd) {
  return hn::BitCast(D16(), hn::Or(even, hn::ShiftLeft<16>(odd)));
}

HWY_INLINE VF toFloat(VU values) { return hn::ConvertTo(DF(), hn::BitCast(DI(), values)); }

// One output row of the matrix: ((m0 r + m1 g) + m2 b) + offset, truncated (the offset holds
// the half step of rounding).
HWY_INLINE VU matrixRow(const float (&m)[3], float offset, VF r, VF g, VF b) {
  const DF d;
  VF sum = hn::Add(hn::Mul(hn::Set(d, m[0]), r), hn::Mul(hn::Set(d, m[1]), g));
  sum = hn::Add(sum, hn::Mul(hn::Set(d, m[2]), b));
  return hn::BitCast(
      DU(), Tarvel::Simd::HWY_NAMESPACE::TruncateToInt32(hn::Add(sum, hn::Set(d, offset))));
}

// (a × 1023 + 32767) / 65535 for 16-bit a: q / 65535 is (q + (q >> 16) + 1) >> 16 for every q
// below 2^32 that a 16-bit a gives.
HWY_INLINE VU alphaTo10(VU a) {
  const DU du;
  const VU q = hn::Add(hn::Sub(hn::ShiftLeft<10>(a), a), hn::Set(du, 32767u));
  return hn::ShiftRight<16>(hn::Add(hn::Add(q, hn::ShiftRight<16>(q)), hn::Set(du, 1u)));
}
#endif

}  // namespace

#if HWY_TARGET == HWY_SCALAR
// One lane has no even and odd halves: the portable converter, pixel by pixel, is this target.
void convertRow(const std::byte* src, std::uint32_t width, const YuvaRow& row) {
  convertB64aRowPortable(src, width, row);
}
#else
void convertRow(const std::byte* src, std::uint32_t width, const YuvaRow& row) {
  using b64a::kMatrix;
  using b64a::kOffset;
  const D16 d16;
  const D8 d8;
  const std::size_t step = hn::Lanes(d16);
  // Words as read are big-endian: byte i of each 16-byte block from byte i ^ 1.
  HWY_ALIGN std::uint8_t swap[hn::MaxLanes(d8)];
  for (std::size_t i = 0; i < hn::MaxLanes(d8); ++i) swap[i] = std::uint8_t((i % 16) ^ 1);
  const auto swapOrder = hn::Load(d8, swap);
  const auto native = [&](V16 words) {
    return hn::BitCast(d16, hn::TableLookupBytes(hn::BitCast(d8, words), swapOrder));
  };
  std::uint32_t x = 0;
  for (; x + step <= width; x += step) {
    const auto* words = reinterpret_cast<const std::uint16_t*>(src + std::size_t(x) * 8);
    V16 a, r, g, b;
    hn::LoadInterleaved4(d16, words, a, r, g, b);
    r = native(r);
    g = native(g);
    b = native(b);
    a = native(a);
    const VF re = toFloat(evenOf(r)), ro = toFloat(oddOf(r));
    const VF ge = toFloat(evenOf(g)), go = toFloat(oddOf(g));
    const VF be = toFloat(evenOf(b)), bo = toFloat(oddOf(b));
    for (int k = 0; k < 3; ++k) {
      std::uint16_t* plane = k == 0 ? row.y : k == 1 ? row.cb : row.cr;
      hn::StoreU(joined(matrixRow(kMatrix[k], kOffset[k], re, ge, be),
                        matrixRow(kMatrix[k], kOffset[k], ro, go, bo)),
                 d16, plane + x);
    }
    hn::StoreU(joined(alphaTo10(evenOf(a)), alphaTo10(oddOf(a))), d16, row.a + x);
  }
  if (x < width) {
    convertB64aRowPortable(src + std::size_t(x) * 8, width - x,
                           YuvaRow{row.y + x, row.cb + x, row.cr + x, row.a + x});
  }
}
#endif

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
