#include "FramePixelsAvx2.h"

#include <tarvel/metal/MTLPixelConversion.h>

#include <immintrin.h>

namespace TarvelHostTool {

bool avx2Supported() { return __builtin_cpu_supports("avx2"); }

// The bit patterns MTLHalfToFloat makes, eight at a time: normal halves rebias their exponent,
// infinities and NaNs keep their payload under the float's all-ones exponent, subnormals are
// their mantissa times 2^-24 (exact in single precision).
__attribute__((target("avx2"))) void widenHalvesAvx2(const std::uint16_t* in, float* out,
                                                     std::size_t count) {
  const __m256i magnitudeMask = _mm256_set1_epi32(0x7FFF);
  const __m256i signMask = _mm256_set1_epi32(0x8000);
  const __m256i rebias = _mm256_set1_epi32((127 - 15) << 23);
  const __m256i smallestNormal = _mm256_set1_epi32(0x0400);
  const __m256i infinity = _mm256_set1_epi32(0x7C00);
  const __m256 subnormalScale = _mm256_set1_ps(0x1p-24f);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i h =
        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
    const __m256i sign = _mm256_slli_epi32(_mm256_and_si256(h, signMask), 16);
    const __m256i magnitude = _mm256_and_si256(h, magnitudeMask);
    const __m256i normal = _mm256_add_epi32(_mm256_slli_epi32(magnitude, 13), rebias);
    const __m256i special = _mm256_add_epi32(normal, rebias);
    const __m256i subnormal =
        _mm256_castps_si256(_mm256_mul_ps(_mm256_cvtepi32_ps(magnitude), subnormalScale));
    const __m256i isSubnormal = _mm256_cmpgt_epi32(smallestNormal, magnitude);
    const __m256i isSpecial =
        _mm256_cmpgt_epi32(magnitude, _mm256_sub_epi32(infinity, _mm256_set1_epi32(1)));
    __m256i bits = _mm256_blendv_epi8(normal, special, isSpecial);
    bits = _mm256_blendv_epi8(bits, subnormal, isSubnormal);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_or_si256(bits, sign));
  }
  for (; i < count; ++i) out[i] = MTLHalfToFloat(in[i]);
}

}  // namespace TarvelHostTool
