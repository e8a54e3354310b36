// The row stores written once for every vector target (see tarvel/simd/KernelTargets.h): bit
// for bit what the portable stores (MTLFloatToHalf, MTLFloatToUnorm8 per value) write, a vector
// of values a step.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "MTLRowStoresVector.cpp"  // found through the include path
#include <hwy/foreach_target.h>                      // IWYU pragma: keep

#include <hwy/highway.h>
#include <tarvel/metal/MTLPixelConversion.h>
#include <tarvel/simd/KernelOps-inl.h>

#include "MTLRowStoresVector.h"

#include <cstring>

HWY_BEFORE_NAMESPACE();
namespace MTLRowStores::HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DU = hn::RebindToUnsigned<DF>;
using DI = hn::RebindToSigned<DF>;
using D16 = hn::Rebind<std::uint16_t, DF>;
using VF = hn::Vec<DF>;
using VU = hn::Vec<DU>;

// Halves of the float values, as MTLFloatToHalf makes them.
#if (HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2) || \
    (HWY_ARCH_ARM_A64 && HWY_TARGET != HWY_EMU128 && HWY_TARGET != HWY_SCALAR)
// The processor's conversion (F16C, arm64's) rounds to nearest even, keeps subnormal halves and
// turns magnitudes from 65520 up into infinity; only NaNs differ (it keeps the payload's top
// bits), so NaN lanes become the quiet NaN 0x7E00 with their sign.
HWY_INLINE hn::Vec<D16> halvesOf(VF v) {
  const D16 d16;
  const auto half = hn::BitCast(d16, hn::DemoteTo(hn::Rebind<hwy::float16_t, DF>(), v));
  const auto exponent = hn::Set(d16, 0x7C00);
  const auto isNaN = hn::And(hn::Eq(hn::And(half, exponent), exponent),
                             hn::Ne(hn::And(half, hn::Set(d16, 0x03FF)), hn::Zero(d16)));
  const auto quiet = hn::Or(hn::And(half, hn::Set(d16, 0x8000)), hn::Set(d16, 0x7E00));
  return hn::IfThenElse(isNaN, quiet, half);
}
#else
// Without a conversion instruction: MTLFloatToHalf's three cases on every lane, then the one
// that applies.
HWY_INLINE hn::Vec<D16> halvesOf(VF v) {
  const DU du;
  const DF df;
  const VU bits = hn::BitCast(du, v);
  const VU sign = hn::And(hn::ShiftRight<16>(bits), hn::Set(du, 0x8000u));
  const VU x = hn::And(bits, hn::Set(du, 0x7FFFFFFFu));
  // Overflow: infinity, or the quiet NaN for a NaN.
  const DI di;
  const VU beyond =
      hn::IfThenElse(hn::RebindMask(du, hn::Gt(hn::BitCast(di, x), hn::Set(di, 0x7F800000))),
                     hn::Set(du, 0x7E00u), hn::Set(du, 0x7C00u));
  // Subnormal (or zero): adding 0.5 lines the ten mantissa bits up at the bottom of the float's
  // mantissa, and the float addition rounds them to nearest even.
  const VU subnormal = hn::Sub(hn::BitCast(du, hn::Add(hn::BitCast(df, x), hn::Set(df, 0.5f))),
                               hn::Set(du, 0x3F000000u));
  // Normal: the exponent rebiased and the 13 dropped bits rounded to nearest even.
  const VU odd = hn::And(hn::ShiftRight<13>(x), hn::Set(du, 1u));
  const VU normal = hn::ShiftRight<13>(hn::Add(
      hn::Add(x, hn::Set(du, std::uint32_t(15 - 127) << 23)), hn::Add(hn::Set(du, 0xFFFu), odd)));
  const VU half = hn::IfThenElse(
      hn::RebindMask(du, hn::Gt(hn::BitCast(di, x), hn::Set(di, 0x477FFFFF))), beyond,
      hn::IfThenElse(hn::RebindMask(du, hn::Lt(hn::BitCast(di, x), hn::Set(di, 0x38800000))),
                     subnormal, normal));
  return hn::DemoteTo(D16(), hn::BitCast(di, hn::Or(half, sign)));
}
#endif

}  // namespace

void storeRGBA16Float(std::byte* dst, const float* rgba, std::uint32_t count) {
  const DF df;
  const D16 d16;
  const std::size_t values = std::size_t(count) * 4;
  const std::size_t step = hn::Lanes(df);
  std::size_t i = 0;
  for (; i + step <= values; i += step) {
    std::uint16_t halves[hn::MaxLanes(d16)];
    hn::StoreU(halvesOf(hn::LoadU(df, rgba + i)), d16, halves);
    std::memcpy(dst + i * 2, halves, step * 2);
  }
  for (; i < values; ++i) {
    const std::uint16_t half = MTLFloatToHalf(rgba[i]);
    std::memcpy(dst + i * 2, &half, 2);
  }
}

#if HWY_TARGET != HWY_SCALAR
// Each value times 255 in double precision (exact: 24 by 8 bits), rounded to nearest even,
// clamped to [0, 255] with NaN going to 0; then B, G, R, A bytes.
void storeBGRA8Unorm(std::byte* dst, const float* rgba, std::uint32_t count) {
  const DF df;
  const hn::Half<DF> dh;
  const hn::Repartition<double, DF> d64;
  const hn::Rebind<std::uint8_t, DF> d8;
  const std::size_t step = hn::Lanes(df);
  const auto scale = hn::Set(d64, 255.0);
  const auto scaled = [&](hn::Vec<decltype(d64)> v) {
    v = hn::Mul(v, scale);
#if HWY_ARCH_X86
    // x86's max answers its second operand where one is NaN, so NaN stores as 0.
    v = hn::Min(hn::Max(v, hn::Zero(d64)), scale);
#else
    // NaN fails v > 0 and stores as 0.
    v = hn::IfThenElseZero(hn::Gt(v, hn::Zero(d64)), hn::Min(v, scale));
#endif
    return Tarvel::Simd::HWY_NAMESPACE::RoundToInt32(v);
  };
  const std::size_t values = std::size_t(count) * 4;
  std::size_t i = 0;
  for (; i + step <= values; i += step) {
    VF v = hn::LoadU(df, rgba + i);
    // R, G, B, A to B, G, R, A: lanes 0 and 2 of each pixel swapped.
    v = hn::OddEven(v, hn::Shuffle1032(v));
    const auto low = scaled(hn::PromoteTo(d64, hn::LowerHalf(dh, v)));
    const auto high = scaled(hn::PromoteTo(d64, hn::UpperHalf(dh, v)));
    const auto bytes = hn::U8FromU32(hn::BitCast(DU(), hn::Combine(DI(), high, low)));
    hn::StoreU(bytes, d8, reinterpret_cast<std::uint8_t*>(dst + i));
  }
  for (; i < values; i += 4) {
    const float* p = rgba + i;
    std::byte* d = dst + i;
    d[0] = std::byte(MTLFloatToUnorm8(p[2]));
    d[1] = std::byte(MTLFloatToUnorm8(p[1]));
    d[2] = std::byte(MTLFloatToUnorm8(p[0]));
    d[3] = std::byte(MTLFloatToUnorm8(p[3]));
  }
}
#else
// One lane holds no pixel: the portable store, value by value, is this target.
void storeBGRA8Unorm(std::byte* dst, const float* rgba, std::uint32_t count) {
  MTLPortableStoreRowFunctionForPixelFormat(MTLPixelFormatBGRA8Unorm)(dst, rgba, count);
}
#endif

}  // namespace MTLRowStores::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace MTLRowStores {
HWY_EXPORT(storeRGBA16Float);
HWY_EXPORT(storeBGRA8Unorm);

MTLStoreRowFunction rgba16FloatForTarget(Tarvel::Simd::Target target) {
  return TARVEL_KERNEL_FOR_TARGET(storeRGBA16Float, target);
}
MTLStoreRowFunction bgra8UnormForTarget(Tarvel::Simd::Target target) {
  return TARVEL_KERNEL_FOR_TARGET(storeBGRA8Unorm, target);
}
}  // namespace MTLRowStores
#endif
