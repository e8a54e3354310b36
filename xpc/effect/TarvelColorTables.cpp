#include <tarvel/effect/TarvelColorTables.h>

#include <cmath>

namespace Tarvel::ColorTables {
namespace {

// Long double (64-bit mantissa) keeps every entry correctly rounded to double or within a
// hair of it, far below the error the kernels are allowed.
constexpr long double kB = static_cast<long double>(kSmallExponent);

// Intervals of the mantissa in [1, 2): `count` equal parts; 1/c of each centre.
double inverseCentre(int index, int count) {
  const long double centre = 1.0L + (static_cast<long double>(index) + 0.5L) / count;
  return static_cast<double>(1.0L / centre);
}

// c^b for the c that the rounded inverse stands for, so that m * inverse = 1 + r exactly
// describes m / c.
double centrePower(double inverse) {
  return static_cast<double>(std::pow(1.0L / static_cast<long double>(inverse), kB));
}

double powerOfTwo(long double exponent) { return static_cast<double>(std::exp2(kB * exponent)); }

// Taylor coefficients of (1 + r)^b, binomial(b, k) for k = 1 .. N, with the next term folded
// into the lower ones by Chebyshev economisation over |r| <= radius (r^(N+1) is replaced by its
// best approximation of lower degree), which cuts the truncation error by 2^N.
template <int N>
void binomialSeries(double (&out)[N], long double radius) {
  long double c[N + 2];
  c[0] = 1.0L;
  for (int k = 1; k <= N + 1; ++k) c[k] = c[k - 1] * (kB - (k - 1)) / k;
  // x^(N+1) = (T_(N+1)(x) - (lower Chebyshev terms)) / 2^N, odd N + 1 only for these tables.
  static_assert(N == 3 || N == 4, "economisation rows for degree 3 and 4 only");
  const long double R2 = radius * radius;
  if constexpr (N == 4) {  // r^5 ~ (20 R^2 r^3 - 5 R^4 r) / 16
    c[3] += c[5] * 20.0L * R2 / 16.0L;
    c[1] -= c[5] * 5.0L * R2 * R2 / 16.0L;
  } else {  // r^4 ~ (8 R^2 r^2 - R^4) / 8: the constant term stays 1 up to c4 R^4 / 8
    c[2] += c[4] * R2;
  }
  for (int k = 1; k <= N; ++k) out[k - 1] = static_cast<double>(c[k]);
}

PermuteTables buildPermuteTables() {
  PermuteTables t{};
  for (int i = 0; i < 8; ++i) {
    t.inverseCentre[i] = inverseCentre(i, 8);
    t.centrePower[i] = centrePower(t.inverseCentre[i]);
    t.exp2[i] = powerOfTwo(256.0L * i - 1023.0L);
  }
  for (int i = 0; i < 16; ++i) {
    t.exp0[i] = powerOfTwo(i);
    t.exp1[i] = powerOfTwo(16.0L * i);
  }
  // The double product the three-digit path forms, so that both paths give the same bits.
  for (int i = 0; i < 16; ++i) {
    const int window = 54 + ((i - 6) & 15);
    t.exp1Float[i] = t.exp1[window & 15] * t.exp2[window >> 4];
  }
  binomialSeries(t.poly, 1.0L / 17.0L);
  return t;
}

GatherTables buildGatherTables() {
  GatherTables t{};
  for (int i = 0; i < 256; ++i) {
    t.inverseCentre[i] = inverseCentre(i, 256);
    t.centrePower[i] = centrePower(t.inverseCentre[i]);
  }
  for (int e = 0; e < 2048; ++e) t.exponentPower[e] = powerOfTwo(e - 1023.0L);
  binomialSeries(t.poly, 1.0L / 513.0L);
  return t;
}

}  // namespace

const PermuteTables& permuteTables() {
  static const PermuteTables tables = buildPermuteTables();
  return tables;
}

const GatherTables& gatherTables() {
  static const GatherTables tables = buildGatherTables();
  return tables;
}

}  // namespace Tarvel::ColorTables
