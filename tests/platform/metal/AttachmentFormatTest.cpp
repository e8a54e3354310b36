// The three attachment formats written through a real draw and a clear, against plain
// references: float bits unchanged, the IEEE half conversion (ReferenceHalf.h), and the nearest
// 8-bit value with ties to even, stored B, G, R, A.
#include "MetalTestRig.h"
#include "ReferenceHalf.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

namespace {

using namespace MetalTest;

// Works out the expected byte in long double, where 255 times a 24-bit float is exact, so a tie is
// a real tie and not a rounding accident. NaN must leave first: it fails both range comparisons,
// and converting it to an integer at the end would be undefined. For 0.5 the product is 127.5, k
// becomes 128, which is already even, and stays; 0.00196 gives about 0.4998 and so 0.
std::uint8_t referenceUnorm8(float f) {
  if (std::isnan(f) || f <= 0) return 0;
  if (f >= 1) return 255;
  const long double exact = 255.0L * f;
  long double k = std::floor(exact + 0.5L);
  if (k - exact == 0.5L && std::fmod(k, 2.0L) != 0) k -= 1;  // a tie goes to the even neighbour
  return std::uint8_t(k);
}

// Distinct ordinary values plus the awkward ones, spread so that every row and channel differ.
std::vector<float> awkwardPicture(std::uint32_t width, std::uint32_t height) {
  // Range ends and rounding edges: 65504 is the largest finite half and 65520 the first value to
  // round to infinity; 0x1p-24 is the smallest half above zero, and 0x1p-25 lies midway between it
  // and zero.
  const float specials[] = {-0.0f,    -1.0f,        2.0f,      INFINITY, -INFINITY, std::nanf(""),
                            65504.0f, 65520.0f,     -70000.0f, 0x1p-24f, 0x1p-25f,  1e-30f,
                            0.5f,     127.5f / 255, 0.00196f,  1.0f,     0.999f,    1e-3f};
  std::vector<float> rgba(std::size_t(width) * height * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    // Each third float is a special. As 3 and 4 share no factor, the specials move through the
    // channels: i = 0 is red, 3 alpha, 6 blue, 9 green. The fill between them runs from -0.03 to
    // about 1.04 once i passes 976, so it also crosses both clamping ends of the 8-bit format.
    rgba[i] =
        (i % 3 == 0) ? specials[(i / 3) % std::size(specials)] : float(i % 977) / 911.0f - 0.03f;
  }
  return rgba;
}

class AttachmentFormat : public ::testing::TestWithParam<MTLPixelFormat> {
 protected:
  // Declared before the queue because members are initialised in this order and the queue is made
  // from the device.
  std::shared_ptr<MTLDevice> device = MTLCreateSystemDefaultDevice();
  std::shared_ptr<MTLCommandQueue> queue = device->newCommandQueue();

  // Checks one stored pixel against the references for the parameter's format.
  static void expectStored(MTLPixelFormat format, const std::uint8_t* got, const float* rgba,
                           const std::string& where) {
    // A failed ASSERT returns from this function only, so the callers' loops go on and report
    // later pixels too.
    switch (format) {
      case MTLPixelFormatRGBA32Float:
        for (int c = 0; c < 4; ++c) {
          std::uint32_t bits;
          std::memcpy(&bits, got + c * 4, 4);
          if (std::isnan(rgba[c])) {
            ASSERT_TRUE(std::isnan(std::bit_cast<float>(bits))) << where;
          } else {
            // Comparing bits tells -0.0 from 0.0, which a float comparison would call equal. NaN
            // is handled apart because its payload bits are left open.
            ASSERT_EQ(bits, std::bit_cast<std::uint32_t>(rgba[c])) << where << " channel " << c;
          }
        }
        break;
      case MTLPixelFormatRGBA16Float:
        for (int c = 0; c < 4; ++c) {
          std::uint16_t half;
          std::memcpy(&half, got + c * 2, 2);
          ASSERT_TRUE(ReferenceHalf::available()) << "no reference half conversion here";
          const std::uint16_t expected = ReferenceHalf::fromFloat(rgba[c]);
          if (std::isnan(rgba[c])) {
            // An exponent of all ones with a non-zero fraction is a NaN; with a zero fraction it
            // would be infinity.
            ASSERT_TRUE((half & 0x7C00) == 0x7C00 && (half & 0x3FF) != 0) << where;
          } else {
            ASSERT_EQ(half, expected) << where << " channel " << c << " value " << rgba[c];
          }
        }
        break;
      case MTLPixelFormatBGRA8Unorm: {
        // Memory order is B, G, R, A, so the reference takes channel 2 first and channel 0 third.
        const std::uint8_t expected[4] = {referenceUnorm8(rgba[2]), referenceUnorm8(rgba[1]),
                                          referenceUnorm8(rgba[0]), referenceUnorm8(rgba[3])};
        for (int c = 0; c < 4; ++c) {
          ASSERT_EQ(unsigned(got[c]), unsigned(expected[c])) << where << " byte " << c;
        }
        break;
      }
      // A format added to the suite without a reference here fails instead of passing unchecked.
      default:
        FAIL() << "format " << format;
    }
  }
};

TEST_P(AttachmentFormat, DrawnPicturesAreStoredInTheAttachmentFormat) {
  const MTLPixelFormat format = GetParam();
  auto library = device->newDefaultLibrary();
  auto pipeline = makePipeline(library, "vertexShader", "fragmentShader", format);
  ASSERT_TRUE(pipeline);
  // One pixel holds just the first two specials, -0.0 and -1. The 7x5 picture, with 140 floats, is
  // the first to hold all 18, and 130x3, with 1560, is the one long enough for the fill to wrap at
  // 977.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {3, 2}, {7, 5}, {130, 3}};
  for (const auto& [w, h] : sizes) {
    const auto rgba = awkwardPicture(w, h);
    auto target = makeTexture(device, w, h, format);
    auto buffer = drawPicture(queue, pipeline, target, makePicture(device, w, h, rgba), 1.0f);
    ASSERT_EQ(buffer->status(), MTLCommandBufferStatusCompleted);
    const auto bytes = readBytes(*target);
    const std::uint32_t bpp = MTLPixelFormatBytesPerPixel(format);
    for (std::uint32_t i = 0; i < w * h; ++i) {
      // Pixels are indexed as tightly packed rows, so i counts across rows and i % w, i / w give
      // back the column and row.
      expectStored(format, &bytes[i * bpp], &rgba[i * 4],
                   std::to_string(w) + "x" + std::to_string(h) + " pixel " + std::to_string(i % w) +
                       "," + std::to_string(i / w));
    }
  }
}

TEST_P(AttachmentFormat, ClearLoadActionWritesTheClearColourAndLoadKeepsContents) {
  const MTLPixelFormat format = GetParam();
  auto target = makeTexture(device, 3, 2, format);
  // The second colour leaves the 0 to 1 range on purpose. In BGRA8 it must store B 26, G 255, R 0,
  // A 85, while the float formats keep -0.25 and 2.0.
  const MTLClearColor colours[] = {{1.0, 0.5, 0.0, 1.0}, {-0.25, 2.0, 0.1, 0.333}};
  for (const MTLClearColor& colour : colours) {
    auto buffer = runPass(queue, target, colour, [](MTLRenderCommandEncoder&) {});
    ASSERT_EQ(buffer->status(), MTLCommandBufferStatusCompleted);
    // Narrowed to float before the comparison, so 0.1 is expected as the nearest float and not as
    // the double.
    const float rgba[4] = {float(colour.red), float(colour.green), float(colour.blue),
                           float(colour.alpha)};
    const auto bytes = readBytes(*target);
    const std::uint32_t bpp = MTLPixelFormatBytesPerPixel(format);
    for (std::uint32_t i = 0; i < 6; ++i) {
      expectStored(format, &bytes[i * bpp], rgba, "pixel " + std::to_string(i));
    }
    for (MTLLoadAction keep : {MTLLoadActionLoad, MTLLoadActionDontCare}) {
      auto again = queue->commandBuffer();
      MTLRenderPassDescriptor pass;
      pass.colorAttachments[0].texture = target;
      pass.colorAttachments[0].loadAction = keep;
      // A decoy: neither load action may apply this colour, and if one did, the bytes would no
      // longer match those read after the clear. DontCare is held to the same result as Load.
      pass.colorAttachments[0].clearColor = {0.7, 0.7, 0.7, 0.7};
      auto encoder = again->renderCommandEncoderWithDescriptor(pass);
      ASSERT_TRUE(encoder);
      encoder->endEncoding();
      again->commit();
      again->waitUntilCompleted();
      EXPECT_EQ(readBytes(*target), bytes) << "load action " << keep;
    }
  }
}

// The frame render's clear colour in BGRA: bytes B 0, G 128, R 255, A 255.
TEST(AttachmentFormatBGRA, TheRenderClearColourIsStoredBlueFirst) {
  auto device = MTLCreateSystemDefaultDevice();
  auto target = makeTexture(device, 1, 1, MTLPixelFormatBGRA8Unorm);
  auto buffer = runPass(device->newCommandQueue(), target, MTLClearColor{1.0, 0.5, 0.0, 1.0},
                        [](MTLRenderCommandEncoder&) {});
  ASSERT_EQ(buffer->status(), MTLCommandBufferStatusCompleted);
  // Green 0.5 scales to 127.5, a tie that goes to the even 128; truncation would leave 127.
  EXPECT_EQ(readBytes(*target), (std::vector<std::uint8_t>{0, 128, 255, 255}));
}

// The suffix is the format's numeric value, such as Format125 for RGBA32Float, which keeps test
// names to letters and digits as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Formats, AttachmentFormat,
                         ::testing::Values(MTLPixelFormatRGBA32Float, MTLPixelFormatRGBA16Float,
                                           MTLPixelFormatBGRA8Unorm),
                         [](const auto& p) { return "Format" + std::to_string(p.param); });

}  // namespace
