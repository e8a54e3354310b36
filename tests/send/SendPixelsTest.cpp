// The Send's pixel conversion: the reference against worked examples, and every kernel
// this CPU runs against the reference, over the values where a conversion goes wrong: edges
// of the range, every class of alpha, random pixels, both sides of every code's rounding
// boundary, NaN and infinities.
#include <tarvel/send/TarvelSendPixels.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace Tarvel;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Codes {
  std::uint16_t a, r, g, b;
  bool operator==(const Codes&) const = default;
};

Codes codesOf(const std::uint8_t* argb) {
  auto code = [&](int i) {
    return static_cast<std::uint16_t>((argb[2 * i] << 8) | argb[2 * i + 1]);
  };
  return {code(0), code(1), code(2), code(3)};
}

std::string describe(const float* rgba) {
  char text[160];
  std::snprintf(text, sizeof text, "(%.9g, %.9g, %.9g, %.9g)", rgba[0], rgba[1], rgba[2], rgba[3]);
  return text;
}

std::string describe(const Codes& c) {
  return std::to_string(c.a) + " " + std::to_string(c.r) + " " + std::to_string(c.g) + " " +
         std::to_string(c.b);
}

// Every kernel this CPU can run, for one gamut: the written-once kernel on each target this
// processor runs, and the hand-written ones.
std::vector<SendPixelConversion> kernels(bool wide) {
  std::vector<SendPixelConversion> all;
  for (Tarvel::Simd::Target target : Tarvel::Simd::runnableTargets()) {
    std::optional<SendPixelConversion> c = SendPixelConversion::make(wide, target);
    EXPECT_TRUE(c.has_value()) << Tarvel::Simd::targetName(target);
    if (c) all.push_back(*c);
  }
  for (SendPixelIsa isa : {SendPixelIsa::Scalar, SendPixelIsa::Avx2, SendPixelIsa::Avx512}) {
    if (std::optional<SendPixelConversion> c = SendPixelConversion::make(wide, isa)) {
      all.push_back(*c);
    }
  }
  return all;
}

Codes referenceCodes(const float* rgba, bool wide) {
  std::uint8_t out[8];
  sendReferencePixel(rgba, wide, out);
  return codesOf(out);
}

// How far the reference's value for colour c lies from the nearest half-way point between two
// codes; infinite where the reference does not round (c <= 0, c >= 1, NaN).
float tieDistance(float c) {
  if (!(c > 0.0f) || c >= 1.0f) return kInf;
  const float v = sendReferenceColourValue(c);
  return std::fabs(v - std::floor(v) - 0.5f);
}

// Converts `pixels` with every kernel and checks each pixel against the reference: alpha and
// every colour code equal, except a colour code one away where the reference sits within the
// tie margin of a half-way point. Returns how many codes were one away.
std::size_t expectLikeReference(const std::vector<float>& pixels, bool wide) {
  const std::size_t n = pixels.size() / 4;
  std::vector<Codes> expected(n);
  std::vector<float> colours(3 * n);
  for (std::size_t i = 0; i < n; ++i) {
    expected[i] = referenceCodes(&pixels[4 * i], wide);
    sendReferenceColours(&pixels[4 * i], wide, &colours[3 * i]);
  }
  std::size_t nearTies = 0;
  std::optional<std::vector<std::uint8_t>> first;
  for (const SendPixelConversion& c : kernels(wide)) {
    SCOPED_TRACE(c.kernelName());
    std::vector<std::uint8_t> out(8 * n);
    c.convertRow(pixels.data(), out.data(), n);
    std::size_t failures = 0;
    nearTies = 0;
    for (std::size_t i = 0; i < n && failures < 10; ++i) {
      const Codes got = codesOf(&out[8 * i]);
      const Codes want = expected[i];
      bool ok = got.a == want.a;
      const std::uint16_t gotColour[3] = {got.r, got.g, got.b};
      const std::uint16_t wantColour[3] = {want.r, want.g, want.b};
      for (int k = 0; k < 3; ++k) {
        if (gotColour[k] == wantColour[k]) continue;
        const bool oneAway = std::abs(int(gotColour[k]) - int(wantColour[k])) == 1;
        if (oneAway && tieDistance(colours[3 * i + k]) <= kSendTieMargin) {
          ++nearTies;
        } else {
          ok = false;
        }
      }
      if (!ok) {
        ++failures;
        ADD_FAILURE() << "pixel " << i << " " << describe(&pixels[4 * i]) << ": kernel "
                      << describe(got) << ", reference " << describe(want);
      }
    }
    // Every kernel gives the same bits.
    if (!first) {
      first = out;
    } else {
      EXPECT_TRUE(*first == out) << "the kernels differ from the scalar one";
    }
  }
  return nearTies;
}

std::vector<float> opaquePixelsOf(const std::vector<float>& colours) {
  std::vector<float> pixels;
  for (std::size_t i = 0; i < colours.size(); ++i) {
    pixels.insert(pixels.end(), {colours[i], colours[(i * 7 + 3) % colours.size()],
                                 colours[(i * 13 + 5) % colours.size()], 1.0f});
  }
  return pixels;
}

TEST(SendPixels, EdgesOfEveryStep) {
  const struct {
    const char* what;
    float rgba[4];
    bool wide;
    Codes codes;
  } rows[] = {
      // 0.5 x 65535 = 32767.5 rounds to even; 0.5 and 0.25 once divided by alpha.
      {"half alpha", {0.25f, 0.125f, 0.0f, 0.5f}, false, {32768, 46022, 32319, 0}},
      {"opaque, colour out of range", {2.0f, 1.0f, -0.5f, 1.0f}, false, {65535, 65535, 65535, 0}},
      {"alpha 0 leaves colour undivided", {0.5f, 0.25f, 0.0f, 0.0f}, false, {0, 46022, 32319, 0}},
      {"alpha above 1 leaves colour undivided",
       {0.5f, 0.25f, 2.0f, 1.5f},
       false,
       {65535, 46022, 32319, 65535}},
      {"alpha below 0 leaves colour undivided",
       {0.5f, 0.25f, -1.0f, -0.5f},
       false,
       {0, 46022, 32319, 0}},
      {"Rec. 2020 green, wide", {0.0f, 1.0f, 0.0f, 1.0f}, true, {65535, 0, 65535, 0}},
      {"Rec. 2020 green, not wide", {0.0f, 1.0f, 0.0f, 1.0f}, false, {65535, 0, 65535, 0}},
      {"straight colour reaching 1 exactly",
       {0.5f, 0.5f, 0.5f, 0.5f},
       false,
       {32768, 65535, 65535, 65535}},
      {"alpha so small the straight colour overflows",
       {0.5f, 1e-30f, 0.0f, 1e-45f},
       false,
       {0, 65535, 65535, 0}},
      {"NaN alpha: 0, colour undivided", {0.5f, 0.25f, 0.0f, kNaN}, false, {0, 46022, 32319, 0}},
      {"NaN colour", {kNaN, 0.25f, kNaN, 1.0f}, false, {65535, 0, 32319, 0}},
      {"infinite colour and alpha", {kInf, -kInf, 0.5f, kInf}, false, {65535, 65535, 0, 46022}},
      {"infinities cancelling in the matrix give NaN: 0",
       {kInf, kInf, 0.0f, 1.0f},
       true,
       {65535, 0, 0, 0}},
      {"negative zero and the smallest colour",
       {-0.0f, 1e-45f, 0.0f, 1.0f},
       false,
       {65535, 0, 0, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(describe(row.codes), describe(referenceCodes(row.rgba, row.wide)));
    for (const SendPixelConversion& c : kernels(row.wide)) {
      SCOPED_TRACE(c.kernelName());
      std::uint8_t out[8];
      c.convertRow(row.rgba, out, 1);
      EXPECT_EQ(describe(row.codes), describe(codesOf(out)));
    }
  }
}

TEST(SendPixels, TheBytesOfAHalfTransparentPixel) {
  const float pixel[4] = {0.25f, 0.125f, 0.0f, 0.5f};
  const std::vector<std::uint8_t> expected = {0x80, 0x00, 0xB3, 0xC6, 0x7E, 0x3F, 0x00, 0x00};
  std::vector<std::uint8_t> out(8);
  sendReferencePixel(pixel, false, out.data());
  EXPECT_EQ(expected, out);
  for (const SendPixelConversion& c : kernels(false)) {
    SCOPED_TRACE(c.kernelName());
    std::fill(out.begin(), out.end(), 0xAA);
    c.convertRow(pixel, out.data(), 1);
    EXPECT_EQ(expected, out);
  }
}

TEST(SendPixels, TheWideMatrixBeforeEncoding) {
  // Pure Rec. 2020 green is (-0.5876, 1.1329, -0.1006) in Rec. 709; a colour the matrix keeps
  // inside the range is encoded from the matrix's result.
  float rgb[3];
  const float green[4] = {0.0f, 1.0f, 0.0f, 1.0f};
  sendReferenceColours(green, true, rgb);
  EXPECT_FLOAT_EQ(-0.5876f, rgb[0]);
  EXPECT_FLOAT_EQ(1.1329f, rgb[1]);
  EXPECT_FLOAT_EQ(-0.1006f, rgb[2]);
  const float grey[4] = {0.25f, 0.25f, 0.25f, 0.5f};  // straight 0.5 on every channel
  sendReferenceColours(grey, true, rgb);
  EXPECT_FLOAT_EQ(0.5f * (1.6605f - 0.5876f - 0.0728f), rgb[0]);
  const Codes codes = referenceCodes(grey, true);
  EXPECT_EQ(sendReferenceColourCode(rgb[0]), codes.r);
  EXPECT_EQ(sendReferenceColourCode(rgb[2]), codes.b);
  EXPECT_NE(referenceCodes(grey, false).r, codes.r);
}

TEST(SendPixels, ColoursAcrossTheRange) {
  // Every 61st float from the smallest denormal up to 1, each as red, green and blue.
  std::vector<float> colours;
  for (std::uint32_t bits = 1; bits < std::bit_cast<std::uint32_t>(1.0f); bits += 61 * 97) {
    colours.push_back(std::bit_cast<float>(bits));
  }
  const std::size_t nearTies = expectLikeReference(opaquePixelsOf(colours), false);
  // Near-tie differences are rare: a kernel that rounds on its own would show many.
  EXPECT_LT(nearTies, colours.size() * 3 / 1000);
}

TEST(SendPixels, BothSidesOfEveryRoundingBoundary) {
  // For every code k, the smallest colour the reference codes as k, and floats a step or two
  // away (at the tie, where a kernel may be one code off) and 16 and 64 steps away (a code
  // spans at least 250 floats, so these lie beyond the margin at the top of the range and far
  // beyond it below: there every code must be the reference's).
  const std::int32_t steps[] = {-64, -16, -1, 0, 1, 16, 64};
  std::vector<float> colours;
  std::uint32_t low = 0;
  for (int k = 1; k <= 65535; ++k) {
    std::uint32_t high = std::bit_cast<std::uint32_t>(1.0f);
    while (high - low > 1) {
      const std::uint32_t mid = low + (high - low) / 2;
      (sendReferenceColourCode(std::bit_cast<float>(mid)) >= k ? high : low) = mid;
    }
    for (std::int32_t step : steps) colours.push_back(std::bit_cast<float>(high + step));
    low = high;
  }
  ASSERT_EQ(std::size(steps) * 65535u, colours.size());
  expectLikeReference(opaquePixelsOf(colours), false);
}

TEST(SendPixels, RandomPixelsOfEveryAlphaClass) {
  std::mt19937 random(20250304);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::uniform_real_distribution<float> wider(-0.5f, 1.5f);
  const float specials[] = {0.0f, -0.0f, 1.0f, kInf, -kInf, kNaN, 1e-45f, 1e-38f, 1e30f, -1e30f};
  auto alphaOf = [&](int kind) {
    switch (kind) {
      case 0:
        return 0.0f;
      case 1:
        return 1.0f;
      case 2:
        return unit(random);  // translucent
      case 3:
        return 1.0f + unit(random);  // above 1
      case 4:
        return -unit(random);  // below 0
      default:
        return specials[random() % std::size(specials)];
    }
  };
  std::vector<float> pixels;
  for (int i = 0; i < 200000; ++i) {
    const int kind = i % 6;
    const float a = alphaOf(kind);
    for (int channel = 0; channel < 3; ++channel) {
      // Premultiplied colours mostly, some out of range, some special.
      const int pick = static_cast<int>(random() % 16);
      const float c = pick == 0   ? specials[random() % std::size(specials)]
                      : pick == 1 ? wider(random) * 4.0f
                                  : wider(random) * (kind == 2 ? a : 1.0f);
      pixels.push_back(c);
    }
    pixels.push_back(a);
  }
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "wide" : "not wide");
    expectLikeReference(pixels, wide);
  }
}

TEST(SendPixels, APixelsBitsDoNotDependOnWhereItSits) {
  // Rows of every length up to 40 (the vector kernels' blocks and their tails) against the same
  // pixels converted one at a time.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> pixels;
  for (int i = 0; i < 40; ++i) {
    const float a = (i % 3 == 0) ? 1.0f : unit(random);
    pixels.insert(pixels.end(), {unit(random) * a, unit(random) * a, unit(random) * a, a});
  }
  for (bool wide : {false, true}) {
    for (const SendPixelConversion& c : kernels(wide)) {
      SCOPED_TRACE(c.kernelName() + (wide ? " wide" : ""));
      std::vector<std::uint8_t> single(8 * 40);
      for (int i = 0; i < 40; ++i) c.convertRow(&pixels[4 * i], &single[8 * i], 1);
      for (std::size_t length = 1; length <= 40; ++length) {
        // One byte past the row stays as it was.
        std::vector<std::uint8_t> row(8 * length + 1, 0xA5);
        c.convertRow(pixels.data(), row.data(), length);
        EXPECT_EQ(0xA5, row.back()) << length;
        row.pop_back();
        EXPECT_TRUE(std::equal(row.begin(), row.end(), single.begin())) << length;
      }
    }
  }
}

// A frame whose every pixel is distinct: red from the column, green from the row.
std::vector<float> distinctFrame(std::size_t width, std::size_t height, std::size_t rowFloats) {
  std::vector<float> frame(rowFloats * height, -7.0f);  // padding that codes unlike any pixel
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      float* p = &frame[y * rowFloats + 4 * x];
      p[0] = static_cast<float>(x + 1) / static_cast<float>(width + 1);
      p[1] = static_cast<float>(y + 1) / static_cast<float>(height + 1);
      p[2] = 0.5f;
      p[3] = 1.0f;
    }
  }
  return frame;
}

TEST(SendPixels, FramesTopRowFirstWhicheverWayTheSourceRuns) {
  const std::size_t width = 21;
  const std::size_t height = 5;
  const std::size_t rowFloats = 4 * width + 12;  // padded source rows
  const std::size_t outStride = 8 * width + 24;  // padded output rows
  const std::vector<float> frame = distinctFrame(width, height, rowFloats);
  const auto* src = reinterpret_cast<const std::uint8_t*>(frame.data());
  for (bool fromTop : {true, false}) {
    SCOPED_TRACE(fromTop ? "rows from the top" : "rows from the bottom");
    for (const SendPixelConversion& c : kernels(false)) {
      SCOPED_TRACE(c.kernelName());
      std::vector<std::uint8_t> out(outStride * height, 0xA5);
      c.convertFrame(src, rowFloats * 4, fromTop, out.data(), outStride, width, height);
      for (std::size_t y = 0; y < height; ++y) {
        const std::size_t sourceRow = fromTop ? y : height - 1 - y;
        for (std::size_t x = 0; x < width; ++x) {
          EXPECT_EQ(describe(referenceCodes(&frame[sourceRow * rowFloats + 4 * x], false)),
                    describe(codesOf(&out[y * outStride + 8 * x])))
              << "row " << y << " pixel " << x;
        }
        // The row's padding is the buffer's own.
        EXPECT_EQ(0xA5, out[y * outStride + 8 * width]);
      }
    }
  }
}

TEST(SendPixels, AFrameTooBigForTheCacheGivesTheSameBits) {
  // 1024 x 1024 output pixels are 8 MiB, where a frame is written around the cache.
  const std::size_t width = 1024;
  const std::size_t height = 1024;
  const std::vector<float> frame = distinctFrame(width, height, 4 * width);
  const auto* src = reinterpret_cast<const std::uint8_t*>(frame.data());
  for (const SendPixelConversion& c : kernels(true)) {
    SCOPED_TRACE(c.kernelName());
    if (c.target() == 0 && c.isa() == SendPixelIsa::Scalar) continue;  // slow, never streams
    // 64-byte aligned rows, as a pool's buffers have them.
    std::vector<std::uint8_t> whole(8 * width * height + 64);
    std::uint8_t* out =
        whole.data() + (64 - reinterpret_cast<std::uintptr_t>(whole.data()) % 64) % 64;
    c.convertFrame(src, 16 * width, true, out, 8 * width, width, height);
    std::vector<std::uint8_t> row(8 * width);
    for (std::size_t y = 0; y < height; y += 97) {
      c.convertRow(&frame[y * 4 * width], row.data(), width);
      EXPECT_TRUE(std::equal(row.begin(), row.end(), out + y * 8 * width)) << "row " << y;
    }
  }
}

}  // namespace
