// AVX-512 kernel: eight pixels per step (sixteen, side by side, through translucent stretches),
// channels split into vectors of eight doubles, table lookups by lane permutes from registers
// (no memory traffic besides the pixels).
// Compiled for AVX-512F through function attributes only, so nothing here runs on a CPU that
// lacks it: the dispatcher asks avx512Supported() first.
#include <tarvel/effect/TarvelColorKernels.h>
#include <tarvel/effect/TarvelColorTables.h>

#if defined(__x86_64__) || defined(__i386__)

// GCC's intrinsics start some results from a self-initialised "undefined" register, which its
// flow analysis reports as maybe uninitialised once inlined here.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstdint>

#define TARVEL_AVX512 __attribute__((target("avx512f,avx2,fma,avx"), always_inline)) inline

namespace Tarvel::ColorKernels {
namespace {

using ColorTables::PermuteTables;

struct Registers {
  __m512d inverse, centre, exp0Lo, exp0Hi, exp1Lo, exp1Hi, exp2, exp1FloatLo, exp1FloatHi;
  __m512d p0, p1, p2;
  __m512d m[9];
};

TARVEL_AVX512 Registers loadRegisters(const PermuteTables& t) {
  Registers r;
  r.inverse = _mm512_load_pd(t.inverseCentre);
  r.centre = _mm512_load_pd(t.centrePower);
  r.exp0Lo = _mm512_load_pd(t.exp0);
  r.exp0Hi = _mm512_load_pd(t.exp0 + 8);
  r.exp1Lo = _mm512_load_pd(t.exp1);
  r.exp1Hi = _mm512_load_pd(t.exp1 + 8);
  r.exp2 = _mm512_load_pd(t.exp2);
  r.exp1FloatLo = _mm512_load_pd(t.exp1Float);
  r.exp1FloatHi = _mm512_load_pd(t.exp1Float + 8);
  r.p0 = _mm512_set1_pd(t.poly[0]);
  r.p1 = _mm512_set1_pd(t.poly[1]);
  r.p2 = _mm512_set1_pd(t.poly[2]);
  for (int i = 0; i < 9; ++i) r.m[i] = _mm512_set1_pd(ColorTables::kRec709To2020[i]);
  return r;
}

// m^b for the mantissa m of u, as c^b (1 + r)^b (see TarvelColorTables.h). The permutes read
// only the low 3 or 4 bits of each index, so the shifts need no masks and the sign bit never
// reaches them.
TARVEL_AVX512 __m512d mantissaPower(__m512d u, __m512i bits, const Registers& t) {
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512d m = _mm512_getmant_pd(u, _MM_MANT_NORM_1_2, _MM_MANT_SIGN_zero);
  const __m512i index = _mm512_srli_epi64(bits, 49);
  const __m512d r = _mm512_fmsub_pd(m, _mm512_permutexvar_pd(index, t.inverse), one);
  __m512d p = _mm512_fmadd_pd(t.p2, r, t.p1);
  p = _mm512_fmadd_pd(p, r, t.p0);
  p = _mm512_fmadd_pd(p, r, one);
  return _mm512_mul_pd(_mm512_permutexvar_pd(index, t.centre), p);
}

// sign(u) |u|^1.961 * A for any double u = C / A, as u * |C| * |u|^b (|u| A = |C| for A > 0),
// zero where `keep` is clear. u * |C| keeps the sign, zeros, infinities and NaN; the mask goes
// on the last product, as lanes without colour may hold NaN anywhere before it.
TARVEL_AVX512 __m512d poweredTimesAlpha(__m512d u, __m512d c, __mmask8 keep, const Registers& t) {
  const __m512i bits = _mm512_castpd_si512(u);
  const __m512d e0 = _mm512_permutex2var_pd(t.exp0Lo, _mm512_srli_epi64(bits, 52), t.exp0Hi);
  const __m512d e1 = _mm512_permutex2var_pd(t.exp1Lo, _mm512_srli_epi64(bits, 56), t.exp1Hi);
  const __m512d e2 = _mm512_permutexvar_pd(_mm512_srli_epi64(bits, 60), t.exp2);
  const __m512d square = _mm512_mul_pd(u, _mm512_abs_pd(c));
  // Grouped as poweredFloat groups its factors, so an opaque pixel gets the same bits here.
  return _mm512_maskz_mul_pd(keep, _mm512_mul_pd(square, _mm512_mul_pd(e0, _mm512_mul_pd(e1, e2))),
                             mantissaPower(u, bits, t));
}

// sign(c) |c|^1.961 for c widened from a float: the exponent in two digits (see the window in
// TarvelColorTables.h).
TARVEL_AVX512 __m512d poweredFloat(__m512d c, const Registers& t) {
  const __m512i bits = _mm512_castpd_si512(c);
  const __m512d e0 = _mm512_permutex2var_pd(t.exp0Lo, _mm512_srli_epi64(bits, 52), t.exp0Hi);
  const __m512d e1 =
      _mm512_permutex2var_pd(t.exp1FloatLo, _mm512_srli_epi64(bits, 56), t.exp1FloatHi);
  const __m512d square = _mm512_mul_pd(c, _mm512_abs_pd(c));
  return _mm512_mul_pd(_mm512_mul_pd(square, _mm512_mul_pd(e0, e1)), mantissaPower(c, bits, t));
}

TARVEL_AVX512 __m512d lowHalf(__m512 v) { return _mm512_cvtps_pd(_mm512_castps512_ps256(v)); }
TARVEL_AVX512 __m512d highHalf(__m512 v) {
  return _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
}
TARVEL_AVX512 __m512 joinHalves(__m256 lo, __m256 hi) {
  return _mm512_castpd_ps(
      _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(lo)), _mm256_castps_pd(hi), 1));
}

template <bool Wide>
TARVEL_AVX512 void applyMatrix(__m512d& r, __m512d& g, __m512d& b, const Registers& t) {
  if constexpr (Wide) {
    const __m512d r2 =
        _mm512_fmadd_pd(t.m[0], r, _mm512_fmadd_pd(t.m[1], g, _mm512_mul_pd(t.m[2], b)));
    const __m512d g2 =
        _mm512_fmadd_pd(t.m[3], r, _mm512_fmadd_pd(t.m[4], g, _mm512_mul_pd(t.m[5], b)));
    const __m512d b2 =
        _mm512_fmadd_pd(t.m[6], r, _mm512_fmadd_pd(t.m[7], g, _mm512_mul_pd(t.m[8], b)));
    r = r2;
    g = g2;
    b = b2;
  }
}

// Eight pixels (two registers, pixels 0-3 and 4-7) split into channels: colours widened to
// double, blue and alpha as read in `ba` (alpha in its upper half).
struct Channels {
  __m512 ba;
  __m512d r, g, b;
};

TARVEL_AVX512 Channels splitChannels(__m512 z0, __m512 z1) {
  // Element k of the pair (z0, z1) is channel k % 4 of pixel k / 4.
  const __m512i splitRG =
      _mm512_set_epi32(29, 25, 21, 17, 13, 9, 5, 1, 28, 24, 20, 16, 12, 8, 4, 0);
  const __m512i splitBA =
      _mm512_set_epi32(31, 27, 23, 19, 15, 11, 7, 3, 30, 26, 22, 18, 14, 10, 6, 2);
  const __m512 rg = _mm512_permutex2var_ps(z0, splitRG, z1);
  Channels c;
  c.ba = _mm512_permutex2var_ps(z0, splitBA, z1);
  c.r = lowHalf(rg);
  c.g = highHalf(rg);
  c.b = lowHalf(c.ba);
  return c;
}

TARVEL_AVX512 bool allOpaque(const Channels& c) {
  return _mm512_mask_cmp_ps_mask(0xFF00, c.ba, _mm512_set1_ps(1.0f), _CMP_EQ_OQ) == 0xFF00;
}

// Colour only where A <= 0 is false (NaN alpha included, as the scalar rule says).
TARVEL_AVX512 __mmask8 colouredLanes(__m512d a) {
  return _mm512_cmp_pd_mask(a, _mm512_setzero_pd(), _CMP_NLE_UQ);
}

// 1/A from a 14-bit estimate and one Newton step: relative error below 2^-28 (the estimate's
// below 2^-14, squared), which u * |C| carries once and |u|^b only b times, so the result
// stays below 2^-26 before its rounding. Exact for A = 1 (the estimate of 1 is 1), so an
// opaque pixel here gets the bits of the opaque branch. A = inf gives NaN here (inf * 0), as
// C / inf * inf does.
TARVEL_AVX512 __m512d inverseOf(__m512d a) {
  const __m512d estimate = _mm512_rcp14_pd(a);
  return _mm512_fmadd_pd(estimate, _mm512_fnmadd_pd(a, estimate, _mm512_set1_pd(1.0)), estimate);
}

// The matrix, the rounding to float and the pixels put back together, alpha as read.
template <bool Wide>
TARVEL_AVX512 void joinChannels(__m512d r, __m512d g, __m512d b, __m512 ba, __m512& z0, __m512& z1,
                                const Registers& t) {
  const __m512i join0 = _mm512_set_epi32(27, 19, 11, 3, 26, 18, 10, 2, 25, 17, 9, 1, 24, 16, 8, 0);
  const __m512i join1 =
      _mm512_set_epi32(31, 23, 15, 7, 30, 22, 14, 6, 29, 21, 13, 5, 28, 20, 12, 4);
  applyMatrix<Wide>(r, g, b, t);
  const __m512 rgOut = joinHalves(_mm512_cvtpd_ps(r), _mm512_cvtpd_ps(g));
  const __m512 baOut = _mm512_mask_mov_ps(ba, 0x00FF, _mm512_castps256_ps512(_mm512_cvtpd_ps(b)));
  z0 = _mm512_permutex2var_ps(rgOut, join0, baOut);
  z1 = _mm512_permutex2var_ps(rgOut, join1, baOut);
}

// The linear colours (times A) of eight split pixels.
TARVEL_AVX512 void linearOfEight(const Channels& c, __m512d& r, __m512d& g, __m512d& b,
                                 const Registers& t) {
  // Branches on the data, not on a setting: most pixels of most frames are opaque (eight
  // opaque pixels need neither 1/A nor a mask, and their u is a float) or transparent.
  if (allOpaque(c)) {
    r = poweredFloat(c.r, t);
    g = poweredFloat(c.g, t);
    b = poweredFloat(c.b, t);
    return;
  }
  const __m512d a = highHalf(c.ba);
  const __mmask8 keep = colouredLanes(a);
  if (keep == 0) {
    // Eight transparent pixels (the outside of a matte): no colour at all.
    r = g = b = _mm512_setzero_pd();
    return;
  }
  const __m512d inverse = inverseOf(a);
  r = poweredTimesAlpha(_mm512_mul_pd(c.r, inverse), c.r, keep, t);
  g = poweredTimesAlpha(_mm512_mul_pd(c.g, inverse), c.g, keep, t);
  b = poweredTimesAlpha(_mm512_mul_pd(c.b, inverse), c.b, keep, t);
}

// Converts eight pixels held in two registers (pixels 0-3 and 4-7), in place.
template <bool Wide>
TARVEL_AVX512 void convertEight(__m512& z0, __m512& z1, const Registers& t) {
  const Channels c = splitChannels(z0, z1);
  __m512d r, g, b;
  linearOfEight(c, r, g, b, t);
  joinChannels<Wide>(r, g, b, c.ba, z0, z1, t);
}

// Sixteen pixels in four registers, in place, with the bits convertEight gives each half.
// Where neither half is all opaque or all transparent (a translucent stretch of a frame), the
// two halves' channels go through the general path side by side, so that one half's
// arithmetic fills the other's waits on its chain of dependent steps (1/A, u, the power).
template <bool Wide>
TARVEL_AVX512 void convertSixteen(__m512& z0, __m512& z1, __m512& z2, __m512& z3,
                                  const Registers& t) {
  const Channels c0 = splitChannels(z0, z1);
  const Channels c1 = splitChannels(z2, z3);
  if (!allOpaque(c0) && !allOpaque(c1)) {
    const __m512d a0 = highHalf(c0.ba);
    const __m512d a1 = highHalf(c1.ba);
    const __mmask8 keep0 = colouredLanes(a0);
    const __mmask8 keep1 = colouredLanes(a1);
    if (keep0 != 0 && keep1 != 0) {
      const __m512d inverse0 = inverseOf(a0);
      const __m512d inverse1 = inverseOf(a1);
      const __m512d r0 = poweredTimesAlpha(_mm512_mul_pd(c0.r, inverse0), c0.r, keep0, t);
      const __m512d r1 = poweredTimesAlpha(_mm512_mul_pd(c1.r, inverse1), c1.r, keep1, t);
      const __m512d g0 = poweredTimesAlpha(_mm512_mul_pd(c0.g, inverse0), c0.g, keep0, t);
      const __m512d g1 = poweredTimesAlpha(_mm512_mul_pd(c1.g, inverse1), c1.g, keep1, t);
      const __m512d b0 = poweredTimesAlpha(_mm512_mul_pd(c0.b, inverse0), c0.b, keep0, t);
      const __m512d b1 = poweredTimesAlpha(_mm512_mul_pd(c1.b, inverse1), c1.b, keep1, t);
      joinChannels<Wide>(r0, g0, b0, c0.ba, z0, z1, t);
      joinChannels<Wide>(r1, g1, b1, c1.ba, z2, z3, t);
      return;
    }
  }
  convertEight<Wide>(z0, z1, t);
  convertEight<Wide>(z2, z3, t);
}

// Up to eight pixels through masked loads and stores (masked-off lanes are never touched).
template <bool Wide>
TARVEL_AVX512 void convertFew(const float* src, float* dst, std::size_t pixels,
                              const Registers& t) {
  const std::size_t first = pixels < 4 ? pixels : 4;
  const __mmask16 m0 = static_cast<__mmask16>((1u << (4 * first)) - 1u);
  const __mmask16 m1 = static_cast<__mmask16>((1u << (4 * (pixels - first))) - 1u);
  __m512 z0 = _mm512_maskz_loadu_ps(m0, src);
  __m512 z1 = _mm512_maskz_loadu_ps(m1, src + 16);
  convertEight<Wide>(z0, z1, t);
  _mm512_mask_storeu_ps(dst, m0, z0);
  _mm512_mask_storeu_ps(dst + 16, m1, z1);
}

// How far ahead of the loads the loop asks for source lines: the prefetchers alone leave the
// loop waiting on memory between its bursts of arithmetic.
constexpr std::size_t kPrefetchBytes = 4096;

template <bool Wide, bool Streaming>
__attribute__((target("avx512f,avx2,fma,avx"))) void convert(const float* src, float* dst,
                                                             std::size_t pixels) {
  const Registers t = loadRegisters(ColorTables::permuteTables());
  if constexpr (Streaming) {
    // Non-temporal stores need 64-byte aligned destinations: bring dst there first.
    const std::size_t misaligned = reinterpret_cast<std::uintptr_t>(dst) & 63u;
    if (misaligned % 16u == 0u && misaligned != 0u) {
      std::size_t head = (64u - misaligned) / 16u;
      if (head > pixels) head = pixels;
      convertFew<Wide>(src, dst, head, t);
      src += 4 * head;
      dst += 4 * head;
      pixels -= head;
    }
  }
  const bool aligned = (reinterpret_cast<std::uintptr_t>(dst) & 63u) == 0u;
  for (; pixels >= 16; pixels -= 16, src += 64, dst += 64) {
    // Prefetching past the end of the source is harmless: prefetches never fault.
    for (std::size_t line = 0; line < 256; line += 64)
      _mm_prefetch(reinterpret_cast<const char*>(src) + kPrefetchBytes + line, _MM_HINT_T0);
    __m512 z0 = _mm512_loadu_ps(src);
    __m512 z1 = _mm512_loadu_ps(src + 16);
    __m512 z2 = _mm512_loadu_ps(src + 32);
    __m512 z3 = _mm512_loadu_ps(src + 48);
    convertSixteen<Wide>(z0, z1, z2, z3, t);
    if (Streaming && aligned) {
      _mm512_stream_ps(dst, z0);
      _mm512_stream_ps(dst + 16, z1);
      _mm512_stream_ps(dst + 32, z2);
      _mm512_stream_ps(dst + 48, z3);
    } else {
      _mm512_storeu_ps(dst, z0);
      _mm512_storeu_ps(dst + 16, z1);
      _mm512_storeu_ps(dst + 32, z2);
      _mm512_storeu_ps(dst + 48, z3);
    }
  }
  if (pixels >= 8) {
    __m512 z0 = _mm512_loadu_ps(src);
    __m512 z1 = _mm512_loadu_ps(src + 16);
    convertEight<Wide>(z0, z1, t);
    if (Streaming && aligned) {
      _mm512_stream_ps(dst, z0);
      _mm512_stream_ps(dst + 16, z1);
    } else {
      _mm512_storeu_ps(dst, z0);
      _mm512_storeu_ps(dst + 16, z1);
    }
    pixels -= 8;
    src += 32;
    dst += 32;
  }
  if (pixels > 0) convertFew<Wide>(src, dst, pixels, t);
  if constexpr (Streaming) _mm_sfence();
}

}  // namespace

bool avx512Supported() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
}

KernelSet avx512Kernels(bool wide) {
  if (!avx512Supported()) return {};
  if (wide) return {&convert<true, false>, &convert<true, true>};
  return {&convert<false, false>, &convert<false, true>};
}

}  // namespace Tarvel::ColorKernels

#else  // not x86: only the portable kernel

namespace Tarvel::ColorKernels {
bool avx512Supported() { return false; }
KernelSet avx512Kernels(bool) { return {}; }
}  // namespace Tarvel::ColorKernels

#endif
