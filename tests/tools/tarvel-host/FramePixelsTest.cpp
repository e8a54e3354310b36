// The pixel conversions of tarvel-host's files against their plain references: the banded
// float image against RenderedFrame::floatPixels in every format, the vector half widening
// against MTLHalfToFloat for every half, and the preview's table against the search through
// its thresholds.
#include "FramePixels.h"
#include "PreviewEncoding.h"

#include <tarvel/metal/MTLPixelConversion.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using namespace TarvelHostTool;
using TarvelHost::RenderedFrame;
using TarvelHost::RenderFormat;

TEST(FramePixels, EveryHalfWidensAsTheDeviceLoadsIt) {
  // Holds each 16-bit pattern once, at the index equal to its bits: zeros, subnormals, infinities
  // and NaNs included.
  std::vector<std::uint16_t> halves(65536);
  for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = std::uint16_t(i);
  // From odd places and with odd lengths, so that the runs of eight end anywhere.
  for (const std::size_t skip : {std::size_t(0), std::size_t(3)}) {
    for (const std::size_t tail : {std::size_t(0), std::size_t(5)}) {
      // The lengths 65536, 65531, 65533 and 65528 leave 0, 3, 5 and 0 elements after the last full
      // run of eight.
      const std::size_t count = halves.size() - skip - tail;
      std::vector<float> out(count, -7.0f);
      widenHalves(halves.data() + skip, out.data(), count);
      int wrong = 0;
      for (std::size_t i = 0; i < count && wrong < 5; ++i) {
        const float expected = MTLHalfToFloat(halves[skip + i]);
        // Compares bits, since a NaN never equals itself and -0.0 equals 0.0 as floats.
        if (std::bit_cast<std::uint32_t>(out[i]) != std::bit_cast<std::uint32_t>(expected)) {
          ++wrong;
          ADD_FAILURE() << "half 0x" << std::hex << halves[skip + i] << " widens to 0x"
                        << std::bit_cast<std::uint32_t>(out[i]) << ", expected 0x"
                        << std::bit_cast<std::uint32_t>(expected);
        }
      }
    }
  }
}

TEST(FramePixels, TheBandedImageIsTheFramesFloatPixels) {
  std::mt19937 random(7);
  for (const RenderFormat format :
       {RenderFormat::RGBA32Float, RenderFormat::RGBA16Float, RenderFormat::BGRA8Unorm}) {
    SCOPED_TRACE(TarvelHost::renderFormatName(format));
    RenderedFrame frame;
    frame.format = format;
    frame.width = 613;  // bands end inside rows
    frame.height = 219;
    frame.bytes.resize(frame.bytesPerRow() * std::size_t(frame.height));
    // The fixed seed repeats the same picture each run. Random bytes also form NaNs and infinities
    // in the float formats, which is why the result is compared with memcmp.
    for (auto& byte : frame.bytes) byte = std::uint8_t(random());
    const FramePixels pixels = framePixels(frame);
    const std::vector<float> expected = frame.floatPixels();
    ASSERT_EQ(pixels.pixels * 4, expected.size());
    EXPECT_EQ(std::memcmp(pixels.rgba.get(), expected.data(), expected.size() * 4), 0);
  }
  // Ten bytes are too few for 4 × 2 pixels in any of the formats above; even four bytes a pixel
  // would need 32. The result must still have its full size, 8 pixels or 32 floats, all zero.
  RenderedFrame shortFrame;
  shortFrame.width = 4;
  shortFrame.height = 2;
  shortFrame.bytes.resize(10);
  const FramePixels zeros = framePixels(shortFrame);
  ASSERT_EQ(zeros.pixels, 8u);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(zeros.rgba[i], 0.0f);
}

TEST(PreviewEncoding, TheTableGivesTheBytesOfTheSearch) {
  const PreviewEncoding encode;
  std::vector<float> values = {0.0f,
                               -0.0f,
                               -1.0f,
                               1.0f,
                               2.0f,
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN(),
                               std::numeric_limits<float>::denorm_min(),
                               std::numeric_limits<float>::min(),
                               std::nextafter(1.0f, 0.0f)};
  // Around every threshold, which the search finds by comparing to exactly these values.
  for (int b = 1; b < 256; ++b) {
    // The value at which the encoding rounds up from byte b - 1 to b. For b = 128 that is (127.5 /
    // 255)^1.961 = 0.5^1.961, about 0.257.
    float t = std::pow((float(b) - 0.5f) / 255.0f, 1.961f);
    // Three steps down and then seven values in a row cover the computed threshold and three
    // neighbours on each side, so a last-digit difference in pow() does not miss the real one.
    for (int step = 0; step < 3; ++step) t = std::nextafter(t, 0.0f);
    for (int step = 0; step < 7; ++step, t = std::nextafter(t, 2.0f)) values.push_back(t);
  }
  // Both ends of every bucket of the table.
  for (std::uint32_t bits = 1u << 16; bits < 0x3F800000u; bits += 1u << 16) {
    values.push_back(std::bit_cast<float>(bits));
    values.push_back(std::bit_cast<float>(bits - 1));
  }
  std::mt19937 random(11);
  std::uniform_real_distribution<float> anywhere(0.0f, 1.2f);
  for (int i = 0; i < 200000; ++i) values.push_back(anywhere(random));
  int wrong = 0;
  for (const float v : values) {
    // The counter moves only on a mismatch, so at most five are reported out of more than 200,000
    // values.
    if (encode(v) != encode.bySearch(v) && wrong++ < 5) {
      ADD_FAILURE() << "value " << v << " (0x" << std::hex << std::bit_cast<std::uint32_t>(v)
                    << std::dec << ") encodes to " << int(encode(v)) << ", the search gives "
                    << int(encode.bySearch(v));
    }
  }
  // Table and search could agree on a wrong curve, so one value worked out independently is
  // checked as well.
  EXPECT_EQ(encode(0.5f), 179);  // 0.5^(1/1.961) × 255 = 179.07
}

}  // namespace
