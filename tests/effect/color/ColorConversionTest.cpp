// The frame render's colour conversion, every kernel this CPU runs, against a plain
// double-precision reference written the way the conversion is defined.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <tarvel/effect/TarvelColorConversion.h>

namespace {

using Tarvel::ColorConversion;
using Tarvel::ColorKernelIsa;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kM[9] = {0.6274, 0.3293, 0.0433, 0.0691, 0.9195, 0.0114, 0.0164, 0.0880, 0.8956};

// The conversion as defined: A <= 0 gives no colour; otherwise u = C / A, the 1.961 power on
// the magnitude with the sign kept, the matrix when wide, times A. `magnitude` receives the sum
// of the magnitudes of the terms of each output (the scale of a cancelling matrix row).
void referencePixel(const float* in, bool wide, double out[3], double magnitude[3]) {
  const double a = in[3];
  if (in[3] <= 0.0f) {
    for (int c = 0; c < 3; ++c) out[c] = magnitude[c] = 0.0;
    return;
  }
  double lin[3];
  for (int c = 0; c < 3; ++c) {
    const double u = static_cast<double>(in[c]) / a;
    lin[c] = std::copysign(std::pow(std::fabs(u), 1.961), u);
  }
  for (int r = 0; r < 3; ++r) {
    if (!wide) {
      out[r] = lin[r] * a;
      magnitude[r] = std::fabs(out[r]);
      continue;
    }
    out[r] = (kM[3 * r] * lin[0] + kM[3 * r + 1] * lin[1] + kM[3 * r + 2] * lin[2]) * a;
    magnitude[r] = (std::fabs(kM[3 * r] * lin[0]) + std::fabs(kM[3 * r + 1] * lin[1]) +
                    std::fabs(kM[3 * r + 2] * lin[2])) *
                   a;
  }
}

// Floats in order as integers, so that neighbours differ by 1 and +0 equals -0.
std::int64_t orderedKey(float f) {
  const std::uint32_t u = std::bit_cast<std::uint32_t>(f);
  return (u >> 31) != 0 ? -static_cast<std::int64_t>(u & 0x7FFFFFFFu)
                        : static_cast<std::int64_t>(u);
}

std::int64_t ulpDistance(float a, float b) {
  const std::int64_t d = orderedKey(a) - orderedKey(b);
  return d < 0 ? -d : d;
}

double ulpOf(double v) {
  const float f = std::fabs(static_cast<float>(v));
  if (!std::isfinite(f)) return std::numeric_limits<double>::infinity();
  return static_cast<double>(std::nextafter(f, kInf)) - f;
}

// Within 2 ulp of the reference; where a wide matrix row cancels (`strict` off), within 2 ulp
// of the sum of the magnitudes of its terms.
bool channelMatches(float got, double want, double magnitude, bool strict) {
  if (std::isnan(want)) return std::isnan(got);
  if (std::isnan(got)) return false;
  if (ulpDistance(got, static_cast<float>(want)) <= 2) return true;
  if (strict) return false;
  return std::fabs(static_cast<double>(got) - want) <= 2.0 * ulpOf(magnitude);
}

std::string pixelText(const float* p) {
  std::ostringstream s;
  s.precision(9);
  s << "(" << p[0] << ", " << p[1] << ", " << p[2] << ", " << p[3] << ")";
  return s.str();
}

// Checks every pixel of `out` against the reference of `in`, alpha bit for bit; reports the
// first few mismatches with their index and both values.
void expectMatchesReference(const std::vector<float>& in, const std::vector<float>& out, bool wide,
                            bool strict) {
  ASSERT_EQ(in.size(), out.size());
  std::size_t failures = 0;
  for (std::size_t i = 0; i < in.size() / 4; ++i) {
    const float* src = &in[4 * i];
    const float* got = &out[4 * i];
    double want[3];
    double magnitude[3];
    referencePixel(src, wide, want, magnitude);
    bool ok = std::bit_cast<std::uint32_t>(got[3]) == std::bit_cast<std::uint32_t>(src[3]);
    for (int c = 0; c < 3; ++c) ok = ok && channelMatches(got[c], want[c], magnitude[c], strict);
    if (ok) continue;
    if (++failures <= 8) {
      ADD_FAILURE() << "pixel " << i << " in " << pixelText(src) << " got " << pixelText(got)
                    << " want (" << want[0] << ", " << want[1] << ", " << want[2] << ", " << src[3]
                    << ")";
    }
  }
  EXPECT_EQ(failures, 0u) << "of " << in.size() / 4 << " pixels";
}

// Float bit patterns spread evenly over all 2^32: both signs, every exponent (denormals,
// infinities and NaN included), about 2000 mantissas per binade.
std::vector<float> sweepValues() {
  constexpr std::uint32_t kStep = 4099;  // odd, so the sweep visits patterns of every residue
  std::vector<float> v;
  v.reserve((std::uint64_t{1} << 32) / kStep + 1);
  for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << 32); bits += kStep)
    v.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
  return v;
}

// Alphas the sweep cycles through: ordinary, extreme and denormal ones; zero and negative
// alphas in between check that lanes without colour do not disturb their neighbours.
const std::vector<float>& sweepAlphas() {
  static const std::vector<float> a = {1.0f,
                                       0.5f,
                                       0.75f,
                                       1.0f / 3.0f,
                                       2.0f,
                                       1e-3f,
                                       0.0f,
                                       1e-20f,
                                       3e30f,
                                       std::numeric_limits<float>::min(),
                                       -0.5f,
                                       std::numeric_limits<float>::denorm_min() * 7,
                                       std::numeric_limits<float>::max(),
                                       1.0f};
  return a;
}

enum class Signs { Mixed, Shared };
enum class Alphas { Cycled, Opaque };

// One pixel per sweep value: R takes it, G and B take values far along the sweep, A cycles
// through sweepAlphas() (or is 1 everywhere: kernels treat runs of opaque pixels apart).
// With Shared signs all three colours take the sign of R (no cancelling matrix rows).
std::vector<float> sweepPixels(Signs signs, Alphas alphaStyle = Alphas::Cycled) {
  const std::vector<float> v = sweepValues();
  const std::vector<float>& alphas = sweepAlphas();
  std::vector<float> px(4 * v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    float r = v[i];
    float g = v[(i + v.size() / 3) % v.size()];
    float b = v[(i + 2 * v.size() / 3 + 17) % v.size()];
    if (signs == Signs::Shared) {
      g = std::copysign(g, r);
      b = std::copysign(b, r);
    }
    px[4 * i] = r;
    px[4 * i + 1] = g;
    px[4 * i + 2] = b;
    px[4 * i + 3] = alphaStyle == Alphas::Opaque ? 1.0f : alphas[i % alphas.size()];
  }
  return px;
}

std::vector<float> converted(const ColorConversion& c, const std::vector<float>& in) {
  std::vector<float> out(in.size(), -7.0f);
  c.apply(in.data(), out.data(), in.size() / 4);
  return out;
}

// A kernel under test: the written-once kernel on one target, or a hand-written one.
struct KernelChoice {
  Tarvel::Simd::Target target = 0;
  ColorKernelIsa isa = ColorKernelIsa::Scalar;
  std::string name;
};

// Every kernel this processor runs: the written-once kernel on each of its targets, and the
// hand-written ones it has the instructions for.
std::vector<KernelChoice> kernelChoices() {
  std::vector<KernelChoice> all;
  for (Tarvel::Simd::Target target : Tarvel::Simd::runnableTargets()) {
    all.push_back({target, ColorKernelIsa::Scalar, Tarvel::Simd::targetName(target)});
  }
  for (ColorKernelIsa isa :
       {ColorKernelIsa::Scalar, ColorKernelIsa::Avx2, ColorKernelIsa::Avx512}) {
    if (ColorConversion::make(false, isa)) {
      all.push_back({0, isa, std::string("hand_written_") + Tarvel::colorKernelIsaName(isa)});
    }
  }
  return all;
}

void PrintTo(const KernelChoice& k, std::ostream* os) { *os << k.name; }

class ColorKernel : public ::testing::TestWithParam<KernelChoice> {
 protected:
  ColorConversion conversion(bool wide) {
    const KernelChoice& k = GetParam();
    std::optional<ColorConversion> c =
        k.target != 0 ? ColorConversion::make(wide, k.target) : ColorConversion::make(wide, k.isa);
    EXPECT_TRUE(c.has_value()) << k.name;
    if (!c) return ColorConversion::make(wide);
    EXPECT_EQ(c->target(), k.target);
    EXPECT_EQ(c->wide(), wide);
    return *c;
  }
};

TEST_P(ColorKernel, SweepWithinTwoUlpOfTheReference) {
  const std::vector<float> mixed = sweepPixels(Signs::Mixed);
  {
    SCOPED_TRACE("narrow: every channel on its own");
    expectMatchesReference(mixed, converted(conversion(false), mixed), false, true);
  }
  {
    SCOPED_TRACE("wide, colours of one sign: no row cancels");
    const std::vector<float> shared = sweepPixels(Signs::Shared);
    expectMatchesReference(shared, converted(conversion(true), shared), true, true);
  }
  {
    SCOPED_TRACE("wide, mixed signs: cancelling rows within 2 ulp of their terms");
    expectMatchesReference(mixed, converted(conversion(true), mixed), true, false);
  }
}

TEST_P(ColorKernel, OpaqueSweepWithinTwoUlpOfTheReference) {
  const std::vector<float> mixed = sweepPixels(Signs::Mixed, Alphas::Opaque);
  {
    SCOPED_TRACE("narrow");
    expectMatchesReference(mixed, converted(conversion(false), mixed), false, true);
  }
  {
    SCOPED_TRACE("wide, colours of one sign");
    const std::vector<float> shared = sweepPixels(Signs::Shared, Alphas::Opaque);
    expectMatchesReference(shared, converted(conversion(true), shared), true, true);
  }
  {
    SCOPED_TRACE("wide, mixed signs");
    expectMatchesReference(mixed, converted(conversion(true), mixed), true, false);
  }
}

// Alphas over every binade of positive finite floats (many mantissas each, so the kernels'
// reciprocal of A is tried across its whole range), with colours A × u for ratios u from 1/64
// to 64 of either sign: the division and the power are then well inside the float range and
// any error of 1/A shows.
std::vector<float> alphaSweepPixels() {
  constexpr std::uint32_t kStep = 1021;  // odd: many residues of the mantissa
  const float ratios[] = {0.015625f, 0.3f, 0.999f, 1.0f, 1.7f, -0.6f, 13.0f, 64.0f, -0.0078f};
  std::vector<float> px;
  std::size_t k = 0;
  for (std::uint32_t bits = 1; bits < 0x7f800000u; bits += kStep, ++k) {
    const float a = std::bit_cast<float>(bits);
    px.push_back(a * ratios[k % 9]);
    px.push_back(a * ratios[(k + 3) % 9]);
    px.push_back(a * ratios[(k + 5) % 9]);
    px.push_back(a);
  }
  return px;
}

TEST_P(ColorKernel, AlphaSweepWithinTwoUlpOfTheReference) {
  const std::vector<float> swept = alphaSweepPixels();
  {
    SCOPED_TRACE("narrow");
    expectMatchesReference(swept, converted(conversion(false), swept), false, true);
  }
  {
    SCOPED_TRACE("wide (rows may cancel: within 2 ulp of their terms)");
    expectMatchesReference(swept, converted(conversion(true), swept), true, false);
  }
}

struct Row {
  const char* name;
  bool wide;
  float in[4];
  float want[4];  // NaN: any NaN
};

// Bit-exact where the value is exact; otherwise within 2 ulp.
void expectPixel(const Row& row, const float* got) {
  for (int c = 0; c < 4; ++c) {
    SCOPED_TRACE(c);
    if (std::isnan(row.want[c])) {
      EXPECT_TRUE(std::isnan(got[c])) << got[c];
    } else if (c == 3 || row.want[c] == 0.0f || std::isinf(row.want[c])) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[c]), std::bit_cast<std::uint32_t>(row.want[c]))
          << got[c] << " want " << row.want[c];
    } else {
      EXPECT_LE(ulpDistance(got[c], row.want[c]), 2) << got[c] << " want " << row.want[c];
    }
  }
}

TEST_P(ColorKernel, DefinedPixels) {
  const float half = static_cast<float>(std::pow(0.5, 1.961));  // 0.2569...
  const float third = static_cast<float>(std::pow(1.0 / 3.0, 1.961));
  const float denormal = std::numeric_limits<float>::denorm_min() * 1000;
  const Row rows[] = {
      {"grey 0.5 narrow", false, {0.5f, 0.5f, 0.5f, 1}, {half, half, half, 1}},
      {"grey 0.5 wide: rows sum to 1", true, {0.5f, 0.5f, 0.5f, 1}, {half, half, half, 1}},
      {"premultiplied in and out",
       false,
       {0.25f, 0.125f, 1.0f / 6, 0.5f},
       {half * 0.5f, static_cast<float>(std::pow(0.25, 1.961) * 0.5), third * 0.5f, 0.5f}},
      {"negative keeps its sign", false, {-0.5f, 0.5f, -0.0f, 1}, {-half, half, -0.0f, 1}},
      {"alpha 0 carries no colour", false, {0.3f, -0.2f, 0.7f, 0}, {0, 0, 0, 0}},
      {"alpha 0 wide", true, {kNaN, kInf, 0.7f, 0}, {0, 0, 0, 0}},
      {"negative alpha kept, no colour", false, {0.3f, 0.2f, 0.1f, -0.5f}, {0, 0, 0, -0.5f}},
      {"negative zero alpha kept", true, {1, 1, 1, -0.0f}, {0, 0, 0, -0.0f}},
      {"negative infinite alpha", false, {1, 1, 1, -kInf}, {0, 0, 0, -kInf}},
      {"NaN colour stays in its channel", false, {kNaN, 0.5f, 0.5f, 1}, {kNaN, half, half, 1}},
      {"NaN colour spreads through the matrix", true, {kNaN, 0.5f, 0.5f, 1}, {kNaN, kNaN, kNaN, 1}},
      {"NaN alpha: NaN colour", false, {0.5f, 0.5f, 0.5f, kNaN}, {kNaN, kNaN, kNaN, kNaN}},
      {"infinite alpha: C / inf * inf is NaN",
       false,
       {0.5f, 0, -0.5f, kInf},
       {kNaN, kNaN, kNaN, kInf}},
      {"infinite colour", false, {kInf, -kInf, 0, 1}, {kInf, -kInf, 0, 1}},
      {"infinite colour wide", true, {kInf, 0, 0, 1}, {kInf, kInf, kInf, 1}},
      {"opposite infinities cancel to NaN", true, {kInf, -kInf, 0, 1}, {kNaN, kNaN, kNaN, 1}},
      {"overflow to infinity",
       false,
       {std::numeric_limits<float>::max(), 0, 0, 1},
       {kInf, 0, 0, 1}},
      {"denormal colour over denormal alpha",
       false,
       {denormal, 0, 0, denormal},
       {denormal, 0, 0, denormal}},
      {"one stays one", true, {1, 1, 1, 1}, {1, 1, 1, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ColorConversion c = conversion(row.wide);
    // Alone, and as the seventh of nine copies (inside a vector step, next to other lanes).
    float one[4];
    c.apply(row.in, one, 1);
    expectPixel(row, one);
    std::vector<float> many(36);
    for (int i = 0; i < 9; ++i) std::memcpy(&many[4 * i], row.in, sizeof row.in);
    c.apply(many.data(), many.data(), 9);
    expectPixel(row, &many[24]);
  }
}

TEST_P(ColorKernel, AlphaIsCopiedBitForBit) {
  const float payloadNaN = std::bit_cast<float>(0x7FC01234u);
  const float negativeNaN = std::bit_cast<float>(0xFFC00077u);
  const std::vector<float> in = {0.1f,        0.2f,  0.3f, payloadNaN, 0.1f,         0.2f,  0.3f,
                                 negativeNaN, 0.1f,  0.2f, 0.3f,       0.123456789f, 0.1f,  0.2f,
                                 0.3f,        -0.0f, 0.1f, 0.2f,       0.3f,         1e-45f};
  for (bool wide : {false, true}) {
    const std::vector<float> out = converted(conversion(wide), in);
    for (std::size_t i = 3; i < in.size(); i += 4)
      EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(in[i])) << i;
  }
}

// Every pixel distinct, so that a swapped, dropped or repeated pixel or channel shows.
std::vector<float> distinctPixels(std::size_t pixels) {
  std::vector<float> px(4 * pixels);
  for (std::size_t i = 0; i < pixels; ++i) {
    const float a = i % 5 == 0 ? 1.0f : 0.2f + 0.7f * static_cast<float>(i % 97) / 97.0f;
    px[4 * i] = a * static_cast<float>(i % 89) / 89.0f;
    px[4 * i + 1] = a * static_cast<float>(i % 83) / 83.0f - 0.01f;
    px[4 * i + 2] = a * (0.001f + static_cast<float>(i % 79) / 60.0f);
    px[4 * i + 3] = a;
  }
  return px;
}

TEST_P(ColorKernel, EveryLengthAndOffsetTouchesExactlyItsPixels) {
  const std::vector<float> source = distinctPixels(64);
  const ColorConversion c = conversion(true);
  for (std::size_t offset = 0; offset < 4; ++offset) {
    for (std::size_t count = 0; count <= 40; ++count) {
      SCOPED_TRACE("offset " + std::to_string(offset) + " count " + std::to_string(count));
      std::vector<float> out(4 * 64, -9.0f);
      c.apply(&source[4 * offset], &out[4 * offset], count);
      const std::vector<float> in(source.begin() + 4 * offset,
                                  source.begin() + 4 * (offset + count));
      const std::vector<float> got(out.begin() + 4 * offset, out.begin() + 4 * (offset + count));
      expectMatchesReference(in, got, true, true);
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (i < 4 * offset || i >= 4 * (offset + count)) {
          ASSERT_EQ(out[i], -9.0f) << "float " << i;
        }
      }
    }
  }
}

// A pixel's result must not depend on its neighbours or its place in the buffer (tiles of one
// frame convert overlapping pixels in different company): the same opaque pixels alone, among
// translucent ones, and shifted by one to seven places give the same bits.
TEST_P(ColorKernel, APixelsBitsDoNotDependOnItsNeighbours) {
  const std::vector<float> opaque = sweepPixels(Signs::Mixed, Alphas::Opaque);
  const std::size_t pixels = 65536;
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "wide" : "narrow");
    const ColorConversion c = conversion(wide);
    std::vector<float> alone(opaque.begin(), opaque.begin() + 4 * pixels);
    c.apply(alone.data(), alone.data(), pixels);
    // Every eighth pixel swapped for a translucent one: no run of opaque pixels is left whole.
    std::vector<float> mixed(opaque.begin(), opaque.begin() + 4 * pixels);
    for (std::size_t i = 5; i < pixels; i += 8) mixed[4 * i + 3] = 0.5f;
    c.apply(mixed.data(), mixed.data(), pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
      if (i % 8 == 5) continue;
      ASSERT_EQ(std::memcmp(&alone[4 * i], &mixed[4 * i], 16), 0)
          << "pixel " << i << " " << pixelText(&opaque[4 * i]);
    }
    for (std::size_t shift = 1; shift < 8; ++shift) {
      std::vector<float> shifted(4 * (pixels + shift), 0.25f);
      std::copy(opaque.begin(), opaque.begin() + 4 * pixels, shifted.begin() + 4 * shift);
      c.apply(shifted.data(), shifted.data(), pixels + shift);
      ASSERT_EQ(std::memcmp(&shifted[4 * shift], alone.data(), 16 * pixels), 0)
          << "shift " << shift;
    }
  }
}

TEST_P(ColorKernel, InPlaceAndStreamingGiveTheSameBits) {
  // Large enough for the write-around path, and one pixel off the cache-line grid.
  const std::size_t pixels = (std::size_t{9} << 20) / 16 + 5;
  const std::vector<float> source = distinctPixels(pixels + 1);
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "wide" : "narrow");
    const ColorConversion c = conversion(wide);
    std::vector<float> inPlace(source.begin() + 4, source.end());
    c.apply(inPlace.data(), inPlace.data(), pixels);
    std::vector<float> apart(4 * (pixels + 1), -9.0f);
    c.apply(&source[4], &apart[4], pixels);
    ASSERT_EQ(std::memcmp(inPlace.data(), &apart[4], 16 * pixels), 0);
    EXPECT_EQ(apart[3], -9.0f);
    // A sample of the result against the reference (the sweep covers the values).
    const std::vector<float> in(source.begin() + 4, source.begin() + 4 + 4 * 4096);
    const std::vector<float> got(inPlace.begin(), inPlace.begin() + 4 * 4096);
    expectMatchesReference(in, got, wide, true);
  }
}

TEST_P(ColorKernel, RowsWithStridesInBandsEqualRowByRow) {
  const ColorConversion c = conversion(true);
  struct Case {
    std::size_t width, height, srcStride, dstStride;
    unsigned threads;
  };
  const Case cases[] = {
      {37, 23, 50, 41, 1},      // small: stays on the calling thread
      {37, 23, 37, 37, 4},      // contiguous rows
      {700, 400, 713, 705, 4},  // big enough for bands
      {700, 400, 700, 700, 0},  // one band per hardware thread
      {512, 3, 512, 600, 8},    // fewer rows than threads
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.width) + "x" + std::to_string(k.height) + " threads " +
                 std::to_string(k.threads));
    const std::vector<float> src = distinctPixels(k.srcStride * k.height);
    std::vector<float> banded(4 * k.dstStride * k.height, -9.0f);
    c.applyRows(src.data(), k.srcStride, banded.data(), k.dstStride, k.width, k.height, k.threads);
    std::vector<float> rowByRow(banded.size(), -9.0f);
    for (std::size_t y = 0; y < k.height; ++y)
      c.apply(&src[4 * y * k.srcStride], &rowByRow[4 * y * k.dstStride], k.width);
    ASSERT_EQ(std::memcmp(banded.data(), rowByRow.data(), 4 * banded.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ColorKernel, ::testing::ValuesIn(kernelChoices()),
                         [](const ::testing::TestParamInfo<KernelChoice>& param) {
                           return param.param.name;
                         });

TEST(ColorConversionChoice, TakesTheBestTargetThisCpuRuns) {
  for (bool wide : {false, true}) {
    const ColorConversion c = ColorConversion::make(wide);
    EXPECT_EQ(c.target(), Tarvel::Simd::bestTarget());
    EXPECT_EQ(c.wide(), wide);
  }
}

}  // namespace
