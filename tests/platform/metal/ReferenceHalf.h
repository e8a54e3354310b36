// The tests' reference IEEE half conversions, rounding to nearest, ties to even: the compiler's
// _Float16 where it has one (GCC), else the processor's own conversion instructions (F16C, which
// clang 14 on x86-64 offers where it has no _Float16). available() says whether the reference
// can run here; tests skip without it.
#pragma once

#include <bit>
#include <cstdint>

#if !defined(__FLT16_MAX__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace ReferenceHalf {

#if defined(__FLT16_MAX__)
inline bool available() { return true; }
inline std::uint16_t fromFloat(float f) { return std::bit_cast<std::uint16_t>(_Float16(f)); }
inline float toFloat(std::uint16_t h) { return float(std::bit_cast<_Float16>(h)); }
#else
// F16C is bit 29 of ECX in leaf 1.
inline bool available() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 29)) != 0;
}
__attribute__((target("f16c"))) inline std::uint16_t fromFloat(float f) {
  const __m128i half = _mm_cvtps_ph(_mm_set_ss(f), _MM_FROUND_TO_NEAREST_INT);
  return std::uint16_t(_mm_cvtsi128_si32(half) & 0xFFFF);
}
__attribute__((target("f16c"))) inline float toFloat(std::uint16_t h) {
  return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(h)));
}
#endif

}  // namespace ReferenceHalf
