// AVX2 kernel: eight pixels per step, channels split into vectors of eight floats, the power's
// tables looked up by lane permutes from registers (the 32 exponent entries as four permutes
// and a choice by the index's upper bits). Compiled for AVX2 and FMA through function
// attributes only; the dispatcher asks avx2Supported() first.
#include "TarvelSendPixelKernels.h"
#include "TarvelSendPixelTables.h"

#if defined(__x86_64__)

// GCC's intrinsics start some results from a self-initialised "undefined" register, which its
// flow analysis reports as maybe uninitialised once inlined here.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#define TARVEL_AVX2 __attribute__((target("avx2,fma,avx"), always_inline)) inline

namespace Tarvel::SendPixelKernels {
namespace {

using SendPixelTables::Tables;

struct Registers {
  __m256 exponent[4], inverseCentre, centrePower;
  __m256 d1, d2, d3;
  __m256 lowest, highest, threshold;
  __m256 m[9];
};

TARVEL_AVX2 Registers loadRegisters(const Tables& t) {
  Registers r;
  for (int i = 0; i < 4; ++i) r.exponent[i] = _mm256_load_ps(t.exponentScale + 8 * i);
  r.inverseCentre = _mm256_load_ps(t.inverseCentre);
  r.centrePower = _mm256_load_ps(t.centrePower);
  r.d1 = _mm256_set1_ps(t.poly[0]);
  r.d2 = _mm256_set1_ps(t.poly[1]);
  r.d3 = _mm256_set1_ps(t.poly[2]);
  r.lowest = _mm256_set1_ps(SendPixelTables::kSendLowestColour);
  r.highest = _mm256_set1_ps(SendPixelTables::kSendHighestColour);
  r.threshold = _mm256_set1_ps(t.firstCodeThreshold);
  for (int i = 0; i < 9; ++i) r.m[i] = _mm256_set1_ps(kSendRec2020To709[i]);
  return r;
}

TARVEL_AVX2 __m256i roundedToCodes(__m256 value) {
  return _mm256_cvttps_epi32(_mm256_round_ps(value, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

// Eight colour codes (see TarvelSendPixelTables.h for the steps).
TARVEL_AVX2 __m256i colourCodes(__m256 c, const Registers& t) {
  // max() answers its second operand for NaN, so NaN lanes compute on a clamped value; the
  // threshold's mask zeroes them at the end.
  const __m256 clamped = _mm256_min_ps(_mm256_max_ps(c, t.lowest), t.highest);
  const __m256i bits = _mm256_castps_si256(clamped);
  const __m256 m = _mm256_castsi256_ps(_mm256_or_si256(
      _mm256_and_si256(bits, _mm256_set1_epi32(0x007FFFFF)), _mm256_set1_epi32(0x3F800000)));
  // Permutes read the low three bits of each index: the mantissa's eighth, and E & 7; bits 3
  // and 4 of E pick one of the four exponent registers (through the sign bit, for blendv).
  const __m256i mantissaIndex = _mm256_srli_epi32(bits, 20);
  const __m256 inverse = _mm256_permutevar8x32_ps(t.inverseCentre, mantissaIndex);
  const __m256 centre = _mm256_permutevar8x32_ps(t.centrePower, mantissaIndex);
  const __m256i e = _mm256_srli_epi32(bits, 23);
  const __m256 bit3 = _mm256_castsi256_ps(_mm256_slli_epi32(e, 28));
  const __m256 bit4 = _mm256_castsi256_ps(_mm256_slli_epi32(e, 27));
  const __m256 e01 = _mm256_blendv_ps(_mm256_permutevar8x32_ps(t.exponent[0], e),
                                      _mm256_permutevar8x32_ps(t.exponent[1], e), bit3);
  const __m256 e23 = _mm256_blendv_ps(_mm256_permutevar8x32_ps(t.exponent[2], e),
                                      _mm256_permutevar8x32_ps(t.exponent[3], e), bit3);
  const __m256 exponent = _mm256_blendv_ps(e01, e23, bit4);
  const __m256 r = _mm256_fmsub_ps(m, inverse, _mm256_set1_ps(1.0f));
  const __m256 inner = _mm256_fmadd_ps(_mm256_fmadd_ps(t.d3, r, t.d2), r, t.d1);
  const __m256 s = _mm256_mul_ps(r, inner);
  const __m256 scale = _mm256_mul_ps(exponent, centre);
  const __m256i code = roundedToCodes(_mm256_fmadd_ps(scale, s, scale));
  return _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(c, t.threshold, _CMP_GE_OQ)), code);
}

TARVEL_AVX2 __m256i alphaCodes(__m256 a) {
  const __m256 clamped = _mm256_min_ps(_mm256_max_ps(a, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
  return roundedToCodes(_mm256_mul_ps(clamped, _mm256_set1_ps(65535.0f)));
}

template <bool Wide>
TARVEL_AVX2 void convertEight(const float* src, std::uint8_t* dst, const Registers& t) {
  const __m256 p0 = _mm256_loadu_ps(src);
  const __m256 p1 = _mm256_loadu_ps(src + 8);
  const __m256 p2 = _mm256_loadu_ps(src + 16);
  const __m256 p3 = _mm256_loadu_ps(src + 24);
  // A 4x4 transpose in each 128-bit lane: element 4L + k of a channel is pixel 2k + L.
  const __m256 t0 = _mm256_unpacklo_ps(p0, p1);
  const __m256 t1 = _mm256_unpackhi_ps(p0, p1);
  const __m256 t2 = _mm256_unpacklo_ps(p2, p3);
  const __m256 t3 = _mm256_unpackhi_ps(p2, p3);
  __m256 r = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  __m256 g = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  __m256 b = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 a = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));

  // Straight colour where 0 < A < 1; a branch on the data (opaque runs skip the divisions).
  const __m256 translucent = _mm256_and_ps(_mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_GT_OQ),
                                           _mm256_cmp_ps(a, _mm256_set1_ps(1.0f), _CMP_LT_OQ));
  if (_mm256_movemask_ps(translucent) != 0) {
    r = _mm256_blendv_ps(r, _mm256_div_ps(r, a), translucent);
    g = _mm256_blendv_ps(g, _mm256_div_ps(g, a), translucent);
    b = _mm256_blendv_ps(b, _mm256_div_ps(b, a), translucent);
  }
  if constexpr (Wide) {
    // fma(m2, b, fma(m1, g, m0 r)), as the reference sums the products.
    const __m256 r2 =
        _mm256_fmadd_ps(t.m[2], b, _mm256_fmadd_ps(t.m[1], g, _mm256_mul_ps(t.m[0], r)));
    const __m256 g2 =
        _mm256_fmadd_ps(t.m[5], b, _mm256_fmadd_ps(t.m[4], g, _mm256_mul_ps(t.m[3], r)));
    const __m256 b2 =
        _mm256_fmadd_ps(t.m[8], b, _mm256_fmadd_ps(t.m[7], g, _mm256_mul_ps(t.m[6], r)));
    r = r2;
    g = g2;
    b = b2;
  }

  // A | R << 16 and G | B << 16 per pixel, then pixels back in order, two bytes swapped in
  // each code (high byte first).
  const __m256i ar = _mm256_or_si256(alphaCodes(a), _mm256_slli_epi32(colourCodes(r, t), 16));
  const __m256i gb = _mm256_or_si256(colourCodes(g, t), _mm256_slli_epi32(colourCodes(b, t), 16));
  const __m256i lo = _mm256_unpacklo_epi32(ar, gb);  // pixels 0, 2 | 1, 3
  const __m256i hi = _mm256_unpackhi_epi32(ar, gb);  // pixels 4, 6 | 5, 7
  const __m256i swap = _mm256_broadcastsi128_si256(
      _mm_set_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1));
  _mm256_storeu_si256(
      reinterpret_cast<__m256i*>(dst),
      _mm256_shuffle_epi8(_mm256_permute4x64_epi64(lo, _MM_SHUFFLE(3, 1, 2, 0)), swap));
  _mm256_storeu_si256(
      reinterpret_cast<__m256i*>(dst + 32),
      _mm256_shuffle_epi8(_mm256_permute4x64_epi64(hi, _MM_SHUFFLE(3, 1, 2, 0)), swap));
}

template <bool Wide>
__attribute__((target("avx2,fma,avx"))) void convert(const float* src, std::uint8_t* dst,
                                                     std::size_t pixels) {
  const Registers t = loadRegisters(SendPixelTables::tables());
  for (; pixels >= 8; pixels -= 8, src += 32, dst += 64) convertEight<Wide>(src, dst, t);
  if (pixels > 0) {
    // The last one to seven pixels through the same vector code, padded with transparent
    // pixels.
    alignas(32) float tail[32] = {};
    alignas(32) std::uint8_t out[64];
    std::memcpy(tail, src, pixels * 16);
    convertEight<Wide>(tail, out, t);
    std::memcpy(dst, out, pixels * 8);
  }
}

}  // namespace

bool avx2Supported() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

KernelSet avx2Kernels(bool wide) {
  if (!avx2Supported()) return {};
  const Kernel k = wide ? &convert<true> : &convert<false>;
  return {k, k};
}

}  // namespace Tarvel::SendPixelKernels

#else  // not x86-64: only the portable kernel

namespace Tarvel::SendPixelKernels {
bool avx2Supported() { return false; }
KernelSet avx2Kernels(bool) { return {}; }
}  // namespace Tarvel::SendPixelKernels

#endif
