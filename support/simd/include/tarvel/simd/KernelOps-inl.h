// Vector operations the pixel kernels share, for every Highway target: included by a kernel's
// file inside its per-target part (after hwy/highway.h), so it is compiled once per target like
// the kernel itself. No include guard of the usual kind: Highway's per-target toggle below.
#if defined(TARVEL_SIMD_KERNEL_OPS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef TARVEL_SIMD_KERNEL_OPS_INL_H_
#undef TARVEL_SIMD_KERNEL_OPS_INL_H_
#else
#define TARVEL_SIMD_KERNEL_OPS_INL_H_
#endif

#include <hwy/highway.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

HWY_BEFORE_NAMESPACE();
namespace Tarvel::Simd::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Whether the target multiplies and adds with one rounding (x86-64 from AVX2, arm64).
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL || \
    (HWY_ARCH_ARM_A64 && HWY_TARGET != HWY_EMU128 && HWY_TARGET != HWY_SCALAR)
inline constexpr bool kFusedMultiplyAdd = true;
#else
inline constexpr bool kFusedMultiplyAdd = false;
#endif

// m * x + a rounded once, as std::fma, on every target: where the processor cannot fuse, lane
// by lane through std::fma (those targets serve processors older than the kernels' aim, and
// must still give the same bits).
template <class V>
HWY_INLINE V FusedMulAdd(V m, V x, V a) {
  if constexpr (kFusedMultiplyAdd) {
    return hn::MulAdd(m, x, a);
  } else {
    using D = hn::DFromV<V>;
    using T = hn::TFromD<D>;
    const D d;
    HWY_ALIGN T lm[hn::MaxLanes(d)];
    HWY_ALIGN T lx[hn::MaxLanes(d)];
    HWY_ALIGN T la[hn::MaxLanes(d)];
    hn::Store(m, d, lm);
    hn::Store(x, d, lx);
    hn::Store(a, d, la);
    for (std::size_t i = 0; i < hn::Lanes(d); ++i) la[i] = std::fma(lm[i], lx[i], la[i]);
    return hn::Load(d, la);
  }
}

// Floats (or doubles, into 32-bit lanes) that lie well inside the range of int32, rounded to the
// nearest integer, ties to even
// (x86's conversion in its default rounding mode, arm64's round-to-nearest conversion; Round
// and an exact conversion elsewhere). No fix-up for values outside the range.
#if HWY_ARCH_X86 && HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128
HWY_INLINE __m128i roundedInt32(__m128 v) { return _mm_cvtps_epi32(v); }
HWY_INLINE __m128i truncatedInt32(__m128 v) { return _mm_cvttps_epi32(v); }
#if HWY_TARGET <= HWY_AVX2
HWY_INLINE __m256i roundedInt32(__m256 v) { return _mm256_cvtps_epi32(v); }
HWY_INLINE __m256i truncatedInt32(__m256 v) { return _mm256_cvttps_epi32(v); }
#endif
#if HWY_TARGET <= HWY_AVX3
HWY_INLINE __m512i roundedInt32(__m512 v) { return _mm512_cvtps_epi32(v); }
HWY_INLINE __m512i truncatedInt32(__m512 v) { return _mm512_cvttps_epi32(v); }
#endif
HWY_INLINE __m128i roundedInt32(__m128d v) {
  // Two doubles into the low half; the upper half of the 64-bit vector Highway takes is unused.
  return _mm_cvtpd_epi32(v);
}
#if HWY_TARGET <= HWY_AVX2
HWY_INLINE __m128i roundedInt32(__m256d v) { return _mm256_cvtpd_epi32(v); }
#endif
#if HWY_TARGET <= HWY_AVX3
HWY_INLINE __m256i roundedInt32(__m512d v) { return _mm512_cvtpd_epi32(v); }
#endif
template <class V>
HWY_INLINE auto RoundToInt32(V v) {
  using D = hn::DFromV<V>;
  return hn::Vec<hn::Rebind<std::int32_t, D>>{roundedInt32(v.raw)};
}
// The same, truncated towards zero.
template <class V>
HWY_INLINE auto TruncateToInt32(V v) {
  return hn::Vec<hn::RebindToSigned<hn::DFromV<V>>>{truncatedInt32(v.raw)};
}
#else
template <class V>
HWY_INLINE auto RoundToInt32(V v) {
  using D = hn::DFromV<V>;
  if constexpr (sizeof(hn::TFromD<D>) == 8) {
    return hn::DemoteTo(hn::Rebind<std::int32_t, D>(), hn::Round(v));
  } else {
#if HWY_ARCH_ARM_A64 && HWY_TARGET == HWY_NEON
    return hn::NearestInt(v);
#else
    return hn::ConvertTo(hn::RebindToSigned<D>(), hn::Round(v));
#endif
  }
}
template <class V>
HWY_INLINE auto TruncateToInt32(V v) {
  return hn::ConvertTo(hn::RebindToSigned<hn::DFromV<V>>(), v);
}
#endif

// Whether lane permutes of lanes of `bytes` read only the low bits of their indices (x86's
// vpermps, vpermpd), so that an index needs no mask first. Not in debug builds, where Highway
// checks every index.
template <std::size_t bytes>
inline constexpr bool kPermuteReadsLowBits =
#if HWY_IS_DEBUG_BUILD
    false;
#elif HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
    true;
#elif HWY_TARGET == HWY_AVX2
    bytes == 4;
#else
    false;
#endif

// A table of N 32- or 64-bit entries (N a power of two) looked up lane by lane with the low
// log2(N) bits of each index (the other bits are ignored). Held in registers where the vectors
// have a fixed size (lane permutes, no memory traffic); read by gathers where their size is
// scalable.
template <class D, std::size_t N>
class VectorTable {
 public:
  using T = hn::TFromD<D>;
  using DI = hn::RebindToSigned<D>;
  using VI = hn::Vec<DI>;
  using TI = hn::TFromD<DI>;
  static_assert(sizeof(T) == 4 || sizeof(T) == 8, "32- or 64-bit entries");

  explicit VectorTable(const T* table) {
#if HWY_HAVE_SCALABLE
    table_ = table;
#else
    const D d;
    if constexpr (N >= kLanes) {
      for (std::size_t k = 0; k < kChunks; ++k) chunk_[k] = hn::LoadU(d, table + k * kLanes);
    } else {
      // Shorter than a vector: repeated to fill it, so that the index needs no mask.
      HWY_ALIGN T repeated[kLanes];
      for (std::size_t i = 0; i < kLanes; ++i) repeated[i] = table[i % N];
      chunk_[0] = hn::Load(d, repeated);
    }
#endif
  }

  HWY_INLINE hn::Vec<D> operator()(VI index) const {
    const D d;
    const DI di;
#if HWY_HAVE_SCALABLE
    return hn::GatherIndex(d, table_, hn::And(index, hn::Set(di, static_cast<TI>(N - 1))));
#else
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
    if constexpr (kChunks == 2) {
      // Both halves in one two-register permute, which reads the low bits it needs.
      if constexpr (sizeof(T) == 4) {
        return hn::Vec<D>{_mm512_permutex2var_ps(chunk_[0].raw, index.raw, chunk_[1].raw)};
      } else {
        return hn::Vec<D>{_mm512_permutex2var_pd(chunk_[0].raw, index.raw, chunk_[1].raw)};
      }
    }
#endif
    const VI lane = kPermuteReadsLowBits<sizeof(T)>
                        ? index
                        : hn::And(index, hn::Set(di, static_cast<TI>(kLanes - 1)));
    return pick<0, kChunks>(index, hn::IndicesFromVec(d, lane));
#endif
  }

 private:
#if !HWY_HAVE_SCALABLE
  // The entry from chunks First .. First + Count - 1, chosen by the index bits above those of a
  // lane, one bit at a time: a tree of selects.
  template <std::size_t First, std::size_t Count, class Lanes>
  HWY_INLINE hn::Vec<D> pick(VI index, Lanes lanes) const {
    if constexpr (Count == 1) {
      return hn::TableLookupLanes(chunk_[First], lanes);
    } else {
      constexpr int kBit = kLaneBits + static_cast<int>(hwy::CeilLog2(Count)) - 1;
      constexpr int kSignBit = 8 * sizeof(T) - 1;
      const auto upper = hn::RebindMask(D(), signMask(hn::ShiftLeft<kSignBit - kBit>(index)));
      return hn::IfThenElse(upper, pick<First + Count / 2, Count / 2>(index, lanes),
                            pick<First, Count / 2>(index, lanes));
    }
  }

  // A mask of the lanes whose sign bit is set: x86's blends read only that bit.
  static HWY_INLINE auto signMask(VI v) {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_SSE4
    return hn::MaskFromVec(v);
#else
    return hn::MaskFromVec(hn::BroadcastSignBit(v));
#endif
  }
#endif

#if HWY_HAVE_SCALABLE
  const T* table_;
#else
  static constexpr std::size_t kLanes = hn::MaxLanes(D());
  static constexpr std::size_t kChunks = N >= kLanes ? N / kLanes : 1;
  static constexpr int kLaneBits = static_cast<int>(hwy::CeilLog2(kLanes));
  hn::Vec<D> chunk_[kChunks];
#endif
};

// Pixels of four 32-bit channels, four vectors of them at a time, split into one vector per
// channel. Where the vectors are whole 128-bit blocks of a fixed size, the split is a transpose
// inside each block, which no lane crosses: lane 4B + k of a channel then holds pixel kQ + B of
// the four vectors (Q = Lanes / 4, block B); StorePairs undoes that order. Elsewhere (one lane,
// or scalable vectors) the pixels stay in order.
#if !HWY_HAVE_SCALABLE && HWY_TARGET != HWY_SCALAR
inline constexpr bool kBlockOrder = true;
#else
inline constexpr bool kBlockOrder = false;
#endif

template <class D>
HWY_INLINE void LoadChannels(D d, const hn::TFromD<D>* src, hn::Vec<D>& c0, hn::Vec<D>& c1,
                             hn::Vec<D>& c2, hn::Vec<D>& c3) {
#if !HWY_HAVE_SCALABLE && HWY_TARGET != HWY_SCALAR
  {
    const std::size_t n = hn::Lanes(d);
    const hn::Vec<D> p0 = hn::LoadU(d, src);
    const hn::Vec<D> p1 = hn::LoadU(d, src + n);
    const hn::Vec<D> p2 = hn::LoadU(d, src + 2 * n);
    const hn::Vec<D> p3 = hn::LoadU(d, src + 3 * n);
    const hn::Repartition<std::uint64_t, D> d64;
    const auto t0 = hn::BitCast(d64, hn::InterleaveLower(d, p0, p1));
    const auto t1 = hn::BitCast(d64, hn::InterleaveUpper(d, p0, p1));
    const auto t2 = hn::BitCast(d64, hn::InterleaveLower(d, p2, p3));
    const auto t3 = hn::BitCast(d64, hn::InterleaveUpper(d, p2, p3));
    c0 = hn::BitCast(d, hn::InterleaveLower(d64, t0, t2));
    c1 = hn::BitCast(d, hn::InterleaveUpper(d64, t0, t2));
    c2 = hn::BitCast(d, hn::InterleaveLower(d64, t1, t3));
    c3 = hn::BitCast(d, hn::InterleaveUpper(d64, t1, t3));
  }
#else
  hn::LoadInterleaved4(d, src, c0, c1, c2, c3);
#endif
}

// Stores the pixels of LoadChannels' order as pairs of 32-bit words (x, y), in pixel order.
// Stream: written around the cache (dst aligned to the vector), where the order allows.
template <bool Stream, class D32>
HWY_INLINE void StorePairs(D32 d, hn::Vec<D32> x, hn::Vec<D32> y, hn::TFromD<D32>* dst) {
#if !HWY_HAVE_SCALABLE && HWY_TARGET != HWY_SCALAR
  {
    // Block B of the lower interleave holds pixels B and Q + B, of the upper 2Q + B and 3Q + B:
    // a permute of 64-bit lanes puts each half in order.
    const hn::Repartition<std::uint64_t, D32> d64;
    constexpr std::size_t kQuarter = hn::MaxLanes(d) / 4;
    auto lower = hn::BitCast(d64, hn::InterleaveLower(d, x, y));
    auto upper = hn::BitCast(d64, hn::InterleaveUpper(d, x, y));
    if constexpr (kQuarter > 1) {
      HWY_ALIGN std::uint64_t order[2 * kQuarter];
      for (std::size_t p = 0; p < 2 * kQuarter; ++p) {
        order[p] = p < kQuarter ? 2 * p : 2 * (p - kQuarter) + 1;
      }
      const auto lanes = hn::SetTableIndices(d64, order);
      lower = hn::TableLookupLanes(lower, lanes);
      upper = hn::TableLookupLanes(upper, lanes);
    }
    auto* out = reinterpret_cast<std::uint64_t*>(dst);
    if constexpr (Stream) {
      hn::Stream(lower, d64, out);
      hn::Stream(upper, d64, out + hn::Lanes(d64));
    } else {
      hn::StoreU(lower, d64, out);
      hn::StoreU(upper, d64, out + hn::Lanes(d64));
    }
  }
#else
  hn::StoreInterleaved2(x, y, d, dst);
#endif
}

// Stores four channel vectors in LoadChannels' order back as interleaved pixels: the transpose
// inside each block is its own inverse. Stream: written around the cache (dst aligned to the
// vector), where the order allows.
template <bool Stream, class D>
HWY_INLINE void StoreChannels(D d, hn::Vec<D> c0, hn::Vec<D> c1, hn::Vec<D> c2, hn::Vec<D> c3,
                              hn::TFromD<D>* dst) {
#if !HWY_HAVE_SCALABLE && HWY_TARGET != HWY_SCALAR
  const std::size_t n = hn::Lanes(d);
  const hn::Repartition<std::uint64_t, D> d64;
  const auto t0 = hn::BitCast(d64, hn::InterleaveLower(d, c0, c1));
  const auto t1 = hn::BitCast(d64, hn::InterleaveUpper(d, c0, c1));
  const auto t2 = hn::BitCast(d64, hn::InterleaveLower(d, c2, c3));
  const auto t3 = hn::BitCast(d64, hn::InterleaveUpper(d, c2, c3));
  const hn::Vec<D> p[4] = {hn::BitCast(d, hn::InterleaveLower(d64, t0, t2)),
                           hn::BitCast(d, hn::InterleaveUpper(d64, t0, t2)),
                           hn::BitCast(d, hn::InterleaveLower(d64, t1, t3)),
                           hn::BitCast(d, hn::InterleaveUpper(d64, t1, t3))};
  for (std::size_t k = 0; k < 4; ++k) {
    if constexpr (Stream) {
      hn::Stream(p[k], d, dst + k * n);
    } else {
      hn::StoreU(p[k], d, dst + k * n);
    }
  }
#else
  hn::StoreInterleaved4(c0, c1, c2, c3, d, dst);
#endif
}

}  // namespace Tarvel::Simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
