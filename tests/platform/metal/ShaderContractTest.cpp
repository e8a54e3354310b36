// The bundle's shaders under exactly the bindings the frame render uses: rows and columns of
// the picture land on the same rows and columns of the target, bit for bit, at every size;
// smaller pictures scale up by nearest texel; missing bindings fail the work, not the process.
#include "MetalTestRig.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

namespace {

using namespace MetalTest;

// Every component of every pixel distinct, and distinguishable as to row, column and channel.
std::vector<float> distinctPicture(std::uint32_t width, std::uint32_t height) {
  std::vector<float> rgba(std::size_t(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::uint32_t c = 0; c < 4; ++c) {
        // Steps of 1000, 1 and 0.125 keep row, column and channel apart while the width stays
        // below 1000. Pixel (3, 2), channel 1 holds 2000 + 3 + 0.125 − 0.0625 = 2003.0625. The
        // offset keeps every value off zero, and for the sizes used here the sums are exact in a
        // float, so results can be compared for equality.
        rgba[(std::size_t(y) * width + x) * 4 + c] =
            float(y) * 1000.0f + float(x) + float(c) * 0.125f - 0.0625f;
      }
    }
  }
  return rgba;
}

// GoogleTest builds a new fixture for each test, so no test sees another's queue or library. The
// members initialise in declaration order: device has to stay first, since the other two are made
// from it.
class ShaderContract : public ::testing::Test {
 protected:
  std::shared_ptr<MTLDevice> device = MTLCreateSystemDefaultDevice();
  std::shared_ptr<MTLCommandQueue> queue = device->newCommandQueue();
  std::shared_ptr<MTLLibrary> library = device->newDefaultLibrary();

  // The format has to be that of the texture the test draws into, as Metal ties a pipeline to its
  // attachment's pixel format.
  std::shared_ptr<MTLRenderPipelineState> picturePipeline(MTLPixelFormat format) {
    return makePipeline(library, "vertexShader", "fragmentShader", format);
  }
};

TEST_F(ShaderContract, TheDefaultLibraryHoldsBothFunctions) {
  ASSERT_TRUE(library);
  auto vertex = library->newFunctionWithName("vertexShader");
  auto fragment = library->newFunctionWithName("fragmentShader");
  ASSERT_TRUE(vertex);
  ASSERT_TRUE(fragment);
  EXPECT_EQ(vertex->functionType(), MTLFunctionTypeVertex);
  EXPECT_EQ(fragment->functionType(), MTLFunctionTypeFragment);
  EXPECT_EQ(vertex->device(), device);
  // An unknown name has to give null, not some other function of the library.
  EXPECT_FALSE(library->newFunctionWithName("brightnessShader"));
}

TEST_F(ShaderContract, PictureRowsAndColumnsLandOnTheSameTargetPixels) {
  auto pipeline = picturePipeline(MTLPixelFormatRGBA32Float);
  ASSERT_TRUE(pipeline);
  // Mostly unequal sides, so that swapping width and height would show, with single rows and
  // single columns among them.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
      {1, 1}, {2, 3}, {3, 2}, {7, 5}, {64, 1}, {65, 2}, {97, 61}, {1, 130}, {256, 144}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const auto rgba = distinctPicture(w, h);
    auto picture = makePicture(device, w, h, rgba);
    auto target = makeTexture(device, w, h, MTLPixelFormatRGBA32Float);
    // Brightness 1 multiplies the colour by one, which leaves its bits as they were.
    auto buffer = drawPicture(queue, pipeline, target, picture, 1.0f);
    ASSERT_EQ(buffer->status(), MTLCommandBufferStatusCompleted);
    const auto out = readFloats(*target);
    // Bit patterns are compared because == would accept −0 for +0. In the message, i = 38 at width
    // 7 is pixel 9, which is column 2, row 1, channel 2.
    for (std::size_t i = 0; i < rgba.size(); ++i) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(rgba[i]))
          << "pixel " << (i / 4) % w << "," << (i / 4) / w << " channel " << i % 4;
    }
  }
}

// Odd picture sizes never put a pixel centre exactly on a texel boundary, so the nearest texel
// of each target pixel is unambiguous: floor((x + 0.5) × picture width / target width).
TEST_F(ShaderContract, SmallerPicturesScaleUpByNearestTexel) {
  auto pipeline = picturePipeline(MTLPixelFormatRGBA32Float);
  // Picture size, then target size. Both picture sides must stay odd: (2x + 1) × pw is then odd
  // and never a multiple of the even 2 × tw, which is what keeps centres off the texel boundaries.
  const struct {
    std::uint32_t pw, ph, tw, th;
  } rows[] = {{1, 1, 6, 4}, {3, 5, 8, 7}, {7, 3, 4, 9}, {5, 5, 16, 16}, {3, 1, 3, 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.pw) + "x" + std::to_string(r.ph) + " onto " +
                 std::to_string(r.tw) + "x" + std::to_string(r.th));
    const auto rgba = distinctPicture(r.pw, r.ph);
    auto target = makeTexture(device, r.tw, r.th, MTLPixelFormatRGBA32Float);
    auto buffer = drawPicture(queue, pipeline, target, makePicture(device, r.pw, r.ph, rgba), 1.0f);
    ASSERT_EQ(buffer->status(), MTLCommandBufferStatusCompleted);
    const auto out = readFloats(*target);
    for (std::uint32_t y = 0; y < r.th; ++y) {
      for (std::uint32_t x = 0; x < r.tw; ++x) {
        // The floor formula with both sides doubled, so that it stays in whole numbers. For 3
        // texels onto 8 pixels, x = 2 gives 15 / 16 = 0, x = 3 gives 21 / 16 = 1 and x = 7 gives
        // 45 / 16 = 2. As 2x + 1 is below 2 × tw, the result stays below pw.
        const std::uint32_t sx = (2 * x + 1) * r.pw / (2 * r.tw);
        const std::uint32_t sy = (2 * y + 1) * r.ph / (2 * r.th);
        for (int c = 0; c < 4; ++c) {
          ASSERT_EQ(out[(y * r.tw + x) * 4 + c], rgba[(sy * r.pw + sx) * 4 + c])
              << "pixel " << x << "," << y;
        }
      }
    }
  }
}

TEST_F(ShaderContract, BrightnessScalesColourButNotAlpha) {
  auto pipeline = picturePipeline(MTLPixelFormatRGBA32Float);
  // Two pixels with colours below 0 and above 1, so that clamping would show, and alphas of 0.75
  // and −0.5 that must come back unchanged. Halving these values is exact, so the results are
  // compared without a tolerance.
  const std::vector<float> rgba = {0.5f, -2.0f, 8.0f, 0.75f, 1.0f, 0.0f, 0.25f, -0.5f};
  auto target = makeTexture(device, 2, 1, MTLPixelFormatRGBA32Float);
  auto buffer = drawPicture(queue, pipeline, target, makePicture(device, 2, 1, rgba), 0.5f);
  ASSERT_EQ(buffer->status(), MTLCommandBufferStatusCompleted);
  EXPECT_EQ(readFloats(*target),
            (std::vector<float>{0.25f, -1.0f, 4.0f, 0.75f, 0.5f, 0.0f, 0.125f, -0.5f}));
}

// A binding left out is the caller's fault: the command buffer fails and says which binding.
TEST_F(ShaderContract, MissingOrShortBindingsFailTheCommandBuffer) {
  auto pipeline = picturePipeline(MTLPixelFormatRGBA32Float);
  const auto rgba = distinctPicture(4, 4);
  auto picture = makePicture(device, 4, 4, rgba);
  // omit tells drawPicture what to leave out or cut short; reason is the text the error must
  // contain. Vertices and brightness can both be at buffer index 0 because Metal numbers the
  // vertex and fragment stages' buffers separately.
  const struct {
    const char* omit;
    const char* reason;
  } rows[] = {
      {"vertices", "needs 64 bytes at buffer index 0; 0 bound"},
      {"shortVertices", "needs 64 bytes at buffer index 0; 48 bound"},
      {"viewportSize", "needs 8 bytes at buffer index 1; 0 bound"},
      {"picture", "needs a texture at index 0"},
      {"brightness", "needs 4 bytes at buffer index 0; 0 bound"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.omit);
    auto target = makeTexture(device, 4, 4, MTLPixelFormatRGBA32Float);
    auto buffer = drawPicture(queue, pipeline, target, picture, 1.0f, r.omit);
    ASSERT_EQ(buffer->status(), MTLCommandBufferStatusError);
    // Stops the test here if there is no error object, since the lines below dereference it.
    ASSERT_TRUE(buffer->error());
    EXPECT_EQ(buffer->error()->domain, MTLCommandBufferErrorDomain);
    EXPECT_NE(buffer->error()->localizedDescription.find(r.reason), std::string::npos)
        << buffer->error()->localizedDescription;
  }

  // Here every binding is present, but the texture bound as the picture was made without
  // permission to be read by shaders, which must fail the draw just the same.
  auto d = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormatRGBA32Float, 4, 4,
                                                                    false);
  d.usage = MTLTextureUsageRenderTarget;  // no shader read
  auto unreadable = device->newTextureWithDescriptor(d);
  auto target = makeTexture(device, 4, 4, MTLPixelFormatRGBA32Float);
  auto buffer = drawPicture(queue, pipeline, target, unreadable, 1.0f);
  ASSERT_EQ(buffer->status(), MTLCommandBufferStatusError);
  EXPECT_NE(buffer->error()->localizedDescription.find("lacks shader-read usage"),
            std::string::npos);
}

}  // namespace
