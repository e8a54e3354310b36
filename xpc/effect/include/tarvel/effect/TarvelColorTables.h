// Tables of the colour conversion's power function, sign(u) * |u|^1.961, shared by its kernels.
// Built once on first use and read-only afterwards: any thread may read them at any time.
//
// The power is evaluated in double precision as
//     |u|^1.961 = u^2 * 2^(b*e) * c^b * (1 + r)^b,   b = 1.961 - 2,
// where u = m * 2^e with the mantissa m in [1, 2), c is the centre of m's table interval and
// r = m / c - 1 (computed as m * (1/c) - 1). Splitting off u^2 leaves the small exponent b, so
// the table factors stay within 2^+-40 over the whole double range and (1 + r)^b is a short
// polynomial. Before the one final rounding the register tables give a relative error below
// 2^-27 (at most an eighth of a float's ulp), the memory tables below 2^-40.
#pragma once

#include <cstdint>

namespace Tarvel::ColorTables {

// The encoding power of the pictures, and b = kPower - 2 (exact in double).
inline constexpr double kPower = 1.961;
inline constexpr double kSmallExponent = kPower - 2.0;

// Rec. 709 to Rec. 2020 primaries (ITU-R BT.2087, rounded to four decimals), row major.
inline constexpr double kRec709To2020[9] = {
    0.6274, 0.3293, 0.0433, 0.0691, 0.9195, 0.0114, 0.0164, 0.0880, 0.8956,
};

inline constexpr std::uint64_t kMantissaBits = 0x000FFFFFFFFFFFFFull;
inline constexpr std::uint64_t kOneBits = 0x3FF0000000000000ull;

// Register-sized tables for kernels that look up with lane permutes (8 or 16 entries): the
// mantissa interval is chosen by its top 3 bits, and the biased exponent E = e + 1023 is split
// into digits E = d0 + 16 d1 + 256 d2, so 2^(b*e) = exp0[d0] * exp1[d1] * exp2[d2].
// Where u is a float (an opaque pixel's colour), two digits do: E = d0 + 16 D with D in the
// window 54..69, which holds every finite float but those of magnitude 2^96 and above (whose
// power overflows a float anyway, and the window's factor for them is larger than the true one,
// so they still overflow), so 2^(b*e) = exp0[d0] * exp1Float[D % 16], where exp1Float holds
// the very products exp1 * exp2 that the three-digit path forms: a pixel gets the same bits
// on either path.
struct PermuteTables {
  alignas(64) double inverseCentre[8];  // 1/c, rounded to double
  alignas(64) double centrePower[8];    // (1 / inverseCentre)^b
  alignas(64) double exp0[16];          // 2^(b * d0)
  alignas(64) double exp1[16];          // 2^(b * 16 d1)
  alignas(64) double exp2[8];           // 2^(b * (256 d2 - 1023))
  alignas(64) double exp1Float[16];     // exp1[D % 16] * exp2[D / 16], D = 54 + ((k - 6) mod 16)
  double poly[3];                       // (1 + r)^b = 1 + r*(p0 + r*(p1 + r*p2)), |r| <= 1/17
};

// Memory tables for kernels that look up with gathers or loads: the mantissa interval is chosen
// by its top 8 bits, the exponent factor by the whole biased exponent.
struct GatherTables {
  alignas(64) double inverseCentre[256];
  alignas(64) double centrePower[256];
  alignas(64) double exponentPower[2048];  // 2^(b * (E - 1023))
  double poly[3];                          // (1 + r)^b = 1 + r*(p0 + r*(p1 + r*p2)), |r| <= 2^-9
};

const PermuteTables& permuteTables();
const GatherTables& gatherTables();

}  // namespace Tarvel::ColorTables
