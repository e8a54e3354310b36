// AVX-512 kernel: sixteen pixels per step, channels split into vectors of sixteen floats, the
// power's tables looked up by lane permutes from registers (no memory traffic besides the
// pixels), the codes put in place by two byte permutes. Compiled for AVX-512F/BW/VBMI through
// function attributes only; the dispatcher asks avx512Supported() first.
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

#define TARVEL_AVX512_TARGET target("avx512f,avx512bw,avx512vbmi,avx2,fma,avx")
#define TARVEL_AVX512 __attribute__((TARVEL_AVX512_TARGET, always_inline)) inline

namespace Tarvel::SendPixelKernels {
namespace {

using SendPixelTables::Tables;

// Where each output byte comes from, for the byte permute of the two packed vectors (see
// convertSixteen): output pixel P = 4k + L holds A, R, G, B high byte first; packed vector x
// holds in 128-bit lane L the alpha codes of pixels L, 4 + L, 8 + L, 12 + L, then their red
// codes, low byte first; y the same with green and blue. Bit 6 of an index picks y.
struct ByteOrder {
  alignas(64) std::uint8_t first[64];   // pixels 0 to 7
  alignas(64) std::uint8_t second[64];  // pixels 8 to 15
};

constexpr ByteOrder makeByteOrder() {
  ByteOrder order{};
  for (int pixel = 0; pixel < 16; ++pixel) {
    const int k = pixel >> 2;
    const int lane = pixel & 3;
    for (int q = 0; q < 8; ++q) {
      const int channel = q / 2;                  // A, R (in x), G, B (in y)
      const int highByte = (q % 2 == 0) ? 1 : 0;  // high byte first
      const int index =
          ((channel >= 2) ? 64 : 0) + 16 * lane + ((channel % 2) ? 8 : 0) + 2 * k + highByte;
      std::uint8_t* row = pixel < 8 ? order.first : order.second;
      row[(pixel % 8) * 8 + q] = static_cast<std::uint8_t>(index);
    }
  }
  return order;
}

constexpr ByteOrder kByteOrder = makeByteOrder();

struct Registers {
  __m512 exponentLo, exponentHi, inverseCentre, centrePower;
  __m512 d1, d2, d3;
  __m512i lowest, highest;
  __m512 threshold;
  __m512 m[9];
  __m512i first, second;
};

TARVEL_AVX512 Registers loadRegisters(const Tables& t) {
  Registers r;
  r.exponentLo = _mm512_load_ps(t.exponentScale);
  r.exponentHi = _mm512_load_ps(t.exponentScale + 16);
  r.inverseCentre = _mm512_load_ps(t.inverseCentre);
  r.centrePower = _mm512_load_ps(t.centrePower);
  r.d1 = _mm512_set1_ps(t.poly[0]);
  r.d2 = _mm512_set1_ps(t.poly[1]);
  r.d3 = _mm512_set1_ps(t.poly[2]);
  r.lowest = _mm512_castps_si512(_mm512_set1_ps(SendPixelTables::kSendLowestColour));
  r.highest = _mm512_castps_si512(_mm512_set1_ps(SendPixelTables::kSendHighestColour));
  r.threshold = _mm512_set1_ps(t.firstCodeThreshold);
  for (int i = 0; i < 9; ++i) r.m[i] = _mm512_set1_ps(kSendRec2020To709[i]);
  r.first = _mm512_load_si512(kByteOrder.first);
  r.second = _mm512_load_si512(kByteOrder.second);
  return r;
}

// Sixteen colour codes (see TarvelSendPixelTables.h for the steps).
TARVEL_AVX512 __m512i colourCodes(__m512 c, const Registers& t) {
  // Clamped on the bit patterns, which order positive floats as their values: negative
  // colours (sign bit set) go up to the lowest, infinity and NaN down to the highest; the
  // threshold's mask zeroes NaN lanes at the end.
  const __m512i bits =
      _mm512_min_epi32(_mm512_max_epi32(_mm512_castps_si512(c), t.lowest), t.highest);
  const __m512 m = _mm512_castsi512_ps(_mm512_ternarylogic_epi32(
      bits, _mm512_set1_epi32(0x007FFFFF), _mm512_set1_epi32(0x3F800000), 0xEA));
  // Permutes read the low four (five) bits of each index: the mantissa's eighth with the
  // exponent's lowest bit (the tables hold the eighths twice), and E & 31.
  const __m512i mantissaIndex = _mm512_srli_epi32(bits, 20);
  const __m512 inverse = _mm512_permutexvar_ps(mantissaIndex, t.inverseCentre);
  const __m512 centre = _mm512_permutexvar_ps(mantissaIndex, t.centrePower);
  const __m512 exponent =
      _mm512_permutex2var_ps(t.exponentLo, _mm512_srli_epi32(bits, 23), t.exponentHi);
  const __m512 r = _mm512_fmsub_ps(m, inverse, _mm512_set1_ps(1.0f));
  const __m512 inner = _mm512_fmadd_ps(_mm512_fmadd_ps(t.d3, r, t.d2), r, t.d1);
  const __m512 s = _mm512_mul_ps(r, inner);
  const __m512 scale = _mm512_mul_ps(exponent, centre);
  const __m512 value = _mm512_fmadd_ps(scale, s, scale);
  return _mm512_maskz_cvt_roundps_epi32(_mm512_cmp_ps_mask(c, t.threshold, _CMP_GE_OQ), value,
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

TARVEL_AVX512 __m512i alphaCodes(__m512 a) {
  const __m512 clamped = _mm512_min_ps(_mm512_max_ps(a, _mm512_setzero_ps()), _mm512_set1_ps(1.0f));
  return _mm512_cvt_roundps_epi32(_mm512_mul_ps(clamped, _mm512_set1_ps(65535.0f)),
                                  _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

// The four source lines of a step 8 KiB ahead: one thread's loads alone do not keep enough
// misses in flight to reach the memory's bandwidth while the arithmetic keeps the core busy.
// Prefetches never fault, so asking for lines past the row (or the frame) is harmless; the
// address is made as an integer, not as a pointer past the row.
constexpr std::uintptr_t kPrefetchBytes = 8192;

TARVEL_AVX512 void prefetchAhead(const float* src) {
  const std::uintptr_t line = reinterpret_cast<std::uintptr_t>(src) + kPrefetchBytes;
  for (std::uintptr_t i = 0; i < 4; ++i) {
    _mm_prefetch(reinterpret_cast<const char*>(line + 64 * i), _MM_HINT_T0);
  }
}

template <bool Wide, bool Stream>
TARVEL_AVX512 void convertSixteen(const float* src, std::uint8_t* dst, const Registers& t) {
  const __m512 p0 = _mm512_loadu_ps(src);
  const __m512 p1 = _mm512_loadu_ps(src + 16);
  const __m512 p2 = _mm512_loadu_ps(src + 32);
  const __m512 p3 = _mm512_loadu_ps(src + 48);
  // A 4x4 transpose in each 128-bit lane: element 4L + k of a channel is pixel 4k + L.
  const __m512 t0 = _mm512_unpacklo_ps(p0, p1);
  const __m512 t1 = _mm512_unpackhi_ps(p0, p1);
  const __m512 t2 = _mm512_unpacklo_ps(p2, p3);
  const __m512 t3 = _mm512_unpackhi_ps(p2, p3);
  __m512 r = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  __m512 g = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  __m512 b = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m512 a = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));

  // Straight colour where 0 < A < 1; a branch on the data (opaque runs skip the divisions).
  const __mmask16 translucent = _mm512_cmp_ps_mask(a, _mm512_setzero_ps(), _CMP_GT_OQ) &
                                _mm512_cmp_ps_mask(a, _mm512_set1_ps(1.0f), _CMP_LT_OQ);
  if (translucent != 0) {
    r = _mm512_mask_div_ps(r, translucent, r, a);
    g = _mm512_mask_div_ps(g, translucent, g, a);
    b = _mm512_mask_div_ps(b, translucent, b, a);
  }
  if constexpr (Wide) {
    // fma(m2, b, fma(m1, g, m0 r)), as the reference sums the products.
    const __m512 r2 =
        _mm512_fmadd_ps(t.m[2], b, _mm512_fmadd_ps(t.m[1], g, _mm512_mul_ps(t.m[0], r)));
    const __m512 g2 =
        _mm512_fmadd_ps(t.m[5], b, _mm512_fmadd_ps(t.m[4], g, _mm512_mul_ps(t.m[3], r)));
    const __m512 b2 =
        _mm512_fmadd_ps(t.m[8], b, _mm512_fmadd_ps(t.m[7], g, _mm512_mul_ps(t.m[6], r)));
    r = r2;
    g = g2;
    b = b2;
  }

  // Codes are at most 65535, so the saturating packs keep them whole.
  const __m512i x = _mm512_packus_epi32(alphaCodes(a), colourCodes(r, t));
  const __m512i y = _mm512_packus_epi32(colourCodes(g, t), colourCodes(b, t));
  const __m512i first = _mm512_permutex2var_epi8(x, t.first, y);
  const __m512i second = _mm512_permutex2var_epi8(x, t.second, y);
  if constexpr (Stream) {
    _mm512_stream_si512(reinterpret_cast<__m512i*>(dst), first);
    _mm512_stream_si512(reinterpret_cast<__m512i*>(dst + 64), second);
  } else {
    _mm512_storeu_si512(dst, first);
    _mm512_storeu_si512(dst + 64, second);
  }
}

// Stream: dst is 64-byte aligned and written around the cache.
template <bool Wide, bool Stream>
__attribute__((TARVEL_AVX512_TARGET)) void convert(const float* src, std::uint8_t* dst,
                                                   std::size_t pixels) {
  const Registers t = loadRegisters(SendPixelTables::tables());
  for (; pixels >= 16; pixels -= 16, src += 64, dst += 128) {
    prefetchAhead(src);
    convertSixteen<Wide, Stream>(src, dst, t);
  }
  if (pixels > 0) {
    // The last one to fifteen pixels through the same vector code (a pixel's bits must not
    // depend on where it sits), padded with transparent pixels.
    alignas(64) float tail[64] = {};
    alignas(64) std::uint8_t out[128];
    std::memcpy(tail, src, pixels * 16);
    convertSixteen<Wide, false>(tail, out, t);
    std::memcpy(dst, out, pixels * 8);
  }
  // Streaming stores are weakly ordered: fenced before whoever reads the buffer is told of it.
  if constexpr (Stream) _mm_sfence();
}

}  // namespace

bool avx512Supported() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("fma");
}

KernelSet avx512Kernels(bool wide) {
  if (!avx512Supported()) return {};
  if (wide) return {&convert<true, false>, &convert<true, true>};
  return {&convert<false, false>, &convert<false, true>};
}

}  // namespace Tarvel::SendPixelKernels

#else  // not x86-64: only the portable kernel

namespace Tarvel::SendPixelKernels {
bool avx512Supported() { return false; }
KernelSet avx512Kernels(bool) { return {}; }
}  // namespace Tarvel::SendPixelKernels

#endif
