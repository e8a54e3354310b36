// The chosen row stores (vector ones where the CPU has them) against the plain per-value stores,
// byte for byte: a sweep of float bit patterns with every special value, at every row length
// up to a few vectors so that each tail is taken.
#include <tarvel/metal/MTLPixelConversion.h>

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<float> sweep() {
  std::vector<float> values;
  // Every 2^14th bit pattern: all exponents, both signs, NaNs with many payloads.
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 1u << 14) {
    values.push_back(std::bit_cast<float>(std::uint32_t(bits)));
  }
  const float specials[] = {0.0f,
                            -0.0f,
                            1.0f,
                            -1.0f,
                            0.5f,
                            65504.0f,
                            65519.99f,
                            65520.0f,
                            65536.0f,
                            0x1p-14f,
                            0x1p-24f,
                            0x1p-25f,
                            0x1.8p-24f,
                            0x1p-126f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(),
                            std::bit_cast<float>(0x7F800001u),
                            std::bit_cast<float>(0xFFC00123u),
                            127.5f / 255.0f,
                            0.5f / 255.0f,
                            254.5f / 255.0f,
                            1.0f / 255.0f,
                            std::nextafter(1.0f, 0.0f),
                            std::nextafter(0.0f, 1.0f)};
  values.insert(values.end(), std::begin(specials), std::end(specials));
  // Halfway cases between neighbouring halves and neighbouring 8-bit steps.
  for (std::uint32_t h = 0; h < 0x7C00; h += 7) {
    values.push_back(std::bit_cast<float>(((h + 0x1C000u) << 13) + 0x1000u));
  }
  for (int k = 0; k < 255; ++k) values.push_back(float((k + 0.5) / 255.0));
  std::mt19937 random(7);
  std::uniform_real_distribution<float> unit(-0.25f, 1.25f);
  for (int k = 0; k < 4096; ++k) values.push_back(unit(random));
  while (values.size() % 4 != 0) values.push_back(0.25f);
  return values;
}

// The chosen store, the store of every target this processor runs, and the hand-written one
// where it runs, by name.
std::vector<std::pair<std::string, MTLStoreRowFunction>> stores(MTLPixelFormat format) {
  std::vector<std::pair<std::string, MTLStoreRowFunction>> all;
  all.emplace_back("chosen", MTLStoreRowFunctionForPixelFormat(format));
  for (Tarvel::Simd::Target target : Tarvel::Simd::runnableTargets()) {
    all.emplace_back(Tarvel::Simd::targetName(target),
                     MTLStoreRowFunctionForPixelFormat(format, target));
  }
  if (MTLStoreRowFunction hand = MTLHandWrittenStoreRowFunctionForPixelFormat(format)) {
    all.emplace_back("hand-written avx2", hand);
  }
  return all;
}

TEST(RowStores, MatchThePlainStoresByteForByte) {
  const std::vector<float> values = sweep();
  for (const MTLPixelFormat format :
       {MTLPixelFormatRGBA32Float, MTLPixelFormatRGBA16Float, MTLPixelFormatBGRA8Unorm})
    for (const auto& [name, chosen] : stores(format)) {
      SCOPED_TRACE(std::to_string(int(format)) + " " + name);
      const MTLStoreRowFunction plain = MTLPortableStoreRowFunctionForPixelFormat(format);
      ASSERT_NE(nullptr, chosen);
      ASSERT_NE(nullptr, plain);
      const std::size_t pixelBytes = MTLPixelFormatBytesPerPixel(format);
      const std::uint32_t pixels = std::uint32_t(values.size() / 4);
      std::vector<std::byte> got(pixels * pixelBytes), expected(pixels * pixelBytes);
      chosen(got.data(), values.data(), pixels);
      plain(expected.data(), values.data(), pixels);
      for (std::uint32_t p = 0; p < pixels; ++p) {
        ASSERT_EQ(0, std::memcmp(got.data() + p * pixelBytes, expected.data() + p * pixelBytes,
                                 pixelBytes))
            << "pixel " << p << " holds " << std::hex << std::bit_cast<std::uint32_t>(values[p * 4])
            << " " << std::bit_cast<std::uint32_t>(values[p * 4 + 1]) << " "
            << std::bit_cast<std::uint32_t>(values[p * 4 + 2]) << " "
            << std::bit_cast<std::uint32_t>(values[p * 4 + 3]);
      }
      // Short rows: every tail length up to a few of the widest vectors, and nothing written past
      // the row.
      for (std::uint32_t count = 0; count <= 40; ++count) {
        SCOPED_TRACE(count);
        std::vector<std::byte> a((count + 1) * pixelBytes, std::byte{0xAB});
        std::vector<std::byte> b((count + 1) * pixelBytes, std::byte{0xAB});
        chosen(a.data(), values.data() + 4 * 37, count);
        plain(b.data(), values.data() + 4 * 37, count);
        EXPECT_EQ(a, b);
      }
    }
}

}  // namespace
