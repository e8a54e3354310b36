/*
 * Copies pixel rectangles between caller memory and a texture's own rows, and sets up texture
 * descriptors. Both copy directions first pass the same region check and return false, with
 * nothing copied, when it fails. Zero filling is put off until contents are needed, with
 * zeroPending_ and zeroFill_ tracking whether it is still due.
 */
#include <tarvel/metal/MTLTexture.h>

#include <tarvel/surface/IOSurface.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

MTLTextureDescriptor MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormat format,
                                                                              NSUInteger width,
                                                                              NSUInteger height,
                                                                              bool mipmapped) {
  MTLTextureDescriptor d;
  d.pixelFormat = format;
  d.width = width;
  d.height = height;
  // A full mip chain halves the larger side down to 1, so its length is that side's bit width: 640
  // by 480 gives 10 levels.
  d.mipmapLevelCount = mipmapped ? NSUInteger(std::bit_width(std::max(width, height))) : 1;
  return d;
}

// The pointer must come from the malloc family, since it is released with free.
void MTLTexture::FreeDeleter::operator()(std::byte* p) const { std::free(p); }

MTLTexture::MTLTexture(std::shared_ptr<MTLDevice> device, const MTLTextureDescriptor& d)
    : device_(std::move(device)),
      pixelFormat_(d.pixelFormat),
      width_(d.width),
      height_(d.height),
      usage_(d.usage),
      storageMode_(d.storageMode),
      bytesPerPixel_(MTLPixelFormatBytesPerPixel(d.pixelFormat)),
      load_(MTLLoadPixelFunctionForPixelFormat(d.pixelFormat)) {}

MTLTexture::~MTLTexture() = default;

void MTLTexture::fillZeros() const {
  std::memset(bytes_, 0, ownedBytes_);
  // Stored after the memset with release order, so a thread that acquires false also sees the
  // zeros.
  zeroPending_.store(false, std::memory_order_release);
}

bool MTLTexture::regionFits(const MTLRegion& r, NSUInteger mipmapLevel, const void* bytes,
                            NSUInteger bytesPerRow) const {
  // Each origin is compared with the size before the subtraction, which would otherwise wrap
  // around in unsigned arithmetic.
  return bytes != nullptr && mipmapLevel == 0 && storageMode_ != MTLStorageModePrivate &&
         storageMode_ != MTLStorageModeMemoryless && r.origin.z == 0 && r.size.depth == 1 &&
         r.size.width > 0 && r.size.height > 0 && r.origin.x <= width_ &&
         r.size.width <= width_ - r.origin.x && r.origin.y <= height_ &&
         r.size.height <= height_ - r.origin.y && bytesPerRow >= r.size.width * bytesPerPixel_;
}

bool MTLTexture::replaceRegion(const MTLRegion& r, NSUInteger mipmapLevel, const void* bytes,
                               NSUInteger bytesPerRow) {
  if (!regionFits(r, mipmapLevel, bytes, bytesPerRow)) return false;
  // Going through zeroFill_ uses up the flag, so no later call_once on it can wipe the copied
  // pixels.
  if (r.size.width == width_ && r.size.height == height_) {
    // Every pixel is written here: the zeros the texture read as before are never seen.
    std::call_once(zeroFill_, [this] { zeroPending_.store(false, std::memory_order_release); });
  } else {
    // Must precede the copy, because pixels outside the region keep their earlier contents.
    defineContents();
  }
  const std::size_t rowBytes = r.size.width * bytesPerPixel_;
  const auto* src = static_cast<const std::byte*>(bytes);
  for (NSUInteger row = 0; row < r.size.height; ++row) {
    // The two strides are independent: with 256-byte texture rows and 4-byte pixels, origin (2, 3)
    // starts at byte 776.
    std::memcpy(bytes_ + (r.origin.y + row) * bytesPerRow_ + r.origin.x * bytesPerPixel_,
                src + row * bytesPerRow, rowBytes);
  }
  return true;
}

bool MTLTexture::getBytes(void* bytes, NSUInteger bytesPerRow, const MTLRegion& r,
                          NSUInteger mipmapLevel) const {
  if (!regionFits(r, mipmapLevel, bytes, bytesPerRow)) return false;
  defineContents();
  const std::size_t rowBytes = r.size.width * bytesPerPixel_;
  auto* dst = static_cast<std::byte*>(bytes);
  for (NSUInteger row = 0; row < r.size.height; ++row) {
    std::memcpy(dst + row * bytesPerRow,
                bytes_ + (r.origin.y + row) * bytesPerRow_ + r.origin.x * bytesPerPixel_, rowBytes);
  }
  return true;
}
