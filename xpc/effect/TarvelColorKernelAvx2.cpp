// AVX2 kernel: four pixels per step, channels split into vectors of four doubles, table lookups
// by gathers from the memory tables (they stay in the first-level cache).
// Compiled for AVX2 and FMA through function attributes only; the dispatcher asks
// avx2Supported() first.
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
#include <cstring>

#define TARVEL_AVX2 __attribute__((target("avx2,fma,avx"), always_inline)) inline

namespace Tarvel::ColorKernels {
namespace {

using ColorTables::GatherTables;

struct Registers {
  const GatherTables* tables;
  __m256d p0, p1, p2;
  __m256d m[9];
};

TARVEL_AVX2 Registers loadRegisters(const GatherTables& t) {
  Registers r;
  r.tables = &t;
  r.p0 = _mm256_set1_pd(t.poly[0]);
  r.p1 = _mm256_set1_pd(t.poly[1]);
  r.p2 = _mm256_set1_pd(t.poly[2]);
  for (int i = 0; i < 9; ++i) r.m[i] = _mm256_set1_pd(ColorTables::kRec709To2020[i]);
  return r;
}

// sign(u) |u|^1.961 * A on four lanes, as u * |C| * |u|^b (|u| * A = |C| for A > 0), zero
// where `keep` is clear (see TarvelColorTables.h for the tables).
TARVEL_AVX2 __m256d poweredTimesAlpha(__m256d u, __m256d c, __m256d keep, const Registers& t) {
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256i bits = _mm256_castpd_si256(u);
  const __m256d m = _mm256_castsi256_pd(_mm256_or_si256(
      _mm256_and_si256(bits,
                       _mm256_set1_epi64x(static_cast<long long>(ColorTables::kMantissaBits))),
      _mm256_set1_epi64x(static_cast<long long>(ColorTables::kOneBits))));
  const __m256i mantissaIndex =
      _mm256_and_si256(_mm256_srli_epi64(bits, 44), _mm256_set1_epi64x(255));
  const __m256i exponentIndex =
      _mm256_and_si256(_mm256_srli_epi64(bits, 52), _mm256_set1_epi64x(2047));
  const GatherTables& g = *t.tables;
  const __m256d inverse = _mm256_i64gather_pd(g.inverseCentre, mantissaIndex, 8);
  const __m256d centre = _mm256_i64gather_pd(g.centrePower, mantissaIndex, 8);
  const __m256d exponent = _mm256_i64gather_pd(g.exponentPower, exponentIndex, 8);
  const __m256d r = _mm256_fmsub_pd(m, inverse, one);
  __m256d p = _mm256_fmadd_pd(t.p2, r, t.p1);
  p = _mm256_fmadd_pd(p, r, t.p0);
  p = _mm256_fmadd_pd(p, r, one);
  // u * |C| keeps the sign, zeros, infinities and NaN.
  const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), c);
  const __m256d square = _mm256_mul_pd(u, magnitude);
  // The mask goes on the last product: lanes without colour may hold NaN anywhere before it.
  return _mm256_and_pd(keep,
                       _mm256_mul_pd(_mm256_mul_pd(square, exponent), _mm256_mul_pd(centre, p)));
}

template <bool Wide>
TARVEL_AVX2 void convertFour(const float* src, float* dst, const Registers& t) {
  __m128 r4 = _mm_loadu_ps(src);
  __m128 g4 = _mm_loadu_ps(src + 4);
  __m128 b4 = _mm_loadu_ps(src + 8);
  __m128 a4 = _mm_loadu_ps(src + 12);
  _MM_TRANSPOSE4_PS(r4, g4, b4, a4);  // now one channel of four pixels each

  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d a = _mm256_cvtps_pd(a4);
  // Colour only where A <= 0 is false (NaN alpha included, as the scalar rule says).
  const __m256d keep = _mm256_cmp_pd(a, _mm256_setzero_pd(), _CMP_NLE_UQ);
  const __m256d cr = _mm256_cvtps_pd(r4);
  const __m256d cg = _mm256_cvtps_pd(g4);
  const __m256d cb = _mm256_cvtps_pd(b4);
  __m256d r, g, b;
  // Branches on the data, not on a setting: four opaque pixels need no 1/A, four transparent
  // ones no arithmetic at all.
  if (_mm_movemask_ps(_mm_cmpeq_ps(a4, _mm_set1_ps(1.0f))) == 0xF) {
    r = poweredTimesAlpha(cr, cr, keep, t);
    g = poweredTimesAlpha(cg, cg, keep, t);
    b = poweredTimesAlpha(cb, cb, keep, t);
  } else if (_mm256_movemask_pd(keep) == 0) {
    r = g = b = _mm256_setzero_pd();
  } else {
    // The extra factor A * (1/A), 1 up to rounding, turns A = inf into NaN as C / inf * inf does.
    __m256d inverse = _mm256_div_pd(one, a);
    inverse = _mm256_mul_pd(inverse, _mm256_mul_pd(a, inverse));
    r = poweredTimesAlpha(_mm256_mul_pd(cr, inverse), cr, keep, t);
    g = poweredTimesAlpha(_mm256_mul_pd(cg, inverse), cg, keep, t);
    b = poweredTimesAlpha(_mm256_mul_pd(cb, inverse), cb, keep, t);
  }
  if constexpr (Wide) {
    const __m256d r2 =
        _mm256_fmadd_pd(t.m[0], r, _mm256_fmadd_pd(t.m[1], g, _mm256_mul_pd(t.m[2], b)));
    const __m256d g2 =
        _mm256_fmadd_pd(t.m[3], r, _mm256_fmadd_pd(t.m[4], g, _mm256_mul_pd(t.m[5], b)));
    const __m256d b2 =
        _mm256_fmadd_pd(t.m[6], r, _mm256_fmadd_pd(t.m[7], g, _mm256_mul_pd(t.m[8], b)));
    r = r2;
    g = g2;
    b = b2;
  }
  r4 = _mm256_cvtpd_ps(r);
  g4 = _mm256_cvtpd_ps(g);
  b4 = _mm256_cvtpd_ps(b);
  // a4 still holds alpha as read.
  _MM_TRANSPOSE4_PS(r4, g4, b4, a4);
  _mm_storeu_ps(dst, r4);
  _mm_storeu_ps(dst + 4, g4);
  _mm_storeu_ps(dst + 8, b4);
  _mm_storeu_ps(dst + 12, a4);
}

template <bool Wide>
__attribute__((target("avx2,fma,avx"))) void convert(const float* src, float* dst,
                                                     std::size_t pixels) {
  const GatherTables& tables = ColorTables::gatherTables();
  const Registers t = loadRegisters(tables);
  for (; pixels >= 4; pixels -= 4, src += 16, dst += 16) convertFour<Wide>(src, dst, t);
  if (pixels > 0) {
    // The last one to three pixels through the same vector code (a pixel's bits must not
    // depend on where it sits), padded with transparent pixels.
    alignas(16) float tail[16] = {};
    std::memcpy(tail, src, pixels * 16);
    convertFour<Wide>(tail, tail, t);
    std::memcpy(dst, tail, pixels * 16);
  }
}

}  // namespace

bool avx2Supported() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

KernelSet avx2Kernels(bool wide) {
  if (!avx2Supported()) return {};
  const Kernel k = wide ? &convert<true> : &convert<false>;
  return {k, k};
}

}  // namespace Tarvel::ColorKernels

#else  // not x86: only the portable kernel

namespace Tarvel::ColorKernels {
bool avx2Supported() { return false; }
KernelSet avx2Kernels(bool) { return {}; }
}  // namespace Tarvel::ColorKernels

#endif
