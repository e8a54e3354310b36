// The Send kernel written once for every vector target (see tarvel/simd/KernelTargets.h): a
// vector of pixels per step, channels split into vectors of floats, the power's tables looked up
// by lane permutes from registers where the vectors have a fixed size. Every fused step of the
// reference (the gamut's sums) and of the tables' power is fused here too, on every target, so
// that all give the same bits.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "TarvelSendPixelKernelVector.cpp"  // found through the include path
#include <hwy/foreach_target.h>                               // IWYU pragma: keep

#include <hwy/cache_control.h>
#include <hwy/highway.h>
#include <tarvel/simd/KernelOps-inl.h>

#include "TarvelSendPixelKernels.h"
#include "TarvelSendPixelTables.h"

#include <cstdint>
#include <cstring>

HWY_BEFORE_NAMESPACE();
namespace Tarvel::SendPixelKernels::HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using SendPixelTables::Tables;
using Simd::HWY_NAMESPACE::FusedMulAdd;
using Simd::HWY_NAMESPACE::VectorTable;

using D = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<D>;
using V = hn::Vec<D>;
using VI = hn::Vec<DI>;

// Byte i of each 16-byte block from byte i ^ 1: the bytes of each 16-bit code swapped (enough
// for the widest vectors of any target).
struct SwapOrder {
  HWY_ALIGN std::uint8_t bytes[256];
};
constexpr SwapOrder makeSwapOrder() {
  SwapOrder order{};
  for (std::size_t i = 0; i < 256; ++i) order.bytes[i] = static_cast<std::uint8_t>((i % 16) ^ 1);
  return order;
}
HWY_ALIGN constexpr SwapOrder kSwapOrder = makeSwapOrder();

// What a conversion reads besides the pixels. Constants are kept as numbers (vectors of a
// scalable size cannot be members) and made into vectors where they are used: inside the loop
// the compiler keeps them in registers.
struct Registers {
  explicit Registers(const Tables& t)
      : exponent(t.exponentScale),
        inverseCentre(t.inverseCentre),
        centrePower(t.centrePower),
        poly{t.poly[0], t.poly[1], t.poly[2]},
        threshold(t.firstCodeThreshold) {}

  VectorTable<D, 32> exponent;
  // The eighths are held twice in the tables; one copy is enough here.
  VectorTable<D, 8> inverseCentre;
  VectorTable<D, 8> centrePower;
  float poly[3];
  float threshold;

  V d1() const { return hn::Set(D(), poly[0]); }
  V d2() const { return hn::Set(D(), poly[1]); }
  V d3() const { return hn::Set(D(), poly[2]); }
  V m(int i) const { return hn::Set(D(), kSendRec2020To709[i]); }

#if HWY_TARGET != HWY_SCALAR
  using D8 = hn::Repartition<std::uint8_t, D>;
  HWY_INLINE VI highByteFirst(VI codes) const {
    return hn::BitCast(
        DI(), hn::TableLookupBytes(hn::BitCast(D8(), codes), hn::Load(D8(), kSwapOrder.bytes)));
  }
#else
  // One lane has no bytes to look up: shifts.
  HWY_INLINE VI highByteFirst(VI codes) const {
    const VI low = hn::Set(DI(), 0x00FF00FF);
    return hn::Or(hn::ShiftLeft<8>(hn::And(codes, low)), hn::And(hn::ShiftRight<8>(codes), low));
  }
#endif
};

// Codes rounded to nearest, ties to even, whatever the target.
HWY_INLINE VI roundedToCodes(V value) { return Simd::HWY_NAMESPACE::RoundToInt32(value); }

// A vector of colour codes (see TarvelSendPixelTables.h for the steps).
HWY_INLINE VI colourCodes(V c, const Registers& t) {
  const D d;
  const DI di;
  // Clamped on the bit patterns, which order positive floats as their values: negative colours
  // (sign bit set) go up to the lowest, infinity and NaN down to the highest; the threshold's
  // mask zeroes NaN lanes at the end.
  const VI lowest = hn::BitCast(di, hn::Set(d, SendPixelTables::kSendLowestColour));
  const VI highest = hn::BitCast(di, hn::Set(d, SendPixelTables::kSendHighestColour));
  const VI bits = hn::Min(hn::Max(hn::BitCast(di, c), lowest), highest);
  const V m =
      hn::BitCast(d, hn::Or(hn::And(bits, hn::Set(di, 0x007FFFFF)), hn::Set(di, 0x3F800000)));
  // The mantissa's eighth is bits 20-22, the exponent's low five bits 23-27.
  const VI mantissaIndex = hn::ShiftRight<20>(bits);
  const V inverse = t.inverseCentre(mantissaIndex);
  const V centre = t.centrePower(mantissaIndex);
  const V exponent = t.exponent(hn::ShiftRight<23>(bits));
  const V r = FusedMulAdd(m, inverse, hn::Set(d, -1.0f));
  const V inner = FusedMulAdd(FusedMulAdd(t.d3(), r, t.d2()), r, t.d1());
  const V s = hn::Mul(r, inner);
  const V scale = hn::Mul(exponent, centre);
  const VI code = roundedToCodes(FusedMulAdd(scale, s, scale));
  return hn::IfThenElseZero(hn::RebindMask(di, hn::Ge(c, hn::Set(d, t.threshold))), code);
}

HWY_INLINE VI alphaCodes(V a) {
  const D d;
  // NaN fails a > 0 and codes as 0, as the reference's.
  const V clamped = hn::IfThenElseZero(hn::Gt(a, hn::Zero(d)), hn::Min(a, hn::Set(d, 1.0f)));
  return roundedToCodes(hn::Mul(clamped, hn::Set(d, 65535.0f)));
}

// The source lines 8 KiB ahead of a step: one thread's loads alone do not keep enough misses in
// flight while the arithmetic keeps the core busy. Prefetches never fault, so lines past the
// row (or the frame) are harmless; the address is made as an integer, not as a pointer past it.
constexpr std::uintptr_t kPrefetchBytes = 8192;

HWY_INLINE void prefetchAhead(const float* src, std::size_t bytes) {
  const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(src) + kPrefetchBytes;
  for (std::uintptr_t line = 0; line < bytes; line += 64) {
    hwy::Prefetch(reinterpret_cast<const float*>(ahead + line));
  }
}

template <bool Wide, bool Stream>
HWY_INLINE void convertStep(const float* src, std::uint8_t* dst, const Registers& t) {
  const D d;
  V r, g, b, a;
  Simd::HWY_NAMESPACE::LoadChannels(d, src, r, g, b, a);

  // Straight colour where 0 < A < 1; a branch on the data (opaque runs skip the divisions).
  const auto translucent = hn::And(hn::Gt(a, hn::Zero(d)), hn::Lt(a, hn::Set(d, 1.0f)));
  if (!hn::AllFalse(d, translucent)) {
    r = hn::IfThenElse(translucent, hn::Div(r, a), r);
    g = hn::IfThenElse(translucent, hn::Div(g, a), g);
    b = hn::IfThenElse(translucent, hn::Div(b, a), b);
  }
  if constexpr (Wide) {
    // fma(m2, b, fma(m1, g, m0 r)), as the reference sums the products.
    const V r2 = FusedMulAdd(t.m(2), b, FusedMulAdd(t.m(1), g, hn::Mul(t.m(0), r)));
    const V g2 = FusedMulAdd(t.m(5), b, FusedMulAdd(t.m(4), g, hn::Mul(t.m(3), r)));
    const V b2 = FusedMulAdd(t.m(8), b, FusedMulAdd(t.m(7), g, hn::Mul(t.m(6), r)));
    r = r2;
    g = g2;
    b = b2;
  }

  // Codes are at most 65535: A | R << 16 and G | B << 16 per pixel, the two bytes of each code
  // swapped (high byte first), then the two halves of each pixel side by side.
  const hn::Repartition<std::uint32_t, DI> d32;
  const VI ar = hn::Or(alphaCodes(a), hn::ShiftLeft<16>(colourCodes(r, t)));
  const VI gb = hn::Or(colourCodes(g, t), hn::ShiftLeft<16>(colourCodes(b, t)));
  Simd::HWY_NAMESPACE::StorePairs<Stream>(d32, hn::BitCast(d32, t.highByteFirst(ar)),
                                          hn::BitCast(d32, t.highByteFirst(gb)),
                                          reinterpret_cast<std::uint32_t*>(dst));
}

// Stream: dst is 64-byte aligned and written around the cache.
template <bool Wide, bool Stream>
void convert(const float* src, std::uint8_t* dst, std::size_t pixels) {
  const D d;
  const std::size_t step = hn::Lanes(d);
  const Registers t(SendPixelTables::tables());
  for (; pixels >= step; pixels -= step, src += 4 * step, dst += 8 * step) {
    prefetchAhead(src, 16 * step);
    convertStep<Wide, Stream>(src, dst, t);
  }
  if (pixels > 0) {
    // The last pixels through the same vector code (a pixel's bits must not depend on where it
    // sits), padded with transparent pixels.
    HWY_ALIGN float tail[4 * hn::MaxLanes(d)] = {};
    HWY_ALIGN std::uint8_t out[8 * hn::MaxLanes(d)];
    std::memcpy(tail, src, pixels * 16);
    convertStep<Wide, false>(tail, out, t);
    std::memcpy(dst, out, pixels * 8);
  }
  // Streaming stores are weakly ordered: fenced before whoever reads the buffer is told of it.
  if constexpr (Stream) hwy::FlushStream();
}

}  // namespace

void convertNarrow(const float* src, std::uint8_t* dst, std::size_t pixels) {
  convert<false, false>(src, dst, pixels);
}
void convertWide(const float* src, std::uint8_t* dst, std::size_t pixels) {
  convert<true, false>(src, dst, pixels);
}
void streamNarrow(const float* src, std::uint8_t* dst, std::size_t pixels) {
  convert<false, true>(src, dst, pixels);
}
void streamWide(const float* src, std::uint8_t* dst, std::size_t pixels) {
  convert<true, true>(src, dst, pixels);
}

}  // namespace Tarvel::SendPixelKernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Tarvel::SendPixelKernels {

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

}  // namespace Tarvel::SendPixelKernels
#endif
