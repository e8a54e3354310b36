// Row stores with AVX2 and F16C: the same results as the portable stores of
// MTLPixelConversion.cpp (MTLFloatToHalf, MTLFloatToUnorm8 per value), eight or more values a
// step. The instruction sets are named per function, so this file builds for any x86-64; the
// functions are only handed out after a CPU check (MTLRowStoresAvx2Supported).
#include "MTLRowStoresAvx2.h"

#include <tarvel/metal/MTLPixelConversion.h>

#include <cpuid.h>
#include <immintrin.h>

#include <cstring>

#define TARVEL_AVX2 __attribute__((target("avx2,f16c,fma")))

// F16C from CPUID leaf 1 (clang 14's __builtin_cpu_supports does not know "f16c"); the AVX2
// check covers the operating system's saving of the AVX registers that F16C uses too.
bool MTLRowStoresAvx2Supported() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
  return __builtin_cpu_supports("avx2") && f16c;
}

// F16C rounds to nearest even, keeps subnormal halves and turns magnitudes from 65520 up into
// infinity, exactly as MTLFloatToHalf; only NaNs differ (it keeps the payload's top bits), so
// NaN lanes are set to the quiet NaN 0x7E00 with their sign, without a branch.
TARVEL_AVX2 void MTLStoreRowRGBA16FloatAvx2(std::byte* dst, const float* rgba,
                                            std::uint32_t count) {
  const std::size_t values = std::size_t(count) * 4;
  const __m128i exponentMask = _mm_set1_epi16(0x7C00);
  const __m128i mantissaMask = _mm_set1_epi16(0x03FF);
  const __m128i signMask = _mm_set1_epi16(std::int16_t(0x8000));
  const __m128i quietNaN = _mm_set1_epi16(0x7E00);
  const __m128i zero = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 8 <= values; i += 8) {
    const __m128i half = _mm256_cvtps_ph(_mm256_loadu_ps(rgba + i), _MM_FROUND_TO_NEAREST_INT);
    const __m128i allOnes = _mm_cmpeq_epi16(_mm_and_si128(half, exponentMask), exponentMask);
    const __m128i noMantissa = _mm_cmpeq_epi16(_mm_and_si128(half, mantissaMask), zero);
    const __m128i isNaN = _mm_andnot_si128(noMantissa, allOnes);
    const __m128i fixed = _mm_or_si128(_mm_and_si128(half, signMask), quietNaN);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 2), _mm_blendv_epi8(half, fixed, isNaN));
  }
  for (; i < values; ++i) {
    const std::uint16_t half = MTLFloatToHalf(rgba[i]);
    std::memcpy(dst + i * 2, &half, 2);
  }
}

// Each value times 255 in double precision (exact: 24 by 8 bits), rounded to nearest even,
// clamped to [0, 255] with NaN going to 0; then B, G, R, A bytes.
TARVEL_AVX2 void MTLStoreRowBGRA8UnormAvx2(std::byte* dst, const float* rgba, std::uint32_t count) {
  const __m256d scale = _mm256_set1_pd(255.0);
  const __m256d low = _mm256_setzero_pd();
  const __m256d high = _mm256_set1_pd(255.0);
  // Bytes of four 32-bit lanes (R, G, B, A in the low byte of each) to B, G, R, A.
  const __m128i order = _mm_setr_epi8(8, 4, 0, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  std::uint32_t i = 0;
  for (; i + 2 <= count; i += 2) {
    // Two pixels: eight values.
    const __m128 first = _mm_loadu_ps(rgba + std::size_t(i) * 4);
    const __m128 second = _mm_loadu_ps(rgba + std::size_t(i) * 4 + 4);
    __m256d a = _mm256_mul_pd(_mm256_cvtps_pd(first), scale);
    __m256d b = _mm256_mul_pd(_mm256_cvtps_pd(second), scale);
    // max(x, 0) answers 0 for NaN x: the second operand wins when one is NaN.
    a = _mm256_min_pd(_mm256_max_pd(a, low), high);
    b = _mm256_min_pd(_mm256_max_pd(b, low), high);
    a = _mm256_round_pd(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    b = _mm256_round_pd(b, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m128i pa = _mm_shuffle_epi8(_mm256_cvtpd_epi32(a), order);
    const __m128i pb = _mm_shuffle_epi8(_mm256_cvtpd_epi32(b), order);
    const std::uint32_t wa = std::uint32_t(_mm_cvtsi128_si32(pa));
    const std::uint32_t wb = std::uint32_t(_mm_cvtsi128_si32(pb));
    std::memcpy(dst + std::size_t(i) * 4, &wa, 4);
    std::memcpy(dst + std::size_t(i) * 4 + 4, &wb, 4);
  }
  for (; i < count; ++i) {
    const float* p = rgba + std::size_t(i) * 4;
    std::byte* d = dst + std::size_t(i) * 4;
    d[0] = std::byte(MTLFloatToUnorm8(p[2]));
    d[1] = std::byte(MTLFloatToUnorm8(p[1]));
    d[2] = std::byte(MTLFloatToUnorm8(p[0]));
    d[3] = std::byte(MTLFloatToUnorm8(p[3]));
  }
}
