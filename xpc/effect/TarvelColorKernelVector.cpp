// The colour kernel written once for every vector target (see tarvel/simd/KernelTargets.h):
// a vector of pixels a step, channels split inside 128-bit blocks and widened to double in two
// halves, the power's tables looked up by lane permutes from registers where the vectors have a
// fixed size (TarvelColorTables.h: the register tables). Opaque and transparent stretches take
// their short ways (a branch on the data); a pixel's bits do not depend on where it sits.
#if defined(TARVEL_COLOR_PORTABLE_KERNEL_ONLY)
// Builds whose compiler cannot compile this kernel in reasonable time (see CMakeLists.txt): every
// target this processor runs hands out the portable kernel.
#include <tarvel/effect/TarvelColorKernels.h>

namespace Tarvel::ColorKernels {
KernelSet vectorKernels(bool wide, Simd::Target target) {
  return Simd::runs(target) ? scalarKernels(wide) : KernelSet{};
}
}  // namespace Tarvel::ColorKernels

#else

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "TarvelColorKernelVector.cpp"  // found through the include path
#include <hwy/foreach_target.h>                           // IWYU pragma: keep

#include <hwy/cache_control.h>
#include <hwy/highway.h>
#include <tarvel/effect/TarvelColorKernels.h>
#include <tarvel/effect/TarvelColorTables.h>
#include <tarvel/simd/KernelOps-inl.h>

#include <cstdint>
#include <cstring>

HWY_BEFORE_NAMESPACE();
namespace Tarvel::ColorKernels::HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET != HWY_SCALAR

using ColorTables::PermuteTables;
using Simd::HWY_NAMESPACE::VectorTable;

using DF = hn::ScalableTag<float>;
using DH = hn::Half<DF>;
using DD = hn::Repartition<double, DF>;
using DU = hn::RebindToUnsigned<DD>;
using DI = hn::RebindToSigned<DD>;
using VF = hn::Vec<DF>;
using VD = hn::Vec<DD>;
using VU = hn::Vec<DU>;

struct Tables {
  explicit Tables(const PermuteTables& t)
      : inverse(t.inverseCentre),
        centre(t.centrePower),
        exp0(t.exp0),
        exp1(t.exp1),
        exp2(t.exp2),
        exp1Float(t.exp1Float),
        poly{t.poly[0], t.poly[1], t.poly[2]} {}

  VectorTable<DD, 8> inverse, centre;
  VectorTable<DD, 16> exp0, exp1;
  VectorTable<DD, 8> exp2;
  VectorTable<DD, 16> exp1Float;
  double poly[3];
};

HWY_INLINE hn::Vec<DI> indexOf(VU bits) { return hn::BitCast(DI(), bits); }

// m^b for the mantissa m of u, as c^b (1 + r)^b (see TarvelColorTables.h). The lookups read only
// the low 3 or 4 bits of each index, so the shifts need no masks.
HWY_INLINE VD mantissaPower(VU bits, const Tables& t) {
  const DD d;
  const DU du;
  const VD one = hn::Set(d, 1.0);
  const VD m = hn::BitCast(d, hn::Or(hn::And(bits, hn::Set(du, ColorTables::kMantissaBits)),
                                     hn::Set(du, ColorTables::kOneBits)));
  const auto index = indexOf(hn::ShiftRight<49>(bits));
  const VD r = hn::MulSub(m, t.inverse(index), one);
  VD p = hn::MulAdd(hn::Set(d, t.poly[2]), r, hn::Set(d, t.poly[1]));
  p = hn::MulAdd(p, r, hn::Set(d, t.poly[0]));
  p = hn::MulAdd(p, r, one);
  return hn::Mul(t.centre(index), p);
}

// sign(u) |u|^1.961 * A for any double u = C / A, as u * |C| * |u|^b (|u| A = |C| for A > 0),
// zero where `keep` is clear. u * |C| keeps the sign, zeros, infinities and NaN; the mask goes
// on the last product, as lanes without colour may hold NaN anywhere before it.
template <class M>
HWY_INLINE VD poweredTimesAlpha(VD u, VD c, M keep, const Tables& t) {
  const VU bits = hn::BitCast(DU(), u);
  const VD e0 = t.exp0(indexOf(hn::ShiftRight<52>(bits)));
  const VD e1 = t.exp1(indexOf(hn::ShiftRight<56>(bits)));
  const VD e2 = t.exp2(indexOf(hn::ShiftRight<60>(bits)));
  const VD square = hn::Mul(u, hn::Abs(c));
  return hn::IfThenElseZero(
      keep, hn::Mul(hn::Mul(square, hn::Mul(e0, hn::Mul(e1, e2))), mantissaPower(bits, t)));
}

// sign(c) |c|^1.961 for c widened from a float: the exponent in two digits (see the window in
// TarvelColorTables.h), grouped as poweredTimesAlpha groups its factors, so that an opaque
// pixel gets the same bits on either path.
HWY_INLINE VD poweredFloat(VD c, const Tables& t) {
  const VU bits = hn::BitCast(DU(), c);
  const VD e0 = t.exp0(indexOf(hn::ShiftRight<52>(bits)));
  const VD e1 = t.exp1Float(indexOf(hn::ShiftRight<56>(bits)));
  const VD square = hn::Mul(c, hn::Abs(c));
  return hn::Mul(hn::Mul(square, hn::Mul(e0, e1)), mantissaPower(bits, t));
}

template <bool Wide>
HWY_INLINE void applyMatrix(VD& r, VD& g, VD& b) {
  if constexpr (Wide) {
    const DD d;
    const double* m = ColorTables::kRec709To2020;
    const VD r2 = hn::MulAdd(hn::Set(d, m[0]), r,
                             hn::MulAdd(hn::Set(d, m[1]), g, hn::Mul(hn::Set(d, m[2]), b)));
    const VD g2 = hn::MulAdd(hn::Set(d, m[3]), r,
                             hn::MulAdd(hn::Set(d, m[4]), g, hn::Mul(hn::Set(d, m[5]), b)));
    const VD b2 = hn::MulAdd(hn::Set(d, m[6]), r,
                             hn::MulAdd(hn::Set(d, m[7]), g, hn::Mul(hn::Set(d, m[8]), b)));
    r = r2;
    g = g2;
    b = b2;
  }
}

HWY_INLINE VD lowerOf(VF v) { return hn::PromoteTo(DD(), hn::LowerHalf(DH(), v)); }
HWY_INLINE VD upperOf(VF v) { return hn::PromoteTo(DD(), hn::UpperHalf(DH(), v)); }
HWY_INLINE VF joined(VD lower, VD upper) {
  return hn::Combine(DF(), hn::DemoteTo(DH(), upper), hn::DemoteTo(DH(), lower));
}

// The linear colours (times A) of one half's channels.
template <bool Wide>
HWY_INLINE void linearOfHalf(VD& r, VD& g, VD& b, VD a, const Tables& t) {
  const DD d;
  // Colour only where A <= 0 is false (NaN alpha included, as the scalar rule says).
  const auto keep = hn::Not(hn::Le(a, hn::Zero(d)));
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
  // 1/A from a 14-bit estimate and one Newton step (a division takes longer than the rest of
  // the step): relative error below 2^-28, which u * |C| carries once and |u|^b only b times,
  // so the result stays below 2^-26 before its rounding. Exact for A = 1 (the estimate of 1 is
  // 1); A = inf gives NaN (inf * 0), as C / inf * inf does.
  const VD estimate{_mm512_rcp14_pd(a.raw)};
  const VD inverse = hn::MulAdd(estimate, hn::NegMulAdd(a, estimate, hn::Set(d, 1.0)), estimate);
#else
  // The extra factor A * (1/A), 1 up to rounding, turns A = inf into NaN as C / inf * inf does.
  VD inverse = hn::Div(hn::Set(d, 1.0), a);
  inverse = hn::Mul(inverse, hn::Mul(a, inverse));
#endif
  r = poweredTimesAlpha(hn::Mul(r, inverse), r, keep, t);
  g = poweredTimesAlpha(hn::Mul(g, inverse), g, keep, t);
  b = poweredTimesAlpha(hn::Mul(b, inverse), b, keep, t);
  applyMatrix<Wide>(r, g, b);
}

template <bool Wide>
HWY_INLINE void opaqueHalf(VD& r, VD& g, VD& b, const Tables& t) {
  r = poweredFloat(r, t);
  g = poweredFloat(g, t);
  b = poweredFloat(b, t);
  applyMatrix<Wide>(r, g, b);
}

// One step of pixels, src to dst (which may be src).
template <bool Wide, bool Stream>
HWY_INLINE void convertStep(const float* src, float* dst, const Tables& t) {
  const DF df;
  VF r, g, b, a;
  Simd::HWY_NAMESPACE::LoadChannels(df, src, r, g, b, a);
  // Branches on the data, not on a setting: most pixels of most frames are opaque (they need
  // neither 1/A nor a mask, and their u is a float) or transparent (no colour at all).
  if (hn::AllTrue(df, hn::Eq(a, hn::Set(df, 1.0f)))) {
    VD rl = lowerOf(r), gl = lowerOf(g), bl = lowerOf(b);
    VD ru = upperOf(r), gu = upperOf(g), bu = upperOf(b);
    opaqueHalf<Wide>(rl, gl, bl, t);
    opaqueHalf<Wide>(ru, gu, bu, t);
    r = joined(rl, ru);
    g = joined(gl, gu);
    b = joined(bl, bu);
  } else if (hn::AllTrue(df, hn::Le(a, hn::Zero(df)))) {
    r = g = b = hn::Zero(df);
  } else {
    VD rl = lowerOf(r), gl = lowerOf(g), bl = lowerOf(b);
    VD ru = upperOf(r), gu = upperOf(g), bu = upperOf(b);
    linearOfHalf<Wide>(rl, gl, bl, lowerOf(a), t);
    linearOfHalf<Wide>(ru, gu, bu, upperOf(a), t);
    r = joined(rl, ru);
    g = joined(gl, gu);
    b = joined(bl, bu);
  }
  // Alpha as read.
  Simd::HWY_NAMESPACE::StoreChannels<Stream>(df, r, g, b, a, dst);
}

// Fewer pixels than a step through the same code, padded with transparent pixels.
template <bool Wide>
HWY_INLINE void convertFew(const float* src, float* dst, std::size_t pixels, const Tables& t) {
  HWY_ALIGN float buffer[4 * hn::MaxLanes(DF())] = {};
  std::memcpy(buffer, src, pixels * 16);
  convertStep<Wide, false>(buffer, buffer, t);
  std::memcpy(dst, buffer, pixels * 16);
}

// How far ahead of the loads the loop asks for source lines: the prefetchers alone leave the
// loop waiting on memory between its bursts of arithmetic. Prefetches never fault, so lines past
// the buffer are harmless; the address is made as an integer, not as a pointer past it.
constexpr std::uintptr_t kPrefetchBytes = 4096;

template <bool Wide, bool Stream>
void convert(const float* src, float* dst, std::size_t pixels) {
  const DF df;
  const std::size_t step = hn::Lanes(df);
  const std::size_t vectorBytes = 4 * step;
  const Tables t(ColorTables::permuteTables());
  bool aligned = false;
  if constexpr (Stream) {
    // Streaming stores need destinations aligned to the vector: bring dst there first.
    const std::size_t misaligned = reinterpret_cast<std::uintptr_t>(dst) % vectorBytes;
    if (misaligned % 16 == 0 && misaligned != 0) {
      std::size_t head = (vectorBytes - misaligned) / 16;
      if (head > pixels) head = pixels;
      convertFew<Wide>(src, dst, head, t);
      src += 4 * head;
      dst += 4 * head;
      pixels -= head;
    }
    aligned = reinterpret_cast<std::uintptr_t>(dst) % vectorBytes == 0;
  }
  for (; pixels >= step; pixels -= step, src += 4 * step, dst += 4 * step) {
    const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(src) + kPrefetchBytes;
    for (std::uintptr_t line = 0; line < 16 * step; line += 64) {
      hwy::Prefetch(reinterpret_cast<const float*>(ahead + line));
    }
    if (Stream && aligned) {
      convertStep<Wide, true>(src, dst, t);
    } else {
      convertStep<Wide, false>(src, dst, t);
    }
  }
  if (pixels > 0) convertFew<Wide>(src, dst, pixels, t);
  if constexpr (Stream) hwy::FlushStream();
}

#else  // the portable kernel is this target

template <bool Wide, bool Stream>
void convert(const float* src, float* dst, std::size_t pixels) {
  scalarKernels(Wide).plain(src, dst, pixels);
}

#endif

}  // namespace

void convertNarrow(const float* src, float* dst, std::size_t pixels) {
  convert<false, false>(src, dst, pixels);
}
void convertWide(const float* src, float* dst, std::size_t pixels) {
  convert<true, false>(src, dst, pixels);
}
void streamNarrow(const float* src, float* dst, std::size_t pixels) {
  convert<false, true>(src, dst, pixels);
}
void streamWide(const float* src, float* dst, std::size_t pixels) {
  convert<true, true>(src, dst, pixels);
}

}  // namespace Tarvel::ColorKernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Tarvel::ColorKernels {

HWY_EXPORT(convertNarrow);
HWY_EXPORT(convertWide);
HWY_EXPORT(streamNarrow);
HWY_EXPORT(streamWide);

KernelSet vectorKernels(bool wide, Simd::Target target) {
  if (wide) {
    return {TARVEL_KERNEL_FOR_TARGET(convertWide, target),
            TARVEL_KERNEL_FOR_TARGET(streamWide, target)};
  }
  return {TARVEL_KERNEL_FOR_TARGET(convertNarrow, target),
          TARVEL_KERNEL_FOR_TARGET(streamNarrow, target)};
}

}  // namespace Tarvel::ColorKernels
#endif

#endif  // TARVEL_COLOR_PORTABLE_KERNEL_ONLY
