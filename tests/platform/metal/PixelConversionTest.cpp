// Float to half and to 8-bit unorm against independent references: the IEEE half conversion of
// the compiler or the processor (round to nearest even, ReferenceHalf.h) and the defining
// property of rounding to the nearest integer.
#include <tarvel/metal/MTLPixelConversion.h>
#include "ReferenceHalf.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

namespace {

std::uint16_t referenceHalf(float f) { return ReferenceHalf::fromFloat(f); }
// An exponent of all ones means infinity or NaN, and a nonzero mantissa makes it NaN: 0x7C00 is
// infinity, 0x7C01 a NaN.
bool halfIsNaN(std::uint16_t h) { return (h & 0x7C00) == 0x7C00 && (h & 0x03FF) != 0; }

// Compares bit patterns, so 0 and -0 count as different. For NaN only the sign and the quiet bit
// 0x0200 are fixed; the rest of the payload is left open. A failed ASSERT leaves only this helper,
// so a caller's loop carries on.
void expectHalf(float f) {
  const std::uint16_t got = MTLFloatToHalf(f);
  if (std::isnan(f)) {
    ASSERT_TRUE(halfIsNaN(got)) << std::hex << std::bit_cast<std::uint32_t>(f);
    ASSERT_EQ(got & 0x8000, std::signbit(f) ? 0x8000 : 0);
    ASSERT_EQ(got & 0x0200, 0x0200) << "a quiet NaN";
  } else {
    ASSERT_EQ(got, referenceHalf(f)) << std::hexfloat << f;
  }
}

TEST(HalfFloat, EveryHalfRoundTripsAndLoadsExactly) {
  if (!ReferenceHalf::available()) GTEST_SKIP() << "no reference half conversion here";
  // The counter is 32 bits wide because a 16-bit one would wrap from 0xFFFF to 0 and never end the
  // loop.
  for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
    const float f = MTLHalfToFloat(std::uint16_t(h));
    const float reference = ReferenceHalf::toFloat(std::uint16_t(h));
    // NaNs skip the return trip: a signalling one such as 0x7C01 comes back with the quiet bit
    // set, so its bits need not match.
    if (halfIsNaN(std::uint16_t(h))) {
      ASSERT_TRUE(std::isnan(f)) << std::hex << h;
      continue;
    }
    ASSERT_EQ(std::bit_cast<std::uint32_t>(f), std::bit_cast<std::uint32_t>(reference))
        << std::hex << h;
    ASSERT_EQ(MTLFloatToHalf(f), h) << std::hex << h;
  }
}

// Exactly between two neighbouring halves (and a hair either side) is where rounding shows.
TEST(HalfFloat, MidpointsBetweenHalvesRoundToEven) {
  if (!ReferenceHalf::available()) GTEST_SKIP() << "no reference half conversion here";
  for (std::uint32_t h = 0; h < 0x7C00; ++h) {
    for (std::uint32_t sign : {0u, 0x8000u}) {
      const double lo = MTLHalfToFloat(std::uint16_t(h | sign));
      // Above the largest finite half, 65504, comes infinity. For rounding, 65536 stands in as the
      // next step, which puts the last midpoint at 65520.
      const double hi = h + 1 < 0x7C00 ? double(MTLHalfToFloat(std::uint16_t((h + 1) | sign)))
                                       : (sign ? -65536.0 : 65536.0);
      const float mid = float((lo + hi) / 2);  // exact: halves have 11 significant bits
      expectHalf(mid);
      // One float step towards lo must round to lo and one towards hi to hi; only the midpoint
      // itself depends on the tie rule. For h = 0x3C00 that midpoint is 1 + 2^-11.
      expectHalf(std::nextafter(mid, float(lo)));
      expectHalf(std::nextafter(mid, float(hi)));
    }
  }
}

TEST(HalfFloat, EdgeValues) {
  if (!ReferenceHalf::available()) GTEST_SKIP() << "no reference half conversion here";
  // Expected bits are written out, independent of the reference. 65520 is the tie between 65504
  // and 65536 and goes to infinity, while the float just below stays at 0x7BFF. 0x1p-25 is half
  // the smallest subnormal and ties to 0; 0x1.8p-24 lies between 1 and 2 steps and ties to 2.
  // 0x1.ffcp-15 ties upwards out of the subnormals into the smallest normal half, 0x0400.
  const struct {
    float in;
    std::uint16_t out;
  } rows[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {65504.0f, 0x7BFF},
      {65519.996f, 0x7BFF},
      {65520.0f, 0x7C00},
      {-65520.0f, 0xFC00},
      {1e10f, 0x7C00},
      {INFINITY, 0x7C00},
      {-INFINITY, 0xFC00},
      {0x1p-24f, 0x0001},
      {0x1p-25f, 0x0000},
      {0x1.8p-25f, 0x0001},
      {0x1.8p-24f, 0x0002},
      {-0x1p-24f, 0x8001},
      {0x1p-14f, 0x0400},
      {0x1.ffcp-15f, 0x0400},
      {1.0f + 0x1p-11f, 0x3C00},
      {1.0f + 0x3p-11f, 0x3C02},
      {0x1p-30f, 0x0000},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(MTLFloatToHalf(r.in), r.out) << std::hexfloat << r.in;
  }
  for (float nan : {std::nanf(""), -std::nanf(""), std::bit_cast<float>(0x7F800001u)}) {
    expectHalf(nan);  // signalling NaN in, quiet NaN out
  }
}

TEST(HalfFloat, RandomFloatsOfEveryMagnitude) {
  if (!ReferenceHalf::available()) GTEST_SKIP() << "no reference half conversion here";
  // A fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int i = 0; i < 2'000'000; ++i) {
    // Uniform bit patterns cover every exponent; the second half focuses on the half range.
    std::uint32_t bits = random();
    // Keeps sign and mantissa and replaces the exponent field with 0x67 to 0x88, that is
    // magnitudes from 2^-24 to just under 1024. Purely random patterns seldom land there and
    // mostly become zero or infinity.
    if (i % 2) bits = (bits & 0x807FFFFFu) | ((0x67u + (bits >> 23) % 0x22u) << 23);
    expectHalf(std::bit_cast<float>(bits));
  }
}

// k = MTLFloatToUnorm8(f) must be the integer nearest to 255 f (ties to even), clamped.
void expectUnorm8(float f) {
  const unsigned got = MTLFloatToUnorm8(f);
  // NaN has to be caught here, since it fails both comparisons with 0 and 1 and would reach the
  // distance check, which it cannot pass.
  if (std::isnan(f) || f <= 0) {
    ASSERT_EQ(got, 0u) << std::hexfloat << f;
    return;
  }
  if (f >= 1) {
    ASSERT_EQ(got, 255u) << std::hexfloat << f;
    return;
  }
  // 255 takes 8 bits and a float 24, so the product fits in 32 significant bits and is exact even
  // where long double is no wider than double. That makes the test for exactly 0.5 reliable: f =
  // 0.5 gives 127.5, and 128 is the even neighbour.
  const long double exact = 255.0L * f;
  const long double distance = std::fabs(exact - (long double)got);
  ASSERT_LE(distance, 0.5L) << std::hexfloat << f << " gave " << got;
  if (distance == 0.5L) {
    ASSERT_EQ(got % 2, 0u) << "tie not to even at " << std::hexfloat << f;
  }
}

TEST(Unorm8, NearestIntegerWithTiesToEvenAndClamping) {
  const struct {
    float in;
    unsigned out;
  } rows[] = {{0.0f, 0},   {-0.0f, 0},      {-1.0f, 0},  {-INFINITY, 0},  {1.0f, 255},
              {2.0f, 255}, {INFINITY, 255}, {0.5f, 128}, {1.0f / 255, 1}, {1e-30f, 0}};
  for (const auto& r : rows) EXPECT_EQ(unsigned(MTLFloatToUnorm8(r.in)), r.out) << r.in;
  EXPECT_EQ(MTLFloatToUnorm8(std::nanf("")), 0);
  for (unsigned k = 0; k < 255; ++k) {
    // The boundary between k and k + 1, rounded to float. Only k = 127 gives a true tie, at 0.5;
    // the others fall slightly to one side, and expectUnorm8 works out which from the float
    // itself.
    const float tie = float((k + 0.5) / 255.0);
    expectUnorm8(tie);
    expectUnorm8(std::nextafter(tie, 0.0f));
    expectUnorm8(std::nextafter(tie, 1.0f));
  }
  std::mt19937 random(3);
  // Reaches past both ends of 0..1, so clamping is exercised too.
  std::uniform_real_distribution<float> around(-0.25f, 1.25f);
  for (int i = 0; i < 1'000'000; ++i) expectUnorm8(around(random));
}

TEST(StoredFormats, ByteOrderAndRoundTrips) {
  const float pixel[8] = {1.0f, 0.5f, 0.0f, 0.2f, -3.0f, 2.5f, 1.0f / 3, 0.75f};
  std::byte bgra[8];
  MTLStoreRowFunctionForPixelFormat(MTLPixelFormatBGRA8Unorm)(bgra, pixel, 2);
  // The input is RGBA, the stored order B, G, R, A. The first pixel's 0.5 becomes 128 and 0.2
  // becomes 51. In the second, 1/3 gives 85, -3 and 2.5 clamp to 0 and 255, and 0.75 × 255 =
  // 191.25 rounds to 191.
  const std::uint8_t expectedBGRA[8] = {0, 128, 255, 51, 85, 255, 0, 191};
  EXPECT_EQ(std::memcmp(bgra, expectedBGRA, 8), 0);
  float back[4];
  // Loading restores RGBA order but not the lost precision: 0.5 comes back as 128/255.
  MTLLoadPixelFunctionForPixelFormat(MTLPixelFormatBGRA8Unorm)(bgra, back);
  EXPECT_EQ(back[0], 1.0f);
  EXPECT_EQ(back[1], 128.0f / 255);
  EXPECT_EQ(back[2], 0.0f);
  EXPECT_EQ(back[3], 51.0f / 255);

  std::byte half[16];
  MTLStoreRowFunctionForPixelFormat(MTLPixelFormatRGBA16Float)(half, pixel, 2);
  std::uint16_t halves[8];
  std::memcpy(halves, half, 16);
  for (int c = 0; c < 8; ++c) EXPECT_EQ(halves[c], referenceHalf(pixel[c])) << c;
  // Offset 8 is the second pixel, four halves further on. Its blue, 1/3, is not compared because a
  // half cannot hold it exactly.
  MTLLoadPixelFunctionForPixelFormat(MTLPixelFormatRGBA16Float)(half + 8, back);
  EXPECT_EQ(back[0], -3.0f);
  EXPECT_EQ(back[1], 2.5f);
  EXPECT_EQ(back[3], 0.75f);

  std::byte full[32];
  MTLStoreRowFunctionForPixelFormat(MTLPixelFormatRGBA32Float)(full, pixel, 2);
  EXPECT_EQ(std::memcmp(full, pixel, 32), 0);

  // Formats without a conversion give a null function pointer, so callers must check it before
  // calling through it.
  EXPECT_EQ(MTLStoreRowFunctionForPixelFormat(MTLPixelFormatRGBA8Unorm), nullptr);
  EXPECT_EQ(MTLLoadPixelFunctionForPixelFormat(MTLPixelFormatInvalid), nullptr);
}

}  // namespace
