// The b64a converter eight pixels a step with AVX2: the same sums as convertB64aRowPortable, in
// the same order and without fused multiply-adds, so the values match it exactly. The
// instruction set is named per function, so this file builds for any x86-64; the converter is
// only chosen after a CPU check.
#include "B64aCoefficients.h"
#include "B64aToYuva.h"

#include <immintrin.h>

#define TARVEL_AVX2 __attribute__((target("avx2")))

bool b64aAvx2Supported() { return __builtin_cpu_supports("avx2"); }

namespace {

TARVEL_AVX2 inline __m256 toFloat(__m128i words) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(words));
}

// One output row of the matrix: ((m0 r + m1 g) + m2 b) + offset, truncated to 8 words.
TARVEL_AVX2 inline __m128i matrixRow(const float (&m)[3], float offset, __m256 r, __m256 g,
                                     __m256 b) {
  __m256 sum =
      _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(m[0]), r), _mm256_mul_ps(_mm256_set1_ps(m[1]), g));
  sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_set1_ps(m[2]), b));
  const __m256i whole = _mm256_cvttps_epi32(_mm256_add_ps(sum, _mm256_set1_ps(offset)));
  return _mm_packus_epi32(_mm256_castsi256_si128(whole), _mm256_extracti128_si256(whole, 1));
}

// (a × 1023 + 32767) / 65535 for 16-bit a: q / 65535 is (q + (q >> 16) + 1) >> 16 for every q
// below 2^32 that a 16-bit a gives.
TARVEL_AVX2 inline __m128i alphaTo10(__m128i words) {
  const __m256i a = _mm256_cvtepu16_epi32(words);
  const __m256i q =
      _mm256_add_epi32(_mm256_sub_epi32(_mm256_slli_epi32(a, 10), a), _mm256_set1_epi32(32767));
  const __m256i quotient = _mm256_srli_epi32(
      _mm256_add_epi32(_mm256_add_epi32(q, _mm256_srli_epi32(q, 16)), _mm256_set1_epi32(1)), 16);
  return _mm_packus_epi32(_mm256_castsi256_si128(quotient), _mm256_extracti128_si256(quotient, 1));
}

}  // namespace

TARVEL_AVX2 void convertB64aRowAvx2(const std::byte* src, std::uint32_t width, const YuvaRow& row) {
  using b64a::kMatrix;
  using b64a::kOffset;
  // Per 128-bit lane of two pixels: each word byte-swapped, and grouped by channel as
  // A0 A1 R0 R1 G0 G1 B0 B1.
  const __m256i group = _mm256_setr_epi8(1, 0, 9, 8, 3, 2, 11, 10, 5, 4, 13, 12, 7, 6, 15, 14, 1, 0,
                                         9, 8, 3, 2, 11, 10, 5, 4, 13, 12, 7, 6, 15, 14);
  std::uint32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const std::byte* p = src + std::size_t(x) * 8;
    // Pixels 0-3 and 4-7; as 32-bit pairs, v0 = a01 r01 g01 b01 | a23 r23 g23 b23.
    const __m256i v0 =
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), group);
    const __m256i v1 =
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), group);
    const __m256i first = _mm256_permute2x128_si256(v0, v1, 0x20);   // pixels 0, 1, 4, 5
    const __m256i second = _mm256_permute2x128_si256(v0, v1, 0x31);  // pixels 2, 3, 6, 7
    // a01 a23 r01 r23 | a45 a67 r45 r67, then A 0-7 | R 0-7 (and G | B alike).
    const __m256i ar =
        _mm256_permute4x64_epi64(_mm256_unpacklo_epi32(first, second), _MM_SHUFFLE(3, 1, 2, 0));
    const __m256i gb =
        _mm256_permute4x64_epi64(_mm256_unpackhi_epi32(first, second), _MM_SHUFFLE(3, 1, 2, 0));
    const __m256 r = toFloat(_mm256_extracti128_si256(ar, 1));
    const __m256 g = toFloat(_mm256_castsi256_si128(gb));
    const __m256 b = toFloat(_mm256_extracti128_si256(gb, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row.y + x),
                     matrixRow(kMatrix[0], kOffset[0], r, g, b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row.cb + x),
                     matrixRow(kMatrix[1], kOffset[1], r, g, b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row.cr + x),
                     matrixRow(kMatrix[2], kOffset[2], r, g, b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row.a + x), alphaTo10(_mm256_castsi256_si128(ar)));
  }
  if (x < width) {
    convertB64aRowPortable(src + std::size_t(x) * 8, width - x,
                           YuvaRow{row.y + x, row.cb + x, row.cr + x, row.a + x});
  }
}
