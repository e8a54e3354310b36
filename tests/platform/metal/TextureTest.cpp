/*
 * Checks what a texture promises the code that uses it: which descriptors give one, how bytes go
 * in and out, what it holds before anything is written, and how it shares memory with an
 * IOSurface. Requests that cannot be met are expected to give null or false. Most tests write
 * through replaceRegion and read back through the rig's helpers, so they cover both directions of
 * the copy. The surface test instead lets a render pass write, then reads the surface's own
 * memory, which shows that the two are one.
 */
#include <tarvel/surface/IOSurface.h>
#include "MetalTestRig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace MetalTest;

TEST(Texture, OnlyFormatsAndSizesTheDeviceStoresAreMade) {
  auto device = MTLCreateSystemDefaultDevice();
  const auto d = [](MTLPixelFormat f, NSUInteger w, NSUInteger h, bool mip = false) {
    return MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(f, w, h, mip);
  };
  for (MTLPixelFormat f :
       {MTLPixelFormatRGBA32Float, MTLPixelFormatRGBA16Float, MTLPixelFormatBGRA8Unorm}) {
    // Unequal sides, so that a swapped width and height would show. Usage and storage mode are
    // left as the descriptor sets them, so the checks below also pin those defaults.
    auto t = device->newTextureWithDescriptor(d(f, 5, 3));
    ASSERT_TRUE(t) << f;
    EXPECT_EQ(t->pixelFormat(), f);
    EXPECT_EQ(t->width(), 5u);
    EXPECT_EQ(t->height(), 3u);
    EXPECT_EQ(t->usage(), MTLTextureUsageShaderRead);
    EXPECT_EQ(t->storageMode(), MTLStorageModeShared);
    EXPECT_EQ(t->device(), device);
  }
  // Each row departs from an acceptable 4 × 4 descriptor in one respect, so a texture made here
  // points at the check that let it through. The height is just one past the limit.
  const struct {
    const char* why;
    MTLTextureDescriptor d;
  } refused[] = {{"RGBA8Unorm", d(MTLPixelFormatRGBA8Unorm, 4, 4)},
                 {"invalid format", d(MTLPixelFormatInvalid, 4, 4)},
                 {"zero width", d(MTLPixelFormatRGBA32Float, 0, 4)},
                 {"too tall", d(MTLPixelFormatRGBA32Float, 4, MTLTexture::kMaxDimension + 1)},
                 {"mipmapped", d(MTLPixelFormatRGBA32Float, 4, 4, true)}};
  for (const auto& r : refused) EXPECT_FALSE(device->newTextureWithDescriptor(r.d)) << r.why;
}

// Rows of the source are `bytesPerRow` apart; the bytes between rows must not be copied.
TEST(Texture, ReplaceRegionHonoursBytesPerRowAndOrigin) {
  auto device = MTLCreateSystemDefaultDevice();
  auto t = makeTexture(device, 4, 3, MTLPixelFormatBGRA8Unorm);
  // 16 bytes of pixels and 5 of padding make 21. Pixel bytes count from 0 to 47 and the padding is
  // 0xEE, so a copy that took rows as 16 apart would put 0xEE at byte 16, where 16 is expected.
  const std::size_t stride = 4 * 4 + 5;  // five padding bytes per row
  std::vector<std::uint8_t> source(stride * 3, 0xEE);
  for (std::size_t y = 0; y < 3; ++y) {
    for (std::size_t x = 0; x < 16; ++x) source[y * stride + x] = std::uint8_t(y * 16 + x);
  }
  ASSERT_TRUE(t->replaceRegion(MTLRegionMake2D(0, 0, 4, 3), 0, source.data(), stride));
  auto bytes = readBytes(*t);
  for (std::size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], i) << i;

  // A 2 × 1 region at (1, 2), from a source with its own stride.
  const std::uint8_t patch[8] = {200, 201, 202, 203, 204, 205, 206, 207};
  ASSERT_TRUE(t->replaceRegion(MTLRegionMake2D(1, 2, 2, 1), 0, patch, 8));
  bytes = readBytes(*t);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Row 2 starts at byte 32 and column 1 is 4 bytes further, so the patch fills bytes 36 to 43.
    // Byte 40, for example, must be patch[4] = 204, and everything around it keeps its old count.
    const bool patched = i >= 2 * 16 + 4 && i < 2 * 16 + 12;
    ASSERT_EQ(bytes[i], patched ? patch[i - 36] : i) << i;
  }

  // getBytes with a padded stride: padding untouched.
  std::vector<std::uint8_t> out(2 * 12, 0x11);
  // Two pixels from column 2 take 8 bytes of each 12-byte output row, leaving 4 of padding. The
  // first byte comes from row 1, byte 8, which is 16 + 8 = 24. The second output row starts at
  // texture byte 32 + 8 = 40, inside the patch written above.
  ASSERT_TRUE(t->getBytes(out.data(), 12, MTLRegionMake2D(2, 1, 2, 2), 0));
  EXPECT_EQ(out[0], 16 + 8);
  EXPECT_EQ(out[7], 16 + 15);
  EXPECT_EQ(out[8], 0x11);
  EXPECT_EQ(out[12], patch[4]);
}

TEST(Texture, ReplaceRegionRefusesWhatDoesNotFitAndChangesNothing) {
  auto device = MTLCreateSystemDefaultDevice();
  auto t = makeTexture(device, 4, 4, MTLPixelFormatRGBA32Float);
  // Nines, so that even a partly performed copy would show against the zeros expected at the end.
  const std::vector<float> data(4 * 4 * 4, 9.0f);
  // A full row is 4 pixels of 16 bytes, 64 in all, so 63 is one byte short. The first two regions
  // end at 1 + 4 = 5 and 3 + 2 = 5, one past the side of 4.
  const struct {
    const char* why;
    MTLRegion region;
    NSUInteger level;
    NSUInteger bytesPerRow;
    const void* bytes;
  } rows[] = {
      {"beyond the right edge", MTLRegionMake2D(1, 0, 4, 1), 0, 64, data.data()},
      {"beyond the bottom", MTLRegionMake2D(0, 3, 1, 2), 0, 64, data.data()},
      {"origin past the edge", MTLRegionMake2D(5, 0, 0, 1), 0, 64, data.data()},
      {"rows shorter than the region", MTLRegionMake2D(0, 0, 4, 1), 0, 63, data.data()},
      {"mip level 1", MTLRegionMake2D(0, 0, 1, 1), 1, 64, data.data()},
      {"depth 2", {{0, 0, 0}, {1, 1, 2}}, 0, 64, data.data()},
      {"no bytes", MTLRegionMake2D(0, 0, 1, 1), 0, 64, nullptr},
      {"empty region", MTLRegionMake2D(0, 0, 0, 1), 0, 64, data.data()},
  };
  for (const auto& r : rows) {
    EXPECT_FALSE(t->replaceRegion(r.region, r.level, r.bytes, r.bytesPerRow)) << r.why;
  }
  // Read once after all the refusals: none of them may have written anything before returning
  // false.
  EXPECT_EQ(readFloats(*t), std::vector<float>(64, 0.0f));

  auto d = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormatRGBA32Float, 4, 4,
                                                                    false);
  // The texture itself can be made, but private storage is out of the CPU's reach. The region and
  // stride passed below would fit, so the refusal comes from the storage mode.
  d.storageMode = MTLStorageModePrivate;
  auto gpuOnly = device->newTextureWithDescriptor(d);
  ASSERT_TRUE(gpuOnly);
  EXPECT_FALSE(gpuOnly->replaceRegion(MTLRegionMake2D(0, 0, 4, 4), 0, data.data(), 64));
}

// A new texture reads as zero wherever nothing was written, however it is first used. Each
// texture is made right after one of its size and format full of 0xEE bytes went, so that the
// allocator hands out that memory again: zeros that were never written would show.
TEST(Texture, NewTexturesReadAsZeroWhereverNothingWasWritten) {
  auto device = MTLCreateSystemDefaultDevice();
  auto queue = device->newCommandQueue();
  constexpr std::uint32_t kSize = 32;  // 16 KiB of floats
  const auto fresh = [&] {
    {
      auto used = makeTexture(device, kSize, kSize, MTLPixelFormatRGBA32Float);
      const std::vector<std::uint8_t> junk(std::size_t(kSize) * kSize * 16, 0xEE);
      // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns a
      // texture.
      EXPECT_TRUE(
          used->replaceRegion(MTLRegionMake2D(0, 0, kSize, kSize), 0, junk.data(), kSize * 16));
    }
    return makeTexture(device, kSize, kSize, MTLPixelFormatRGBA32Float);
  };
  const std::vector<float> zeros(std::size_t(kSize) * kSize * 4, 0.0f);

  {
    SCOPED_TRACE("read back at once");
    EXPECT_EQ(readFloats(*fresh()), zeros);
  }
  {
    SCOPED_TRACE("one pixel replaced");
    auto t = fresh();
    const float pixel[4] = {1, 2, 3, 4};
    ASSERT_TRUE(t->replaceRegion(MTLRegionMake2D(5, 7, 1, 1), 0, pixel, 16));
    std::vector<float> expected = zeros;
    // Pixel (5, 7) starts at float (7 × 32 + 5) × 4 = 916. The first use is a write to 4 floats
    // only, and the other 4092 must still read as zero.
    std::copy(pixel, pixel + 4, expected.begin() + (7 * kSize + 5) * 4);
    EXPECT_EQ(readFloats(*t), expected);
  }
  {
    SCOPED_TRACE("replaced whole");
    auto t = fresh();
    std::vector<float> picture(zeros.size());
    for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = float(i);
    // The opposite case: clearing the texture must not come after the write and wipe out the
    // picture.
    ASSERT_TRUE(
        t->replaceRegion(MTLRegionMake2D(0, 0, kSize, kSize), 0, picture.data(), kSize * 16));
    EXPECT_EQ(readFloats(*t), picture);
  }
  {
    SCOPED_TRACE("sampled by a draw");
    // The picture goes straight into the draw, with no CPU read or write before it, so the
    // shader's own reads must find zeros.
    auto picture = fresh();
    auto target = makeTexture(device, kSize, kSize, MTLPixelFormatRGBA32Float);
    // The bundle's picture pipeline: the shaders the effect draws with.
    auto pipeline = makePipeline(device->newDefaultLibrary(), "vertexShader", "fragmentShader",
                                 MTLPixelFormatRGBA32Float);
    ASSERT_TRUE(pipeline);
    const auto buffer = drawPicture(queue, pipeline, target, picture, 1.0f);
    ASSERT_EQ(buffer->status(), MTLCommandBufferStatusCompleted);
    EXPECT_EQ(readFloats(*target), zeros);
  }
}

TEST(Texture, SurfaceTexturesUseTheSurfaceMemoryAndStride) {
  auto device = MTLCreateSystemDefaultDevice();
  const struct {
    OSType code;
    MTLPixelFormat format;
  } rows[] = {{kCVPixelFormatType_128RGBAFloat, MTLPixelFormatRGBA32Float},
              {kCVPixelFormatType_64RGBAHalf, MTLPixelFormatRGBA16Float},
              {kCVPixelFormatType_32BGRA, MTLPixelFormatBGRA8Unorm}};
  // The three formats take 16, 8 and 4 bytes per pixel, so a stride or pixel size fixed for one of
  // them would fail on another.
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.code));
    auto surface = IOSurface::create({.width = 5, .height = 3, .pixelFormat = r.code});
    ASSERT_TRUE(surface);
    auto t = device->newTextureForIOSurface(surface);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->pixelFormat(), r.format);
    EXPECT_EQ(t->width(), 5u);
    EXPECT_EQ(t->height(), 3u);
    EXPECT_EQ(t->iosurface(), surface);
    EXPECT_NE(t->usage() & MTLTextureUsageRenderTarget, 0u);
    EXPECT_EQ(t->bytesPerRow(), surface->bytesPerRow());

    // A clear lands in the surface row by row at the surface's stride.
    auto buffer = runPass(device->newCommandQueue(), t, MTLClearColor{0.25, 0.5, 0.75, 1.0},
                          [](MTLRenderCommandEncoder&) {});
    ASSERT_EQ(buffer->status(), MTLCommandBufferStatusCompleted);
    const auto* base = static_cast<const std::uint8_t*>(surface->baseAddress());
    const std::uint32_t bpp = surface->bytesPerElement();
    // Every pixel is compared with the first one, which spares the test from encoding the clear
    // colour in each of the formats.
    std::vector<std::uint8_t> firstPixel(base, base + bpp);
    for (std::uint32_t y = 0; y < 3; ++y) {
      for (std::uint32_t x = 0; x < 5; ++x) {
        ASSERT_EQ(std::memcmp(base + y * surface->bytesPerRow() + x * bpp, firstPixel.data(), bpp),
                  0);
      }
      // Past the row's pixels, the padding stays untouched (zero).
      for (std::size_t b = 5 * bpp; b < surface->bytesPerRow(); ++b) {
        ASSERT_EQ(base[y * surface->bytesPerRow() + b], 0) << "row " << y << " byte " << b;
      }
    }
  }

  // A surface format with no matching texture format, and no surface at all, both give null.
  auto movieFrame =
      IOSurface::create({.width = 2, .height = 2, .pixelFormat = kCVPixelFormatType_64ARGB});
  EXPECT_FALSE(device->newTextureForIOSurface(movieFrame));
  EXPECT_FALSE(device->newTextureForIOSurface(nullptr));

  auto floats =
      IOSurface::create({.width = 4, .height = 4, .pixelFormat = kCVPixelFormatType_128RGBAFloat});
  // One descriptor is changed step by step from here on, so the order matters. The accepted call
  // in the middle shows that the format, size and surface fit, which leaves the plane and then the
  // width as the only reason for the refusals after it.
  auto d = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormatBGRA8Unorm, 4, 4,
                                                                    false);
  // 4 bytes per pixel in the descriptor against 16 in the surface.
  EXPECT_FALSE(device->newTextureWithDescriptor(d, floats, 0)) << "pixel size differs";
  d.pixelFormat = MTLPixelFormatRGBA32Float;
  EXPECT_TRUE(device->newTextureWithDescriptor(d, floats, 0));
  EXPECT_FALSE(device->newTextureWithDescriptor(d, floats, 1)) << "plane 1";
  d.width = 5;
  EXPECT_FALSE(device->newTextureWithDescriptor(d, floats, 0)) << "wider than the surface";
}

}  // namespace
