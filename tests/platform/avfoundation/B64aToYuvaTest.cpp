// The b64a to Y'CbCrA conversion against a plain double-precision reference of the Rec. 709
// matrix at limited range, and the vector converter against the portable one, value for value.
#include "B64aToYuva.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// Green takes what red and blue leave, 0.7152, so the weights add up to 1 and a grey pixel has a
// luma equal to its channels, which puts both chroma values at 512.
constexpr double kKr = 0.2126, kKb = 0.0722, kKg = 1 - kKr - kKb;

struct Exact {
  double y, cb, cr, a;
};

// The divisors bring each colour difference into -0.5 to 0.5, so chroma spans 64 to 960 while Y'
// spans 64 to 940 and alpha the full 0 to 1023. Pure red has luma 0.2126, so Y' is 64 + 876 ×
// 0.2126 = 250.24, Cb is 409.34 and Cr is 960. Colour is not multiplied by alpha.
Exact reference(std::uint16_t a, std::uint16_t r, std::uint16_t g, std::uint16_t b) {
  const double rn = r / 65535.0, gn = g / 65535.0, bn = b / 65535.0;
  const double luma = kKr * rn + kKg * gn + kKb * bn;
  return {64 + 876 * luma, 512 + 896 * (bn - luma) / (2 * (1 - kKb)),
          512 + 896 * (rn - luma) / (2 * (1 - kKr)), a * 1023.0 / 65535.0};
}

// Rounded to nearest; within a thousandth of a tie either neighbour will do.
void expectRounded(std::uint16_t got, double exact, const char* what, std::size_t pixel) {
  const double fraction = exact - std::floor(exact);
  // An exact 100.4995 accepts 100 or 101, but 100.498 accepts only 100.
  if (std::abs(fraction - 0.5) < 1e-3) {
    EXPECT_TRUE(got == std::floor(exact) || got == std::ceil(exact))
        << what << " of pixel " << pixel << ": " << got << " for " << exact;
  } else {
    EXPECT_EQ(got, std::lround(exact)) << what << " of pixel " << pixel << " (" << exact << ")";
  }
}

// Pixels (A, R, G, B) as b64a bytes.
std::vector<std::byte> b64a(const std::vector<std::array<std::uint16_t, 4>>& pixels) {
  std::vector<std::byte> bytes;
  for (const auto& pixel : pixels) {
    for (std::uint16_t v : pixel) {
      // High byte first, whatever the processor's own order: 0x1234 is stored as 0x12, 0x34.
      bytes.push_back(std::byte(v >> 8));
      bytes.push_back(std::byte(v & 0xFF));
    }
  }
  return bytes;
}

// One row of output, a vector per channel. The pointers from row() reach into these vectors, so
// they hold only while the object lives and its vectors keep their size.
struct Planes {
  explicit Planes(std::size_t n) : y(n), cb(n), cr(n), a(n) {}
  YuvaRow row() { return {y.data(), cb.data(), cr.data(), a.data()}; }
  std::vector<std::uint16_t> y, cb, cr, a;
};

Planes convert(B64aRowConverter converter,
               const std::vector<std::array<std::uint16_t, 4>>& pixels) {
  Planes planes(pixels.size());
  const auto bytes = b64a(pixels);
  converter(bytes.data(), std::uint32_t(pixels.size()), planes.row());
  return planes;
}

// The seed fixes the sequence, so a pixel index from a failure message finds the same pixel on the
// next run with the same standard library.
std::vector<std::array<std::uint16_t, 4>> randomPixels(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> value(0, 65535);
  std::vector<std::array<std::uint16_t, 4>> pixels(n);
  for (auto& p : pixels) {
    for (auto& v : p) v = std::uint16_t(value(random));
  }
  return pixels;
}

// The vector converter on every target this processor runs, by name.
std::vector<std::pair<std::string, B64aRowConverter>> vectorConverters() {
  std::vector<std::pair<std::string, B64aRowConverter>> all;
  for (Tarvel::Simd::Target target : Tarvel::Simd::runnableTargets()) {
    const B64aRowConverter converter = b64aRowConverterForTarget(target);
    // A runnable target without a converter fails the test here but is left out of the list, so
    // the remaining converters are still checked and no null pointer is called.
    EXPECT_NE(converter, nullptr) << Tarvel::Simd::targetName(target);
    if (converter != nullptr) all.emplace_back(Tarvel::Simd::targetName(target), converter);
  }
  return all;
}

TEST(B64aToYuva, KnownColoursGiveTheirRec709VideoRangeCodes) {
  struct Row {
    const char* name;
    std::array<std::uint16_t, 4> argb;
    std::array<std::uint16_t, 4> yCbCrA;
  };
  // Inputs are in the order A, R, G, B. The alpha rows sit on either side of a rounding step:
  // 32768 × 1023 / 65535 is 511.508 and gives 512, 32767 gives 511.492 and so 511, while 33 and 32
  // come to 0.515 and 0.4995.
  const Row rows[] = {
      {"opaque black", {65535, 0, 0, 0}, {64, 512, 512, 1023}},
      {"opaque white", {65535, 65535, 65535, 65535}, {940, 512, 512, 1023}},
      {"red", {65535, 65535, 0, 0}, {250, 409, 960, 1023}},
      {"green", {65535, 0, 65535, 0}, {691, 167, 105, 1023}},
      {"blue", {65535, 0, 0, 65535}, {127, 960, 471, 1023}},
      {"transparent, colour kept", {0, 65535, 65535, 65535}, {940, 512, 512, 0}},
      {"alpha just above a half", {32768, 0, 0, 0}, {64, 512, 512, 512}},
      {"alpha just below a half", {32767, 0, 0, 0}, {64, 512, 512, 511}},
      {"alpha 33 rounds up", {33, 0, 0, 0}, {64, 512, 512, 1}},
      {"alpha 32 rounds down", {32, 0, 0, 0}, {64, 512, 512, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (B64aRowConverter converter : {&convertB64aRowPortable, chosenB64aRowConverter()}) {
      const Planes planes = convert(converter, {row.argb});
      EXPECT_EQ(planes.y[0], row.yCbCrA[0]);
      EXPECT_EQ(planes.cb[0], row.yCbCrA[1]);
      EXPECT_EQ(planes.cr[0], row.yCbCrA[2]);
      EXPECT_EQ(planes.a[0], row.yCbCrA[3]);
    }
  }
}

TEST(B64aToYuva, EveryAlphaRoundsToTheNearestTenBitStep) {
  std::vector<std::array<std::uint16_t, 4>> pixels(65536);
  // The index is the alpha value itself, so the position of a failure names the input.
  for (std::size_t a = 0; a < pixels.size(); ++a) pixels[a] = {std::uint16_t(a), 0, 0, 0};
  auto converters = vectorConverters();
  converters.emplace_back("portable", &convertB64aRowPortable);
  for (const auto& [name, converter] : converters) {
    const Planes planes = convert(converter, pixels);
    for (std::size_t a = 0; a < pixels.size(); ++a) {
      // No tolerance is needed because no alpha gives a tie: the ratio reduces to 341 / 21845, and
      // with an odd denominator no multiple of it ends in exactly one half.
      ASSERT_EQ(planes.a[a], std::lround(a * 1023.0 / 65535.0)) << name << ", alpha " << a;
    }
  }
}

TEST(B64aToYuva, ColoursMatchTheDoublePrecisionMatrix) {
  auto pixels = randomPixels(20000, 7);
  // Channel extremes and their neighbours in every combination.
  const std::uint16_t edges[] = {0, 1, 2, 32767, 32768, 65533, 65534, 65535};
  // Adds 8 × 8 × 8 = 512 pixels after the random ones.
  for (std::uint16_t r : edges) {
    for (std::uint16_t g : edges) {
      for (std::uint16_t b : edges) pixels.push_back({65535, r, g, b});
    }
  }
  // Only the portable converter is held to the matrix, with the leeway near ties; the vector
  // converters are compared with the portable one exactly in the tests below.
  const Planes planes = convert(&convertB64aRowPortable, pixels);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const auto& p = pixels[i];
    const Exact exact = reference(p[0], p[1], p[2], p[3]);
    expectRounded(planes.y[i], exact.y, "Y'", i);
    expectRounded(planes.cb[i], exact.cb, "Cb", i);
    expectRounded(planes.cr[i], exact.cr, "Cr", i);
    expectRounded(planes.a[i], exact.a, "alpha", i);
    // The checks above don't stop the test, so all four channels of the first bad pixel are
    // reported before this ends the run.
    ASSERT_FALSE(HasFailure()) << "pixel " << i;
  }
}

TEST(B64aToYuva, VectorConverterMatchesThePortableOneAtEveryRowLength) {
  // Every length up to a few of the widest vectors, so that each tail is taken, and a full HD
  // row.
  std::vector<std::size_t> lengths;
  for (std::size_t n = 1; n <= 72; ++n) lengths.push_back(n);
  lengths.push_back(1920);
  for (const auto& [name, converter] : vectorConverters())
    for (std::size_t n : lengths) {
      SCOPED_TRACE(name + ", row of " + std::to_string(n));
      // Seeded by the length, so each row length gets its own pixels and both converters see the
      // same ones.
      const auto pixels = randomPixels(n, unsigned(n));
      const Planes portable = convert(&convertB64aRowPortable, pixels);
      const Planes vector = convert(converter, pixels);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(vector.y[i], portable.y[i]) << "pixel " << i;
        ASSERT_EQ(vector.cb[i], portable.cb[i]) << "pixel " << i;
        ASSERT_EQ(vector.cr[i], portable.cr[i]) << "pixel " << i;
        ASSERT_EQ(vector.a[i], portable.a[i]) << "pixel " << i;
      }
    }
}

TEST(B64aToYuva, VectorConverterMatchesThePortableOneForEveryValueOfEachChannel) {
  // Each channel alone, grey, and two channels together through every 16-bit value: where a
  // sum lands close to a step, rounding it in a different order (or fused) shows.
  std::vector<std::array<std::uint16_t, 4>> pixels;
  for (std::uint32_t v = 0; v < 65536; ++v) {
    const auto w = std::uint16_t(v);
    // Falls as w rises, so the paired channels pull against each other: at v = 1000 one is 1000
    // and the other 64535.
    const auto u = std::uint16_t(65535 - v);
    pixels.push_back({65535, w, 0, 0});
    pixels.push_back({65535, 0, w, 0});
    pixels.push_back({65535, 0, 0, w});
    pixels.push_back({65535, w, w, w});
    pixels.push_back({65535, w, u, 0});
    pixels.push_back({65535, 0, w, u});
  }
  // Converted once, as the common yardstick for each target. Alpha is 65535 throughout and so is
  // not compared here; its own test sweeps it.
  const Planes portable = convert(&convertB64aRowPortable, pixels);
  for (const auto& [name, converter] : vectorConverters()) {
    SCOPED_TRACE(name);
    const Planes vector = convert(converter, pixels);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      ASSERT_EQ(vector.y[i], portable.y[i]) << "pixel " << i;
      ASSERT_EQ(vector.cb[i], portable.cb[i]) << "pixel " << i;
      ASSERT_EQ(vector.cr[i], portable.cr[i]) << "pixel " << i;
    }
  }
}

TEST(B64aToYuva, RowsGoToTheirOwnPlaneRowsThroughBothStrides) {
  // The source stride is in bytes: 11 pixels of 8 bytes and 24 of padding make 112. The plane
  // stride is in 16-bit samples, which leaves 5 unused columns after each row.
  constexpr std::uint32_t kWidth = 11, kHeight = 5, kSourceStride = kWidth * 8 + 24;
  constexpr std::ptrdiff_t kPlaneStride = 16;
  // Row y has red y × 4000 and alpha y × 9000 everywhere, so a swapped row shows.
  std::vector<std::byte> source(std::size_t(kSourceStride) * kHeight, std::byte{0xEE});
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    std::vector<std::array<std::uint16_t, 4>> row(
        kWidth, {std::uint16_t(y * 9000), std::uint16_t(y * 4000), 0, 0});
    const auto bytes = b64a(row);
    std::copy(bytes.begin(), bytes.end(), source.begin() + std::ptrdiff_t(kSourceStride) * y);
  }
  // 0xFFFF is beyond any ten-bit code, so a sample that still holds it was not written.
  std::vector<std::uint16_t> memory(4 * kPlaneStride * kHeight, 0xFFFF);
  YuvaPlanes planes;
  for (int p = 0; p < 4; ++p) {
    // The planes lie one after another, 16 × 5 = 80 samples each, so plane 2 starts at sample 160.
    planes.base[p] = memory.data() + std::ptrdiff_t(p) * kPlaneStride * kHeight;
    planes.stride[p] = kPlaneStride;
  }
  // Asks for rows 1 to 4. Both base pointers stay at row 0, so a row number indexes source and
  // planes alike.
  convertB64aRows(source.data(), kSourceStride, kWidth, 1, kHeight, planes);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    const Exact exact = reference(std::uint16_t(y * 9000), std::uint16_t(y * 4000), 0, 0);
    // Runs over the padding columns too, so a write past the row's width is caught. In row 4 the
    // first 11 columns must hold alpha 562 (36000 × 1023 / 65535 = 561.96) and the other 5 the
    // filler.
    for (std::uint32_t x = 0; x < kPlaneStride; ++x) {
      const bool written = y >= 1 && x < kWidth;  // row 0 was not asked for
      SCOPED_TRACE("row " + std::to_string(y) + " column " + std::to_string(x));
      EXPECT_EQ(planes.base[0][y * kPlaneStride + x], written ? std::lround(exact.y) : 0xFFFF);
      EXPECT_EQ(planes.base[2][y * kPlaneStride + x], written ? std::lround(exact.cr) : 0xFFFF);
      EXPECT_EQ(planes.base[3][y * kPlaneStride + x], written ? std::lround(exact.a) : 0xFFFF);
    }
  }
}

}  // namespace
